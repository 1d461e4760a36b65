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

# Whether every traced cycle of LABEL counted the sweep's own calls it was
# to make.
function as_expected(label,    pkey, ekey) {
    pkey = "syscalls_sweep_part" SUBSEP label
    ekey = "syscalls_sweep_expected" SUBSEP label
    return count[pkey] + 0 > 0 && count[ekey] + 0 > 0 && lowest(pkey) == median(ekey) && highest(pkey) == median(ekey)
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
function row(figure, metric, label, base, goal,    key, bkey, ekey, n, med, bmed, ratio, goaltext, result, spread, lim) {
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
        goaltext = "none (every sample 0)"
        result = highest(key) == 0 ? "met" : "missed"
    } else if (g[1] == "le_checked") {
        # As le_base, judged only when the trace's count of the sweep's own
        # calls is what the sweep is to make, for this build and the baseline.
        goaltext = "≤ baseline (not above its range); sweep's calls as expected"
        if (bmed == "") result = "–"
        else if (!as_expected(label) || !as_expected(base)) result = "not judged: the sweep's calls are not the expected ones"
        else result = med <= highest(bkey) ? "met" : "missed"
    } else if (g[1] == "expect") {
        ekey = "syscalls_sweep_expected" SUBSEP label
        goaltext = count[ekey] + 0 ? "expected " fmt(median(ekey)) : "expected: NOT MEASURED"
        result = as_expected(label) ? "as expected" : "off"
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

# The goal of an idle sweep no dearer than before: the system calls per
# cycle, once their count is checked, and the CPU time, against the build
# that sweeps every node at every wake-up.
function idle_goal(what, label, base,    skey, sbase, ckey, cbase, cmetric) {
    skey = "syscalls_per_sweep" SUBSEP label; sbase = "syscalls_per_sweep" SUBSEP base
    cmetric = label ~ /^bare-/ ? "idle_cycle_us" : "idle_cpu_ms"
    ckey = cmetric SUBSEP label; cbase = cmetric SUBSEP base
    if (!(count[skey] + 0 && count[sbase] + 0 && count[ckey] + 0 && count[cbase] + 0)) {
        printf "- an idle sweep %s no dearer than before: not measured\n", what
    } else if (!as_expected(label) || !as_expected(base)) {
        printf "- an idle sweep %s no dearer than before: not judged, the trace's count of the sweep's calls is not the expected one (%s against %s expected; %s against %s expected before)\n",
            what, fmt(median("syscalls_sweep_part" SUBSEP label)), fmt(median("syscalls_sweep_expected" SUBSEP label)),
            fmt(median("syscalls_sweep_part" SUBSEP base)), fmt(median("syscalls_sweep_expected" SUBSEP base))
    } else {
        printf "- an idle sweep %s no dearer than before: %s (system calls per cycle %s against %s, the sweep's own %s as expected; publisher CPU time %s against %s %s, medians; judged as the rows above: not above the range of the sweep of every node)\n",
            what, (median(skey) <= highest(sbase) && median(ckey) <= highest(cbase) ? "met" : "missed"),
            fmt(median(skey)), fmt(median(sbase)), fmt(median("syscalls_sweep_part" SUBSEP label)),
            fmt(median(ckey)), fmt(median(cbase)), (cmetric == "idle_cycle_us" ? "µs per cycle" : "ms per " idle_seconds " s")
    }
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
    name["full-static"] = "trelvin-static, NAMED_SWEEP=OFF (every node at every wake-up, as before)"
    name["bare-full"] = "trelvin-static, NAMED_SWEEP=OFF, no event node"
    name["openall-static"] = "trelvin-static, SYSFS_VENDOR=OFF (opens every node)"
    name["bare-new"] = "trelvin-static, no event node"
    name["bare-openall"] = "trelvin-static, SYSFS_VENDOR=OFF, no event node"
    name["fresh"] = "a device just made, first read"
    name["fresh-again"] = "the same device, second read"
    ncurve = split("0 8 30 120", curve_points, " ")
    nsweeps = split("new full openall plain", sweeps, " ")
    sweep_name["new"] = "asks the named nodes (trelvin-static)"
    sweep_name["full"] = "sweeps every node, reads sysfs (NAMED_SWEEP=OFF, as before)"
    sweep_name["openall"] = "opens every node (SYSFS_VENDOR=OFF)"
    sweep_name["plain"] = "plain once a second (EARLY_WAKEUP=OFF)"
    for (c = 1; c <= ncurve; c++)
        for (w = 1; w <= nsweeps; w++)
            name[sweeps[w] "-" curve_points[c]] = sweep_name[sweeps[w]] ", " curve_points[c] " other nodes"
    name["ref"] = "reference, dynamic"
    name["ref-static"] = "reference, static"
    name["held-static"] = "trelvin-static, keyboard node held open elsewhere"
    name["node"] = "the keyboard's event node"
    name["missing"] = "a missing node (failed open)"
    name["32"] = "32 nodes"
    name["256"] = "256 nodes"
    name["1024"] = "1,024 nodes"

    printf "# trelvin benchmarks (%s)\n", arch
    print ""
    printf "Run of %s at commit %s. Wall time of `bench/run`: %d s (builds %d s, emulated machine %d s).\n",
        date, commit, wall, build, machine
    print ""
    print "| Figure | Program | n | Median | p95 | Range | Compared with (median) | Ratio | Goal | Result |"
    print "|---|---|---:|---:|---:|---|---|---:|---|---|"
    # The table's rows: a line "= FIGURE" names the figure of the rows under
    # it (@s: the idle window's seconds), and each row is METRIC LABEL BASE
    # GOAL, BASE "-" where the row is compared with nothing.
    rows = \
        "= Link latency, ms (node created → link points at it)\n" \
        "latency_ms trelvin-static plain-static p95lt:10\n" \
        "latency_ms plain-static - baseline\n" \
        "= Link removed, ms (the linked node's device released → the link's removal)\n" \
        "unlink_ms trelvin-static - info\n" \
        "= Link follows, ms (the next node created → link points at it, in the same hold)\n" \
        "relink_ms trelvin-static - p95lt:10\n" \
        "= Of the same runs: the first node's link, ms\n" \
        "first_link_ms trelvin-static - info\n" \
        "= Linked: wake-ups per @s s of the whole run (context switches, all threads)\n" \
        "linked_wakeups trelvin-static - info\n" \
        "= Linked: CPU time per @s s of the whole run, ms\n" \
        "linked_cpu_ms trelvin-static - info\n" \
        "= Linked: threads of the run\n" \
        "linked_threads trelvin-static - info\n" \
        "= Idle publisher wake-ups per @s s (context switches)\n" \
        "idle_wakeups trelvin-static plain-static le_base\n" \
        "idle_wakeups plain-static - baseline\n" \
        "= Of which voluntary (the thread slept)\n" \
        "idle_voluntary trelvin-static plain-static info\n" \
        "idle_voluntary plain-static - baseline\n" \
        "= Idle sweeps per @s s\n" \
        "idle_sweeps trelvin-static plain-static le_base\n" \
        "idle_sweeps plain-static - baseline\n" \
        "idle_sweeps full-static - info\n" \
        "idle_sweeps openall-static - info\n" \
        "= System calls per sweep cycle (sweep + wait), the keyboard's node present\n" \
        "syscalls_per_sweep trelvin-static full-static le_checked\n" \
        "syscalls_per_sweep full-static - baseline\n" \
        "syscalls_per_sweep openall-static - info\n" \
        "syscalls_per_sweep plain-static - info\n" \
        "= Of which the sweep's own calls (look-ups, vendor reads; opens, requests, closes)\n" \
        "syscalls_sweep_part trelvin-static - expect\n" \
        "syscalls_sweep_part full-static - expect\n" \
        "syscalls_sweep_part openall-static - expect\n" \
        "syscalls_sweep_part plain-static - expect\n" \
        "= Idle publisher CPU time per @s s, ms\n" \
        "idle_cpu_ms trelvin-static full-static le_base\n" \
        "idle_cpu_ms full-static - baseline\n" \
        "idle_cpu_ms openall-static - info\n" \
        "idle_cpu_ms plain-static - info\n" \
        "= Idle publisher CPU time per cycle (a full sweep and its wait), the keyboard's node present, µs\n" \
        "idle_cycle_us trelvin-static full-static info\n" \
        "idle_cycle_us full-static - baseline\n" \
        "= Idle sweep with no event node at all: system calls per cycle (sweep + wait)\n" \
        "syscalls_per_sweep bare-new bare-full le_checked\n" \
        "syscalls_per_sweep bare-full - baseline\n" \
        "syscalls_per_sweep bare-openall - info\n" \
        "= Of which the sweep's own calls, no event node at all\n" \
        "syscalls_sweep_part bare-new - expect\n" \
        "syscalls_sweep_part bare-full - expect\n" \
        "syscalls_sweep_part bare-openall - expect\n" \
        "= Idle sweep with no event node at all: publisher CPU time per cycle, µs\n" \
        "idle_cycle_us bare-new bare-full le_base\n" \
        "idle_cycle_us bare-full - baseline\n" \
        "idle_cycle_us bare-openall - info\n" \
        "= Holding-thread wake-ups per @s s\n" \
        "hold_wakeups trelvin-static - zero\n" \
        "hold_wakeups plain-static - zero\n" \
        "= Attach time, ms (exec → serio port add uevent)\n" \
        "attach_ms trelvin ref ratio:1.25\n" \
        "attach_ms trelvin-static ref-static ratio:1.25\n" \
        "attach_ms ref - reference\n" \
        "attach_ms ref-static - reference\n" \
        "= Resident memory while holding, KiB (Rss, smaps_rollup)\n" \
        "rss_kib trelvin ref ratio:1.25\n" \
        "rss_kib trelvin-static ref-static ratio:1.25\n" \
        "rss_kib ref - reference\n" \
        "rss_kib ref-static - reference\n" \
        "= Of which private (Anonymous), KiB\n" \
        "anon_kib trelvin ref info\n" \
        "anon_kib trelvin-static ref-static info\n" \
        "anon_kib ref - reference\n" \
        "anon_kib ref-static - reference\n" \
        "= Peak resident memory as the kernel reports it (VmHWM), KiB\n" \
        "hwm_kib trelvin ref info\n" \
        "hwm_kib trelvin-static ref-static info\n" \
        "hwm_kib ref - reference\n" \
        "hwm_kib ref-static - reference\n" \
        "= Binary size, stripped, KiB\n" \
        "size_kib trelvin ref none\n" \
        "size_kib trelvin-static ref-static none\n" \
        "size_kib ref - reference\n" \
        "size_kib ref-static - reference\n" \
        "= Diagnostic: link latency while another process holds the keyboard's node open, ms\n" \
        "latency_ms held-static - p95lt:10\n" \
        "= Diagnostic: start of the first sweep after the port's uevent, ms (negative: before it)\n" \
        "first_sweep_ms trelvin - info\n" \
        "first_sweep_ms trelvin-static - info\n" \
        "= Diagnostic: one sweep step, ms (open O_RDWR + EVIOCGID + close)\n" \
        "probe_node_ms node - info\n" \
        "probe_node_ms missing - info\n" \
        "= Diagnostic: of which the close, ms\n" \
        "probe_close_ms node - info\n" \
        "= Diagnostic: one sweep step for a node of another vendor, ms (stat + open, read, close of its sysfs vendor)\n" \
        "probe_sysfs_ms node - info\n" \
        "probe_sysfs_ms fresh - info\n" \
        "probe_sysfs_ms fresh-again - info\n" \
        "= Sweep: a full sweep over nodes of another vendor (none linked), ms\n" \
        "sweep_ms 32 - info\n" \
        "sweep_ms 256 - info\n" \
        "sweep_ms 1024 - info\n" \
        "= Sweep: the same per node, µs (linear cost: the same at every count)\n" \
        "sweep_node_us 32 - info\n" \
        "sweep_node_us 256 - info\n" \
        "sweep_node_us 1024 - info\n"
    nrows = split(rows, row_lines, "\n")
    for (ri = 1; ri <= nrows; ri++) {
        if (row_lines[ri] == "") continue
        if (substr(row_lines[ri], 1, 2) == "= ") {
            f = substr(row_lines[ri], 3)
            gsub(/@s/, idle_seconds, f)
            continue
        }
        split(row_lines[ri], row_fields, " ")
        row(f, row_fields[1], row_fields[2], row_fields[3] == "-" ? "" : row_fields[3], row_fields[4])
    }

    # The curve: latency and opens of other nodes per attach, by the
    # number of other vendors' nodes below the stand-in's.
    print ""
    print "## Link latency over the number of other vendors' event nodes"
    print ""
    print "| Other nodes | Sweep | n | Median, ms | p95, ms | Range, ms | Opens of other nodes per attach (median, highest) | Goal | Result |"
    print "|---:|---|---:|---:|---:|---|---|---|---|"
    worst = ""; worst_at = ""; most_opens = ""; curve_complete = 1
    for (c = 1; c <= ncurve; c++) {
        k = curve_points[c]
        bkey = "curve_below" SUBSEP k
        shown_k = k
        if (count[bkey] + 0 > 0 && value[bkey, 1] != k) shown_k = k " (" value[bkey, 1] " below)"
        line = k
        for (w = 1; w <= nsweeps; w++) {
            label = sweeps[w] "-" k
            key = "latency_ms" SUBSEP label
            okey = "other_opens" SUBSEP label
            n = count[key] + 0
            if (n == 0) {
                printf "| %s | %s | 0 | NOT MEASURED | | | | | |\n", shown_k, sweep_name[sweeps[w]]
                line = line " ? ?"
                if (sweeps[w] == "new") curve_complete = 0
                continue
            }
            opens = count[okey] + 0 ? fmt(median(okey)) ", " fmt(highest(okey)) : "NOT MEASURED"
            goaltext = "(shown, not judged)"
            result = "–"
            if (sweeps[w] == "new") {
                goaltext = "p95 < 2 ms; 0 opens"
                result = (p95(key) < 2 ? "met" : "missed") "; " (count[okey] + 0 && highest(okey) == 0 ? "met" : "missed")
                if (worst == "" || p95(key) > worst) { worst = p95(key); worst_at = k }
                if (count[okey] + 0 && (most_opens == "" || highest(okey) > most_opens)) most_opens = highest(okey)
                if (count[okey] + 0 == 0) curve_complete = 0
            }
            printf "| %s | %s | %d | %s | %s | %s – %s | %s | %s | %s |\n", shown_k, sweep_name[sweeps[w]], n, fmt(median(key)),
                fmt(p95(key)), fmt(lowest(key)), fmt(highest(key)), opens, goaltext, result
            line = line " " p95(key) " " median(key)
        }
        if (curve_data != "") print line > curve_data
    }
    if (curve_data != "") close(curve_data)
    print ""
    printf "Goals of the curve, from this run (%s):\n", arch
    print ""
    if (worst == "" || !curve_complete) {
        print "- the curve of the sweep that asks the named nodes is incomplete: not judged"
    } else {
        for (w = 1; w <= nsweeps; w++) {
            lo = "latency_ms" SUBSEP sweeps[w] "-0"; hi = "latency_ms" SUBSEP sweeps[w] "-120"
            if (count[lo] + 0 == 0 || count[hi] + 0 == 0) continue
            flat = p95(lo) > 0 ? p95(hi) / p95(lo) : ""
            if (sweeps[w] == "new")
                printf "- flat curve, p95 with 120 other nodes no more than 1.5 times the p95 with none: %s (%s ms against %s ms: %s×)\n",
                    (flat != "" && flat <= 1.5 ? "met" : "missed"), fmt(p95(hi)), fmt(p95(lo)), (flat == "" ? "–" : sprintf("%.2f", flat))
            else
                printf "  - the same ratio for the sweep that %s: %s× (%s ms against %s ms; shown, not judged)\n",
                    (sweeps[w] == "full" ? "sweeps every node reading sysfs, as before" : sweeps[w] == "openall" ? "opens every node" : "runs once a second"),
                    (flat == "" ? "–" : sprintf("%.2f", flat)), fmt(p95(hi)), fmt(p95(lo))
        }
        printf "- node-to-link p95 under 2 ms at every point, 0 to 120 other nodes: %s (highest p95 %s ms, at %s other nodes)\n",
            (worst < 2 ? "met" : "missed"), fmt(worst), worst_at
        printf "- 0 opens of other devices' nodes: %s (most in one attach: %s)\n", (most_opens == 0 ? "met" : "missed"), fmt(most_opens)
    }
    idle_goal("with the keyboard's node", "trelvin-static", "full-static")
    idle_goal("with no event node at all", "bare-new", "bare-full")
    print ""
    print "How each figure was taken (all inside the emulated machine, one CPU, QEMU software emulation):"
    print ""
    print "- Builds: trelvin-static reads the vendor of each node's device in sysfs (/sys/dev/char/MAJOR:MINOR/device/id/vendor) and opens only a node that claims vendor 0x31 or whose vendor cannot be read; after a full sweep, a wake-up from /dev/input asks only the nodes its changes name while every node below them was absent or another vendor's; NAMED_SWEEP=OFF sweeps every node at every wake-up, as before; SYSFS_VENDOR=OFF is the sweep that opens every node and asks it; EARLY_WAKEUP=OFF is the plain once-a-second sweep (reading sysfs)."
    printf "- Link latency: %s runs per build, interleaved. Each run starts trelvin on /dev/ttyS1, waits for the serio port's add uevent, waits a random 0–1000 ms (seed %s; one delay in each 1000/runs ms slice, in random order, so that the delays cover the second evenly), creates a uinput stand-in (bus RS232, vendor 0x31), and takes the time from the stand-in node's IN_CREATE in /dev/input to the IN_CREATE/IN_MOVED_TO of the link, once readlink shows it points at that node; then destroys the stand-in, hangs the line up (TIOCVHANGUP) and waits for the exit. The time stamps are taken by a SCHED_FIFO watcher thread, so that each event wakes it at once.\n", latency_runs, seed
    printf "- Idle: with no node of vendor 0x31, %s windows of %s s per build, each in a run of its own (the builds interleaved), after 1.5 s of settling. Wake-ups are the publisher thread's voluntary + involuntary context switches (/proc/PID/task/TID/status), CPU time from its schedstat; sweeps are the IN_OPEN events on the lowest existing event node and on its vendor file in sysfs, one of which every sweep opens. The benchmark sleeps through each window.\n", idle_windows, idle_seconds
    printf "- System calls per sweep cycle: after the idle windows, the publisher thread alone is traced with ptrace (PTRACE_SEIZE: no signal, the holding thread is untouched) for %s whole cycles in the last idle run, each from just after the wait's poll (of two descriptors: the stop and the watch) up to and including the next; the polls of one descriptor that look for a stop inside a sweep stay inside the cycle. The sweep's own calls are checked against what it is to make with the nodes present: the read of /dev/input (open, lseek, two getdents64, close), then for the sweep that reads sysfs, for each node, its look-up and the open, read and close of its vendor; for the sweep that opens every node, for each node, a poll, the open, the identity request and the close. The rest of a cycle is the wait: its poll and the clock reads that reach the kernel. A count that is not the expected one is shown and not judged.\n", cycles
    printf "- Link removed and link follows: %s runs of the normal build; each run links a first stand-in as the link latency above, then destroys its device (the driver's release of the port: the port and the hold stay), timed from just before the destroy to the link's IN_DELETE (or IN_MOVED_FROM) in /dev/input; after another random 0–1000 ms delay a new stand-in is made and timed from its IN_CREATE to the link pointing at it.\n", relink_runs
    printf "- Linked: %s windows of %s s, each in a run of its own, once a stand-in of vendor 0x31 is linked and 1.5 s more: the context switches and CPU time of all of the run's threads, summed (a publisher that ends once it has linked leaves the holding thread alone).\n", idle_windows, idle_seconds
    print "- Holding-thread wake-ups: the main thread's context switches over the same idle windows."
    print "- Idle sweep with no event node at all: the same windows and tracing after the devices of all event nodes were unbound (the keyboard; the power button on arm64), for the three sweeps that look at every node when idle; CPU time per cycle is the publisher thread's CPU time over a window divided by its voluntary context switches in it (each cycle sleeps once, in its wait)."
    printf "- Curve: at each point (0 other nodes: the keyboard, or on arm64 the power button, unbound; otherwise the keyboard's node and uinput devices of vendors 0x0030, 0x0131, 0x3100 with product 0x31, made before the runs and so numbered below the stand-in's), %s runs of each of the four sweeps, interleaved, taken as the link latency above. Opens of other nodes: every IN_OPEN in /dev/input of an event node other than the stand-in's, from before the program starts until it has ended. The kernel numbers the first 32 event nodes event0–31 and the later ones from event256 on: with 120 other nodes, all of them are below the stand-in's, which is in that dynamic range (event256 + 88 and up). The picture latency-curve.svg draws the p95 and the median of each sweep.\n", curve_runs
    printf "- Attach time: %s runs of each program, interleaved; from a CLOCK_MONOTONIC stamp taken just before execve to the arrival of the serio add uevent (MODALIAS serio:ty02pr31…) on a NETLINK_KOBJECT_UEVENT socket, read by a SCHED_FIFO thread.\n", attach_runs
    print "- Resident memory: read in the same runs, while holding, 200 ms after the attach (for trelvin, after its first sweep had begun): Rss from /proc/PID/smaps_rollup, which counts the mapped pages by walking the page tables, and VmHWM from /proc/PID/status. On this 6.1 kernel a thread's RSS counts reach the process's only every 64 page faults of that thread and at exit, so VmHWM of a process this small stays below what it has mapped; the goal is judged on Rss. Nothing is unmapped during the hold, so Rss then is also the peak. The machine's root file system is its initramfs in memory, so the pages of mapped files (the binary, the C library) count as shared memory there; Anonymous is the process's private memory."
    print "- Binary size: the stripped file (strip --strip-all of the RelWithDebInfo build), as an install would ship it."
    printf "- Diagnostics: the link latency again, %s runs of the normal build while a process holds the keyboard's event node open (as a UI stack holds the devices it reads; for the sweep that opens every node the close is then not the node's last close, which is the one that waits for the kernel's RCU grace period); and what each step of a sweep costs, timed %s times by the benchmark itself.\n", bare_runs, probe_runs
    printf "- Sweep: %s full sweeps of the program's own sweep (SweepEventNodes, linked into trelbench) over each of three node directories of its own in /tmp, with 32, 256 and 1,024 nodes numbered as the kernel numbers them (event0–31, then from event256), each a character device of major 240, which no driver takes, with vendor 0030 in a sysfs tree of its own beside it: each node is looked up and its vendor read, none is opened, none linked. More than the kernel's 800 event nodes at most, so that the cost's growth shows.\n", sweep_runs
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
