# shellcheck shell=dash
# Touch that reaches the consumers after every suspend and replug. Three
# consumers, each set up as the README says: libinput on the udev seat
# (libinput debug-events, a unit of its own), a program that opens the link
# once and never again (tv-touchread, through the example unit
# zarvonix-consumer.service) and tslib's ts_print with TSLIB_TSDEVICE (the
# example unit again, as zarvonix-tslib.service). The two through the
# example unit run as it is shipped, sandboxed, and write to the journal;
# for each new node the case shows how long after udev had it the example
# unit's program had it open. From the sixth boot on
# the stand-in follows the serio ports as the kernel's driver does
# (tv-standin -f): each hold of the line gets a new node, and a touch is
# injected on request. Each consumer must get the touch at boot, after each
# suspend through the kernel's PM test (freezer and devices in turn) and
# after each replug of the USB serial adapter; the panel's unit keeps its
# process through the suspends.

CONSUMERS_DIR=/var/lib/tv-consumers
TOUCH_FIFO=/run/tv-standin.touch
STANDIN_LOG=/run/tv-standin.log
EXAMPLE_CONSUMER=/usr/share/doc/trelvin/examples/zarvonix-consumer.service
# The units of the consumers and their logs, NAME:UNIT.
CONSUMERS="libinput:tv-libinput.service fixed:zarvonix-consumer.service tslib:zarvonix-tslib.service"
SUSPENDS=20

consumer_log() {
    echo "$CONSUMERS_DIR/$1.log"
}

# consumer_output NAME: what consumer NAME has written on this boot: the
# libinput unit's log file; the journal of the example unit's two, whose
# sandbox leaves them no file to write.
consumer_output() {
    case $1 in
        libinput) cat "$(consumer_log libinput)" 2>/dev/null ;;
        fixed) journalctl -b -u zarvonix-consumer.service -o cat --no-pager 2>/dev/null ;;
        tslib) journalctl -b -u zarvonix-tslib.service -o cat --no-pager 2>/dev/null ;;
    esac
}

# The touches a consumer's output shows: libinput's TOUCH_DOWN events,
# tv-touchread's "touch X Y" lines, ts_print's samples with a pressure.
touches_of() {
    case $1 in
        libinput) consumer_output libinput | grep -c ' TOUCH_DOWN ' ;;
        fixed) consumer_output fixed | grep -c '^touch ' ;;
        tslib) consumer_output tslib | awk '$1 ~ /^[0-9]+\.[0-9]+:$/ && $4 > 0 { n++ } END { print n + 0 }' ;;
    esac
}

# open_delay NODE: how soon after the node the example unit's program has
# it open, in milliseconds, from udev's initialization of NODE and from the
# appearance of its device unit (when systemd, and libinput beside it, hear
# of it from udev), to the journal's receipt of the program's "opened NODE"
# line (a little later than the open); and of the latter, the part from the
# device unit to the start of the unit's wait and the wait itself, up to the
# start of its program. The line may reach the journal a moment after the
# open was seen, and an earlier node of the same name has a line of its
# own: the first line received after the node was made counts.
open_delay() {
    local made seen started main
    made=$(udevadm info -q property -n "$1" 2>/dev/null | sed -n 's/^USEC_INITIALIZED=//p')
    seen=$(unit_prop dev-input-Zarvonix.device ActiveEnterTimestampMonotonic)
    started=$(unit_prop zarvonix-consumer.service InactiveExitTimestampMonotonic)
    main=$(unit_prop zarvonix-consumer.service ExecMainStartTimestampMonotonic)
    [ -n "$made" ] && [ "${seen:-0}" != 0 ] || return 1
    wait_until 50 opened_since "$1" "$made" || return 1
    awk -v made="$made" -v seen="$seen" -v started="${started:-0}" -v main="${main:-0}" '{
        printf "%d %d %d %d\n", ($1 - made) / 1000, ($1 - seen) / 1000, (started - seen) / 1000, (main - started) / 1000 }' "$W/opened"
}

