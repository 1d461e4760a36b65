# shellcheck shell=dash
# A crash of trelvin (a segmentation fault, or a kill with no teardown) is
# the one end the unit restarts by itself: after its pause it is active
# again with a new process, and the link leads to the node once more.

crash_case() {
    local pid sig n=0
    systemctl start tv-standin.service
    wait_until 50 test -s "$STANDIN_NODE" || { bad "the stand-in has no node"; return; }
    systemctl start "$UNIT" || { bad "systemctl start $UNIT failed"; return; }
    for sig in SEGV KILL; do
        n=$((n + 1))
        expect_active "before SIG$sig" "$UNIT" || return
        pid=$(unit_pid "$UNIT")
        kill -s "$sig" "$pid" || { bad "kill -s $sig $pid failed"; return; }
        # shellcheck disable=SC2016 # expanded by eval, at each try
        wait_until 300 eval '[ "$(unit_prop "$UNIT" NRestarts)" -ge "$n" ]' ||
            { bad "after SIG$sig the unit is $(unit_prop "$UNIT" ActiveState)/$(unit_prop "$UNIT" SubState), $(unit_prop "$UNIT" NRestarts) restarts"; break; }
        expect_active "after SIG$sig" "$UNIT" || break
        [ "$(unit_pid "$UNIT")" != "$pid" ] || bad "after SIG$sig the unit's process is still $pid"
        wait_until 100 link_is "$(standin_node)" || bad "after SIG$sig: $LINK is $(link_state)"
    done
    [ "$(unit_prop "$UNIT" NRestarts)" = 2 ] || bad "the unit restarted $(unit_prop "$UNIT" NRestarts) times for 2 crashes"
    journal_on_failure "$UNIT"
}

boot 5
register crash-restarted crash_case
