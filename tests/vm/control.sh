#!/bin/sh
# shellcheck shell=dash
# Runs one suite's cases inside the test machine and prints, on standard
# output (the console):
#   PLAN name             once for every case, before any runs
#   RUN name              as a case starts; what the case itself prints
#                         follows (run-vm --show passes it on)
#   INFO name: ...        what a case measured or went through
#   PASS name | FAIL name: what differed
#   N passed, N failed
#
# The suite's files are /tv/suite/*.sh, loaded in the order of their names.
# Each defines its case functions and registers them:
#   register NAME FUNCTION [ARG...]                one run
#   register_cycles NAME QUICK FULL FUNCTION [ARG...]
#                                                  QUICK runs (FULL with
#                                                  run-vm --full)
#   boot N                                         the registrations after it
#                                                  (in this file) run on the
#                                                  machine's Nth boot
# FUNCTION runs with ARG... in a shell of its own under a time limit, with
# W set to a fresh work directory and SW to the case's directory (kept
# across its runs). FUNCTION_setup and FUNCTION_finish, when defined, run
# before the first and after the last run (with W=SW), each under a limit
# of its own, SETUP_LIMIT; FUNCTION_more, when
# defined, is asked after the planned runs whether the case needs another
# (a scenario whose random moments have not yet covered its window), up to
# four times as many runs in all; $SW/count holds the planned number. A
# case records a problem with `bad` and passes when it recorded none;
# `info` adds to its INFO line, `figure` prints a line of its own (INFO
# name: TEXT), `note` names the run in a message (the fault, its moment),
# `phase_seen` counts a moment in the INFO line. After every run, what it started is stopped and
# the machine is put back (clean_up below); what cannot be put back is a
# problem of that run. A suite file may define
# suite_prepare (run once a boot, before the cases) and suite_reset (run
# first in every clean-up, for what only the suite knows how to stop).
#
# /tv/settings (written by run-vm) sets SUITE, FULL, ONLY (an extended
# regular expression picking the cases whose names it matches anywhere, as
# grep -E does), SKIP (one whose matches are left out), TRELVIN,
# CASE_LIMIT, LIMIT_SCALE (the percentage of CASE_LIMIT and SETUP_LIMIT
# that a run and a setup get, more than 100 when the machine shares its
# host's processors: see run-vm) and the suite's own settings.
# TV_STATE is where the plan and the results are kept: /tmp/tv unless the
# environment names a place that outlives a reboot. Exits 0 when every boot
# of the plan has run, 3 after printing REBOOT when a later boot has cases.

TV=/tv
FULL=0
ONLY=
SKIP=
CASE_LIMIT=60
SETUP_LIMIT=120
LIMIT_SCALE=100
: "${TV_STATE:=/tmp/tv}"
PLAN=$TV_STATE/plan
# Messages of at most this many failed runs of a case go into its FAIL line.
SHOWN_FAILURES=3

# shellcheck source=lib.sh
. "$TV/lib.sh"
# shellcheck source=/dev/null # written by run-vm
[ -r "$TV/settings" ] && . "$TV/settings"
CASE_LIMIT=$(((CASE_LIMIT * LIMIT_SCALE + 99) / 100))
SETUP_LIMIT=$(((SETUP_LIMIT * LIMIT_SCALE + 99) / 100))

REGISTER_BOOT=1
boot() {
    REGISTER_BOOT=$1
}

register_cycles() {
    echo "$REGISTER_BOOT $*" >>"$PLAN"
}

register() {
    local name=$1
    shift
    register_cycles "$name" 1 1 "$@"
}

load_suite() {
    local f
    for f in "$TV"/suite/*.sh; do
        REGISTER_BOOT=1
        if [ "$PLAN" = /dev/null ] || sh -n "$f" 2>/dev/null; then
            # shellcheck source=/dev/null # each file is checked on its own
            . "$f"
        else
            echo "1 load-${f##*/} 1 1 load_failed $f" >>"$PLAN"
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

# One run (or a setup/finish step), in this shell.
if [ "${1:-}" = "--one" ]; then
    name=$2
    step=$3
    W=$4
    shift 4
    SW=$TV_STATE/cases/$name
    PLAN=/dev/null
    load_suite
    cd "$W" || exit 1
    fn=$1
    shift
    if ! defined "$fn"; then
        bad "the suite defines no function $fn"
    else
        case $step in
            setup) "${fn}_setup" "$@" ;;
            finish) "${fn}_finish" "$@" ;;
            *) "$fn" "$@" ;;
        esac
    fi
    : >"$W/done"
    exit 0
