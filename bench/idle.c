#define _GNU_SOURCE
#include "trelbench.h"

static volatile sig_atomic_t g_alarm;

static void on_alarm(int sig) {
    (void)sig;
    g_alarm = 1;
}

static const char *syscall_name(long nr) {
    switch (nr) {
    case SYS_read: return "read";
    case SYS_write: return "write";
#ifdef SYS_open
    case SYS_open: return "open";
#endif
    case SYS_openat: return "openat";
    case SYS_close: return "close";
    case SYS_ioctl: return "ioctl";
#ifdef SYS_poll
    case SYS_poll: return "poll";
#endif
    case SYS_ppoll: return "ppoll";
    case SYS_clock_gettime: return "clock_gettime";
    case SYS_clock_nanosleep: return "clock_nanosleep";
#ifdef SYS_lstat
    case SYS_lstat: return "lstat";
#endif
    case SYS_newfstatat: return "newfstatat";
    case SYS_futex: return "futex";
    case SYS_lseek: return "lseek";
    case SYS_getdents64: return "getdents64";
    default: return NULL;
    }
}

static int is_poll(long nr) {
#ifdef SYS_poll
    if (nr == SYS_poll) {
        return 1;
    }
#endif
    return nr == SYS_ppoll;
}

// Counts the system calls the publisher thread makes in each of CYCLES
// whole cycles of its loop (a sweep and the wait after it), by tracing that
// one thread with ptrace: PTRACE_SEIZE stops no other thread and sends no
// signal, so the hold is not disturbed. A cycle runs from just after the
// wait's poll to the next one, which it includes: the wait polls two
// descriptors (the stop and the watch), the look for a stop before each
// open in a sweep one, so the sweep's own polls stay inside the cycle. The
// restart_syscall that resumes the poll interrupted by the attach is not
// counted.
//
// What a sweep of an idle publisher is to make is known from the build and
// the nodes there are (N event nodes, none of vendor 0x31): each sweep
// reads the node directory (openat, lseek, two getdents64 for a directory
// this small, close); then the sweep that reads sysfs looks each node up
// (newfstatat) and reads its vendor (openat, read, close); the one that
// opens every node looks for a stop (a poll of one descriptor) and opens,
// asks and closes each node (openat, ioctl, close). Sample
// syscalls_sweep_part is what the trace counted of those calls of the
// sweep, syscalls_sweep_expected what it should be; the rest of a cycle
// is the wait: its poll and the clock reads that reach the kernel.
static int count_cycle_syscalls(const struct program *p, pid_t tid, int cycles) {
    int opens_all = strstr(p->label, "openall") != NULL;
    int nodes = count_nodes();
    if (ptrace(PTRACE_SEIZE, tid, 0, (void *)(long)PTRACE_O_TRACESYSGOOD) != 0) {
        error("%s: PTRACE_SEIZE %d: %s", p->label, tid, strerror(errno));
        return -1;
    }
    int status;
    if (ptrace(PTRACE_INTERRUPT, tid, 0, 0) != 0 || waitpid(tid, &status, __WALL) != tid) {
        error("%s: stopping thread %d: %s", p->label, tid, strerror(errno));
        ptrace(PTRACE_DETACH, tid, 0, 0);
        return -1;
    }
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_alarm;  // no SA_RESTART: it ends the waitpid
    sigaction(SIGALRM, &action, NULL);
    g_alarm = 0;
    struct itimerval limit = {{0, 0}, {(long)cycles * 2 + 5, 0}};
    setitimer(ITIMER_REAL, &limit, NULL);

    static long per_syscall[512];
    memset(per_syscall, 0, sizeof per_syscall);
    long current = 0, stop_polls = 0, current_stop_polls = 0;
    int waits = 0, done = 0, stopped = 1;
    ptrace(PTRACE_SYSCALL, tid, 0, 0);
    stopped = 0;
    while (!g_alarm && done < cycles) {
        pid_t r = waitpid(tid, &status, __WALL);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            error("%s: waitpid on the traced thread: %s", p->label, strerror(errno));
            break;
        }
        if (!WIFSTOPPED(status)) {
            error("%s: the traced thread ended", p->label);
            return -1;
        }
        int inject = 0;
        if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            struct __ptrace_syscall_info call;
            if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, (void *)sizeof call, &call) > 0 &&
                call.op == PTRACE_SYSCALL_INFO_ENTRY && (long)call.entry.nr != SYS_restart_syscall) {
                long nr = (long)call.entry.nr;
                int wait_poll = is_poll(nr) && call.entry.args[1] == 2;
                ++current;
                if (waits >= 1 && nr >= 0 && nr < 512) {
                    ++per_syscall[nr];
                }
                if (is_poll(nr) && !wait_poll) {
                    ++current_stop_polls;
                }
                if (wait_poll) {
                    if (waits >= 1) {
                        sample("syscalls_per_sweep", p->label, (double)current);
                        stop_polls += current_stop_polls;
                        ++done;
                    }
                    current = 0;
                    current_stop_polls = 0;
                    ++waits;
                }
            }
        } else if ((status >> 16) != PTRACE_EVENT_STOP) {
            inject = WSTOPSIG(status);  // a signal for the thread: pass it on
        }
        if (done >= cycles) {
            stopped = 1;  // in a syscall stop: detach from here
            break;
        }
        ptrace(PTRACE_SYSCALL, tid, 0, (void *)(long)inject);
    }
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, NULL);
    if (!stopped) {
        ptrace(PTRACE_INTERRUPT, tid, 0, 0);
        waitpid(tid, &status, __WALL);
    }
    if (ptrace(PTRACE_DETACH, tid, 0, 0) != 0) {
        error("%s: PTRACE_DETACH: %s", p->label, strerror(errno));
    }
    if (done < cycles) {
        error("%s: only %d of %d cycles were traced", p->label, done, cycles);
        return -1;
    }
    char breakdown[512] = "";
    size_t used = 0;
    for (long nr = 0; nr < 512; ++nr) {
        if (per_syscall[nr] == 0) {
            continue;
        }
        const char *name = syscall_name(nr);
        char own[16];
        if (name == NULL) {
            snprintf(own, sizeof own, "nr%ld", nr);
            name = own;
        }
        int n = snprintf(breakdown + used, sizeof breakdown - used, " %s=%.1f", name,
                         (double)per_syscall[nr] / cycles);
        if (n > 0 && (size_t)n < sizeof breakdown - used) {
            used += (size_t)n;
        }
    }
    double part, expected = 5 + 4.0 * nodes;
    long listing = per_syscall[SYS_lseek] + per_syscall[SYS_getdents64];
    if (opens_all) {
        part = (double)(listing + stop_polls + per_syscall[SYS_openat] + per_syscall[SYS_ioctl] +
                        per_syscall[SYS_close]) / cycles;
    } else {
        part = (double)(listing + per_syscall[SYS_newfstatat] + per_syscall[SYS_openat] + per_syscall[SYS_read] +
                        per_syscall[SYS_close]) / cycles;
    }
    sample("syscalls_sweep_part", p->label, part);
    sample("syscalls_sweep_expected", p->label, expected);
    info("syscalls %s per cycle:%s (of which the sweep's %.1f, expected %.0f for %d node(s) %s; polls of one "
         "descriptor %.1f)", p->label, breakdown, part, expected, nodes,
         opens_all ? "listed and opened in turn" : "listed, looked up and their vendor read", (double)stop_polls / cycles);
    return 0;
}

