#define _GNU_SOURCE
#include "trelbench.h"

// From exec to the port's uevent; then, while it holds, its resident memory,
// taken once a trelvin has begun its first sweep and had 200 ms more to
// finish it: VmHWM as the kernel reports it, and Rss from smaps_rollup,
// which walks the page tables. The two differ where the kernel has not yet
// folded a thread's cached RSS counts into the process's (kernels before
// 6.2 do that only every 64 page faults of a thread, and at exit).
int bench_attach(int argc, char **argv) {
    long options[] = {30};
    struct program programs[8];
    int count = parse_command(argc, argv, "n", options, programs, 8);
    if (count < 0) {
        return 1;
    }
    int runs = (int)options[0];
    int uevents = open_uevents();
    char node[300];
    int counter = open_sweep_counter(node, sizeof node);
    if (uevents < 0 || counter < 0) {
        return 1;
    }
    set_policy(SCHED_FIFO, 10);
    info("attach: %d runs of each of %d programs, interleaved; sweeps seen on %s", runs, count, node);
    for (int run = 0; run < runs; ++run) {
        for (int i = 0; i < count; ++i) {
            const struct program *p = &programs[i];
            remove_stale_link();
            drain_read(counter);
            drain(uevents);
            pid_t pid = spawn(p);
            if (pid < 0) {
                continue;
            }
            double port = 0, sweep = -1;
            if (wait_port_add2(uevents, WAIT_PORT_MS, &port, p->publisher ? counter : -1, &sweep) != 0) {
                error("%s: no serial-input port was registered within %.0f ms", p->label, WAIT_PORT_MS);
                show_child_stderr();
                kill(pid, SIGKILL);
                waitpid(pid, NULL, 0);
                hang_up_line();
                continue;
            }
            sample("attach_ms", p->label, port - *g_exec_stamp);
            if (p->publisher) {
                struct pollfd f = {counter, POLLIN, 0};
                if (sweep < 0) {
                    if (poll(&f, 1, 3000) == 1) {
                        sweep = tv_now_ms();
                    } else {
                        error("%s: no sweep within 3 s of the attach", p->label);
                    }
                }
                if (sweep >= 0) {
                    // Where the first sweep began, against the port's uevent:
                    // negative when before it.
                    sample("first_sweep_ms", p->label, sweep - port);
                }
            }
            sleep_ms(200);
            char path[64];
            snprintf(path, sizeof path, "/proc/%d/status", pid);
            long hwm = status_field(path, "VmHWM");
            snprintf(path, sizeof path, "/proc/%d/smaps_rollup", pid);
            long rss = status_field(path, "Rss");
            long anonymous = status_field(path, "Anonymous");
            if (hwm < 0 || rss < 0 || anonymous < 0) {
                error("%s: no VmHWM, Rss or Anonymous for process %d", p->label, pid);
            } else {
                sample("hwm_kib", p->label, (double)hwm);
                sample("rss_kib", p->label, (double)rss);
                sample("anon_kib", p->label, (double)anonymous);
            }
            if (run == runs - 1) {
                show_rss_by_mapping(pid, p->label);
            }
            end_run(p, pid);
        }
    }
    set_policy(SCHED_OTHER, 0);
    flush_samples();
    return 0;
}