# opened_since NODE MADE: the example unit's journal has an "opened NODE"
# line received at or after MADE (microseconds of the monotonic clock),
# whose time goes to $W/opened.
opened_since() {
    journalctl -b -u zarvonix-consumer.service -o short-monotonic --no-pager 2>/dev/null |
        awk -v line="]: opened $1" -v made="$2" '
            substr($0, length($0) - length(line) + 1) == line {
                t = $0; sub(/^\[ */, "", t); sub(/\].*/, "", t)
                if (t * 1000000 >= made) { printf "%d\n", t * 1000000; found = 1; exit }
            }
            END { exit !found }' >"$W/opened"
}

# open_figures PHASE: the delays of PHASE's nodes, for the INFO line.
open_figures() {
    local file=$CONSUMERS_DIR/open.$1
    [ -s "$file" ] || { echo "open after the node in $1: no figures"; return; }
    printf 'open after the node in %s, over %d nodes: ' "$1" "$(grep -c . "$file")"
    sort -n -k 1 "$file" | awk '{ d[NR] = $1 } END { printf "after udev had it %d to %d ms (median %d), ", d[1], d[NR], d[int((NR + 1) / 2)] }'
    sort -n -k 2 "$file" | awk '{ d[NR] = $2 } END { printf "after its device unit %d to %d ms (median %d; ", d[1], d[NR], d[int((NR + 1) / 2)] }'
    sort -n -k 3 "$file" | awk '{ d[NR] = $3 } END { printf "to the unit'"'"'s start, median %d ms, ", d[int((NR + 1) / 2)] }'
    sort -n -k 4 "$file" | awk '{ d[NR] = $4 } END { printf "its wait, median %d ms)\n", d[int((NR + 1) / 2)] }'
}