// The context switches and CPU time of all of PID's threads, summed, and
// how many threads there are; -1 when they cannot be read.
static int read_process_stats(pid_t pid, struct thread_stats *sum) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *d = opendir(path);
    if (d == NULL) {
        return -1;
    }
    memset(sum, 0, sizeof *sum);
    int threads = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        struct thread_stats t;
        if (e->d_name[0] == '.') {
            continue;
        }
        if (read_thread_stats(pid, (pid_t)atoi(e->d_name), &t) != 0 || t.cpu_ns < 0) {
            threads = -1;
            break;
        }
        sum->voluntary += t.voluntary;
        sum->involuntary += t.involuntary;
        sum->cpu_ns += t.cpu_ns;
        ++threads;
    }
    closedir(d);
    return threads;
}

// Waits (every 10 ms, at most 5 s) until the link points at NODE.
static int wait_linked(const char *node) {
    for (int tries = 0; tries < 500; ++tries) {
        char target[128];
        ssize_t length = readlink(LINK, target, sizeof target - 1);
        if (length > 0) {
            target[length] = '\0';
            if (strcmp(target, node) == 0) {
                return 0;
            }
        }
        sleep_ms(10);
    }
    return -1;
}

// One window's run of p: the link that an earlier run left removed, then p
// started on the port and attached; its process, or -1.
static pid_t start_window(const struct program *p, int uevents) {
    remove_stale_link();
    return start_attached(p, uevents, NULL);
}

