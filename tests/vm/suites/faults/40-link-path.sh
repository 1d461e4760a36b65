# shellcheck shell=dash
# What a run finds at /dev/input/Zarvonix.
#
# A stale link from a killed run: a first run holds with its link in place
# and is killed with SIGKILL, which leaves the link behind. Then the nodes
# change as a variant says, and a second run must put the right link in
# place in one step (the path never missing: no delete or moved_from event
# on it), or leave it alone when it already is right:
#   same-node      nothing changes; the link is right and is kept as it is
#   other-vendor   the node goes, one of another vendor takes its number and
#                  the new node of vendor 0x31 comes at another number
#   dangling       the node goes, the new one comes at another number and
#                  nothing is at the old one
#   killed-anytime the first run finds a stale link itself and is killed at
#                  a random moment of its start-up, perhaps while it
#                  replaces the link (odd cycles: right after it made the
#                  new link under its own temporary name, before the
#                  rename); only that name may stay behind, and the second
#                  run, which finds its process gone, clears it
#
# A regular file at the link path is no link of the run's: it stays as it
# was, while the run holds (the publisher has found the node of vendor
# 0x31 and is done) and after the teardown, whichever way the run ends.

# The names under which a run makes a replacement link before the rename,
# its process number in the middle.
TEMPORARY='.Zarvonix.[0-9]*.new'

# The temporary names in /dev/input, on one line.
temporaries() {
    # shellcheck disable=SC2010 # the names in question have no blanks
    ls -a /dev/input 2>/dev/null | grep -x '\.Zarvonix\.[0-9]*\.new' | tr '\n' ' '
}

stale_link_cycle() {
    local variant=$1 events want left
    start_standin a -v 0x31 || return
    if [ "$variant" = killed-anytime ]; then
        ln -s /dev/input/event99 "$LINK"
        local opened delay when
        if [ $(($(cycle_number) % 2)) -eq 1 ]; then
            when="-y symlink:/dev/input/$TEMPORARY"
        else
            # From the publisher's start to 4 ms into the hold, counted from
            # the open of the line.
            opened=$(phase_time anchor "$(phase_time opened 4000)")
            delay=$(random_between $(($(phase_time started 6000) - opened)) $(($(phase_time hold 8000) - opened + 4000)))
            [ "$delay" -ge 0 ] || delay=0
            when="-a $LINE -d $delay"
        fi
        run_fault first signal:9 "$when" RIVO "$LINE" 19200 || return
        note "$variant: SIGKILL at tv-fault $when, main thread at $(where first at), publisher $(where first thread)"
        phase_seen "$(where first at)/$(where first thread)"
        await_end first "signal 9" 50
        where_complete first
        if [ "${when%% *}" = -y ]; then
            # Killed between the two steps of the replacement.
            [ "$(where first called)" = yes ] ||
                bad "the killed run never made $TEMPORARY to replace the stale link"
            left=$(temporaries)
            if [ -z "$left" ] || [ ! -L "/dev/input/${left%% *}" ]; then
                bad "killed right after it made /dev/input/$TEMPORARY, the run left none"
            fi
            [ "$(readlink "$LINK")" = /dev/input/event99 ] ||
                bad "killed before the rename, the run left $LINK as $(link_state), not the stale link"
        fi
        keep_times first
        # Killed between making the new link under its hidden name and
        # renaming it over the stale one, the run leaves that one fixed
        # name, which the next run clears when it replaces the link.
        left=$(temporaries)
        expect_no_temporary "${left%% }"
        [ -L "$LINK" ] || bad "the killed run left no link at all ($(link_state)); a link was there before it"
        want=$(node_of a)
    else
        note "$variant"
        start_trelvin first RIVO "$LINE" 19200 || return
        await_port first 01 || return
        await_link "first run" "$(node_of a)"
        kill -KILL "$(pid_of first)"
        await_end first "signal 9" 50
        link_is "$(node_of a)" || bad "setup: the killed run's link is $(link_state), expected it left to '$(node_of a)'"
        case $variant in
            same-node) want=$(node_of a) ;;
            other-vendor | dangling)
                stop_standin a
                start_standin filler -v 0x0030 -p 0x31 || return
                start_standin b -v 0x31 || return
                [ "$(node_of filler)" = "$(node_of a)" ] ||
                    bad "setup: the other vendor's node $(node_of filler) did not take $(node_of a)"
                [ "$variant" = dangling ] && stop_standin filler
                want=$(node_of b)
                ;;
        esac
    fi
    start_watch events /dev/input "${LINK##*/}" || return
    start_trelvin second RIVO "$LINE" 19200 || return
    await_port second 01 || return
    await_link "second run after a stale link to '$(readlink "$LINK" 2>/dev/null)'" "$want"
    # The publisher keeps the link it has placed, and waits.
    poll_until 100 20000 publisher_holds "$(pid_of second)"
    [ "$variant" = killed-anytime ] && expect_no_temporary
    events=$(watched_events events)
    case $events in
        *delete* | *moved_from*) bad "the link path went missing during the replacement (events: $events)" ;;
    esac
    if [ "$variant" = same-node ] && [ -n "$events" ]; then
        bad "a link that was right already was touched (events: $events)"
    fi
    hang_up_line
    await_end second "exit 0" 100
    expect_stderr second ''
    expect_clean_end second
}

stale_link_cycle_setup() {
    calibrate
}

# regular_file_cycle: the run ends by the fault of the cycle's turn.
regular_file_cycle() {
    local n fault pid
    n=$(cycle_number)
    printf 'placed here by the fault test, cycle %s\n' "$n" >"$LINK"
    cp "$LINK" "$W/placed"
    start_trelvin run RIVO "$LINE" 19200 || return
    await_port run 01 || return
    pid=$(pid_of run)
    # The publisher has found the node, and waits on its watch.
    poll_until 150 20000 publisher_holds "$pid" ||
        bad "the publisher was not waiting alone beside the hold 3s into it"
    expect_placed_file "during the hold" "$W/placed"
    case $((n % 4)) in
        0) fault=unplug; hang_up_line; await_end run "exit 0" 100 ;;
        1) fault=SIGINT; kill -INT "$pid"; await_end run "signal 2" 100 ;;
        2) fault=SIGTERM; kill -TERM "$pid"; await_end run "signal 15" 100 ;;
        *) fault=SIGHUP; kill -HUP "$pid"; await_end run "signal 1" 100 ;;
    esac
    note "ended by $fault"
    phase_seen "$fault"
    expect_placed_file "after the teardown" "$W/placed"
    rm -f "$LINK"
    expect_stderr run ''
    expect_clean_end run
}

regular_file_cycle_setup() {
    start_standin node -v 0x31
}

#               scenario name               quick full  function            variant
register_cycles stale-link-same-node        2     50    stale_link_cycle    same-node
register_cycles stale-link-other-vendor     2     50    stale_link_cycle    other-vendor
register_cycles stale-link-dangling         2     50    stale_link_cycle    dangling
register_cycles stale-link-killed-anytime   4     100   stale_link_cycle    killed-anytime
register_cycles regular-file-left-alone     4     100   regular_file_cycle