# has_open UNIT NODE: UNIT's main process has NODE open (the node that is
# there now: a node that has gone shows as "NODE (deleted)").
has_open() {
    local pid fd
    pid=$(unit_pid "$1") || return 1
    for fd in /proc/"$pid"/fd/*; do
        [ "$(readlink "$fd" 2>/dev/null)" = "$2" ] && return 0
    done
    return 1
}

# The nodes the stand-in has made so far.
nodes_made() {
    grep -c '^add ' "$STANDIN_LOG" 2>/dev/null
}

# consumers_follow CONTEXT MADE [PHASE]: the stand-in has made its MADE-th
# node and still has it, trelvin has linked it, and every consumer has it
# open; the example unit's delay to open it counts for PHASE.
consumers_follow() {
    local made=$2 node entry svc
    # shellcheck disable=SC2016 # expanded by eval, at each try
    wait_until 300 eval '[ "$(nodes_made)" -ge "$made" ] && [ -n "$(standin_node)" ]' ||
        { bad "$1: the stand-in made $(nodes_made) nodes, expected $made (now '$(standin_node)')"; return 1; }
    node=$(standin_node)
    wait_until 300 link_is "$node" || { bad "$1: $LINK is $(link_state), expected a link to $node"; return 1; }
    for entry in $CONSUMERS; do
        svc=${entry#*:}
        wait_until 300 has_open "$svc" "$node" ||
            { bad "$1: ${entry%%:*} ($svc, $(unit_prop "$svc" ActiveState), process '$(unit_pid "$svc")') does not have $node open"; return 1; }
    done
    [ -z "${3:-}" ] || open_delay "$node" >>"$CONSUMERS_DIR/open.$3" ||
        bad "$1: no time for the example unit's opening of $node"
}

# touch_all CONTEXT X Y PHASE: one touch at X, Y; each consumer's log
# shows one touch more, which counts for PHASE (boot, suspend, replug).
touch_all() {
    local entry name before want
    for entry in $CONSUMERS; do
        name=${entry%%:*}
        touches_of "$name" >"$W/$name.before"
    done
    echo "$2 $3" >"$TOUCH_FIFO"
    wait_until 100 grep -q "^touch $2 $3 /dev/input/" "$STANDIN_LOG" ||
        { bad "$1: the stand-in did not inject the touch at $2 $3 ($(grep "^touch $2 $3" "$STANDIN_LOG"))"; return 1; }
    for entry in $CONSUMERS; do
        name=${entry%%:*}
        before=$(cat "$W/$name.before")
        want=$((before + 1))
        # shellcheck disable=SC2016 # expanded by eval, at each try
        if wait_until 100 eval '[ "$(touches_of "$name")" -ge "$want" ]'; then
            [ "$(touches_of "$name")" = "$want" ] || bad "$1: $name got $(($(touches_of "$name") - before)) touches for one"
            count_touch "$name" "$4"
        else
            bad "$1: $name did not get the touch at $2 $3 (its output ends $(consumer_output "$name" | tail -n 2 | tr '\n' '|'))"
        fi
    done
}

# count_touch NAME PHASE: one touch more that NAME got in PHASE.
count_touch() {
    local file=$CONSUMERS_DIR/$1.$2.count
    echo $(($(cat "$file" 2>/dev/null || echo 0) + 1)) >"$file"
}

# The touches each consumer got in PHASE, for the INFO line.
touch_figures() {
    local entry name figures=""
    for entry in $CONSUMERS; do
        name=${entry%%:*}
        figures="$figures${figures:+, }$name $(cat "$CONSUMERS_DIR/$name.$1.count" 2>/dev/null || echo 0)/$2"
    done
    echo "touches after $1: $figures"
}

# The stand-in follows the ports from the next boot on, and the three
# consumers are installed and enabled.
consumers_setup_case() {
    local svc file
    mkdir -p "$CONSUMERS_DIR"
    rm -f "$CONSUMERS_DIR"/*
    cat >/etc/systemd/system/tv-standin.service <<UNIT
[Unit]
Description=stand-in for the controller's event node, following the serio ports
[Service]
ExecStartPre=/sbin/modprobe uinput
ExecStart=/usr/local/bin/tv-standin -f -n $STANDIN_NODE -t $TOUCH_FIFO
StandardOutput=append:$STANDIN_LOG
[Install]
WantedBy=multi-user.target
UNIT
    # libinput: nothing to set up but the program on the udev seat.
    cat >/etc/systemd/system/tv-libinput.service <<UNIT
[Unit]
Description=libinput consumer on the udev seat
[Service]
ExecStart=/bin/sh -c 'exec stdbuf -oL libinput debug-events >>$(consumer_log libinput) 2>&1'
[Install]
WantedBy=multi-user.target
UNIT
    # The two that open the link once: the example unit with its program
    # line changed, and nothing else.
    for svc in "zarvonix-consumer.service:/usr/local/bin/tv-touchread $LINK" \
        "zarvonix-tslib.service:/usr/bin/env TSLIB_TSDEVICE=$LINK stdbuf -oL ts_print"; do
        file=/etc/systemd/system/${svc%%:*}
        sed "s|^ExecStart=.*|ExecStart=${svc#*:}|" "$EXAMPLE_CONSUMER" >"$file"
        [ "$(diff "$EXAMPLE_CONSUMER" "$file" | grep -c '^[<>]')" = 2 ] ||
            bad "$file differs from the example in more than its ExecStart= line"
    done
    systemctl daemon-reload
    systemctl enable tv-libinput.service zarvonix-consumer.service zarvonix-tslib.service >"$W/enable.out" 2>&1 ||
        bad "enabling the consumers failed: $(shown "$W/enable.out")"
    [ -L /etc/systemd/system/dev-input-Zarvonix.device.wants/zarvonix-consumer.service ] ||
        bad "enabling zarvonix-consumer.service did not make dev-input-Zarvonix.device want it"
}

# sandboxed_reader UNIT NODE: UNIT's program runs as a user other than root,
# in the input group, without a way to new privileges, under a system call
# filter, with no network of the host's and a read-only root; its devices
# are the input nodes: a shell of root's moved into its control group may
# open NODE but not /dev/kmsg.
sandboxed_reader() {
    local pid input status group root
    pid=$(unit_pid "$1") || { bad "$1 has no process"; return 1; }
    [ "$(readlink "/proc/$pid/ns/net")" != "$(readlink /proc/1/ns/net)" ] || bad "$1 has the host's network"
    root=$(awk '$5 == "/" { options = $6 } END { print options }' "/proc/$pid/mountinfo")
    case ,$root, in *,ro,*) ;; *) bad "$1 has / mounted '$root'" ;; esac
    group=/sys/fs/cgroup$(sed -n 's/^0:://p' "/proc/$pid/cgroup")
    # shellcheck disable=SC2016 # expanded by the shell in the group
    sh -c 'echo $$ >"$1/cgroup.procs" && exec 3<"$2"' in_group "$group" "$2" 2>"$W/group.err" ||
        bad "$1's control group ($group) may not open $2: $(shown "$W/group.err")"
    # shellcheck disable=SC2016
    sh -c 'echo $$ >"$1/cgroup.procs" && exec 3</dev/kmsg' in_group "$group" 2>/dev/null &&
        bad "$1's control group ($group) may open /dev/kmsg"
    input=$(getent group input | cut -d: -f3)
    status=$(cat "/proc/$pid/status")
    echo "$status" | awk '$1 == "Uid:" { exit !($2 != 0 && $3 != 0) }' ||
        bad "$1 runs as root: $(echo "$status" | grep '^Uid:')"
    echo "$status" | awk -v gid="$input" '$1 == "Groups:" { for (i = 2; i <= NF; i++) if ($i == gid) found = 1 } END { exit !found }' ||
        bad "$1 is not in the input group ($input): $(echo "$status" | grep '^Groups:')"
    echo "$status" | grep -q '^NoNewPrivs:[[:space:]]*1$' || bad "$1 may gain privileges: $(echo "$status" | grep '^NoNewPrivs:')"
    echo "$status" | grep -q '^Seccomp:[[:space:]]*2$' || bad "$1 has no system call filter: $(echo "$status" | grep '^Seccomp:')"
}

# At boot: the panel's unit has linked the stand-in's node, which the
# package's rule has marked, and every consumer has it open and gets a
# touch; the two through the example unit run unprivileged and sandboxed.
consumers_boot_case() {
    local node mark
    expect_active "at boot" "$UNIT" || return
    consumers_follow "at boot" 1 boot || { journal_on_failure "$UNIT" zarvonix-consumer.service zarvonix-tslib.service; return; }
    node=$(standin_node)
    sandboxed_reader zarvonix-consumer.service "$node"
    sandboxed_reader zarvonix-tslib.service "$node"
    udevadm info -q property -n "$node" >"$W/props" 2>&1
    for mark in ID_INPUT_TOUCHSCREEN=1 ID_ZARVONIX=1 ID_INPUT.tags=zarvonix; do
        grep -qx "$mark" "$W/props" || bad "the controller's node $node lacks $mark: $(shown "$W/props")"
    done
    [ "$(systemctl show -P SysFSPath dev-input-Zarvonix.device)" = "$(readlink -f "/sys/class/input/${node##*/}")" ] ||
        bad "dev-input-Zarvonix.device is '$(systemctl show -P SysFSPath dev-input-Zarvonix.device)', not $node's"
    # Another vendor's node is left unmarked.
    start_standin other -v 0x1234 || return
    udevadm settle
    udevadm info -q property -n "$(node_of other)" >"$W/other" 2>&1
    grep -Eq '^(ID_ZARVONIX|ID_INPUT.tags)=' "$W/other" && bad "a node of vendor 0x1234 is marked: $(shown "$W/other")"
    stop_standin other
    touch_all "at boot" 100 200 boot
    info "$(touch_figures boot 1)"
    info "$(open_figures boot)"
    journal_on_failure "$UNIT" zarvonix-consumer.service zarvonix-tslib.service
}