// With -l: the cost of a run while linked, whatever threads it runs then.
// Each window's run gets a stand-in of vendor 0x31 and waits for its link,
// then 1.5 s more, and sums every thread's context switches and CPU time
// over the window: samples linked_wakeups, linked_cpu_ms, linked_threads.
static int idle_linked(const struct program *programs, int count, int windows, int seconds, int uevents) {
    info("idle -l: %d windows of %d s for each of %d programs, one run per window, interleaved, linked to a "
         "node of vendor 0x31; all threads of the run summed", windows, seconds, count);
    for (int w = 0; w < windows; ++w) {
        for (int i = 0; i < count; ++i) {
            const struct program *p = &programs[i];
            pid_t pid = start_window(p, uevents);
            if (pid < 0) {
                continue;
            }
            char node[300];
            int standin = uinput_create(0x31, 0x0001, "trelbench stand-in", node, sizeof node);
            if (standin >= 0 && wait_linked(node) != 0) {
                error("%s: %s was not linked within 5 s", p->label, node);
            } else if (standin >= 0) {
                sleep_ms(1500);
                struct thread_stats s0, s1;
                double t0 = tv_now_ms();
                int threads0 = read_process_stats(pid, &s0);
                sleep_ms((double)seconds * 1000.0);
                int threads1 = read_process_stats(pid, &s1);
                double t1 = tv_now_ms();
                if (threads0 < 0 || threads1 != threads0) {
                    error("%s: the threads could not be read, or changed during the window (%d, then %d)", p->label,
                          threads0, threads1);
                } else {
                    sample("linked_window_ms", p->label, t1 - t0);
                    sample("linked_wakeups", p->label,
                           (double)(s1.voluntary + s1.involuntary - s0.voluntary - s0.involuntary));
                    sample("linked_cpu_ms", p->label, (double)(s1.cpu_ns - s0.cpu_ns) / 1e6);
                    sample("linked_threads", p->label, (double)threads1);
                }
            }
            if (standin >= 0) {
                tv_uinput_destroy(standin);
            }
            end_run(p, pid);
        }
    }
    flush_samples();
    return 0;
}

int bench_idle(int argc, char **argv) {
    long options[] = {3, 10, 4, 0};
    struct program programs[8];
    int count = parse_command(argc, argv, "wtcl", options, programs, 8);
    if (count < 0) {
        return 1;
    }
    int windows = (int)options[0];
    int seconds = (int)options[1];
    int cycles = (int)options[2];
    int uevents = open_uevents();
    if (options[3] != 0) {
        return uevents < 0 ? 1 : idle_linked(programs, count, windows, seconds, uevents);
    }
    char node[300] = "nothing: no event node exists";
    // With no event node at all, nothing shows the sweeps; each cycle of
    // the publisher still sleeps once in its wait.
    int counter = count_nodes() > 0 ? open_sweep_counter(node, sizeof node) : -2;
    if (uevents < 0 || counter == -1) {
        return 1;
    }
    info("idle: %d windows of %d s for each of %d programs, one run per window, interleaved, with no node "
         "of vendor 0x31; %d event node(s) present; sweeps counted on %s",
         windows, seconds, count, count_nodes(), node);
    for (int w = 0; w < windows; ++w) {
        for (int i = 0; i < count; ++i) {
            const struct program *p = &programs[i];
            pid_t pid = start_window(p, uevents);
            if (pid < 0) {
                continue;
            }
            // Past the start and the first sweeps.
            sleep_ms(1500);
            pid_t tid = publisher_tid(pid);
            if (tid < 0) {
                error("%s: no single publisher thread found", p->label);
                end_run(p, pid);
                continue;
            }
            struct thread_stats pub0, pub1, main0, main1;
            drain_read(counter);
            double t0 = tv_now_ms();
            int ok = read_thread_stats(pid, tid, &pub0) == 0 && read_thread_stats(pid, pid, &main0) == 0;
            // One sleep for the whole window: trelbench itself wakes
            // nothing during it.
            sleep_ms((double)seconds * 1000.0);
            ok = ok && read_thread_stats(pid, tid, &pub1) == 0 && read_thread_stats(pid, pid, &main1) == 0;
            double t1 = tv_now_ms();
            long sweeps = counter >= 0 ? count_opens(counter, NULL) : -1;
            if (!ok) {
                error("%s: could not read the threads' statistics", p->label);
            } else {
                sample("idle_window_ms", p->label, t1 - t0);
                sample("idle_wakeups", p->label,
                       (double)(pub1.voluntary + pub1.involuntary - pub0.voluntary - pub0.involuntary));
                sample("idle_voluntary", p->label, (double)(pub1.voluntary - pub0.voluntary));
                if (sweeps >= 0) {
                    sample("idle_sweeps", p->label, (double)sweeps);
                }
                if (pub0.cpu_ns >= 0 && pub1.cpu_ns >= 0) {
                    sample("idle_cpu_ms", p->label, (double)(pub1.cpu_ns - pub0.cpu_ns) / 1e6);
                    // Per cycle (a sweep and the wait after it): one sleep each.
                    long sleeps = pub1.voluntary - pub0.voluntary;
                    if (sleeps > 0) {
                        sample("idle_cycle_us", p->label, (double)(pub1.cpu_ns - pub0.cpu_ns) / 1e3 / (double)sleeps);
                    }
                }
                sample("hold_wakeups", p->label,
                       (double)(main1.voluntary + main1.involuntary - main0.voluntary - main0.involuntary));
            }
            if (w == windows - 1) {
                count_cycle_syscalls(p, tid, cycles);
            }
            end_run(p, pid);
        }
    }
    flush_samples();
    return 0;
}
