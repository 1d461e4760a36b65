#!/bin/sh
# shellcheck shell=dash
# Runs trelvin's system cases inside the test machine and prints, on the
# console:
#   PLAN name           once for every case, before any runs
#   PASS name | FAIL name: what differed
#   N passed, N failed
#
# The cases live in /tv/cases/*.sh. /tv/settings may set TRELVIN (the program
# under test, default /bin/trelvin) and ONLY (an extended regular expression
# that picks the cases to run by name). Each file defines its case functions and
# registers them: `register NAME FUNCTION [ARG...]` (a table of cases is a
# list of register lines with different arguments). Every case runs in a
# shell of its own under a time limit, with its own work directory W; what it
# started is stopped afterwards and the line, the link path and the
# modules' state are put back for the next one.

TVDIR=/tv
CASE_LIMIT=60
PLAN=/tmp/tv-plan

# shellcheck source=lib.sh
. "$TVDIR/lib.sh"
# shellcheck source=/dev/null # written by the runner
[ -r "$TVDIR/settings" ] && . "$TVDIR/settings"

register() {
    echo "$*" >>"$PLAN"
}

load_cases() {
    local f
    for f in "$TVDIR"/cases/*.sh; do
        if sh -n "$f" 2>/dev/null; then
            # shellcheck source=/dev/null # each case is checked on its own
            . "$f"
        else
            echo "load-${f##*/} load_failed $f" >>"$PLAN"
        fi
    done
}

load_failed() {
    bad "$1 has a shell syntax error: $(sh -n "$1" 2>&1 | head -n 1)"
}

# One case, in this shell: run it and write its verdict.
if [ "$1" = "--one" ]; then
    name=$2
    shift 2
    W=/tmp/tv/$name
    PLAN=/dev/null
    load_cases
    cd "$W" || exit 1
    "$@"
    if [ -s "$W/problems" ]; then
        echo "FAIL $name: $(awk 'BEGIN { ORS = "" } NR > 1 { print "; " } { print }' "$W/problems")"
    else
        echo "PASS $name"
    fi >"$W/verdict"
    exit 0
fi

# Stops what a case left running and puts the machine back.
clean_up_after() {
    local w=$1 pid
    if [ -s "$w/pids" ]; then
        # shellcheck disable=SC2013 # one process number a line
        for pid in $(cat "$w/pids"); do
            kill -TERM "$pid" 2>/dev/null
        done
        usleep 300000
        # shellcheck disable=SC2013
        for pid in $(cat "$w/pids"); do
            kill -KILL "$pid" 2>/dev/null
        done
    fi
    # Whatever the case did not start itself but left behind (a process that
    # a faulty trelvin forked, say): anything running trelvin or holding the
    # line open would spoil the cases after it.
    local p exe
    for p in /proc/[0-9]*; do
        pid=${p#/proc/}
        [ "$pid" = "$$" ] && continue
        exe=$(readlink "$p/exe" 2>/dev/null)
        # shellcheck disable=SC2010 # the fd links' targets, which only ls -l shows here
        if [ "$exe" = "$TRELVIN" ] || ls -l "$p/fd" 2>/dev/null | grep -q -- "-> $LINE\$"; then
            kill -KILL "$pid" 2>/dev/null
        fi
    done
    # A line still held by a killed trelvin would otherwise stay attached.
    if has_port; then
        tv-hangup "$LINE" 2>/dev/null
        wait_until 50 eval '! has_port'
    fi
    rm -f "$LINK"
    chmod 600 "$LINE"
    # Reap what ended.
    wait 2>/dev/null
}

# Start on a fresh console line: the firmware's last output has no line end.
echo
rm -rf /tmp/tv "$PLAN"
mkdir -p /tmp/tv
: >"$PLAN"
load_cases
if [ -n "${ONLY:-}" ]; then
    awk -v only="$ONLY" '$1 ~ only' "$PLAN" >"$PLAN.only"
    mv "$PLAN.only" "$PLAN"
fi

while read -r name rest; do
    echo "PLAN $name"
done <"$PLAN"

passed=0
failed=0
while read -r name rest <&3; do
    mkdir -p "/tmp/tv/$name"
    : >"/tmp/tv/$name/problems"
    # shellcheck disable=SC2086
    timeout -s KILL "$CASE_LIMIT" sh "$0" --one "$name" $rest </dev/null
    if [ -s "/tmp/tv/$name/verdict" ]; then
        verdict=$(cat "/tmp/tv/$name/verdict")
    else
        verdict="FAIL $name: the case did not finish within ${CASE_LIMIT}s"
    fi
    echo "$verdict"
    case $verdict in
        PASS*) passed=$((passed + 1)) ;;
        *) failed=$((failed + 1)) ;;
    esac
    W=/tmp/tv/$name
    clean_up_after "$W"
done 3<"$PLAN"

echo "$passed passed, $failed failed"
