# shellcheck shell=dash
# Event-node churn while the publisher waits: input devices of other vendors
# (product 0x31, so a check of the wrong field would match) are made and
# destroyed quickly, several alive at once and their node numbers reused,
# then the one of vendor 0x31 comes and stays. The link must end on that
# node, made once (no other link before it), and go at the teardown. In odd
# cycles the churn begins with the run, over the publisher's first sweep; in
# even ones once the run holds and the publisher waits.

CHURN_DEVICES=30

churn_cycle() {
    local n node number vendor
    n=$(cycle_number)
    start_watch events /dev/input "${LINK##*/}" || return
    start_trelvin run RIVO "$LINE" 19200 || return
    if [ $((n % 2)) -eq 0 ]; then
        await_port run 01 || return
        usleep "$(random_between 0 900000)"
    fi
    note "churn of $CHURN_DEVICES devices $([ $((n % 2)) -eq 0 ] && echo during the wait || echo from the start)"
    tv-churn -n "$CHURN_DEVICES" -k 4 -u 3000 -m 0x31 >"$W/match.node" 2>"$W/churn.err" </dev/null &
    track $!
    if ! poll_until 1500 20000 test -s "$W/match.node"; then
        bad "setup: the churn did not end in a node of vendor 0x31: $(shown "$W/churn.err")"
        return
    fi
    node=$(cat "$W/match.node")
    [ $((n % 2)) -eq 0 ] || await_port run 01 || return
    await_link "after the churn" "$node"
    number=${node#/dev/input/event}
    vendor=$(cat "/sys/class/input/event$number/device/id/vendor" 2>/dev/null)
    [ "$vendor" = 0031 ] || bad "setup: $node has vendor '$vendor'"
    # One link made, nothing replaced or removed before the teardown.
    local events
    events=$(watched_events events)
    [ "$events" = "create " ] || bad "the link path saw '$events' before the teardown, expected one create"
    hang_up_line
    await_end run "exit 0" 100
    expect_stderr run ''
    expect_clean_end run
}

#               scenario name          quick full  function
register_cycles churn-then-match       3     100   churn_cycle
