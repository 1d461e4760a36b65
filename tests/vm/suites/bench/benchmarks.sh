# shellcheck shell=dash
# The benchmarks, one case each, in this order: trelbench's lines (S sample,
# I information) become the case's figures; an E line (a figure that could
# not be measured) fails it. bench/run reads the figures into its table.
# The counts come from the settings bench/run gives (ATTACH_RUNS, ...).

bench_line=/dev/ttyS1
early_dyn="+trelvin=/bin/trelvin,RIVO,$bench_line,19200"
early="+trelvin-static=/bin/trelvin-static,RIVO,$bench_line,19200"
full="+full-static=/bin/trelvin-full-static,RIVO,$bench_line,19200"
plain="+plain-static=/bin/trelvin-plain-static,RIVO,$bench_line,19200"
openall="+openall-static=/bin/trelvin-openall-static,RIVO,$bench_line,19200"
ref_dyn="ref=/bin/ref-attach,1,$bench_line"
ref="ref-static=/bin/ref-attach-static,1,$bench_line"

# bench COMMAND [ARG...]: runs one benchmark and keeps what it printed.
bench() {
    local status line
    "$@" >"$W/out" 2>"$W/err"
    status=$?
    while IFS= read -r line; do
        case $line in
            "S "* | "I "*) figure "$line" ;;
            "E "*) bad "not measured: ${line#E }" ;;
        esac
    done <"$W/out"
    [ "$status" -eq 0 ] || bad "$1 ended with status $status: $(shown "$W/err")"
}

machine_facts() {
    figure "I machine: kernel $(uname -r), $(grep -c '^processor' /proc/cpuinfo) CPU," \
        "clock source $(cat /sys/devices/system/clocksource/clocksource0/current_clocksource)," \
        "$(awk '/MemTotal/ { print int($2 / 1024) " MiB" }' /proc/meminfo)"
}

# The same latency while another process holds the keyboard's node open, as
# a UI stack holds the input devices it reads: the sweep's close of that node
# is then not the node's last close, which is what waits in the kernel.
held_latency() {
    # shellcheck disable=SC2217 # holds the node open, reading nothing
    sleep 100000 </dev/input/event0 &
    track $!
    bench trelbench latency -n "$BARE_RUNS" -s "$SEED" "+held-static=/bin/trelvin-static,RIVO,$bench_line,19200"
}

# The latency as a curve over the number of other vendors' event nodes
# below the stand-in's (all of them: past 31, the stand-in's node is in the
# kernel's numbers from event256 on, after theirs): the keyboard's and
# uinput devices that trelbench makes, for the sweep that asks the nodes a change names, the one that
# sweeps every node reading sysfs, the one that opens every node and the
# plain once-a-second sweep, interleaved; with the opens of the other nodes
# in each run.
curve() {
    bench trelbench latency -n "$CURVE_RUNS" -s "$SEED" -k "$1" \
        "+new-$1=/bin/trelvin-static,RIVO,$bench_line,19200" \
        "+full-$1=/bin/trelvin-full-static,RIVO,$bench_line,19200" \
        "+openall-$1=/bin/trelvin-openall-static,RIVO,$bench_line,19200" \
        "+plain-$1=/bin/trelvin-plain-static,RIVO,$bench_line,19200"
}

# No other event node at all: the device of every event node (the keyboard
# on amd64, the power button on arm64) is unbound from its driver, which
# removes its input device and node, for the benchmarks after it.
unbind_nodes() {
    local node device
    for node in /sys/class/input/event*; do
        [ -e "$node" ] || continue
        device=$(readlink -f "$node/device/device")
        [ -e "$device/driver/unbind" ] && echo -n "${device##*/}" >"$device/driver/unbind"
    done
    if ls /dev/input/event* >/dev/null 2>&1; then
        # shellcheck disable=SC2012 # the names of event nodes, for the reader
        bad "event nodes are left after unbinding their devices: $(ls /dev/input | tr '\n' ' ')"
    fi
}

#        benchmark     function         arguments
register machine       machine_facts
register attach        bench trelbench attach -n "$ATTACH_RUNS" "$early_dyn" "$early" "$ref_dyn" "$ref"
register latency       bench trelbench latency -n "$LATENCY_RUNS" -s "$SEED" "$early" "$plain"
register idle          bench trelbench idle -w "$IDLE_WINDOWS" -t "$IDLE_SECONDS" -c "$SYSCALL_CYCLES" "$early" "$full" "$openall" "$plain"
register relink        bench trelbench latency -n "$RELINK_RUNS" -s "$SEED" -r 1 "$early"
register idle-linked   bench trelbench idle -w "$IDLE_WINDOWS" -t "$IDLE_SECONDS" -l 1 "$early"
register probe         bench trelbench probe -n "$PROBE_RUNS"
register sweep         bench trelbench sweep -n "$SWEEP_RUNS"
register held-latency  held_latency
register curve-8       curve 8
register curve-30      curve 30
register curve-120     curve 120
register unbind        unbind_nodes
register curve-0       curve 0
register idle-bare     bench trelbench idle -w "$IDLE_WINDOWS" -t "$IDLE_SECONDS" -c "$SYSCALL_CYCLES" \
    "+bare-new=/bin/trelvin-static,RIVO,$bench_line,19200" "+bare-full=/bin/trelvin-full-static,RIVO,$bench_line,19200" \
    "+bare-openall=/bin/trelvin-openall-static,RIVO,$bench_line,19200"
