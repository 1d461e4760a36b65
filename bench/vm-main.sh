#!/bin/sh
# /etc/vm-main of the benchmark machine: runs every benchmark once and prints
# trelbench's lines (S sample, I information, E not measured) on the console,
# between BENCH-BEGIN and "BENCH-END N" (N: the number of benchmarks that
# could not measure everything).
. /etc/bench.conf

echo "BENCH-BEGIN"
echo "I machine: kernel $(uname -r), $(grep -c '^processor' /proc/cpuinfo) CPU," \
    "clock source $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)," \
    "$(awk '/MemTotal/ { print int($2 / 1024) " MiB" }' /proc/meminfo)"

line=/dev/ttyS1
early_dyn="+trelvin=/bin/trelvin,RIVO,$line,19200"
early="+trelvin-static=/bin/trelvin-static,RIVO,$line,19200"
plain="+plain-static=/bin/trelvin-plain-static,RIVO,$line,19200"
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
phase idle trelbench idle -w "$IDLE_WINDOWS" -t "$IDLE_SECONDS" -c "$SYSCALL_CYCLES" "$early" "$plain"
phase probe trelbench probe -n "$PROBE_RUNS"

# The same latency while another process holds the keyboard's node open, as
# a UI stack holds the input devices it reads: the sweep's close of that node
# is then not the node's last close, which is what waits in the kernel.
held_latency() {
    local holder status
    sleep 100000 </dev/input/event0 &
    holder=$!
    trelbench latency -n "$BARE_RUNS" -s "$SEED" "+held-static=/bin/trelvin-static,RIVO,$line,19200"
    status=$?
    kill "$holder"
    wait "$holder" 2>/dev/null
    return "$status"
}
phase held-latency held_latency

# The same latency once no other event node is there for the sweeps to open
# before the stand-in's: the keyboard is unbound from its driver, which
# removes its input device and node.
bare_latency() {
    local port
    for port in /sys/bus/serio/drivers/atkbd/serio*; do
        [ -e "$port" ] && echo -n "${port##*/}" >/sys/bus/serio/drivers/atkbd/unbind
    done
    if ls /dev/input/event* >/dev/null 2>&1; then
        echo "E event nodes are left after unbinding the keyboard: $(ls /dev/input | tr '\n' ' ')"
        return 1
    fi
    trelbench latency -n "$BARE_RUNS" -s "$SEED" "+bare-static=/bin/trelvin-static,RIVO,$line,19200"
}
phase bare-latency bare_latency
echo "PHASE end $(cut -d' ' -f1 /proc/uptime)"
echo "BENCH-END $failed"
