# Makes bench/run's Markdown table from the samples ("S METRIC LABEL VALUE")
# and information lines ("I TEXT"). Plain POSIX awk (mawk is enough).
# Statistics: the median (mean of the two middle values for an even count),
# the 95th percentile by nearest rank (the ceil(0.95 n)-th smallest value)
# and the range. Ratios are of medians, against the baseline or reference
# measured in the same run.

function sorted_values(key, out,    n, i, j, v) {
    n = count[key]
    for (i = 1; i <= n; i++) out[i] = value[key, i]
    for (i = 2; i <= n; i++) {
        v = out[i]
        for (j = i - 1; j >= 1 && out[j] > v; j--) out[j + 1] = out[j]
        out[j + 1] = v
    }
    return n
}

function median(key,    a, n) {
    n = sorted_values(key, a)
    if (n == 0) return ""
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
}

function p95(key,    a, n, r) {
    n = sorted_values(key, a)
    if (n == 0) return ""
    r = int(0.95 * n)
    if (r < 0.95 * n) r++
    return a[r]
}

function lowest(key,    a, n) { n = sorted_values(key, a); return n ? a[1] : "" }
function highest(key,    a, n) { n = sorted_values(key, a); return n ? a[n] : "" }

function fmt(v,    a) {
    if (v == "") return "–"
    a = v < 0 ? -v : v
    if (v == int(v) && a < 1e7) return sprintf("%d", v)
    if (a >= 100) return sprintf("%.0f", v)
    if (a >= 10) return sprintf("%.1f", v)
    if (a >= 0.1) return sprintf("%.2f", v)
    return sprintf("%.3f", v)
}

# One row. goal: p95lt:LIMIT, le_base, zero, ratio:LIMIT, baseline,
# reference, info, none.
function row(figure, metric, label, base, goal,    key, bkey, n, med, bmed, ratio, goaltext, result, spread, lim) {
    key = metric SUBSEP label
    n = count[key] + 0
    if (n == 0) {
        printf "| %s | %s | 0 | NOT MEASURED | | | | | | |\n", figure, name[label]
        return
    }
    med = median(key)
    ratio = "–"
    bmed = ""
    if (base != "") {
        bkey = metric SUBSEP base
        if (count[bkey] + 0 > 0) {
            bmed = median(bkey)
            ratio = bmed != 0 ? sprintf("%.2f×", med / bmed) : (med == 0 ? "1.00×" : "∞")
        }
    }
    result = "–"
    goaltext = "–"
    split(goal, g, ":")
    if (g[1] == "p95lt") {
        goaltext = "p95 < " g[2] " ms"
        result = p95(key) < g[2] + 0 ? "met" : "missed"
    } else if (g[1] == "le_base") {
        # No more than the baseline: the median is not above the highest
        # value the baseline showed in the same run.
        goaltext = "≤ baseline (not above its range)"
        result = bmed == "" ? "–" : (med <= highest(bkey) ? "met" : "missed")
    } else if (g[1] == "zero") {
        goaltext = "none (all windows 0)"
        result = highest(key) == 0 ? "met" : "missed"
    } else if (g[1] == "ratio") {
        goaltext = "≤ " g[2] "× reference"
        result = bmed == "" ? "–" : (med <= g[2] * bmed ? "met" : "missed")
    } else if (g[1] == "baseline") {
        goaltext = "baseline"
    } else if (g[1] == "reference") {
        goaltext = "reference"
    } else if (g[1] == "info") {
        goaltext = "(shown, not judged)"
    }
    spread = n > 1 ? fmt(lowest(key)) " – " fmt(highest(key)) : "exact"
    printf "| %s | %s | %d | %s | %s | %s | %s | %s | %s | %s |\n", figure, name[label], n, fmt(med),
        (n > 1 ? fmt(p95(key)) : "–"), spread, (base == "" ? "–" : name[base] " (" fmt(bmed) ")"), ratio, goaltext, result
}

$1 == "S" {
    key = $2 SUBSEP $3
    value[key, ++count[key]] = $4 + 0
    next
}
$1 == "I" {
    sub(/^I /, "")
    notes[++nnotes] = $0
}

