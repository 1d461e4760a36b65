# shellcheck shell=dash
# Freezes and thaws of the run's cgroup at random moments of its hold, as
# system suspend and resume do to every task: each time the port goes away
# and comes back, the link points to the node that came after the thaw and
# the run holds on, with no thread left over from the publishers of the
# earlier holds. The hangup at the end still tears down with status 0.
# Every hold lasts more than the 100 ms under which a return of its read
# counts as quick, so the run never has reason to give up.
#
# While the run is frozen its stand-in goes away, as the kernel's driver
# takes the node away with the port, and a device of another vendor takes
# its number; the stand-in that comes after the thaw has a number no node
# had before, so no earlier link points at it: only a new link after each
# hold does.

FREEZES_PER_RUN=10

freeze_cycle() {
    local pid node port i
    freezer_ready || { bad "setup: no cgroup freezer"; return; }
    start_standin node0 -v 0x31 || return
    node=$(node_of node0)
    start_trelvin run RIVO "$LINE" 19200 || return
    await_port run 01 || return
    await_link "during the hold" "$node"
    pid=$(pid_of run)
    echo "$pid" >"$FREEZER/cgroup.procs" || { bad "setup: could not move $pid into $FREEZER"; return; }
    i=1
    while [ "$i" -le "$FREEZES_PER_RUN" ]; do
        note "freeze $i"
        port=$(line_port)
        usleep "$(random_between 100000 600000)"
        echo 1 >"$FREEZER/cgroup.freeze"
        poll_until 250 20000 frozen_is 1 || { bad "freeze $i: the cgroup did not freeze"; break; }
        poll_until 250 20000 eval '! has_port' || bad "freeze $i: the port stayed registered while frozen"
        # The other vendors' devices stay, so that every node comes at a
        # number none had before and no earlier link can point at it.
        stop_standin "node$((i - 1))"
        start_standin "other$i" -v 0x1234 || break
        usleep "$(random_between 0 300000)"
        echo 0 >"$FREEZER/cgroup.freeze"
        poll_until 250 20000 frozen_is 0 || { bad "freeze $i: the cgroup did not thaw"; break; }
        if ! poll_until 250 20000 port_renewed "$port"; then
            bad "freeze $i: the port did not come back (trelvin: '$(end_status run 1)', standard error $(shown "$W/run.err"))"
            break
        fi
        start_standin "node$i" -v 0x31 || break
        [ "$(node_of "node$i")" != "$node" ] || bad "freeze $i: setup: the new node has the old one's number"
        node=$(node_of "node$i")
        await_link "after freeze $i" "$node"
        link_is "$node" || break
        ended run && { bad "freeze $i: trelvin ended: '$(cat "$W/run.status")'"; break; }
        i=$((i + 1))
    done
    echo 0 >"$FREEZER/cgroup.freeze"
    poll_until 100 20000 publisher_holds "$pid" || bad "not one publisher, waiting, 2s after the last link"
    hang_up_line
    await_end run "exit 0" 100
    expect_stderr run ''
    expect_clean_end run
}

#               scenario name        quick full  function
register_cycles freeze-thaw-cycles   2     20    freeze_cycle
