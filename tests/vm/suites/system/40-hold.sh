# shellcheck shell=dash
# The hold: trelvin keeps the line attached until the kernel hangs the line
# up, and then tears down completely: status 0, the link and the port gone,
# the line back under the terminal discipline, and no process or thread of
# the run left (tv-run reports the end only once every thread is gone).
#
# After a hangup the run's descriptor of the line is dead: its request for
# the terminal discipline cannot act, and the kernel gives the line its
# terminal discipline when the last open of it closes. So no other process
# holds the line here (one that did would keep it under the serial-input
# discipline whatever the run does), and the line answering afterwards
# shows that nothing of the run kept it open; the signal cases, where the
# teardown's request does act, check the discipline through another open.

hold_hangup_case() {
    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    start_standin node -v 0x31 || return
    expect_link "during the hold" "$(node_of node)"
    sleep 2
    ended run && bad "the hold ended by itself: '$(cat "$W/run.status")'"
    has_port || bad "the port went away during the hold"
    local pid
    pid=$(pid_of run)
    hang_up_line
    local status
    status=$(end_status run 100)
    if [ "$status" = "still running" ]; then
        bad "trelvin did not end after the hangup ($(grep -h Threads "/proc/$pid/status" 2>/dev/null))"
        return
    fi
    [ "$status" = "exit 0" ] || bad "ended with '$status' after the hangup, expected 'exit 0'"
    [ -e "/proc/$pid" ] && bad "process $pid is still there after it ended"
    expect_no_link "after the hangup"
    has_port && bad "the port is still registered after the hangup"
    line_answers || bad "the line does not answer terminal requests after the run ended"
    expect_stderr run ''
}

register hold-ends-on-hangup hold_hangup_case
