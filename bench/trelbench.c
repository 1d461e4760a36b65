// trelbench: the benchmark driver that runs inside the emulated machine.
//
//   trelbench attach  -n RUNS PROGRAM...
//   trelbench latency -n RUNS [-s SEED] [-k OTHERS] PROGRAM...
//   trelbench idle    -w WINDOWS -t SECONDS [-c CYCLES] PROGRAM...
//   trelbench probe   -n RUNS
//
// PROGRAM is "LABEL=PATH,ARG,ARG..." (a leading '+' marks a program that
// runs the link publisher, i.e. trelvin). Every program attaches the line
// /dev/ttyS1; the runs of several programs are interleaved, one of each in
// turn, so that a drift of the machine hits all of them alike.
//
// Output, one line each, on standard output:
//   S METRIC LABEL VALUE   a sample
//   I TEXT                 information
//   E TEXT                 something could not be measured
// The samples are kept in memory and printed after each phase, so that no
// console output runs while a sample is being taken. Exit status 0 when no
// E line was printed.
//
// Timing: CLOCK_MONOTONIC. The threads of trelbench that take time stamps
// run under SCHED_FIFO, so that the event they wait for wakes them at once
// instead of after whatever else is runnable on the machine's single CPU;
// the programs measured run under the normal policy.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/input.h>
#include <linux/netlink.h>

#include "tvlib.h"

#define LINE "/dev/ttyS1"
#define INPUT_DIR "/dev/input"
#define SYSFS_INPUT "/sys/class/input"
#define LINK_NAME "Zarvonix"
#define LINK INPUT_DIR "/" LINK_NAME
#define PORT_MODALIAS "MODALIAS=serio:ty02pr31"

#define WAIT_PORT_MS 10000.0
#define WAIT_LINK_MS 5000.0
#define WAIT_EXIT_MS 10000.0

// ---------------------------------------------------------------- basics ---

static int g_errors;

static void error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("E ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
    ++g_errors;
}

