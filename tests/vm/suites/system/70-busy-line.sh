# shellcheck shell=dash
# A second run on a line that is already held: the kernel refuses the line
# discipline (after waiting for the holder), the second run reports it with
# status 1, and the first attachment - its port, its link, its hold - stays
# as it was.

second_run_case() {
    start_trelvin first RIVO "$LINE" 19200 || return
    expect_port first 01 || return
    start_standin node -v 0x31 || return
    expect_link "during the first hold" "$(node_of node)"
    local port
    port=$(line_port)
    start_trelvin second VOX "$LINE" 38400 || return
    expect_end second "exit 1" 150
    expect_stderr second "$DISCIPLINE_FAILURE"
    ended first && bad "the first run ended: '$(cat "$W/first.status")'"
    [ "$(line_port)" = "$port" ] || bad "the first run's port $port is now '$(line_port)'"
    expect_port_identity "after the second run" "$port" 01
    link_is "$(node_of node)" || bad "after the second run $LINK is $(link_state), expected a link to '$(node_of node)'"
    line_answers && bad "the line answers terminal requests: the first attachment is gone"
    hang_up_line
    expect_end first "exit 0" 100
    expect_no_link "after the first run's teardown"
}

register second-run-on-held-line second_run_case
