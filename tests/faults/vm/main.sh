#!/bin/sh
# shellcheck shell=dash
# Runs trelvin's fault scenarios inside the test machine and prints, on the
# console:
#   PLAN name             once for every scenario, before any runs
#   INFO name: ...        what the cycles of a scenario went through
#   PASS name | FAIL name: what differed
#   N passed, N failed
#
# A scenario repeats one cycle many times: a run of trelvin with a fault put
# on it at a random moment, then checks of how it ended and what it left.
# The scenarios live in /tf/scenarios/*.sh; each file defines its cycle
# functions and registers them:
#   register NAME QUICK FULL FUNCTION [ARG...]
# QUICK and FULL are the cycle counts (FULL when /tf/settings says FULL=1;
# it may also set ONLY, a pattern that picks scenarios by name).
# FUNCTION is called once per cycle with ARG..., in a shell of its own, with
# W set to a fresh work directory and SW to the scenario's directory (kept
# across its cycles). FUNCTION_setup and FUNCTION_finish, when defined, run
# before the first and after the last cycle (with SW set, W=SW); what they
# write to $SW/info goes into the INFO line. A cycle
# records a problem with `bad`; `note` sets the words that name the cycle
# in a message (the fault, its moment). After every cycle what it started is
# stopped and the line, the link path and the input modules are put back.

TVDIR=/tv
TFDIR=/tf
PLAN=/tmp/tf-plan
FULL=0
# shellcheck source=/dev/null # written by the runner
[ -r "$TFDIR/settings" ] && . "$TFDIR/settings"
# Messages of at most this many failed cycles go into a FAIL line.
SHOWN_FAILURES=3

# shellcheck source=../../system/vm/lib.sh
. "$TVDIR/lib.sh"
# shellcheck source=lib.sh
. "$TFDIR/lib.sh"

register() {
    echo "$*" >>"$PLAN"
}

load_scenarios() {
    local f
    for f in "$TFDIR"/scenarios/*.sh; do
        if [ "$PLAN" = /dev/null ] || sh -n "$f" 2>/dev/null; then
            # shellcheck source=/dev/null # each scenario is checked on its own
            . "$f"
        else
            echo "load-${f##*/} 1 1 load_failed $f" >>"$PLAN"
        fi
    done
}

load_failed() {
    bad "$1 has a shell syntax error: $(sh -n "$1" 2>&1 | head -n 1)"
}

defined() {
    type "$1" 2>/dev/null | grep -q 'function'
}

joined() {
    awk 'BEGIN { ORS = "" } NR > 1 { print "; " } { print }' "$1"
}

# One cycle (or a setup/finish step), in this shell.
if [ "$1" = "--one" ]; then
    name=$2
    step=$3
    W=$4
    shift 4
    SW=/tmp/tf/$name
    PLAN=/dev/null
    load_scenarios
    cd "$W" || exit 1
    fn=$1
    shift
    case $step in
        setup) "${fn}_setup" "$@" ;;
        finish) "${fn}_finish" "$@" ;;
        *) "$fn" "$@" ;;
    esac
    : >"$W/done"
    exit 0
fi

# Puts the machine back after a cycle: stops what it started, and whatever
# runs trelvin or holds the line, gives the line back, removes what stands
# at the link path and reloads the input modules a cycle may have removed.
clean_up_after() {
    local w=$1 pid pids
    # What is still running of what the cycle started gets a moment to end.
    pids=""
    # shellcheck disable=SC2013 # one process number a line
    for pid in $(cat "$w/pids" 2>/dev/null); do
        kill -0 "$pid" 2>/dev/null && pids="$pids $pid"
    done
    if [ -n "$pids" ]; then
        # shellcheck disable=SC2086
        kill -TERM $pids 2>/dev/null
        usleep 100000
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null
    fi
    pids=$( (trelvin_processes; line_holders) | grep -vx "$$")
    for pid in $pids; do
        kill -KILL "$pid" 2>/dev/null
    done
    if has_port; then
        tv-hangup "$LINE" 2>/dev/null
        wait_until 50 eval '! has_port'
    fi
    rm -f "$LINK" /dev/input/.Zarvonix.* 2>/dev/null
    ensure_evdev
    chmod 600 "$LINE"
    wait 2>/dev/null
}

run_step() {
    local name=$1 step=$2 w=$3 limit=$4
    shift 4
    # shellcheck disable=SC2086
    # Descriptor 3 reads the plan here; what runs in a step does not get it.
    timeout -s KILL "$limit" sh "$0" --one "$name" "$step" "$w" "$@" </dev/null 3<&-
}

