# shellcheck shell=dash
# The stretch between the start of the publisher and the stop handlers: the
# main thread is stalled (ptrace) right after it has made the publisher
# thread, as a preemption there would do, while the publisher runs on and
# links the node of vendor 0x31 that exists from the start. Then the fault
# comes and the thread goes on.
#
# A stop signal there must not leave the link behind, whichever way the run
# orders its steps: with the handlers in place before the publisher starts
# the run tears down (the line, held open by another process, answers
# terminal requests again) and dies by the signal; with the handlers not in
# yet it dies by the signal's default effect, and the link the publisher
# made is left behind - the fault this scenario is here to catch. An unplug
# there must end the hold at once with the full teardown: status 0 and the
# link removed.

stall_cycle() {
    local kind=$1 fault name num=0 holder=""
    choose_fault "$kind" || return
    run_fault run "$fault" "-x $LINK" RIVO "$LINE" 19200 || return
    note "$name while the main thread was stalled at $(where run at) and the publisher $(where run thread) (order: $(where run order))"
    phase_seen "$(where run at)"
    where_complete run
    [ "$(where run stalled)" = yes ] ||
        bad "setup: the publisher did not link $(scenario_node node) while the main thread was stalled"
    if [ "$kind" = unplug ]; then
        await_end run "exit 0" 50
        expect_stderr run ''
    else
        await_end run "signal $num" 50
        expect_stderr run ''
        has_port && bad "the port is registered after $name"
        # shellcheck disable=SC2046
        handlers_by started $(where run order) && expect_line_given_back "after $name" holder
        kill "$holder" 2>/dev/null
        wait "$holder" 2>/dev/null
    fi
    if ! no_link; then
        if [ "$kind" = unplug ]; then
            bad "after the teardown $LINK is $(link_state)"
        else
            bad "after death by $name before the handlers were in, $LINK is $(link_state)"
        fi
        # Recorded: the checks below need not tell it again.
        rm -f "$LINK"
    fi
    expect_clean_end run
}

stall_cycle_setup() {
    start_standin node -v 0x31
}

#               scenario name                     quick full  function     kind
register_cycles signal-after-publisher-start      3     30    stall_cycle  signal
register_cycles unplug-after-publisher-start      3     20    stall_cycle  unplug