static void info(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("I ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
}

static void sleep_ms(double ms) {
    tv_sleep_us((long)(ms * 1000.0));
}

// Samples are collected here and printed at the end of a phase.
static char *g_out;
static size_t g_out_len, g_out_cap;

static void sample(const char *metric, const char *label, double value) {
    char line[160];
    int n = snprintf(line, sizeof line, "S %s %s %.4f\n", metric, label, value);
    if (n < 0) {
        return;
    }
    if (g_out_len + (size_t)n + 1 > g_out_cap) {
        g_out_cap = (g_out_cap + (size_t)n + 1) * 2;
        g_out = realloc(g_out, g_out_cap);
        if (g_out == NULL) {
            perror("trelbench: realloc");
            exit(2);
        }
    }
    memcpy(g_out + g_out_len, line, (size_t)n + 1);
    g_out_len += (size_t)n;
}

static void flush_samples(void) {
    if (g_out_len > 0) {
        fputs(g_out, stdout);
        g_out_len = 0;
    }
    fflush(stdout);
}

static void set_policy(int policy, int priority) {
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = priority;
    int rc = pthread_setschedparam(pthread_self(), policy, &param);
    if (rc != 0) {
        error("pthread_setschedparam(%d, %d): %s", policy, priority, strerror(rc));
    }
}

// ------------------------------------------------------------- programs ---

struct program {
    char label[32];
    char *argv[12];
    int publisher;  // runs the link publisher (trelvin), not the reference
};

static int parse_program(char *text, struct program *p) {
    memset(p, 0, sizeof *p);
    if (*text == '+') {
        p->publisher = 1;
        ++text;
    }
    char *eq = strchr(text, '=');
    if (eq == NULL || eq == text || (size_t)(eq - text) >= sizeof p->label) {
        return -1;
    }
    memcpy(p->label, text, (size_t)(eq - text));
    int n = 0;
    for (char *piece = strtok(eq + 1, ","); piece != NULL && n < 11; piece = strtok(NULL, ",")) {
        p->argv[n++] = piece;
    }
    p->argv[n] = NULL;
    return n > 0 ? 0 : -1;
}

// Time stamp the child takes just before its execve, shared with us.
static volatile double *g_exec_stamp;

static pid_t spawn(const struct program *p) {
    *g_exec_stamp = 0;
    pid_t pid = fork();
    if (pid < 0) {
        error("fork: %s", strerror(errno));
        return -1;
    }
    if (pid == 0) {
        struct sched_param param;
        memset(&param, 0, sizeof param);
        sched_setscheduler(0, SCHED_OTHER, &param);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        int null = open("/dev/null", O_RDWR);
        int err = open("/tmp/trelbench-child.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err >= 0 ? err : null, 2);
        *g_exec_stamp = tv_now_ms();
        execv(p->argv[0], p->argv);
        _exit(127);
    }
    return pid;
}

static void show_child_stderr(void) {
    char text[512];
    int fd = open("/tmp/trelbench-child.err", O_RDONLY);
    if (fd < 0) {
        return;
    }
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n > 0) {
        text[n] = '\0';
        for (char *c = text; *c != '\0'; ++c) {
            if (*c == '\n') {
                *c = ' ';
            }
        }
        info("its standard error: %s", text);
    }
}

// Waits for the child to end, without polling: a pidfd becomes readable
// when the process is gone. Returns its wait status, or -1 after killing it.
static int wait_exit(pid_t pid, double timeout_ms) {
    int status = 0;
    int pfd = (int)syscall(SYS_pidfd_open, pid, 0);
    if (pfd >= 0) {
        struct pollfd p = {pfd, POLLIN, 0};
        double end = tv_now_ms() + timeout_ms;
        for (;;) {
            double left = end - tv_now_ms();
            if (left <= 0) {
                break;
            }
            int r = poll(&p, 1, (int)left + 1);
            if (r > 0 || (r < 0 && errno != EINTR)) {
                break;
            }
        }
        close(pfd);
    } else {
        // Without pidfds, a coarse check every 10 ms.
        double end = tv_now_ms() + timeout_ms;
        while (tv_now_ms() < end && waitpid(pid, &status, WNOHANG) == 0) {
            sleep_ms(10);
        }
        if (kill(pid, 0) != 0) {
            return status;
        }
    }
    if (waitpid(pid, &status, WNOHANG) == pid) {
        return status;
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

// ---------------------------------------------------------- the line etc ---

static int hang_up_line(void) {
    int fd = open(LINE, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error("open %s for the hangup: %s", LINE, strerror(errno));
        return -1;
    }
    int rc = ioctl(fd, TIOCVHANGUP);
    if (rc != 0) {
        error("TIOCVHANGUP %s: %s", LINE, strerror(errno));
    }
    close(fd);
    return rc;
}

// Ends a run: hang the line up and wait for the program to exit 0.
static int end_run(const struct program *p, pid_t pid) {
    hang_up_line();
    int status = wait_exit(pid, WAIT_EXIT_MS);
    if (status == -1) {
        error("%s did not end within %.0f ms of the hangup", p->label, WAIT_EXIT_MS);
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error("%s ended with wait status 0x%x after the hangup", p->label, status);
        show_child_stderr();
        return -1;
    }
    return 0;
}

// A uevent socket: the kernel's device events, without polling sysfs.
static int open_uevents(void) {
    int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (s < 0) {
        error("uevent socket: %s", strerror(errno));
        return -1;
    }
    int size = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    struct sockaddr_nl address;
    memset(&address, 0, sizeof address);
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;
    if (bind(s, (struct sockaddr *)&address, sizeof address) != 0) {
        error("uevent bind: %s", strerror(errno));
        close(s);
        return -1;
    }
    return s;
}

static void drain(int fd) {
    char buffer[8192];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

static void drain_read(int fd) {
    char buffer[8192];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Waits for the kernel's "add" of the line's serial-input port (found by its
// modalias, type RS232 protocol 0x31). Returns 0 with the time it was seen.
// Meanwhile, when OTHER is not -1, the time OTHER first becomes readable is
// put in *OTHER_WHEN (left alone if it does not).
static int wait_port_add2(int s, double timeout_ms, double *when, int other, double *other_when) {
    double end = tv_now_ms() + timeout_ms;
    for (;;) {
        double left = end - tv_now_ms();
        if (left <= 0) {
            return -1;
        }
        struct pollfd p[2] = {{s, POLLIN, 0}, {other, POLLIN, 0}};
        int r = poll(p, other >= 0 ? 2 : 1, (int)left + 1);
        if (r <= 0) {
            continue;
        }
        if (other >= 0 && p[1].revents != 0) {
            *other_when = tv_now_ms();
            other = -1;
        }
        if (p[0].revents == 0) {
            continue;
        }
        char buffer[8192];
        ssize_t n = recv(s, buffer, sizeof buffer - 1, MSG_DONTWAIT);
        double t = tv_now_ms();
        if (n <= 0) {
            if (n < 0 && errno == ENOBUFS) {
                info("uevent socket overran; events were lost");
            }
            continue;
        }
        buffer[n] = '\0';
        int add = 0, serio = 0, ours = 0;
        for (char *field = buffer; field < buffer + n; field += strlen(field) + 1) {
            if (strcmp(field, "ACTION=add") == 0) {
                add = 1;
            } else if (strcmp(field, "SUBSYSTEM=serio") == 0) {
                serio = 1;
            } else if (strncmp(field, PORT_MODALIAS, strlen(PORT_MODALIAS)) == 0) {
                ours = 1;
            }
        }
        if (add && serio && ours) {
            *when = t;
            return 0;
        }
    }
}

static int wait_port_add(int s, double timeout_ms, double *when) {
    return wait_port_add2(s, timeout_ms, when, -1, NULL);
}

// Starts a program and waits until its port is registered.
static pid_t start_attached(const struct program *p, int uevents, double *attach_ms) {
    drain(uevents);
    pid_t pid = spawn(p);
    if (pid < 0) {
        return -1;
    }
    double seen = 0;
    if (wait_port_add(uevents, WAIT_PORT_MS, &seen) != 0) {
        error("%s: no serial-input port was registered within %.0f ms", p->label, WAIT_PORT_MS);
        show_child_stderr();
        kill(pid, SIGKILL);
        waitpid(pid, NULL, 0);
        hang_up_line();
        return -1;
    }
    if (attach_ms != NULL) {
        *attach_ms = seen - *g_exec_stamp;
    }
    return pid;
}

static void remove_stale_link(void) {
    char target[128];
    if (readlink(LINK, target, sizeof target) >= 0) {
        info("a link was left at %s; removed", LINK);
        unlink(LINK);
    }
}

// ------------------------------------------------------------ /proc data ---

// The value of "KEY:" in a /proc status file, or -1.
static long status_field(const char *path, const char *key) {
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        return -1;
    }
    char line[256];
    long value = -1;
    size_t length = strlen(key);
    while (fgets(line, sizeof line, f) != NULL) {
        if (strncmp(line, key, length) == 0 && line[length] == ':') {
            value = strtol(line + length + 1, NULL, 10);
            break;
        }
    }
    fclose(f);
    return value;
}

struct thread_stats {
    long voluntary;    // context switches: the thread slept
    long involuntary;  // context switches: the thread was preempted
    long long cpu_ns;  // time on the CPU
};

static int read_thread_stats(pid_t pid, pid_t tid, struct thread_stats *s) {
    char path[96];
    snprintf(path, sizeof path, "/proc/%d/task/%d/status", pid, tid);
    long voluntary = status_field(path, "voluntary_ctxt_switches");
    long involuntary = status_field(path, "nonvoluntary_ctxt_switches");
    if (voluntary < 0 || involuntary < 0) {
        return -1;
    }
    s->voluntary = voluntary;
    s->involuntary = involuntary;
    snprintf(path, sizeof path, "/proc/%d/task/%d/schedstat", pid, tid);
    FILE *f = fopen(path, "r");
    s->cpu_ns = -1;
    if (f != NULL) {
        if (fscanf(f, "%lld", &s->cpu_ns) != 1) {
            s->cpu_ns = -1;
        }
        fclose(f);
    }
    return 0;
}

// The process's one thread other than the main one: the link publisher.
static pid_t publisher_tid(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", pid);
    DIR *d = opendir(path);
    if (d == NULL) {
        return -1;
    }
    pid_t found = -1;
    int others = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.') {
            continue;
        }
        pid_t tid = (pid_t)atoi(e->d_name);
        if (tid != pid) {
            found = tid;
            ++others;
        }
    }
    closedir(d);
    return others == 1 ? found : -1;
}

// An event node that exists before any stand-in (the keyboard's): every
// sweep of the publisher either opens it (the open-every-node sweep) or
// reads its vendor in sysfs, so the IN_OPEN events of the two count the
// sweeps. The watches also take the closes, so that two opens never sit
// next to each other in the queue, where inotify would merge them into one.
static int open_sweep_counter(char *node, size_t size) {
    DIR *d = opendir(INPUT_DIR);
    if (d == NULL) {
        error("opendir %s: %s", INPUT_DIR, strerror(errno));
        return -1;
    }
    int lowest = INT_MAX;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strncmp(e->d_name, "event", 5) == 0) {
            int n = atoi(e->d_name + 5);
            if (n < lowest) {
                lowest = n;
            }
        }
    }
    closedir(d);
    if (lowest == INT_MAX) {
        error("no event node exists to count the sweeps by");
        return -1;
    }
    snprintf(node, size, INPUT_DIR "/event%d", lowest);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, node, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        error("inotify on %s: %s", node, strerror(errno));
        return -1;
    }
    char vendor[128];
    snprintf(vendor, sizeof vendor, SYSFS_INPUT "/event%d/device/id/vendor", lowest);
    if (inotify_add_watch(fd, vendor, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        error("inotify on %s: %s", vendor, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Reads the queued events of FD; returns the number of opens: all of them,
// or, with EXCEPT (FD watching INPUT_DIR), those of event nodes other than
// the one named EXCEPT.
static long count_opens(int fd, const char *except) {
    _Alignas(struct inotify_event) char buffer[16384];
    long opens = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at < n;) {
            struct inotify_event *event = (struct inotify_event *)(buffer + at);
            if (event->mask & IN_Q_OVERFLOW) {
                error("an inotify queue of opens overflowed");
            }
            if ((event->mask & IN_OPEN) &&
                (except == NULL || (event->len > 0 && strncmp(event->name, "event", 5) == 0 &&
                                    strcmp(event->name, except) != 0))) {
                ++opens;
            }
            at += (ssize_t)(sizeof *event + event->len);
        }
    }
    return opens;
}

static int count_nodes(void) {
    DIR *d = opendir(INPUT_DIR);
    int n = 0;
    if (d == NULL) {
        return -1;
    }
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strncmp(e->d_name, "event", 5) == 0) {
            ++n;
        }
    }
    closedir(d);
    return n;
}

