# An unplug (the line hung up) or a stop signal at a random moment of a run:
# during the start-up, right after the hold began, while the publisher
# sweeps the event nodes, or just as the controller's node appears. The
# kernel's trace of the run tells where its main thread was when the fault
# came, and that decides how the run may end:
#
#   unplug before the open        the run attaches and holds as usual
#   unplug after the open, before the discipline request
#                                 the discipline failure line, status 1
#   unplug after the discipline, before the device type
#                                 the device-type failure line, status 1
#   unplug after the device type  the hold ends (at once if not begun):
#                                 teardown, status 0, nothing on stderr
#   signal before the handlers    death by the signal (default effect)
#   signal once the handlers are in (or while they go in, blocked)
#                                 teardown, then death by the signal
#
# (The run's own order of its steps - whether the handlers come before or
# after the publisher starts - is taken from the trace.)
#
# A fault that comes while the thread is inside one of these steps allows
# the ends of both sides. Every run must end up gone with all its threads,
# with no link, no temporary link name and no port left and the line
# answering terminal requests. For the signals another process holds the
# line open, so that the terminal discipline can only come back through
# trelvin's own teardown; that is required whenever the signal came once
# the handlers were in. In the start-up, hold-start and sweeping windows a
# node of vendor 0x31 exists from the start (start-up and hold-start) or
# none does but 30 of other vendors (sweeping), so the publisher links at
# once or keeps sweeping.

SWEEP_NODES=30

# fault_cycle KIND WINDOW   (KIND: unplug or signal)
fault_cycle() {
    local kind=$1 window=$2 fault name num=0 holder="" when
    case $kind in
        unplug)
            fault="hangup:$LINE"
            name=unplug
            ;;
        signal)
            case $(($(cycle_number) % 3)) in
                0) num=2 name=SIGINT ;;
                1) num=15 name=SIGTERM ;;
                *) num=1 name=SIGHUP ;;
            esac
            fault="signal:$num"
            sleep 1000 <"$LINE" &
            holder=$!
            track "$holder"
            ;;
    esac
    if [ "$window" = node-appears ]; then
        # The node appears 200 ms after the hold began, on the fault's clock:
        # tv-churn counts from tv-fault's process id file, written just
        # before trelvin is let go. By the cycle number the fault comes
        # before the node appears, just as it appears, or once the publisher
        # has linked it and ended: the link takes a few milliseconds, the
        # close of its watch at the end waits for the kernel, tens more.
        local appear low high
        appear=$(($(phase_time hold 10000) + 200000))
        case $(($(cycle_number) % 3)) in
            0) low=$((appear - 20000)) high=$((appear - 2000)) ;;
            1) low=$((appear - 2000)) high=$((appear + 10000)) ;;
            *) low=$((appear + 300000)) high=$((appear + 400000)) ;;
        esac
        when="-d $(random_between "$low" "$high")"
        rm -f "$W/run.pid"
        tv-churn -f "$W/run.pid" -w "$appear" -n 0 -m 0x31 >"$W/node.node" 2>"$W/node.err" </dev/null &
        track $!
    else
        when=$(pick_moment "$window")
    fi
    run_fault run "$fault" "$when" RIVO "$LINE" 19200 || return
    local at after thread order ends observed="" got
    fault_moment run
    # shellcheck disable=SC2086
    ends=$(allowed_ends "${fault%%:*}" "$at" "$after" $order)
    note "$name at tv-fault $when; main thread at $at (after: $after), publisher $thread"
    case $window in
        sweeping | node-appears) phase_seen "$at/$thread" ;;
        *) phase_seen "$at" ;;
    esac

    if [ "$kind" = unplug ]; then
        if allows "$ends" attach; then
            # Unplugged before the open: the run must attach and keep
            # holding until the next unplug.
            poll_until 150 20000 eval 'ended run || has_port'
            if ! ended run && has_port; then
                usleep 300000
                if ! ended run; then
                    observed=attach
                    hang_up_line
                    await_end run "exit 0" 100
                    expect_stderr run ''
                fi
            fi
        fi
        if [ -z "$observed" ]; then
            got=$(end_status run 50)
            if [ "$got" = "still running" ]; then
                bad "still running 5s after the unplug (port $(has_port && echo registered || echo none))"
            fi
            observed=$(observed_end run)
        fi
        allows "$ends" "$observed" ||
            bad "ended as '$observed' ($(cat "$W/run.status" 2>/dev/null), stderr $(shown "$W/run.err")); allowed: $ends"
    else
        got=$(end_status run 50)
        [ "$got" = "signal $num" ] || bad "ended with '$got', expected 'signal $num'"
        expect_stderr run ''
        expect_no_link "after $name"
        has_port && bad "the port is still registered after $name"
        if ! allows "$ends" default; then
            line_answers ||
                bad "the line (held open elsewhere) does not answer terminal requests: the teardown did not give it back"
        fi
        kill "$holder" 2>/dev/null
        wait "$holder" 2>/dev/null
    fi
    keep_times run
    expect_clean_end run
}

fault_cycle_setup() {
    local window=$2
    case $window in
        startup | hold-start)
            start_standin node -v 0x31 || return
            ;;
        sweeping)
            tv-churn -n "$SWEEP_NODES" -k "$SWEEP_NODES" -s -v 0x0030 >"$SW/others" 2>"$SW/others.err" </dev/null &
            track $!
            poll_until 500 20000 grep -qx ready "$SW/others" ||
                { bad "setup: the $SWEEP_NODES nodes of another vendor did not come up: $(shown "$SW/others.err")"; return; }
            ;;
    esac
    calibrate
}

# Where the faults came must cover the window the scenario is about.
fault_cycle_finish() {
    local window=$2 total before distinct
    total=$(wc -l <"$SW/phases")
    case $window in
        startup)
            before=$(grep -cv -e '^hold$' -e '^teardown$' "$SW/phases")
            distinct=$(grep -v -e '^hold$' -e '^teardown$' "$SW/phases" | sort -u | wc -l)
            [ $((before * 5)) -ge "$total" ] ||
                bad "only $before of $total faults came before the hold"
            [ "$distinct" -ge 2 ] || bad "the faults before the hold came in only $distinct distinct phases"
            ;;
        hold-start)
            grep -qx hold "$SW/phases" || bad "no fault came during the hold"
            ;;
        sweeping)
            grep -q '/busy$' "$SW/phases" || bad "no fault came while the publisher was sweeping"
            ;;
        node-appears)
            grep -q '/done$' "$SW/phases" || bad "no fault came after the publisher had linked the new node"
            grep -q -e '/waiting$' -e '/busy$' -e '/linking$' "$SW/phases" ||
                bad "no fault came before the publisher had linked the new node"
            ;;
    esac
}

#        scenario name             quick full  function     kind   window
register unplug-startup            12    150   fault_cycle  unplug startup
register unplug-hold-start         8     100   fault_cycle  unplug hold-start
register unplug-sweeping           6     100   fault_cycle  unplug sweeping
register unplug-node-appears       6     100   fault_cycle  unplug node-appears
register signal-startup            12    150   fault_cycle  signal startup
register signal-hold-start         9     102   fault_cycle  signal hold-start
register signal-sweeping           6     102   fault_cycle  signal sweeping
register signal-node-appears       6     102   fault_cycle  signal node-appears