fi

none_alive() {
    local pid
    for pid in "$@"; do
        ! kill -0 "$pid" 2>/dev/null || return 1
    done
}

# Puts the machine back after a run: stops what it started and whatever
# runs trelvin or holds the line, gives the line back, removes what stands
# at the link path and reloads the input modules a case may have removed.
# What it cannot put back is a problem of the run in W (before that run is
# judged), not of the next one, which then starts from the state checked
# here.
clean_up() {
    local w=$1 pid pids left
    # `bad` here, and in the library's helpers, writes to this run's file.
    local W=$w
    ! defined suite_reset || suite_reset
    pids=""
    # shellcheck disable=SC2013 # one process number a line
    for pid in $(cat "$w/pids" 2>/dev/null); do
        kill -0 "$pid" 2>/dev/null && pids="$pids $pid"
    done
    if [ -n "$pids" ]; then
        # shellcheck disable=SC2086
        kill -TERM $pids 2>/dev/null
        # What the run started gets a moment to end of its own accord.
        # shellcheck disable=SC2086
        poll_until 15 20000 none_alive $pids
        # shellcheck disable=SC2086
        kill -KILL $pids 2>/dev/null
    fi
    pids=$( (trelvin_processes; line_holders) | grep -vx "$$")
    for pid in $pids; do
        kill -KILL "$pid" 2>/dev/null
    done
    # A line still held by a killed trelvin would otherwise stay attached.
    if has_port; then
        tv-hangup "$LINE" 2>/dev/null
        wait_until 50 eval '! has_port' || bad "clean-up: the port stayed registered 5s after the line was hung up"
    fi
    rm -f "$LINK" /dev/input/.Zarvonix.* 2>/dev/null
    ensure_evdev
    chmod 600 "$LINE"
    wait 2>/dev/null
    # The state every run starts from.
    left=$(trelvin_processes | tr '\n' ' ')
    [ -z "$left" ] || bad "clean-up: trelvin processes still there: $left"
    has_port && bad "clean-up: the port of $LINE is still registered"
    no_link || bad "clean-up: $LINK is still $(link_state)"
    [ -d /dev/input ] || bad "clean-up: /dev/input is missing"
    line_answers || bad "clean-up: $LINE does not answer terminal requests"
}

run_step() {
    local name=$1 step=$2 w=$3 limit=$4
    shift 4
    # Descriptor 3 reads the plan here; what runs in a step does not get it.
    timeout -s KILL "$limit" sh "$0" --one "$name" "$step" "$w" "$@" </dev/null 3<&-
}