// Prints where a process's resident pages are: Rss summed by the mapped
// file's name, "anon" for private mappings without one.
static void show_rss_by_mapping(pid_t pid, const char *label) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/smaps", pid);
    FILE *f = fopen(path, "r");
    if (f == NULL) {
        return;
    }
    char names[16][64];
    long kib[16];
    int n = 0;
    char current[64] = "anon";
    char line[512];
    while (fgets(line, sizeof line, f) != NULL) {
        unsigned long start, end;
        char perms[8];
        int used = 0;
        if (sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &start, &end, perms, &used) >= 3 && used > 0) {
            char *name = line + used;
            name[strcspn(name, "\n")] = '\0';
            const char *base = strrchr(name, '/');
            snprintf(current, sizeof current, "%s", *name == '\0' ? "anon" : (base != NULL ? base + 1 : name));
        } else if (strncmp(line, "Rss:", 4) == 0) {
            long value = strtol(line + 4, NULL, 10);
            int k = 0;
            while (k < n && strcmp(names[k], current) != 0) {
                ++k;
            }
            if (k == n && n < 16) {
                snprintf(names[n], sizeof names[n], "%s", current);
                kib[n++] = 0;
            }
            if (k < n) {
                kib[k] += value;
            }
        }
    }
    fclose(f);
    char text[600] = "";
    size_t at = 0;
    for (int k = 0; k < n; ++k) {
        int w = snprintf(text + at, sizeof text - at, " %s=%ld", names[k], kib[k]);
        if (w > 0 && (size_t)w < sizeof text - at) {
            at += (size_t)w;
        }
    }
    info("Rss by mapping, KiB, %s (last run):%s", label, text);
}

