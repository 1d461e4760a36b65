# shellcheck shell=dash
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
# once or keeps sweeping. In the node-appears window the fault comes before
# the node exists in odd cycles and after the link to it was seen in even
# ones, so that both sides are covered whatever the machine's pace.

SWEEP_NODES=30

# fault_cycle KIND WINDOW   (KIND: unplug or signal)
fault_cycle() {
    local kind=$1 window=$2 fault name num=0 holder="" when
    choose_fault "$kind" || return
    local side=""
    if [ "$window" = node-appears ]; then
        # Odd cycles put the fault before the link, even ones after it,
        # each side by the order of events rather than by a guessed time.
        if [ $(($(cycle_number) % 2)) -eq 1 ]; then
            # Before: from the moment the publisher opened its watch of
            # the node directory to 30 ms into its wait after the first
            # sweep, and the node only 0 to 20 ms after the fault, so that
            # the teardown races the publisher's wake-up.
            local sweep
            sweep=$(($(phase_time thread-waiting 0) - $(phase_time thread-busy 0)))
            [ "$sweep" -ge 0 ] || sweep=0
            side=before
            when="-a anon_inode:inotify -d $(random_between 0 $((sweep + 30000)))"
        else
            # After: the node appears 200 ms into the hold, and the fault
            # 0 to 40 ms after the link was seen and the publisher waits
            # on its watch.
            side=after
            when="-l $LINK -d $(random_between 0 40000)"
            tv-churn -w $(($(phase_time hold 10000) + 200000)) -n 0 -m 0x31 >"$W/node.node" 2>"$W/node.err" </dev/null &
            track $!
        fi
    elif [ "$window" = startup ] && [ $(($(cycle_number) % 10)) -eq 1 ]; then
        # The stretches from the open to the discipline and from the
        # discipline to the device type are too short for a random moment
        # to land in reliably: in every other cycle of theirs the fault
        # comes as the open, or the discipline request, returns.
        when="-y open:$LINE"
    elif [ "$window" = startup ] && [ $(($(cycle_number) % 10)) -eq 2 ]; then
        when="-y setd"
    else
        when=$(pick_moment "$window")
    fi
    run_fault run "$fault" "$when" RIVO "$LINE" 19200 || return
    if [ "$side" = before ]; then
        tv-churn -w "$(random_between 0 20000)" -n 0 -m 0x31 >"$W/node.node" 2>"$W/node.err" </dev/null &
        track $!
    fi
    local at after thread order ends observed="" got
    fault_moment run
    # shellcheck disable=SC2086
    ends=$(allowed_ends "${fault%%:*}" "$at" "$after" $order)
    note "$name at tv-fault $when; main thread at $at (after: $after), publisher $thread"
    case $window in
        sweeping | node-appears) phase_seen "$at/$thread" ;;
        *) phase_seen "$at" ;;
    esac
    [ -n "$side" ] && echo "$side/$thread" >>"$SW/sides"
    case $side/$thread in
        before/waiting | before/busy | before/linking | after/waiting) ;;
        before/*) bad "the fault before the node appeared found the publisher $thread" ;;
        after/*) bad "the fault after the link was seen found the publisher $thread, not waiting on its watch" ;;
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
        allows "$ends" default || expect_line_given_back "after $name" holder
        # Seen from the line: left under the serial-input discipline, no
        # teardown ran; given back after the attach, the teardown did.
        # Before the attach the two look the same.
        case $(held_line_discipline holder):$at in
            0:start | 0:open | 0:opened | 0:setd | 0:setd-failed) observed=unattached ;;
            0:*) observed=teardown ;;
            *) observed=default ;;
        esac
        kill "$holder" 2>/dev/null
        wait "$holder" 2>/dev/null
    fi
    echo "$observed" >>"$SW/ends"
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

# coverage_gaps KIND WINDOW: what the faults so far have not covered of the
# window the scenario is about, one line each; nothing once they have. In
# the start-up a fifth of the planned cycles (three at least) must have
# put the fault before the hold, in two phases at least, and the runs must
# have ended in each of the ways the start-up allows, once at least.
coverage_gaps() {
    local before distinct need e
    case $2 in
        startup)
            case $1 in
                unplug) need="attach line type end" ;;
                signal) need="default teardown" ;;
            esac
            for e in $need; do
                grep -qx "$e" "$SW/ends" 2>/dev/null || echo "no run ended as '$e'"
            done
            before=$(grep -cv -e '^hold$' -e '^teardown$' "$SW/phases")
            distinct=$(grep -v -e '^hold$' -e '^teardown$' "$SW/phases" | sort -u | wc -l)
            need=$(($(cat "$SW/count") / 5))
            [ "$need" -ge 3 ] || need=3
            [ "$before" -ge "$need" ] ||
                echo "only $before of $(wc -l <"$SW/phases") faults came before the hold ($need needed)"
            [ "$distinct" -ge 2 ] || echo "the faults before the hold came in only $distinct distinct phases"
            ;;
        hold-start)
            grep -qx hold "$SW/phases" || echo "no fault came during the hold"
            ;;
        sweeping)
            grep -q '/busy$' "$SW/phases" || echo "no fault came while the publisher was sweeping"
            ;;
        node-appears)
            grep -qx 'after/waiting' "$SW/sides" 2>/dev/null ||
                echo "no fault came after the publisher had linked the new node"
            grep -q -e '^before/waiting$' -e '^before/busy$' -e '^before/linking$' "$SW/sides" 2>/dev/null ||
                echo "no fault came before the publisher had linked the new node"
            ;;
    esac
}

# A window that the planned cycles did not cover (the moments are random,
# and a busy host delays the faults) gets more cycles.
fault_cycle_more() {
    [ -n "$(coverage_gaps "$@")" ]
}

fault_cycle_finish() {
    local gap
    [ -s "$SW/ends" ] && info "ends: $(sort "$SW/ends" | uniq -c | awk '{ printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1 }')"
    coverage_gaps "$@" | while IFS= read -r gap; do
        bad "$gap"
    done
}

#               scenario name             quick full  function     kind   window
register_cycles unplug-startup            12    150   fault_cycle  unplug startup
register_cycles unplug-hold-start         8     100   fault_cycle  unplug hold-start
register_cycles unplug-sweeping           6     100   fault_cycle  unplug sweeping
register_cycles unplug-node-appears       6     100   fault_cycle  unplug node-appears
register_cycles signal-startup            12    150   fault_cycle  signal startup
register_cycles signal-hold-start         9     102   fault_cycle  signal hold-start
register_cycles signal-sweeping           6     102   fault_cycle  signal sweeping
register_cycles signal-node-appears       6     102   fault_cycle  signal node-appears
