# shellcheck shell=dash
# Without privileges: a user who may open the line but not change its line
# discipline gets the discipline failure and status 1, and nothing changes:
# no port, no link (although a node of vendor 0x31 is there), the line still
# under the terminal discipline.

unprivileged_case() {
    start_standin node -v 0x31 || return
    chmod 666 "$LINE"
    run_bg run tv-asuser "$NOBODY_UID" "$NOBODY_GID" "$TRELVIN" RIVO "$LINE" 19200 || return
    expect_end run "exit 1" 100
    expect_stderr run "$DISCIPLINE_FAILURE"
    has_port && bad "a port was registered for the line"
    sleep 1
    expect_no_link "after the unprivileged run"
    line_answers || bad "the line does not answer terminal requests"
}

register unprivileged-run unprivileged_case