// ---------------------------------------------------------------- attach ---

// From exec to the port's uevent; then, while it holds, its resident memory,
// taken once a trelvin has begun its first sweep and had 200 ms more to
// finish it: VmHWM as the kernel reports it, and Rss from smaps_rollup,
// which walks the page tables. The two differ where the kernel has not yet
// folded a thread's cached RSS counts into the process's (kernels before
// 6.2 do that only every 64 page faults of a thread, and at exit).
static int run_attach(int argc, char **argv) {
    int runs = 30;
    int opt;
    while ((opt = getopt(argc, argv, "n:")) != -1) {
        if (opt == 'n') {
            runs = atoi(optarg);
        } else {
            return 2;
        }
    }
    struct program programs[8];
    int count = 0;
    for (int i = optind; i < argc && count < 8; ++i) {
        if (parse_program(argv[i], &programs[count]) != 0) {
            error("bad program: %s", argv[i]);
            return 1;
        }
        ++count;
    }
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

// --------------------------------------------------------------- latency ---

// What the watcher thread saw in /dev/input.
static struct {
    pthread_mutex_t mutex;
    pthread_cond_t changed;
    struct {
        char name[32];
        double when;
    } nodes[32];  // the last event nodes created, a ring
    unsigned node_count;
    char link_target[128];
    double link_when;
    unsigned link_count;
} g_seen = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {{"", 0}}, 0, "", 0, 0};

