# shellcheck shell=dash
# Wake-ups of the holding thread that do not end the attachment: a stop and
# a continue, a freeze and a thaw of its cgroup (what system suspend does to
# every task), a debugger attaching and detaching, a system suspend through
# the kernel's PM test. Each of them makes the
# kernel unregister the line's port; trelvin holds the line again, the port
# comes back, the new node the kernel makes for it gets the link, and the
# run goes on holding until a hangup still ends it with status 0 and no link.
#
# The stand-in for the node goes away before the wake-up, as the kernel's
# driver takes its node away with the port, and a device of another vendor
# takes its number, so that the node that comes afterwards has a new one.

# wake_KIND PID: the wake-up, up to the point where the process runs again.
wake_stop() {
    stop_and_continue stop "$1"
}

wake_freeze() {
    freezer_ready || { bad "freeze: no cgroup freezer"; return 1; }
    echo "$1" >"$FREEZER/cgroup.procs" || { bad "freeze: could not move $1 into $FREEZER"; return 1; }
    echo 1 >"$FREEZER/cgroup.freeze"
    wait_until 50 frozen_is 1 || bad "freeze: the cgroup did not freeze"
    wait_until 50 eval '! has_port' || bad "freeze: the port stayed registered while frozen"
    echo 0 >"$FREEZER/cgroup.freeze"
    wait_until 50 frozen_is 0 || bad "freeze: the cgroup did not thaw"
}

wake_ptrace() {
    # Kept stopped long enough for the port to be seen gone.
    tv-ptrace "$1" 1500 &
    local tracer=$!
    track "$tracer"
    wait_until 50 eval '! has_port' || bad "ptrace: the port stayed registered while traced"
    wait "$tracer" || bad "ptrace: tv-ptrace failed"
}

# A system suspend through the kernel's PM test: every task frozen
# (freezer), then every device suspended and resumed as well (devices), in
# turn, each held for the test's one second.
wake_pmtest() {
    local level=freezer status=0 tests
    [ -e "$W/pmtest-freezer" ] && level=devices
    : >"$W/pmtest-freezer"
    [ -w /sys/power/pm_test ] || { bad "pm test: no /sys/power/pm_test in this kernel"; return 1; }
    echo 1 >/sys/module/suspend/parameters/pm_test_delay
    echo "$level" >/sys/power/pm_test || { bad "pm test: level $level refused"; return 1; }
    tests=$(dmesg | grep -c 'suspend debug: Waiting')
    echo freeze >/sys/power/state 2>"$W/state.err" || status=1
    echo none >/sys/power/pm_test
    [ "$status" = 0 ] || { bad "pm test ($level): the suspend failed: $(shown "$W/state.err")"; return 1; }
    # The kernel reports each test's wait: the suspend went as far as the
    # level, and came back.
    [ "$(dmesg | grep -c 'suspend debug: Waiting')" = $((tests + 1)) ] ||
        bad "pm test ($level): the kernel did not report the test's wait"
}

# wakeup_case KIND
wakeup_case() {
    local kind=$1 pid port old round
    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    start_standin first -v 0x31 || return
    expect_link "before the $kind" "$(node_of first)"
    pid=$(pid_of run)
    for round in 1 2; do
        port=$(line_port)
        old=$(node_of first)
        stop_standin first
        start_standin other$round -v 0x1234 || return
        "wake_$kind" "$pid" || return
        if ! wait_until 100 port_renewed "$port"; then
            bad "$kind $round: the port did not come back (trelvin: '$(end_status run 1)', standard error $(shown "$W/run.err"))"
            return
        fi
        start_standin first -v 0x31 || return
        [ "$(node_of first)" != "$old" ] || bad "$kind $round: the new node has the old one's number"
        expect_link "after the $kind $round" "$(node_of first)"
        expect_port run 01
        if ended run; then
            bad "$kind $round: trelvin ended after the wake-up: '$(cat "$W/run.status")', standard error $(shown "$W/run.err")"
            return
        fi
    done
    hang_up_line
    expect_end run "exit 0" 100
    expect_no_link "after the hangup"
    has_port && bad "the port is still registered after the hangup"
    expect_stderr run ''
    [ -d "$FREEZER" ] && rmdir "$FREEZER" 2>/dev/null
}

#        case name       function      kind
register wakeup-stop     wakeup_case   stop
register wakeup-freeze   wakeup_case   freeze
register wakeup-ptrace   wakeup_case   ptrace
register wakeup-pmtest   wakeup_case   pmtest

# Started with the hangup and interrupt signals ignored (under nohup, say):
# they stay ignored, the run keeps holding through them, and the hangup of
# the line still ends it.
ignored_signals_case() {
    local port
    # shellcheck disable=SC2016 # expanded by the inner shell
    run_bg run sh -c 'trap "" HUP INT; exec "$0" "$@"' "$TRELVIN" RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    port=$(line_port)
    kill -HUP "$(pid_of run)"
    kill -INT "$(pid_of run)"
    sleep 1
    ended run && bad "ended by an ignored signal: '$(cat "$W/run.status")'"
    [ "$(line_port)" = "$port" ] || bad "the port changed after the ignored signals"
    hang_up_line
    expect_end run "exit 0" 100
    expect_stderr run ''
}

register ignored-signals-stay-ignored ignored_signals_case

# A read that keeps returning at once: while trelvin is stopped another
# process holds the line, so trelvin's reads find it busy when it runs on.
# It gives up with its failure line and status 1 and leaves no link. (Its
# request for the terminal discipline waits for the other holder's read
# and fails after the kernel's five seconds; the other keeps the line.)
spinning_hold_case() {
    local pid
    start_trelvin run RIVO "$LINE" 19200 || return
    expect_port run 01 || return
    start_standin node -v 0x31 || return
    expect_link "during the hold" "$(node_of node)"
    pid=$(pid_of run)
    kill -STOP "$pid"
    wait_until 50 eval '! has_port' || bad "the port stayed registered while stopped"
    tv-hold "$LINE" >"$W/hold.out" 2>&1 &
    track $!
    wait_until 50 has_port || { bad "tv-hold did not take up the line: $(shown "$W/hold.out")"; return; }
    kill -CONT "$pid"
    expect_end run "exit 1" 150
    expect_stderr run 'trelvin : Failed on holding the line\n'
    expect_no_link "after giving up"
}

register spinning-hold-gives-up spinning_hold_case
