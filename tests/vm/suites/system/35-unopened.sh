# shellcheck shell=dash
# The sweep reads the vendor that sysfs publishes for each event node and
# passes over the nodes of other vendors without opening them: opening one
# would open that device in its driver. Only a node that claims vendor 0x31
# is opened and asked.

# Other vendors' stand-ins numbered below the controller's (product 0x31,
# so a check of the wrong field would match), the machine's keyboard among
# them: from before trelvin starts until after it has ended, none of their
# nodes is opened, while the controller's is opened and linked.
unopened_others_case() {
    local n=0 vendor opened
    for vendor in 0x0030 0x0131 0x3100 0x0001 0x0030 0x0131; do
        n=$((n + 1))
        start_standin "other$n" -v "$vendor" -p 0x31 || return
    done
    tv-opens /dev/input >"$W/opens" 2>"$W/opens.err" </dev/null &
    echo $! >"$W/opens.pid"
    track $!
    if ! wait_until 50 grep -qx ready "$W/opens"; then
        bad "tv-opens did not start: $(shown "$W/opens.err")"
        return
    fi
    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    sleep "$SETTLE_SECONDS"
    expect_no_link "${SETTLE_SECONDS}s with only nodes of other vendors"
    start_standin match -v 0x31 -p 0x0002 || return
    for n in 1 2 3 4 5 6; do
        [ "$(node_number "other$n")" -lt "$(node_number match)" ] ||
            bad "setup: $(node_of "other$n") is not below $(node_of match)"
    done
    expect_link "with six nodes of other vendors below it" "$(node_of match)"
    hang_up_line
    expect_end run "exit 0" 100
    kill "$(cat "$W/opens.pid")"
    if ! wait_until 50 grep -qx end "$W/opens"; then
        bad "tv-opens gave no counts: $(shown "$W/opens") $(shown "$W/opens.err")"
        return
    fi
    opened=$(grep -v -e '^ready$' -e '^end$' -e "^${LINK##*/} " -e "^$(basename "$(node_of match)") " "$W/opens" |
        tr '\n' ' ')
    [ -z "$opened" ] || bad "nodes of other vendors were opened (node opens): $opened"
    grep -q "^$(basename "$(node_of match)") [1-9]" "$W/opens" ||
        bad "the controller's node $(node_of match) was never opened: $(shown "$W/opens")"
}

register link-leaves-others-unopened unopened_others_case