static void *watcher_main(void *argument) {
    int fd = *(int *)argument;
    _Alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        double t = tv_now_ms();
        if (n <= 0) {
            if (n < 0 && errno == EINTR) {
                continue;
            }
            return NULL;
        }
        for (ssize_t at = 0; at < n;) {
            struct inotify_event *event = (struct inotify_event *)(buffer + at);
            at += (ssize_t)(sizeof *event + event->len);
            if (event->len == 0) {
                continue;
            }
            if ((event->mask & IN_CREATE) && strncmp(event->name, "event", 5) == 0) {
                pthread_mutex_lock(&g_seen.mutex);
                unsigned slot = g_seen.node_count++ % 32;
                snprintf(g_seen.nodes[slot].name, sizeof g_seen.nodes[slot].name, "%s", event->name);
                g_seen.nodes[slot].when = t;
                pthread_cond_broadcast(&g_seen.changed);
                pthread_mutex_unlock(&g_seen.mutex);
            } else if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && strcmp(event->name, LINK_NAME) == 0) {
                char target[128];
                ssize_t length = readlink(LINK, target, sizeof target - 1);
                target[length > 0 ? length : 0] = '\0';
                pthread_mutex_lock(&g_seen.mutex);
                memcpy(g_seen.link_target, target, sizeof target);
                g_seen.link_when = t;
                ++g_seen.link_count;
                pthread_cond_broadcast(&g_seen.changed);
                pthread_mutex_unlock(&g_seen.mutex);
            }
        }
    }
}

// A uinput device on bus RS232 with this vendor and product. Returns its fd
// and its event node.
static int uinput_create(unsigned vendor, unsigned product, const char *name, char *node, size_t size) {
    int fd = tv_uinput_create(BUS_RS232, vendor, product, name);
    if (fd < 0) {
        error("creating the uinput device %s: %s: %s", name, tv_uinput_step, strerror(errno));
        return -1;
    }
    // The evdev handler is attached during the registration; its eventN
    // entry is expected at once, looked for a little longer to be sure.
    char event[64];
    if (tv_uinput_event_name(fd, event, sizeof event, 1000, 2000) != 0) {
        error("the uinput device %s got no event node (%s)", name, tv_uinput_step);
        tv_uinput_destroy(fd);
        return -1;
    }
    snprintf(node, size, INPUT_DIR "/%s", event);
    return fd;
}

// The stand-in for the event node the kernel makes for the controller.
static int standin_create(char *node, size_t size) {
    return uinput_create(0x31, 0x0001, "trelbench stand-in", node, size);
}

static void standin_destroy(int fd) {
    tv_uinput_destroy(fd);
}

// Waits until the link points at NODE; returns the latency from the node's
// creation to the link's, in ms, or -1.
static double wait_link_to(const char *node, unsigned links_before, double timeout_ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)(timeout_ms / 1000.0);
    const char *name = strrchr(node, '/') + 1;
    double result = -1;
    pthread_mutex_lock(&g_seen.mutex);
    for (;;) {
        if (g_seen.link_count != links_before && strcmp(g_seen.link_target, node) == 0) {
            double created = -1;
            unsigned first = g_seen.node_count > 32 ? g_seen.node_count - 32 : 0;
            for (unsigned i = g_seen.node_count; i > first; --i) {
                unsigned slot = (i - 1) % 32;
                if (strcmp(g_seen.nodes[slot].name, name) == 0) {
                    created = g_seen.nodes[slot].when;
                    break;
                }
            }
            if (created < 0) {
                error("the creation of %s was not seen", node);
            } else {
                result = g_seen.link_when - created;
            }
            break;
        }
        if (pthread_cond_timedwait(&g_seen.changed, &g_seen.mutex, &deadline) == ETIMEDOUT) {
            error("%s was not linked within %.0f ms (link: '%s')", node, timeout_ms, g_seen.link_target);
            break;
        }
    }
    pthread_mutex_unlock(&g_seen.mutex);
    return result;
}

