# shellcheck shell=dash
# No event node of the controller ever comes (the stand-in stopped): each
# start of the panel's unit attaches the line, waits the unit's start
# timeout and fails, with the reason in its status and in the journal; the
# unit gives up after its tries and does not attach the line again.

NO_NODE_LINE='trelvin : No event node of the controller appeared'
WAITING_STATUS="Holding RIVO on /dev/ttyS1, waiting for the controller's event node"
GAVE_UP_STATUS='Releasing /dev/ttyS1, no event node of the controller appeared'

# journal_count TEXT: the lines of this boot's journal of the unit that
# contain TEXT.
journal_count() {
    journalctl -u "$UNIT" -b -o cat --no-pager 2>/dev/null | grep -cF "$1"
}

status_is() {
    [ "$(unit_prop "$UNIT" StatusText)" = "$1" ]
}

# journal_grew TEXT COUNT: the journal has more than COUNT lines with TEXT.
journal_grew() {
    [ "$(journal_count "$1")" -gt "$2" ]
}

uptime_seconds() {
    cut -d. -f1 /proc/uptime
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
    local lines timeouts refusals started seconds ldisc
    systemctl stop "$UNIT" tv-standin.service
    systemctl reset-failed "$UNIT" 2>/dev/null
    expect_no_link "with the stand-in stopped"
    lines=$(journal_count "$NO_NODE_LINE")
    timeouts=$(journal_count "start operation timed out")
    refusals=$(journal_count "Start request repeated too quickly")
    started=$(uptime_seconds)
    systemctl start --no-block "$UNIT" || { bad "systemctl start --no-block $UNIT failed"; return; }

    # The first try: the line attached, the wait told.
    expect_unit_port "during the first try" /dev/ttyS1 01
    by_uptime $((started + 25)) status_is "$WAITING_STATUS" ||
        bad "during the first try the status is '$(unit_prop "$UNIT" StatusText)', expected '$WAITING_STATUS'"

    # The tries, each of the start timeout and the pause before the next,
    # end in the start limit: three of about 35s, and the fourth start
    # refused.
    if ! by_uptime $((started + 150)) journal_grew "Start request repeated too quickly" "$refusals"; then
        bad "the unit did not give up: $(unit_prop "$UNIT" ActiveState)/$(unit_prop "$UNIT" SubState), result '$(unit_prop "$UNIT" Result)', $(unit_prop "$UNIT" NRestarts) restarts"
        journal_on_failure "$UNIT"
        return
    fi
    seconds=$(($(uptime_seconds) - started))
    unit_state_is "$UNIT" failed || bad "the unit is $(unit_prop "$UNIT" ActiveState) after giving up"
    [ "$(unit_prop "$UNIT" Result)" = timeout ] ||
        bad "the unit's result is '$(unit_prop "$UNIT" Result)' after giving up, expected timeout"
    [ "$(($(journal_count "start operation timed out") - timeouts))" = 3 ] ||
        bad "$(($(journal_count "start operation timed out") - timeouts)) starts timed out, expected 3"
    [ "$(($(journal_count "$NO_NODE_LINE") - lines))" = 3 ] ||
        bad "$(($(journal_count "$NO_NODE_LINE") - lines)) lines '$NO_NODE_LINE' in the journal, expected 3"
    status_is "$GAVE_UP_STATUS" ||
        bad "the status is '$(unit_prop "$UNIT" StatusText)' after giving up, expected '$GAVE_UP_STATUS'"

    # Given up: longer than the pause before a restart, the line stays free.
    sleep 8
    [ -z "$(trelvin_processes)" ] || bad "trelvin runs again after the unit gave up: $(trelvin_processes | tr '\n' ' ')"
    has_port && bad "the line is attached again after the unit gave up"
    ldisc=$(tv-ldisc /dev/ttyS1 2>&1)
    [ "$ldisc" = 0 ] || bad "after giving up /dev/ttyS1 is under line discipline '$ldisc', expected 0 (N_TTY)"
    unit_state_is "$UNIT" failed || bad "the unit is $(unit_prop "$UNIT" ActiveState) some seconds after giving up"
    expect_no_link "after giving up"
    info "gave up after ${seconds}s: $(unit_prop "$UNIT" NRestarts) restarts, status '$(unit_prop "$UNIT" StatusText)'"
    journal_on_failure "$UNIT"
    systemctl start tv-standin.service
}

boot 5
register no-node-gives-up no_node_case