END {
    name["trelvin"] = "trelvin, dynamic"
    name["trelvin-static"] = "trelvin-static"
    name["plain-static"] = "trelvin-static, EARLY_WAKEUP=OFF"
    name["ref"] = "reference, dynamic"
    name["ref-static"] = "reference, static"
    name["bare-static"] = "trelvin-static, keyboard unbound"
    name["held-static"] = "trelvin-static, keyboard node held open elsewhere"
    name["node"] = "the keyboard's event node"
    name["missing"] = "a missing node (failed open)"

    print "# trelvin benchmarks"
    print ""
    printf "Run of %s at commit %s. Wall time of `bench/run`: %d s (builds %d s, emulated machine %d s).\n",
        date, commit, wall, build, machine
    print ""
    print "| Figure | Program | n | Median | p95 | Range | Compared with (median) | Ratio | Goal | Result |"
    print "|---|---|---:|---:|---:|---|---|---:|---|---|"
    f = "Link latency, ms (node created → link points at it)"
    row(f, "latency_ms", "trelvin-static", "plain-static", "p95lt:10")
    row(f, "latency_ms", "plain-static", "", "baseline")
    f = "Idle publisher wake-ups per " idle_seconds " s (context switches)"
    row(f, "idle_wakeups", "trelvin-static", "plain-static", "le_base")
    row(f, "idle_wakeups", "plain-static", "", "baseline")
    f = "Of which voluntary (the thread slept)"
    row(f, "idle_voluntary", "trelvin-static", "plain-static", "info")
    row(f, "idle_voluntary", "plain-static", "", "baseline")
    f = "Idle sweeps per " idle_seconds " s"
    row(f, "idle_sweeps", "trelvin-static", "plain-static", "le_base")
    row(f, "idle_sweeps", "plain-static", "", "baseline")
    f = "System calls per sweep cycle (sweep + wait)"
    row(f, "syscalls_per_sweep", "trelvin-static", "plain-static", "le_base")
    row(f, "syscalls_per_sweep", "plain-static", "", "baseline")
    f = "Idle publisher CPU time per " idle_seconds " s, ms"
    row(f, "idle_cpu_ms", "trelvin-static", "plain-static", "info")
    row(f, "idle_cpu_ms", "plain-static", "", "baseline")
    f = "Holding-thread wake-ups per " idle_seconds " s"
    row(f, "hold_wakeups", "trelvin-static", "", "zero")
    row(f, "hold_wakeups", "plain-static", "", "zero")
    f = "Attach time, ms (exec → serio port add uevent)"
    row(f, "attach_ms", "trelvin", "ref", "ratio:1.25")
    row(f, "attach_ms", "trelvin-static", "ref-static", "ratio:1.25")
    row(f, "attach_ms", "ref", "", "reference")
    row(f, "attach_ms", "ref-static", "", "reference")
    f = "Resident memory while holding, KiB (Rss, smaps_rollup)"
    row(f, "rss_kib", "trelvin", "ref", "ratio:1.25")
    row(f, "rss_kib", "trelvin-static", "ref-static", "ratio:1.25")
    row(f, "rss_kib", "ref", "", "reference")
    row(f, "rss_kib", "ref-static", "", "reference")
    f = "Of which private (Anonymous), KiB"
    row(f, "anon_kib", "trelvin", "ref", "info")
    row(f, "anon_kib", "trelvin-static", "ref-static", "info")
    row(f, "anon_kib", "ref", "", "reference")
    row(f, "anon_kib", "ref-static", "", "reference")
    f = "Peak resident memory as the kernel reports it (VmHWM), KiB"
    row(f, "hwm_kib", "trelvin", "ref", "info")
    row(f, "hwm_kib", "trelvin-static", "ref-static", "info")
    row(f, "hwm_kib", "ref", "", "reference")
    row(f, "hwm_kib", "ref-static", "", "reference")
    f = "Binary size, stripped, KiB"
    row(f, "size_kib", "trelvin", "ref", "none")
    row(f, "size_kib", "trelvin-static", "ref-static", "none")
    row(f, "size_kib", "ref", "", "reference")
    row(f, "size_kib", "ref-static", "", "reference")
    f = "Diagnostic: link latency with no other event node, ms"
    row(f, "latency_ms", "bare-static", "", "info")
    f = "Diagnostic: link latency while another process holds the keyboard's node open, ms"
    row(f, "latency_ms", "held-static", "", "p95lt:10")
    f = "Diagnostic: start of the first sweep after the port's uevent, ms (negative: before it)"
    row(f, "first_sweep_ms", "trelvin", "", "info")
    row(f, "first_sweep_ms", "trelvin-static", "", "info")
    f = "Diagnostic: one sweep step, ms (open O_RDWR + EVIOCGID + close)"
    row(f, "probe_node_ms", "node", "", "info")
    row(f, "probe_node_ms", "missing", "", "info")
    f = "Diagnostic: of which the close, ms"
    row(f, "probe_close_ms", "node", "", "info")

    print ""
    print "How each figure was taken (all inside the emulated machine, one CPU, QEMU software emulation):"
    print ""
    printf "- Link latency: %s runs per build, interleaved. Each run starts trelvin on /dev/ttyS1, waits for the serio port's add uevent, waits a random 0–1000 ms (seed %s; one delay in each 1000/runs ms slice, in random order, so that the delays cover the second evenly), creates a uinput stand-in (bus RS232, vendor 0x31), and takes the time from the stand-in node's IN_CREATE in /dev/input to the IN_CREATE/IN_MOVED_TO of the link, once readlink shows it points at that node; then destroys the stand-in, hangs the line up (TIOCVHANGUP) and waits for the exit. The time stamps are taken by a SCHED_FIFO watcher thread, so that each event wakes it at once.\n", latency_runs, seed
    printf "- Idle: with no node of vendor 0x31, %s windows of %s s per build, each in a run of its own (the builds interleaved), after 1.5 s of settling. Wake-ups are the publisher thread's voluntary + involuntary context switches (/proc/PID/task/TID/status), CPU time from its schedstat; sweeps are the IN_OPEN events on the lowest existing event node, which every sweep opens. The benchmark sleeps through each window.\n", idle_windows, idle_seconds
    printf "- System calls per sweep cycle: after the idle windows, the publisher thread alone is traced with ptrace (PTRACE_SEIZE: no signal, the holding thread is untouched) for %s whole cycles in the last idle run, each from just after one poll up to and including the next.\n", cycles
    print "- Holding-thread wake-ups: the main thread's context switches over the same idle windows."
    printf "- Attach time: %s runs of each program, interleaved; from a CLOCK_MONOTONIC stamp taken just before execve to the arrival of the serio add uevent (MODALIAS serio:ty02pr31…) on a NETLINK_KOBJECT_UEVENT socket, read by a SCHED_FIFO thread.\n", attach_runs
    print "- Resident memory: read in the same runs, while holding, 200 ms after the attach (for trelvin, after its first sweep had begun): Rss from /proc/PID/smaps_rollup, which counts the mapped pages by walking the page tables, and VmHWM from /proc/PID/status. On this 6.1 kernel a thread's RSS counts reach the process's only every 64 page faults of that thread and at exit, so VmHWM of a process this small stays below what it has mapped; the goal is judged on Rss. Nothing is unmapped during the hold, so Rss then is also the peak. The machine's root file system is its initramfs in memory, so the pages of mapped files (the binary, the C library) count as shared memory there; Anonymous is the process's private memory."
    print "- Binary size: the stripped file (strip --strip-all of the RelWithDebInfo build), as an install would ship it."
    printf "- Diagnostics: the link latency again, %s runs each of the early wake-up build, first while a process holds the keyboard's event node open (as a UI stack holds the devices it reads; the sweep's close is then not the node's last close, which is the one that waits for the kernel's RCU grace period), then after the keyboard was unbound from its driver, so that the stand-in is the only event node; and what each step of a sweep costs, timed %s times by the benchmark itself.\n", bare_runs, probe_runs
    print "- Reference: bench/ref-attach.c, only the system calls of the attach (open, tcgetattr/tcsetattr raw, TIOCSETD N_MOUSE, SPIOCSTYPE, the hold's read, N_TTY, close)."
    print ""
    print "Measured facts:"
    print ""
    for (i = 1; i <= nnotes; i++) print "- " notes[i]
    if (count["latency_delay_ms" SUBSEP "trelvin-static"] + 0 > 0)
        printf "- Random delays before the stand-in: median %s ms (early wake-up runs), %s ms (baseline runs).\n",
            fmt(median("latency_delay_ms" SUBSEP "trelvin-static")), fmt(median("latency_delay_ms" SUBSEP "plain-static"))
    if (count["idle_window_ms" SUBSEP "trelvin-static"] + 0 > 0)
        printf "- Idle windows lasted %s – %s ms.\n", fmt(lowest("idle_window_ms" SUBSEP "trelvin-static")),
            fmt(highest("idle_window_ms" SUBSEP "trelvin-static"))
}