// With -k OTHERS, first makes uinput devices of other vendors (0x0030,
// 0x0131, 0x3100 in turn; product 0x31) until OTHERS event nodes exist, and
// counts in every run the opens of any event node but the stand-in's
// (sample other_opens), from before the program starts until it has ended.
// The kernel numbers the first 32 event nodes event0-31 and later ones from
// event256 on, beyond the sweep's event0-126: where OTHERS is more than 31,
// event31 is kept free for the stand-in (a device made in its place and
// removed again), so that it is still swept, with 31 other nodes below it
// and the rest above. Sample curve_below: how many other nodes are below.
static int run_latency(int argc, char **argv) {
    int runs = 50;
    int others = -1;
    unsigned seed = (unsigned)time(NULL);
    int opt;
    while ((opt = getopt(argc, argv, "n:s:k:")) != -1) {
        if (opt == 'n') {
            runs = atoi(optarg);
        } else if (opt == 's') {
            seed = (unsigned)strtoul(optarg, NULL, 10);
        } else if (opt == 'k') {
            others = atoi(optarg);
        } else {
            return 2;
        }
    }
    struct program programs[8];
    int count = 0;
    for (int i = optind; i < argc && count < 8; ++i) {
        if (parse_program(argv[i], &programs[count]) != 0) {
            error("bad program: %s", argv[i]);
            return 1;
        }
        ++count;
    }
    int uevents = open_uevents();
    int opens = -1;
    if (others >= 0) {
        int present = count_nodes();
        if (present < 0 || present > others || others > 126) {
            error("latency -k %d: %d event nodes are there already", others, present);
            return 1;
        }
        static const unsigned vendors[] = {0x0030, 0x0131, 0x3100};
        int reserve = -1;
        for (int k = present; k < others; ++k) {
            char node[300];
            if (k == 31 && reserve < 0) {
                reserve = uinput_create(0x0030, 0x31, "trelbench place holder", node, sizeof node);
                if (reserve < 0) {
                    return 1;
                }
            }
            // Kept open: the devices stay until trelbench exits.
            if (uinput_create(vendors[k % 3], 0x31, "trelbench other vendor", node, sizeof node) < 0) {
                return 1;
            }
        }
        if (reserve >= 0) {
            tv_uinput_destroy(reserve);
        }
        // The stand-in takes the lowest free number.
        int free_number = 0, below = 0;
        char path[64];
        for (;; ++free_number) {
            snprintf(path, sizeof path, INPUT_DIR "/event%d", free_number);
            if (access(path, F_OK) != 0) {
                break;
            }
            ++below;
        }
        if (free_number > 126) {
            error("latency -k %d: no free event number below 127 for the stand-in", others);
            return 1;
        }
        char point[16];
        snprintf(point, sizeof point, "%d", others);
        sample("curve_below", point, (double)below);
        opens = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (opens < 0 || inotify_add_watch(opens, INPUT_DIR, IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
            error("watching the opens in %s: %s", INPUT_DIR, strerror(errno));
            return 1;
        }
        info("latency -k %d: %d event nodes of other vendors (%d made here), %d of them below event%d, the "
             "stand-in's", others, count_nodes(), others - present, below, free_number);
    }
    static int watch;
    watch = inotify_init1(IN_CLOEXEC);
    if (uevents < 0 || watch < 0 || inotify_add_watch(watch, INPUT_DIR, IN_CREATE | IN_MOVED_TO) < 0) {
        error("watching %s: %s", INPUT_DIR, strerror(errno));
        return 1;
    }
    // The watcher takes the time stamps; it outranks everything else, so
    // that each event wakes it at once.
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attributes, SCHED_FIFO);
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = 20;
    pthread_attr_setschedparam(&attributes, &param);
    // The waits for the link time out by the monotonic clock.
    pthread_condattr_t clock;
    pthread_condattr_init(&clock);
    pthread_condattr_setclock(&clock, CLOCK_MONOTONIC);
    pthread_cond_init(&g_seen.changed, &clock);
    pthread_t watcher;
    int rc = pthread_create(&watcher, &attributes, watcher_main, &watch);
    if (rc != 0) {
        error("starting the watcher thread: %s", strerror(rc));
        return 1;
    }
    // The delays before the stand-in are random but spread evenly: each
    // program gets one delay in each 1000/RUNS ms slice of 0-1000 ms, at a
    // random point of the slice, the slices in random order. The median of
    // a sweep-bound latency then depends far less on the luck of the draw.
    srandom(seed);
    static double delays[8][1000];
    if (runs > 1000) {
        runs = 1000;
    }
    for (int i = 0; i < count; ++i) {
        int order[1000];
        for (int k = 0; k < runs; ++k) {
            order[k] = k;
        }
        for (int k = runs - 1; k > 0; --k) {
            int j = (int)(random() % (k + 1));
            int t = order[k];
            order[k] = order[j];
            order[j] = t;
        }
        for (int k = 0; k < runs; ++k) {
            double within = (double)random() / 2147483648.0;
            delays[i][k] = ((double)order[k] + within) * 1000.0 / runs;
        }
    }
    info("latency: %d runs of each of %d programs, interleaved; random delays (one in each %.0f ms of 0-1000 ms) "
         "from seed %u", runs, count, 1000.0 / runs, seed);
    for (int run = 0; run < runs; ++run) {
        for (int i = 0; i < count; ++i) {
            const struct program *p = &programs[i];
            remove_stale_link();
            if (opens >= 0) {
                drain_read(opens);
            }
            pid_t pid = start_attached(p, uevents, NULL);
            if (pid < 0) {
                continue;
            }
            double delay = delays[i][run];
            sleep_ms(delay);
            pthread_mutex_lock(&g_seen.mutex);
            unsigned links_before = g_seen.link_count;
            pthread_mutex_unlock(&g_seen.mutex);
            char node[300] = INPUT_DIR "/none";
            int standin = standin_create(node, sizeof node);
            if (standin >= 0) {
                double latency = wait_link_to(node, links_before, WAIT_LINK_MS);
                if (latency >= 0) {
                    sample("latency_ms", p->label, latency);
                    sample("latency_delay_ms", p->label, delay);
                }
                standin_destroy(standin);
            }
            int ended = end_run(p, pid);
            if (opens >= 0 && ended == 0) {
                sample("other_opens", p->label, (double)count_opens(opens, strrchr(node, '/') + 1));
            }
            char target[128];
            if (readlink(LINK, target, sizeof target) >= 0) {
                error("%s: the link is still there after the run ended", p->label);
            }
        }
    }
    flush_samples();
    return 0;
}