# The syscall trace tv-fault reads is enabled once for the whole boot, in
# the instance it keeps using, while the other processors are offline:
# enabling a tracepoint patches kernel text, and doing that with a second
# emulated processor running can hang the machine.
prepare_trace() {
    local t=/sys/kernel/tracing i cpu online
    i=$t/instances/tv-fault
    [ -d "$t/instances" ] || mount -t tracefs tracefs "$t" || return 1
    mkdir -p "$i" || return 1
    for cpu in /sys/devices/system/cpu/cpu[1-9]*; do
        [ -e "$cpu/online" ] && echo 0 >"$cpu/online"
    done
    local status=0
    { echo global >"$i/trace_clock" &&
        echo 'common_pid == 0' >"$i/events/raw_syscalls/sys_enter/filter" &&
        echo 'common_pid == 0' >"$i/events/raw_syscalls/sys_exit/filter" &&
        echo 1 >"$i/events/raw_syscalls/enable"; } || status=1
    for cpu in /sys/devices/system/cpu/cpu[1-9]*; do
        [ -e "$cpu/online" ] && echo 1 >"$cpu/online"
    done
    online=$(cat /sys/devices/system/cpu/online)
    echo "tf: processors online: $online"
    return $status
}

echo
prepare_trace || echo "tf: the kept syscall trace could not be prepared"
rm -rf /tmp/tf "$PLAN"
mkdir -p /tmp/tf
: >"$PLAN"
load_scenarios
# ONLY (settings): an extended regular expression that picks the names it
# matches anywhere in them, as grep -E does.
if [ -n "${ONLY:-}" ]; then
    awk -v only="$ONLY" '$1 ~ only' "$PLAN" >"$PLAN.only"
    mv "$PLAN.only" "$PLAN"
fi
while read -r name rest; do
    echo "PLAN $name"
done <"$PLAN"

passed=0
failed=0
while read -r name quick full fn args <&3; do
    count=$quick
    [ "$FULL" = 1 ] && count=$full
    SW=/tmp/tf/$name
    mkdir -p "$SW"
    : >"$SW/problems"
    : >"$SW/failures"
    : >"$SW/phases"
    : >"$SW/info"
    started=$(cut -d. -f1 /proc/uptime)
    # shellcheck disable=SC2086
    if defined "${fn}_setup"; then
        : >"$SW/pids"
        run_step "$name" setup "$SW" 120 "$fn" $args
        [ -e "$SW/done" ] || echo "the setup did not finish within 120s" >>"$SW/problems"
        rm -f "$SW/done"
    fi
    bad_cycles=0
    i=1
    while [ "$i" -le "$count" ]; do
        W=$SW/cycle
        rm -rf "$W"
        mkdir -p "$W"
        : >"$W/problems"
        echo "$i" >"$W/number"
        # shellcheck disable=SC2086
        run_step "$name" cycle "$W" 60 "$fn" $args
        [ -e "$W/done" ] || echo "the cycle did not finish within 60s" >>"$W/problems"
        if [ -s "$W/problems" ]; then
            bad_cycles=$((bad_cycles + 1))
            if [ "$bad_cycles" -le "$SHOWN_FAILURES" ]; then
                echo "cycle $i$( [ -s "$W/note" ] && printf ' (%s)' "$(cat "$W/note")"): $(joined "$W/problems")" >>"$SW/failures"
            fi
        fi
        [ -s "$W/phase" ] && cat "$W/phase" >>"$SW/phases"
        clean_up_after "$W"
        i=$((i + 1))
    done
    if defined "${fn}_finish"; then
        W=$SW
        # shellcheck disable=SC2086
        run_step "$name" finish "$SW" 120 "$fn" $args
    fi
    clean_up_after "$SW"
    seconds=$(($(cut -d. -f1 /proc/uptime) - started))
    info="$count cycles in ${seconds}s"
    if [ -s "$SW/phases" ]; then
        info="$info; $(sort "$SW/phases" | uniq -c | awk '{ printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1 }')"
    fi
    [ -s "$SW/info" ] && info="$info; $(joined "$SW/info")"
    echo "INFO $name: $info"
    if [ "$bad_cycles" -gt 0 ] || [ -s "$SW/problems" ]; then
        {
            [ "$bad_cycles" -gt 0 ] && printf '%d of %d cycles failed: %s' "$bad_cycles" "$count" "$(joined "$SW/failures")"
            [ "$bad_cycles" -gt 0 ] && [ -s "$SW/problems" ] && printf '; '
            [ -s "$SW/problems" ] && joined "$SW/problems"
        } >"$SW/message"
        echo "FAIL $name: $(cat "$SW/message")"
        failed=$((failed + 1))
    else
        echo "PASS $name"
        passed=$((passed + 1))
    fi
done 3<"$PLAN"

echo "$passed passed, $failed failed"