# run_case NAME QUICK FULL FUNCTION [ARG...]: every run of one case, then
# its INFO, PASS or FAIL line.
run_case() {
    local name=$1 quick=$2 full=$3 fn=$4 count bad_runs=0 i started seconds info
    shift 4
    count=$quick
    [ "$FULL" = 1 ] && count=$full
    SW=$TV_STATE/cases/$name
    rm -rf "$SW"
    mkdir -p "$SW"
    for f in problems failures phases info figures pids; do
        : >"$SW/$f"
    done
    echo "RUN $name"
    started=$(cut -d. -f1 /proc/uptime)
    if defined "${fn}_setup"; then
        run_step "$name" setup "$SW" "$SETUP_LIMIT" "$fn" "$@"
        [ -e "$SW/done" ] || echo "the setup did not finish within ${SETUP_LIMIT}s" >>"$SW/problems"
        rm -f "$SW/done"
    fi
    echo "$count" >"$SW/count"
    i=1
    while [ "$i" -le "$count" ] ||
        { [ "$i" -le $((count * 4)) ] && defined "${fn}_more" && "${fn}_more" "$@"; }; do
        W=$SW/run
        rm -rf "$W"
        mkdir -p "$W"
        : >"$W/problems"
        echo "$i" >"$W/number"
        run_step "$name" run "$W" "$CASE_LIMIT" "$fn" "$@"
        [ -e "$W/done" ] || echo "it did not finish within ${CASE_LIMIT}s" >>"$W/problems"
        [ -s "$W/phase" ] && cat "$W/phase" >>"$SW/phases"
        clean_up "$W"
        if [ -s "$W/problems" ]; then
            bad_runs=$((bad_runs + 1))
            if [ "$count" -eq 1 ]; then
                cat "$W/problems" >>"$SW/failures"
            elif [ "$bad_runs" -le "$SHOWN_FAILURES" ]; then
                echo "cycle $i$( [ -s "$W/note" ] && printf ' (%s)' "$(cat "$W/note")"): $(joined "$W/problems")" >>"$SW/failures"
            fi
        fi
        i=$((i + 1))
    done
    if defined "${fn}_finish"; then
        W=$SW
        run_step "$name" finish "$SW" "$SETUP_LIMIT" "$fn" "$@"
        [ -e "$SW/done" ] || echo "the finish did not end within ${SETUP_LIMIT}s" >>"$SW/problems"
        rm -f "$SW/done"
    fi
    clean_up "$SW"
    while IFS= read -r line; do
        echo "INFO $name: $line"
    done <"$SW/figures"
    info=""
    if [ "$count" -gt 1 ]; then
        seconds=$(($(cut -d. -f1 /proc/uptime) - started))
        info="$((i - 1)) cycles in ${seconds}s"
    fi
    if [ -s "$SW/phases" ]; then
        info="${info:+$info; }$(sort "$SW/phases" | uniq -c | awk '{ printf "%s%s %d", (NR > 1 ? ", " : ""), $2, $1 }')"
    fi
    [ -s "$SW/info" ] && info="${info:+$info; }$(joined "$SW/info")"
    [ -z "$info" ] || echo "INFO $name: $info"
    if [ "$bad_runs" -gt 0 ] || [ -s "$SW/problems" ]; then
        {
            if [ "$count" -gt 1 ] && [ "$bad_runs" -gt 0 ]; then
                printf '%d of %d cycles failed: ' "$bad_runs" "$((i - 1))"
            fi
            [ "$bad_runs" -gt 0 ] && joined "$SW/failures"
            [ "$bad_runs" -gt 0 ] && [ -s "$SW/problems" ] && printf '; '
            [ -s "$SW/problems" ] && joined "$SW/problems"
        } >"$SW/message"
        echo "FAIL $name: $(cat "$SW/message")"
        echo failed >>"$TV_STATE/results"
    else
        echo "PASS $name"
        echo passed >>"$TV_STATE/results"
    fi
}

# Start on a fresh console line: the firmware's last output has no line end.
echo
mkdir -p "$TV_STATE" || exit 1
if [ ! -e "$TV_STATE/boot" ]; then
    # The first boot plans every case of every boot.
    rm -rf "$TV_STATE/cases" "$PLAN" "$TV_STATE/results"
    : >"$PLAN"
    : >"$TV_STATE/results"
    load_suite
    if [ -n "$ONLY$SKIP" ]; then
        awk -v only="$ONLY" -v skip="$SKIP" '$2 ~ only && (skip == "" || $2 !~ skip)' "$PLAN" >"$PLAN.only"
        mv "$PLAN.only" "$PLAN"
    fi
    while read -r _ name _; do
        echo "PLAN $name"
    done <"$PLAN"
    echo 1 >"$TV_STATE/boot"
else
    PLAN_LOADED=$PLAN
    PLAN=/dev/null
    load_suite
    PLAN=$PLAN_LOADED
fi
this_boot=$(cat "$TV_STATE/boot")

! defined suite_prepare || suite_prepare
while read -r when name quick full fn args <&3; do
    [ "$when" = "$this_boot" ] || continue
    # shellcheck disable=SC2086 # the registered arguments are words
    run_case "$name" "$quick" "$full" "$fn" $args
done 3<"$PLAN"

# The next boot is the next one with cases: boots that --only or --skip
# left empty are not made.
next_boot=$(awk -v b="$this_boot" '$1 > b && (n == "" || $1 < n) { n = $1 } END { print n }' "$PLAN")
if [ -n "$next_boot" ]; then
    echo "$next_boot" >"$TV_STATE/boot"
    sync
    echo "REBOOT"
    exit 3
fi
echo "$(grep -cx passed "$TV_STATE/results") passed, $(grep -cx failed "$TV_STATE/results") failed"