// ------------------------------------------------------------------ idle ---

static volatile sig_atomic_t g_alarm;

static void on_alarm(int sig) {
    (void)sig;
    g_alarm = 1;
}

static const char *syscall_name(long nr) {
    switch (nr) {
    case SYS_read: return "read";
    case SYS_write: return "write";
    case SYS_open: return "open";
    case SYS_openat: return "openat";
    case SYS_close: return "close";
    case SYS_ioctl: return "ioctl";
    case SYS_poll: return "poll";
    case SYS_ppoll: return "ppoll";
    case SYS_clock_gettime: return "clock_gettime";
    case SYS_clock_nanosleep: return "clock_nanosleep";
    case SYS_lstat: return "lstat";
    case SYS_newfstatat: return "newfstatat";
    case SYS_futex: return "futex";
    default: return NULL;
    }
}

// Counts the system calls the publisher thread makes in each of CYCLES
// whole cycles of its loop (a sweep and the wait after it), by tracing that
// one thread with ptrace: PTRACE_SEIZE stops no other thread and sends no
// signal, so the hold is not disturbed. A cycle runs from just after one
// poll to that of the next, which it includes. The restart_syscall that
// resumes the poll interrupted by the attach is not counted.
static int count_cycle_syscalls(const struct program *p, pid_t tid, int cycles) {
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
    long current = 0;
    int polls = 0, done = 0, stopped = 1;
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
                ++current;
                if (polls >= 1 && nr >= 0 && nr < 512) {
                    ++per_syscall[nr];
                }
                if (nr == SYS_poll || nr == SYS_ppoll) {
                    if (polls >= 1) {
                        sample("syscalls_per_sweep", p->label, (double)current);
                        ++done;
                    }
                    current = 0;
                    ++polls;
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
    info("syscalls %s per cycle:%s", p->label, breakdown);
    return 0;
}

static int run_idle(int argc, char **argv) {
    int windows = 3;
    int seconds = 10;
    int cycles = 4;
    int opt;
    while ((opt = getopt(argc, argv, "w:t:c:")) != -1) {
        if (opt == 'w') {
            windows = atoi(optarg);
        } else if (opt == 't') {
            seconds = atoi(optarg);
        } else if (opt == 'c') {
            cycles = atoi(optarg);
        } else {
            return 2;
        }
    }
    struct program programs[8];
    int count = 0;
    for (int i = optind; i < argc && count < 8; ++i) {
        if (parse_program(argv[i], &programs[count]) != 0) {
            error("bad program: %s", argv[i]);
            return 1;
        }
        ++count;
    }
    int uevents = open_uevents();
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
            remove_stale_link();
            pid_t pid = start_attached(p, uevents, NULL);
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

// ----------------------------------------------------------------- probe ---

// What one step of a sweep costs the kernel: open, EVIOCGID and close of an
// existing event node (here the keyboard's), and the failed open of a
// missing one. Done by trelbench itself, under the normal policy.
static int run_probe(int argc, char **argv) {
    int runs = 10;
    int opt;
    while ((opt = getopt(argc, argv, "n:")) != -1) {
        if (opt == 'n') {
            runs = atoi(optarg);
        } else {
            return 2;
        }
    }
    char node[300];
    int counter = open_sweep_counter(node, sizeof node);
    if (counter < 0) {
        return 1;
    }
    close(counter);
    info("probe: %d times each, on %s and on the missing " INPUT_DIR "/event126", runs, node);
    for (int i = 0; i < runs; ++i) {
        double t0 = tv_now_ms();
        int fd = open(node, O_RDWR | O_CLOEXEC);
        double t1 = tv_now_ms();
        struct input_id identity;
        int rc = fd < 0 ? -1 : ioctl(fd, EVIOCGID, &identity);
        double t2 = tv_now_ms();
        if (fd >= 0) {
            close(fd);
        }
        double t3 = tv_now_ms();
        if (fd < 0 || rc != 0) {
            error("probing %s: %s", node, strerror(errno));
            return 1;
        }
        sample("probe_node_ms", "node", t3 - t0);
        sample("probe_open_ms", "node", t1 - t0);
        sample("probe_close_ms", "node", t3 - t2);
    }
    for (int i = 0; i < runs; ++i) {
        double t0 = tv_now_ms();
        int fd = open(INPUT_DIR "/event126", O_RDWR | O_CLOEXEC);
        double t1 = tv_now_ms();
        if (fd >= 0) {
            error(INPUT_DIR "/event126 exists");
            close(fd);
            return 1;
        }
        sample("probe_node_ms", "missing", t1 - t0);
    }
    // What the sweep does instead for a node of another vendor: a look-up
    // of the node and a read of its vendor in sysfs.
    char vendor[128];
    snprintf(vendor, sizeof vendor, SYSFS_INPUT "%s/device/id/vendor", strrchr(node, '/'));
    for (int i = 0; i < runs; ++i) {
        double t0 = tv_now_ms();
        struct stat entry;
        int rc = stat(node, &entry);
        int fd = open(vendor, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        char text[6];
        ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text);
        if (fd >= 0) {
            close(fd);
        }
        double t1 = tv_now_ms();
        if (rc != 0 || n != 5) {
            error("reading %s: %s", vendor, strerror(errno));
            return 1;
        }
        sample("probe_sysfs_ms", "node", t1 - t0);
    }
    // The same for a device just made, as a sweep woken by its node's
    // creation meets it: the first look-up of its entries in sysfs, then a
    // second one.
    for (int i = 0; i < runs; ++i) {
        char fresh[300];
        int device = uinput_create(0x0030, 0x31, "trelbench probe", fresh, sizeof fresh);
        if (device < 0) {
            return 1;
        }
        snprintf(vendor, sizeof vendor, SYSFS_INPUT "%s/device/id/vendor", strrchr(fresh, '/'));
        double t[3];
        int ok = 1;
        for (int pass = 0; pass < 2; ++pass) {
            t[pass] = tv_now_ms();
            struct stat entry;
            int rc = stat(fresh, &entry);
            int fd = open(vendor, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            char text[6];
            ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text);
            if (fd >= 0) {
                close(fd);
            }
            ok = ok && rc == 0 && n == 5;
        }
        t[2] = tv_now_ms();
        tv_uinput_destroy(device);
        if (!ok) {
            error("reading %s: %s", vendor, strerror(errno));
            return 1;
        }
        sample("probe_sysfs_ms", "fresh", t[1] - t[0]);
        sample("probe_sysfs_ms", "fresh-again", t[2] - t[1]);
    }
    flush_samples();
    return 0;
}

int main(int argc, char **argv) {
    setvbuf(stdout, NULL, _IOFBF, 1 << 16);
    if (argc < 2) {
        fprintf(stderr, "usage: trelbench attach|latency|idle|probe OPTIONS [PROGRAM...]\n");
        return 2;
    }
    g_exec_stamp = mmap(NULL, sizeof(double), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (g_exec_stamp == MAP_FAILED) {
        perror("trelbench: mmap");
        return 2;
    }
    int rc;
    if (strcmp(argv[1], "attach") == 0) {
        rc = run_attach(argc - 1, argv + 1);
    } else if (strcmp(argv[1], "latency") == 0) {
        rc = run_latency(argc - 1, argv + 1);
    } else if (strcmp(argv[1], "idle") == 0) {
        rc = run_idle(argc - 1, argv + 1);
    } else if (strcmp(argv[1], "probe") == 0) {
        rc = run_probe(argc - 1, argv + 1);
    } else {
        fprintf(stderr, "trelbench: unknown benchmark %s\n", argv[1]);
        return 2;
    }
    flush_samples();
    if (rc == 0 && g_errors > 0) {
        rc = 1;
    }
    return rc;
}