# Twenty suspends through the PM test, freezer and devices in turn: the
# panel's unit keeps its process and restarts nothing, and each consumer
# follows the new node and gets a touch after each of them.
consumers_suspend_case() {
    local pid made i level
    # The clean-up after the case before has stopped it.
    systemctl start "$UNIT"
    expect_active "before the suspends" "$UNIT" || return
    consumers_follow "before the suspends" "$(nodes_made)" || return
    pid=$(unit_pid "$UNIT")
    echo 1 >/sys/module/suspend/parameters/pm_test_delay || { bad "no pm_test_delay"; return; }
    i=1
    while [ "$i" -le "$SUSPENDS" ]; do
        level=freezer
        [ $((i % 2)) = 0 ] && level=devices
        made=$(nodes_made)
        echo "$level" >/sys/power/pm_test || { bad "suspend $i: pm_test $level refused"; break; }
        echo freeze >/sys/power/state 2>"$W/state.err" || { bad "suspend $i ($level): $(shown "$W/state.err")"; break; }
        consumers_follow "suspend $i ($level)" $((made + 1)) suspend || break
        [ "$(unit_pid "$UNIT")" = "$pid" ] || { bad "suspend $i ($level): the unit's process is '$(unit_pid "$UNIT")', was $pid"; break; }
        touch_all "suspend $i ($level)" $((1000 + i)) $((2000 + i)) suspend || break
        i=$((i + 1))
    done
    echo none >/sys/power/pm_test
    [ "$(unit_prop "$UNIT" NRestarts)" = 0 ] || bad "the unit restarted $(unit_prop "$UNIT" NRestarts) times"
    info "$(touch_figures suspend "$SUSPENDS")"
    info "$(open_figures suspend)"
    journal_on_failure "$UNIT" zarvonix-consumer.service zarvonix-tslib.service
}

