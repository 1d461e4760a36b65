# shellcheck shell=dash
# Many attach and detach cycles in one boot: each run attaches, links the
# node of vendor 0x31, holds, and ends by an unplug with status 0; the line
# answers terminal requests after each, and the next run attaches again.
# While each run holds (its publisher waiting), its open descriptors, its
# threads and its resident memory are measured, and so are, after each
# cycle, the descriptors open in all processes, the serio ports and input
# devices the kernel has, and its unreclaimable memory: the late cycles may
# not need more than the early ones.

# Allowed growth from the early to the late cycles.
RSS_SLACK_KB=64
FILES_SLACK=8
SLAB_SLACK_KB=2048

attach_detach_cycle() {
    local pid fds tasks rss files devices slab
    start_trelvin run RIVO "$LINE" 19200 || return
    await_port run 01 || return
    await_link "during the hold" "$(scenario_node node)"
    pid=$(pid_of run)
    poll_until 100 20000 publisher_holds "$pid" ||
        bad "the publisher was not waiting alone beside the hold 2s after the link"
    # shellcheck disable=SC2012 # descriptor numbers
    fds=$(ls "/proc/$pid/fd" 2>/dev/null | wc -l)
    tasks=$(threads_of "$pid")
    # smaps_rollup walks the page tables; VmRSS is only synced now and then.
    rss=$(awk '$1 == "Rss:" { print $2 }' "/proc/$pid/smaps_rollup" 2>/dev/null)
    [ -n "$rss" ] || rss=$(awk '$1 == "VmRSS:" { print $2 }' "/proc/$pid/status")
    hang_up_line
    await_end run "exit 0" 100
    expect_stderr run ''
    expect_clean_end run
    # shellcheck disable=SC2010,SC2012 # numbers and device names, no blanks
    files=$(ls /proc/[0-9]*/fd 2>/dev/null | grep -c '^[0-9]')
    # shellcheck disable=SC2012
    devices=$(($(ls /sys/bus/serio/devices | wc -l) + $(ls /sys/class/input | wc -l)))
    slab=$(awk '$1 == "SUnreclaim:" { print $2 }' /proc/meminfo)
    echo "$(cycle_number) $fds $tasks $rss $files $devices $slab" >>"$SW/measures"
}

attach_detach_cycle_setup() {
    start_standin node -v 0x31
}

attach_detach_cycle_finish() {
    local total part
    total=$(wc -l <"$SW/measures" 2>/dev/null || echo 0)
    [ "$total" -ge 10 ] || { bad "only $total cycles were measured"; return; }
    part=$((total / 10))
    [ "$part" -ge 5 ] || part=5
    # max of each column over the first and over the last PART cycles
    awk -v part="$part" -v total="$total" '
        NR <= part { for (i = 2; i <= 7; i++) if ($i > early[i]) early[i] = $i }
        NR > total - part { for (i = 2; i <= 7; i++) if ($i > late[i]) late[i] = $i }
        END { for (i = 2; i <= 7; i++) print early[i], late[i] }' "$SW/measures" >"$SW/compare"
    # shellcheck disable=SC2046
    set -- $(tr '\n' ' ' <"$SW/compare")
    local efd=$1 lfd=$2 etask=$3 ltask=$4 erss=$5 lrss=$6 efiles=$7 lfiles=$8 edev=$9 ldev=${10} eslab=${11} lslab=${12}
    echo "early/late maxima over $part cycles: descriptors $efd/$lfd, threads $etask/$ltask, resident ${erss}/${lrss} kB, descriptors of all processes $efiles/$lfiles, serio ports and input devices $edev/$ldev, SUnreclaim ${eslab}/${lslab} kB" >"$SW/info"
    [ "$lfd" -le "$efd" ] || bad "open descriptors grew from $efd to $lfd"
    [ "$ltask" -le "$etask" ] || bad "threads grew from $etask to $ltask"
    [ "$lrss" -le $((erss + RSS_SLACK_KB)) ] || bad "resident memory grew from $erss kB to $lrss kB"
    [ "$lfiles" -le $((efiles + FILES_SLACK)) ] || bad "the descriptors open in all processes grew from $efiles to $lfiles"
    [ "$ldev" -le "$edev" ] || bad "the kernel's serio ports and input devices grew from $edev to $ldev"
    [ "$lslab" -le $((eslab + SLAB_SLACK_KB)) ] || bad "unreclaimable kernel memory grew from $eslab kB to $lslab kB"
}

#               scenario name            quick full  function
register_cycles attach-detach-cycles     30    200   attach_detach_cycle
