#!/bin/sh
# shellcheck shell=dash
# /etc/vm-main of the benchmark machine: runs every benchmark once and prints
# trelbench's lines (S sample, I information, E not measured) on the console,
# between BENCH-BEGIN and "BENCH-END N" (N: the number of benchmarks that
# could not measure everything).
# shellcheck source=/dev/null # written by bench/run
. /etc/bench.conf

echo "BENCH-BEGIN"
echo "I machine: kernel $(uname -r), $(grep -c '^processor' /proc/cpuinfo) CPU," \
    "clock source $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)," \
    "$(awk '/MemTotal/ { print int($2 / 1024) " MiB" }' /proc/meminfo)"

line=/dev/ttyS1
early_dyn="+trelvin=/bin/trelvin,RIVO,$line,19200"
early="+trelvin-static=/bin/trelvin-static,RIVO,$line,19200"
plain="+plain-static=/bin/trelvin-plain-static,RIVO,$line,19200"
openall="+openall-static=/bin/trelvin-openall-static,RIVO,$line,19200"
ref_dyn="ref=/bin/ref-attach,1,$line"
ref="ref-static=/bin/ref-attach-static,1,$line"

failed=0
phase() {
    echo "PHASE $1 $(cut -d' ' -f1 /proc/uptime)"
    shift
    "$@" || failed=$((failed + 1))
}

phase attach trelbench attach -n "$ATTACH_RUNS" "$early_dyn" "$early" "$ref_dyn" "$ref"
phase latency trelbench latency -n "$LATENCY_RUNS" -s "$SEED" "$early" "$plain"
phase idle trelbench idle -w "$IDLE_WINDOWS" -t "$IDLE_SECONDS" -c "$SYSCALL_CYCLES" "$early" "$openall" "$plain"
phase probe trelbench probe -n "$PROBE_RUNS"

# The same latency while another process holds the keyboard's node open, as
# a UI stack holds the input devices it reads: the sweep's close of that node
# is then not the node's last close, which is what waits in the kernel.
held_latency() {
    local holder status
    # shellcheck disable=SC2217 # holds the node open, reading nothing
    sleep 100000 </dev/input/event0 &
    holder=$!
    trelbench latency -n "$BARE_RUNS" -s "$SEED" "+held-static=/bin/trelvin-static,RIVO,$line,19200"
    status=$?
    kill "$holder"
    wait "$holder" 2>/dev/null
    return "$status"
}
phase held-latency held_latency

# The latency as a curve over the number of other vendors' event nodes
# below the stand-in's: the keyboard's and uinput devices that trelbench
# makes, for the sweep that reads sysfs, the one that opens every node and
# the plain once-a-second sweep, interleaved; with the opens of the other
# nodes in each run.
curve() {
    trelbench latency -n "$CURVE_RUNS" -s "$SEED" -k "$1" \
        "+new-$1=/bin/trelvin-static,RIVO,$line,19200" \
        "+openall-$1=/bin/trelvin-openall-static,RIVO,$line,19200" \
        "+plain-$1=/bin/trelvin-plain-static,RIVO,$line,19200"
}
phase curve-8 curve 8
phase curve-30 curve 30
phase curve-120 curve 120

# No other event node at all: the keyboard is unbound from its driver, which
# removes its input device and node. Then the curve's first point, and the
# idle sweeps with no node to find.
unbind_keyboard() {
    local port
    for port in /sys/bus/serio/drivers/atkbd/serio*; do
        [ -e "$port" ] && echo -n "${port##*/}" >/sys/bus/serio/drivers/atkbd/unbind
    done
    if ls /dev/input/event* >/dev/null 2>&1; then
        # shellcheck disable=SC2012 # the names of event nodes, for the reader
        echo "E event nodes are left after unbinding the keyboard: $(ls /dev/input | tr '\n' ' ')"
        return 1
    fi
}
phase unbind unbind_keyboard
phase curve-0 curve 0
phase idle-bare trelbench idle -w "$IDLE_WINDOWS" -t "$IDLE_SECONDS" -c "$SYSCALL_CYCLES" \
    "+bare-new=/bin/trelvin-static,RIVO,$line,19200" "+bare-openall=/bin/trelvin-openall-static,RIVO,$line,19200"
echo "PHASE end $(cut -d' ' -f1 /proc/uptime)"
echo "BENCH-END $failed"