# The replugs: the adapter of 40-hotplug.sh, set up the same way.
consumers_replug_case_setup() {
    hotplug_case_setup
}

# One replug: plugged in, the adapter's unit links the new node and each
# consumer gets a touch; unplugged, the consumers of the link have stopped.
consumers_replug_case() {
    local dev n made entry
    dev=$(cat "$SW/adapter") || { bad "no adapter (the setup failed)"; return; }
    n=$(cat "$W/number")
    echo 0 >"$dev/authorized"
    wait_until 50 adapter_gone || { bad "replug $n: /dev/$ADAPTER_NAME is there before the plug"; return; }
    made=$(nodes_made)
    echo 1 >"$dev/authorized"
    expect_active "replug $n" "$ADAPTER_UNIT" || return
    consumers_follow "replug $n" $((made + 1)) replug || { journal_on_failure "$ADAPTER_UNIT" zarvonix-consumer.service; return; }
    touch_all "replug $n" $((3000 + n)) $((3000 + n)) replug
    echo 0 >"$dev/authorized"
    unplugged "$n"
    for entry in fixed:zarvonix-consumer.service tslib:zarvonix-tslib.service; do
        wait_until 100 unit_state_is "${entry#*:}" inactive ||
            bad "replug $n, unplugged: ${entry#*:} is $(unit_prop "${entry#*:}" ActiveState)"
    done
    journal_on_failure "$ADAPTER_UNIT" zarvonix-consumer.service zarvonix-tslib.service
}

consumers_replug_case_finish() {
    hotplug_case_finish
    info "$(touch_figures replug "$(cat "$W/count")")"
    info "$(open_figures replug)"
}

boot 6
register consumers-setup     consumers_setup_case
boot 7
register consumers-boot      consumers_boot_case
register consumers-suspend   consumers_suspend_case
register_cycles consumers-replug 20 20 consumers_replug_case
