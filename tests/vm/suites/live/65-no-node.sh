# shellcheck shell=dash
# No event node of the controller ever comes (the stand-in stopped): the
# start of the panel's unit attaches the line, waits the unit's start
# timeout and fails, with the reason in its status and in the journal; the
# unit is not started again by itself and leaves the line alone. A start
# asked for after that is taken at once, failed unit or not, and links the
# node that comes during it.

NO_NODE_LINE='trelvin : No event node of the controller appeared'
WAITING_STATUS="Holding RIVO on /dev/ttyS1, waiting for the controller's event node"
FAILED_STATUS='Releasing /dev/ttyS1, no event node of the controller appeared'

# journal_count TEXT: the lines of this boot's journal of the unit that
# contain TEXT.
journal_count() {
    journalctl -u "$UNIT" -b -o cat --no-pager 2>/dev/null | grep -cF "$1"
}

status_is() {
    [ "$(unit_prop "$UNIT" StatusText)" = "$1" ]
}

# by_uptime UPTIME COMMAND...: COMMAND succeeds, tried once a second, before
# the machine has been up UPTIME seconds. Bounded by the clock rather than
# by a number of tries, since each systemctl call is slow here.
by_uptime() {
    local deadline=$1
    shift
    until "$@"; do
        [ "$(uptime_seconds)" -lt "$deadline" ] || return 1
        sleep 1
    done
}

no_node_case() {
    local lines timeouts started seconds ldisc
    systemctl stop "$UNIT" tv-standin.service
    # The unit's result and status are this case's alone.
    systemctl reset-failed "$UNIT" 2>/dev/null
    expect_no_link "with the stand-in stopped"
    lines=$(journal_count "$NO_NODE_LINE")
    timeouts=$(journal_count "start operation timed out")
    started=$(uptime_seconds)
    systemctl start --no-block "$UNIT" || { bad "systemctl start --no-block $UNIT failed"; return; }

    # The try: the line attached, the wait told.
    expect_unit_port "during the try" /dev/ttyS1 01
    by_uptime $((started + 25)) status_is "$WAITING_STATUS" ||
        bad "during the try the status is '$(unit_prop "$UNIT" StatusText)', expected '$WAITING_STATUS'"

    # The start times out after the unit's 30s (bounded here well beyond).
    if ! by_uptime $((started + 300)) unit_state_is "$UNIT" failed; then
        bad "the start did not fail: $(unit_prop "$UNIT" ActiveState)/$(unit_prop "$UNIT" SubState), result '$(unit_prop "$UNIT" Result)'"
        journal_on_failure "$UNIT"
        return
    fi
    seconds=$(($(uptime_seconds) - started))
    [ "$(unit_prop "$UNIT" Result)" = timeout ] ||
        bad "the unit's result is '$(unit_prop "$UNIT" Result)', expected timeout"
    [ "$(($(journal_count "start operation timed out") - timeouts))" = 1 ] ||
        bad "$(($(journal_count "start operation timed out") - timeouts)) starts timed out, expected 1"
    [ "$(($(journal_count "$NO_NODE_LINE") - lines))" = 1 ] ||
        bad "$(($(journal_count "$NO_NODE_LINE") - lines)) lines '$NO_NODE_LINE' in the journal, expected 1"
    status_is "$FAILED_STATUS" ||
        bad "the status is '$(unit_prop "$UNIT" StatusText)' after the failed start, expected '$FAILED_STATUS'"

    # Not restarted: longer than the pause before a restart, the line stays
    # free.
    sleep 8
    [ -z "$(trelvin_processes)" ] || bad "trelvin runs again after the failed start: $(trelvin_processes | tr '\n' ' ')"
    has_port && bad "the line is attached again after the failed start"
    ldisc=$(tv-ldisc /dev/ttyS1 2>&1)
    [ "$ldisc" = 0 ] || bad "after the failed start /dev/ttyS1 is under line discipline '$ldisc', expected 0 (N_TTY)"
    unit_state_is "$UNIT" failed || bad "the unit is $(unit_prop "$UNIT" ActiveState) some seconds after the failed start"
    [ "$(unit_prop "$UNIT" NRestarts)" = 0 ] || bad "the unit restarted $(unit_prop "$UNIT" NRestarts) times"
    expect_no_link "after the failed start"
    info "failed after ${seconds}s, not restarted: status '$(unit_prop "$UNIT" StatusText)'"

    # A person's start right after is taken, with no reset-failed first,
    # and links the node that comes while it waits.
    systemctl start --no-block "$UNIT" || { bad "systemctl start --no-block $UNIT of the failed unit failed"; return; }
    expect_unit_port "during the start after the failed one" /dev/ttyS1 01
    systemctl start tv-standin.service || bad "systemctl start tv-standin.service failed"
    wait_until 50 test -s "$STANDIN_NODE" || bad "the stand-in has no node after its start"
    expect_active "the start after the failed one" "$UNIT" &&
        { link_is "$(standin_node)" || bad "after the start after the failed one: $LINK is $(link_state)"; }
    journal_on_failure "$UNIT"
}

boot 5
register no-node-then-start no_node_case
