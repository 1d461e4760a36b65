// tv-fault: start a program, put one fault on it at a chosen moment, record
// how it ended and where its main thread was when the fault came.
//
//   tv-fault -s STATUSFILE -p PIDFILE [-e ERRFILE] [-t SECONDS]
//            [-r WHEREFILE [-k TRACECOPY]] -f FAULT
//            ([-a PATH | -l PATH] -d MICROSECONDS | -x PATH | -y CALL) -- PROGRAM [ARG...]
//
// FAULT is "hangup:TTY" (TIOCVHANGUP on TTY, what an unplugged adapter does
// to the line), "signal:N" (signal N to the process) or "none".
//
//   -d  the fault comes MICROSECONDS after the program was let go to exec,
//       or with -a PATH after the program has opened PATH (as watched
//       without a pause through /proc/PID/fd; for at most 2 s), or with
//       -l PATH after PATH exists and the program's other threads all wait
//       in poll (a link made by the publisher, which then waits on its
//       watch; watched without a pause, for at most 5 s).
//   -x  the program's main thread is stalled (ptrace) right after it has
//       created its first thread, as a preemption at that point would do,
//       until PATH exists (at most 3 s); the fault comes while it is stalled
//       and then the thread goes on (detached). The other threads run free.
//   -y  the fault comes as one of the program's calls returns, while the
//       thread that made it is stopped there (ptrace), which then goes on
//       (detached): CALL "open:PATH", the main thread's open of PATH;
//       "setd", its TIOCSETD that returned 0; "symlink:PATH", the first
//       thread's symlink that made PATH (a pattern, as the shell's). The other threads run free.
//
// The program starts as under tv-run: default signal dispositions, an empty
// signal mask, standard input from /dev/null, standard error into ERRFILE.
// Its process id goes to PIDFILE; STATUSFILE gets "exit N", "signal N" or
// "timeout" once every thread of it is gone.
//
// -r: the program's system calls are traced (raw_syscalls in an ftrace
// instance: the kept instance "tv-fault" when it exists with its syscall
// events enabled, where only their filter is changed, otherwise one of its
// own, made and removed again, with the global clock). Right after the fault
// WHEREFILE gets the first four lines below; once the program has ended it
// is rewritten whole:
//   at PHASE       where the main thread was when the fault was about to come
//   after PHASE    where it was once the fault had been put on it
//   thread STATE   the program's second thread when the fault came: none (not
//                  made yet), busy (running, e.g. sweeping), waiting (in
//                  poll), linking (making or renaming a link), done (exited)
//   order PHASE... the phases the main thread went through, in their order
//   time PHASE US  when the main thread got to PHASE, in microseconds after
//                  the program was let go
//   time thread-STATE US   the same for the second thread's states
//   time anchor US the moment -a saw PATH open (-l: saw PATH, the others in poll)
//   stalled yes|no (-x only) whether PATH existed when the fault came
//   called yes|no  (-y only) whether CALL came before the fault (no: the
//                  fault came once the thread or the program had ended)
//   complete       the last line of the rewritten file
// -k: the trace as the kernel gave it is copied to TRACECOPY at the end.
//
// The phases follow the attach tool's main thread from landmarks in its
// calls; the order of the last three pairs is the program's to choose:
//   start      none of the below yet
//   open       in the open of the port        opened      it returned
//              (the first open or openat with O_NOCTTY, not the opens of
//              /dev/null before it that see to descriptors 0-2)
//   setd       in ioctl TIOCSETD              setd-done   it returned 0
//   type       in ioctl SPIOCSTYPE            type-done   it returned 0
//   blocking   in an rt_sigprocmask(SIG_BLOCK) that is followed by the
//              handler of a stop signal (SIGINT, SIGTERM, SIGHUP)
//   installing it returned: the stop signals wait while the handlers go in
//   unblocking in the rt_sigprocmask(SIG_SETMASK) after it
//   handlers   it returned: the handlers are in place
//   clone      in clone/clone3                started     the thread exists
//   hold       in read(..., 0)                teardown    read returned
//   setd-failed / type-failed   that request returned an error
//   gone       the process had ended (no marker of the fault in the trace)
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/ptrace.h>
#include <linux/serio.h>

#include "tvlib.h"

#define TRACEFS "/sys/kernel/tracing"

static char instance[256];
static int tracing = 0;
static pid_t traced_pid;
static const char *raw_copy = NULL;  // -k: where the final trace text is copied

static int put(const char *name, const char *text) {
    char path[512];
    snprintf(path, sizeof path, "%s/%s", instance, name);
    int fd = open(path, O_WRONLY | O_TRUNC);
    if (fd < 0) return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

static int marker_fd = -1;
static void mark(const char *text) {
    if (marker_fd >= 0) {
        ssize_t n = write(marker_fd, text, strlen(text));
        (void)n;
    }
}

// The instance kept for every run of a boot, when there is one: its
// syscall events stay enabled and only their filter changes, so that no
// run patches kernel text (on a machine emulated with several processors
// that can hang it).
#define KEPT_INSTANCE TRACEFS "/instances/tv-fault"
#define NO_TASK "common_pid == 0"
static int kept = 0;

static int reads_one(const char *path) {
    char c = 0;
    int fd = open(path, O_RDONLY);
    if (fd < 0) return 0;
    ssize_t n = read(fd, &c, 1);
    close(fd);
    return n == 1 && c == '1';
}

static void trace_setup(pid_t pid) {
    struct stat st;
    if (stat(TRACEFS "/instances", &st) != 0) {
        mkdir(TRACEFS, 0755);
        if (mount("tracefs", TRACEFS, "tracefs", 0, NULL) != 0 && errno != EBUSY) tv_die("mount tracefs");
    }
    char filter[96];
    traced_pid = pid;
    snprintf(filter, sizeof filter, "common_pid >= %d && common_pid <= %d", (int)pid, (int)pid + 64);
    kept = reads_one(KEPT_INSTANCE "/events/raw_syscalls/enable");
    if (kept) {
        snprintf(instance, sizeof instance, "%s", KEPT_INSTANCE);
        if (put("events/raw_syscalls/sys_enter/filter", filter) != 0 ||
            put("events/raw_syscalls/sys_exit/filter", filter) != 0 || put("trace", "") != 0 ||
            put("tracing_on", "1") != 0) {
            tv_die("setting up the kept trace instance");
        }
    } else {
        snprintf(instance, sizeof instance, TRACEFS "/instances/tv-fault-%d", (int)getpid());
        if (mkdir(instance, 0755) != 0 && errno != EEXIST) tv_die("mkdir trace instance");
        if (put("trace_clock", "global") != 0 || put("events/raw_syscalls/sys_enter/filter", filter) != 0 ||
            put("events/raw_syscalls/sys_exit/filter", filter) != 0 || put("trace", "") != 0 ||
            put("events/raw_syscalls/enable", "1") != 0 || put("tracing_on", "1") != 0) {
            tv_die("setting up the trace instance");
        }
    }
    char path[512];
    snprintf(path, sizeof path, "%s/trace_marker", instance);
    marker_fd = open(path, O_WRONLY);
    if (marker_fd < 0) tv_die("trace_marker");
    tracing = 1;
}

static void trace_teardown(void) {
    if (!tracing) return;
    close(marker_fd);
    marker_fd = -1;
    if (kept) {
        put("events/raw_syscalls/sys_enter/filter", NO_TASK);
        put("events/raw_syscalls/sys_exit/filter", NO_TASK);
    } else {
        put("events/raw_syscalls/enable", "0");
        rmdir(instance);
    }
    tracing = 0;
}

// ---- where the main thread was ----------------------------------------------

// The main thread's landmarks: system calls found in its trace. Each one
// moves it into a phase when it is entered and into another when it returns.
enum landmark { L_OPEN, L_SETD, L_TYPE, L_BLOCK, L_UNBLOCK, L_CLONE, L_READ, L_COUNT };
static const char *entered_names[L_COUNT] = {"open", "setd", "type", "blocking", "unblocking", "clone", "hold"};
static const char *returned_names[L_COUNT] = {"opened", "setd-done", "type-done", "installing", "handlers", "started",
                                              "teardown"};
static const char *failed_names[L_COUNT] = {"start", "setd-failed", "type-failed", "installing", "handlers", "type-done",
                                            "teardown"};

// Newer architectures (arm64) have only the *at and ppoll forms of these
// calls; there the old names match no call.
#define NO_SUCH_CALL LONG_MIN
#ifndef SYS_open
#define SYS_open NO_SUCH_CALL
#endif
#ifndef SYS_poll
#define SYS_poll NO_SUCH_CALL
#endif
#ifndef SYS_symlink
#define SYS_symlink NO_SUCH_CALL
#endif
#ifndef SYS_rename
#define SYS_rename NO_SUCH_CALL
#endif
// A 32-bit C library with 64-bit time waits in ppoll_time64.
#ifndef SYS_ppoll_time64
#define SYS_ppoll_time64 NO_SUCH_CALL
#endif

// The request numbers as the program's headers make them: the type
// request's number holds the size of its unsigned long, 4 or 8 bytes.
#define TIOCSETD_REQUEST ((unsigned long)TIOCSETD)
#define SPIOCSTYPE_REQUEST ((unsigned long)SPIOCSTYPE)

enum { MAX_EVENTS = 200000 };

struct event {
    double ts;
    char kind;  // 'e' enter, 'x' exit, 'm' marker
    char main;  // made by the main thread (otherwise by the second thread)
    char mark;  // markers: 'r' release, 'a' anchor, 'i' inject, 'd' injected
    long nr;
    unsigned long a0, a1, a2;
    long ret;
};

// The other thread of the program (the first one it makes): where it is.
enum worker { W_NONE, W_BUSY, W_WAITING, W_LINKING, W_DONE, W_COUNT };
static const char *worker_names[W_COUNT] = {"none", "busy", "waiting", "linking", "done"};

static enum worker on_worker(enum worker now, int enter, long nr) {
    if (nr == SYS_exit || nr == SYS_exit_group) return enter ? W_DONE : now;
    if (nr == SYS_poll || nr == SYS_ppoll || nr == SYS_ppoll_time64) return enter ? W_WAITING : W_BUSY;
    if (nr == SYS_symlink || nr == SYS_symlinkat || nr == SYS_rename || nr == SYS_renameat || nr == SYS_renameat2) {
        return W_LINKING;
    }
    if (now == W_LINKING && enter && nr == SYS_close) return W_BUSY;
    return now == W_NONE ? W_BUSY : now;
}

static int is_stop_signal(unsigned long sig) {
    return sig == SIGINT || sig == SIGTERM || sig == SIGHUP;
}

// Index of the next main-thread event of KIND after AT, or -1.
static long next_main(const struct event *ev, long count, long at, char kind) {
    for (long i = at + 1; i < count; ++i) {
        if (ev[i].main && ev[i].kind == kind) return i;
    }
    return -1;
}

static struct event *events;

// Reads the instance's trace into events; returns their number.
static long read_trace(int final) {
    char path[512];
    snprintf(path, sizeof path, "%s/trace", instance);
    FILE *f = fopen(path, "r");
    if (f == NULL) tv_die("reading the trace");
    FILE *copy = final && raw_copy != NULL ? fopen(raw_copy, "w") : NULL;
    if (events == NULL) {
        events = calloc(MAX_EVENTS, sizeof *events);
        if (events == NULL) tv_die("calloc");
    }
    long count = 0;
    int execed = 0;
    pid_t worker_pid = 0;
    char comm[32] = "";
    char line[1024];
    while (fgets(line, sizeof line, f) != NULL && count < MAX_EVENTS) {
        if (copy != NULL) fputs(line, copy);
        if (line[0] == '#') continue;
        char *event = strstr(line, ": sys_enter: NR ");
        int enter = event != NULL;
        if (event == NULL) event = strstr(line, ": sys_exit: NR ");
        char *marker = event == NULL ? strstr(line, "tracing_mark_write: tv-fault ") : NULL;
        char *colon = event != NULL ? event : marker != NULL ? strstr(line, ": tracing_mark_write") : NULL;
        if (colon == NULL) continue;
        // The time stamp is the word before the colon.
        char *p = colon;
        while (p > line && p[-1] != ' ') --p;
        struct event e = {.ts = strtod(p, NULL)};
        if (marker != NULL) {
            const char *what = marker + strlen("tracing_mark_write: tv-fault ");
            e.kind = 'm';
            e.mark = strncmp(what, "release", 7) == 0    ? 'r'
                     : strncmp(what, "injected", 8) == 0 ? 'd'
                     : strncmp(what, "inject", 6) == 0   ? 'i'
                                                         : 'a';
            events[count++] = e;
            continue;
        }
        // "COMM-PID [CPU] ...": the task that made the call.
        char *task = line;
        while (*task == ' ') ++task;
        char *bracket = strstr(task, " [");
        if (bracket == NULL) continue;
        char *dash = bracket;
        while (dash > task && *dash != '-') --dash;
        if (*dash != '-') continue;
        pid_t tid = (pid_t)strtol(dash + 1, NULL, 10);
        unsigned long a[6] = {0};
        int parsed = enter ? sscanf(event + strlen(": sys_enter: NR "), "%ld (%lx, %lx, %lx, %lx, %lx, %lx)", &e.nr,
                                    &a[0], &a[1], &a[2], &a[3], &a[4], &a[5]) >= 1
                           : sscanf(event + strlen(": sys_exit: NR "), "%ld = %ld", &e.nr, &e.ret) == 2;
        if (!parsed) continue;
        e.kind = enter ? 'e' : 'x';
        e.a0 = a[0];
        e.a1 = a[1];
        e.a2 = a[2];
        if (tid == traced_pid) {
            if (!enter && e.nr == SYS_execve && e.ret == 0) {
                execed = 1;
                size_t n = (size_t)(dash - task);
                if (n >= sizeof comm) n = sizeof comm - 1;
                memcpy(comm, task, n);
                comm[n] = '\0';
                continue;
            }
            if (!execed) continue;
            e.main = 1;
            events[count++] = e;
        } else if (execed && (size_t)(dash - task) == strlen(comm) && strncmp(task, comm, strlen(comm)) == 0 &&
                   (worker_pid == 0 || worker_pid == tid)) {
            worker_pid = tid;
            e.main = 0;
            events[count++] = e;
        }
    }
    fclose(f);
    if (copy != NULL) fclose(copy);
    return count;
}

// Writes WHEREFILE; final is 0 for the early copy written right after the
// fault (at/after/thread only).
static const char *stalled_word = "stalled";

static void write_where(const char *where_path, int final, int stalled_known, int stalled) {
    long count = read_trace(final);
    const struct event *ev = events;
    // Find the landmarks: where each was entered and where it returned.
    long entered[L_COUNT], returned[L_COUNT];
    for (int l = 0; l < L_COUNT; ++l) entered[l] = returned[l] = -1;
    long after_type = -1;
    for (long i = 0; i < count; ++i) {
        if (!ev[i].main || ev[i].kind != 'e') continue;
        long nr = ev[i].nr;
        int l = -1;
        if (entered[L_OPEN] < 0 && (nr == SYS_openat || nr == SYS_open) &&
            ((nr == SYS_openat ? ev[i].a2 : ev[i].a1) & O_NOCTTY) != 0) {
            l = L_OPEN;
        } else if (entered[L_OPEN] >= 0 && entered[L_SETD] < 0 && nr == SYS_ioctl && ev[i].a1 == TIOCSETD_REQUEST) {
            l = L_SETD;
        } else if (entered[L_SETD] >= 0 && entered[L_TYPE] < 0 && nr == SYS_ioctl && ev[i].a1 == SPIOCSTYPE_REQUEST) {
            l = L_TYPE;
            after_type = i;
        } else if (after_type >= 0 && entered[L_BLOCK] < 0 && nr == SYS_rt_sigprocmask && ev[i].a0 == SIG_BLOCK) {
            long next = next_main(ev, count, i, 'e');
            if (next >= 0 && ev[next].nr == SYS_rt_sigaction && is_stop_signal(ev[next].a0) && ev[next].a1 != 0) {
                l = L_BLOCK;
            }
        } else if (entered[L_BLOCK] >= 0 && entered[L_UNBLOCK] < 0 && nr == SYS_rt_sigprocmask &&
                   ev[i].a0 == SIG_SETMASK) {
            l = L_UNBLOCK;
        } else if (after_type >= 0 && entered[L_CLONE] < 0 && (nr == SYS_clone || nr == SYS_clone3)) {
            l = L_CLONE;
        } else if (after_type >= 0 && entered[L_READ] < 0 && nr == SYS_read && ev[i].a2 == 0) {
            l = L_READ;
        }
        if (l < 0) continue;
        entered[l] = i;
        long x = next_main(ev, count, i, 'x');
        if (x >= 0 && ev[x].nr == nr) returned[l] = x;
    }
    // The phase after each event: the latest landmark move up to it.
    const char *phase = "start";
    const char *at = "gone", *after = "gone";
    const char *order[2 * L_COUNT + 1];
    double first[2 * L_COUNT + 1];
    int phases = 0;
    order[phases] = "start";
    first[phases++] = -1;
    enum worker worker = W_NONE, worker_at = W_NONE;
    double worker_first[W_COUNT];
    for (int w = 0; w < W_COUNT; ++w) worker_first[w] = -1;
    double release = -1, anchored = -1;
    int injected = 0;
    for (long i = 0; i < count; ++i) {
        const struct event *e = &ev[i];
        if (e->kind == 'm') {
            if (e->mark == 'r') release = e->ts;
            if (e->mark == 'a') anchored = e->ts;
            if (e->mark == 'i' && !injected) {
                at = phase;
                worker_at = worker;
            }
            if (e->mark == 'd' && !injected) {
                after = phase;
                injected = 1;
            }
            continue;
        }
        if (!e->main) {
            worker = on_worker(worker, e->kind == 'e', e->nr);
            if (worker_first[worker] < 0) worker_first[worker] = e->ts;
            continue;
        }
        const char *moved = NULL;
        for (int l = 0; l < L_COUNT; ++l) {
            if (entered[l] == i) moved = entered_names[l];
            if (returned[l] == i) {
                int ok = l == L_OPEN || l == L_CLONE ? e->ret >= 0 : l == L_SETD || l == L_TYPE ? e->ret == 0 : 1;
                moved = ok ? returned_names[l] : failed_names[l];
            }
        }
        if (moved != NULL) {
            phase = moved;
            order[phases] = moved;
            first[phases++] = e->ts;
        }
    }
    char out[4096];
    size_t used = 0;
    used += (size_t)snprintf(out + used, sizeof out - used, "at %s\nafter %s\nthread %s\norder", at, after,
                             worker_names[worker_at]);
    for (int i = 0; i < phases && used < sizeof out; ++i) {
        used += (size_t)snprintf(out + used, sizeof out - used, " %s", order[i]);
    }
    if (used < sizeof out) used += (size_t)snprintf(out + used, sizeof out - used, "\n");
    for (int i = 1; final && i < phases && used < sizeof out; ++i) {
        if (release >= 0) {
            used += (size_t)snprintf(out + used, sizeof out - used, "time %s %ld\n", order[i],
                                     (long)((first[i] - release) * 1e6 + 0.5));
        }
    }
    if (final && anchored >= 0 && release >= 0 && used < sizeof out) {
        used += (size_t)snprintf(out + used, sizeof out - used, "time anchor %ld\n",
                                 (long)((anchored - release) * 1e6 + 0.5));
    }
    for (int w = W_BUSY; final && w < W_COUNT && used < sizeof out; ++w) {
        if (worker_first[w] >= 0 && release >= 0) {
            used += (size_t)snprintf(out + used, sizeof out - used, "time thread-%s %ld\n", worker_names[w],
                                     (long)((worker_first[w] - release) * 1e6 + 0.5));
        }
    }
    if (stalled_known && used < sizeof out) {
        used += (size_t)snprintf(out + used, sizeof out - used, "%s %s\n", stalled_word, stalled ? "yes" : "no");
    }
    if (final && used < sizeof out) snprintf(out + used, sizeof out - used, "complete\n");
    tv_write_whole(where_path, out);
}

// ---- the fault ----------------------------------------------------------------

static const char *fault_tty = NULL;
static int fault_signal = 0;

static void inject(pid_t child) {
    mark("tv-fault inject\n");
    if (fault_tty != NULL) {
        int fd = open(fault_tty, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0 || ioctl(fd, TIOCVHANGUP) != 0) {
            fprintf(stderr, "tv-fault: hanging up %s: %s\n", fault_tty, strerror(errno));
        }
        if (fd >= 0) close(fd);
    } else if (fault_signal != 0) {
        kill(child, fault_signal);
    }
    mark("tv-fault injected\n");
}

// Waits for the child's first stop, at its exec, and sets OPTIONS on it.
// Returns 0 there, -1 if it ended first (*ended then has its wait status).
static int start_tracing(pid_t child, long options, int *ended) {
    int status;
    if (waitpid(child, &status, 0) != child) tv_die("waitpid");
    if (!WIFSTOPPED(status)) {
        *ended = status;
        return -1;
    }
    if (ptrace(PTRACE_SETOPTIONS, child, 0, options) != 0) tv_die("PTRACE_SETOPTIONS");
    return 0;
}

enum stop { STOP_CALL, STOP_EVENT, STOP_ENDED };

// Lets the traced thread TID run to its next stop: a system call's entry or
// exit (STOP_CALL, described in *info), a ptrace event (STOP_EVENT) or its
// end (STOP_ENDED); *status has the wait status of that stop. A signal for
// the thread on the way is delivered to it.
static enum stop next_stop(pid_t tid, int *status, struct ptrace_syscall_info *info) {
    int pass = 0;
    for (;;) {
        if (ptrace(PTRACE_SYSCALL, tid, 0, pass) != 0) tv_die("PTRACE_SYSCALL");
        pass = 0;
        if (waitpid(tid, status, __WALL) != tid) tv_die("waitpid");
        if (WIFEXITED(*status) || WIFSIGNALED(*status)) return STOP_ENDED;
        if (!WIFSTOPPED(*status)) continue;
        if (*status >> 16 != 0) return STOP_EVENT;
        if (WSTOPSIG(*status) != (SIGTRAP | 0x80)) {
            pass = WSTOPSIG(*status);
            continue;
        }
        if (ptrace(PTRACE_GET_SYSCALL_INFO, tid, sizeof *info, info) <= 0) tv_die("PTRACE_GET_SYSCALL_INFO");
        return STOP_CALL;
    }
}

// Runs the child until its main thread returns from the system call that
// made its first thread. Returns 0 there, -1 if it ended first (its wait
// status is then in *ended).
static int run_to_first_thread(pid_t child, int *ended) {
    if (start_tracing(child, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL, ended) != 0) return -1;
    long nr = -1;
    for (;;) {
        int status;
        struct ptrace_syscall_info info;
        enum stop stop = next_stop(child, &status, &info);
        if (stop == STOP_ENDED) {
            *ended = status;
            return -1;
        }
        if (stop != STOP_CALL) continue;
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            nr = (long)info.entry.nr;
        } else if (info.op == PTRACE_SYSCALL_INFO_EXIT) {
            if ((nr == SYS_clone || nr == SYS_clone3) && info.exit.rval > 0) return 0;
        }
    }
}

// The string at ADDRESS in process PID's memory, into TEXT.
static void read_string(pid_t pid, unsigned long long address, char *text, size_t size) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
    text[0] = '\0';
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = pread(fd, text, size - 1, (off_t)address);
    close(fd);
    text[n > 0 ? n : 0] = '\0';
}

// Runs the child until CALL (-y) returns in the thread it watches: the main
// thread for "setd"; for "symlink:PATH" the first thread the main thread
// makes, followed from its start while the main thread is let go. Returns
// the thread's id, stopped there; -1 if the program ended first (*ended
// then has its wait status) or 0 if the watched thread did.
static pid_t run_to_call(pid_t child, const char *call, int *ended) {
    const char *link = strncmp(call, "symlink:", 8) == 0 ? call + 8 : NULL;
    const char *opened = strncmp(call, "open:", 5) == 0 ? call + 5 : NULL;
    long options = PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | (link != NULL ? PTRACE_O_TRACECLONE : 0);
    if (start_tracing(child, options, ended) != 0) return -1;
    pid_t tid = child;
    struct ptrace_syscall_info entry;
    memset(&entry, 0, sizeof entry);
    for (;;) {
        int status;
        struct ptrace_syscall_info info;
        enum stop stop = next_stop(tid, &status, &info);
        if (stop == STOP_ENDED) {
            if (tid != child) return 0;
            *ended = status;
            return -1;
        }
        if (stop == STOP_EVENT) {
            if (status >> 8 != (SIGTRAP | (PTRACE_EVENT_CLONE << 8))) continue;
            // The main thread made the thread to follow: it runs on untraced.
            unsigned long made = 0;
            if (ptrace(PTRACE_GETEVENTMSG, tid, 0, &made) != 0) tv_die("PTRACE_GETEVENTMSG");
            if (ptrace(PTRACE_DETACH, tid, 0, 0) != 0) tv_die("PTRACE_DETACH");
            tid = (pid_t)made;
            // Its first stop, before it runs.
            if (waitpid(tid, &status, __WALL) != tid) tv_die("waitpid");
            if (!WIFSTOPPED(status)) return 0;
            continue;
        }
        if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
            entry = info;
            continue;
        }
        if (info.op != PTRACE_SYSCALL_INFO_EXIT) continue;
        long nr = (long)entry.entry.nr;
        if (opened != NULL) {
            if ((nr == SYS_openat || nr == SYS_open) && info.exit.rval >= 0) {
                char path[256];
                read_string(child, entry.entry.args[nr == SYS_openat ? 1 : 0], path, sizeof path);
                if (strcmp(path, opened) == 0) return tid;
            }
        } else if (info.exit.rval != 0) {
            continue;
        } else if (link == NULL) {
            if (nr == SYS_ioctl && (entry.entry.args[1] & 0xffffffffULL) == TIOCSETD_REQUEST) return tid;
        } else if (nr == SYS_symlinkat || nr == SYS_symlink) {
            char made[256];
            read_string(child, entry.entry.args[nr == SYS_symlinkat ? 2 : 1], made, sizeof made);
            if (fnmatch(link, made, FNM_PATHNAME) == 0) return tid;
        }
    }
}

// Whether process PID has PATH open.
static int has_open(pid_t pid, const char *path) {
    char dir[64];
    snprintf(dir, sizeof dir, "/proc/%d/fd", (int)pid);
    DIR *d = opendir(dir);
    if (d == NULL) return 0;
    int found = 0;
    struct dirent *e;
    while (!found && (e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.') continue;
        char link[384], target[256];
        snprintf(link, sizeof link, "%s/%s", dir, e->d_name);
        ssize_t n = readlink(link, target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            found = strcmp(target, path) == 0;
        }
    }
    closedir(d);
    return found;
}

static int path_exists(const char *path) {
    struct stat st;
    return lstat(path, &st) == 0;
}

// Whether every thread of process PID but its main thread is blocked in a
// wait of poll (the system call /proc reports for it).
static int others_in_poll(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
    DIR *d = opendir(path);
    if (d == NULL) return 0;
    int all = 1;
    struct dirent *e;
    while (all && (e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == (int)pid) continue;
        char file[320], text[64] = "";
        snprintf(file, sizeof file, "/proc/%d/task/%s/syscall", (int)pid, e->d_name);
        FILE *f = fopen(file, "r");
        long nr = -1;
        if (f == NULL || fgets(text, sizeof text, f) == NULL || sscanf(text, "%ld", &nr) != 1) all = 0;
        if (f != NULL) fclose(f);
#ifdef SYS_poll
        if (nr == SYS_poll) continue;
#endif
#ifdef SYS_ppoll_time64
        if (nr == SYS_ppoll_time64) continue;
#endif
        if (nr != SYS_ppoll) all = 0;
    }
    closedir(d);
    return all;
}

int main(int argc, char **argv) {
    tv_program = "tv-fault";
    const char *status_path = NULL, *pid_path = NULL, *err_path = NULL, *where_path = NULL, *fault = NULL;
    const char *stall_path = NULL, *call = NULL;
    long delay_us = -1;
    const char *anchor = NULL;
    const char *linked = NULL;
    unsigned seconds = 120;
    int opt;
    while ((opt = getopt(argc, argv, "+s:p:e:t:r:k:f:a:l:d:x:y:")) != -1) {
        switch (opt) {
        case 's': status_path = optarg; break;
        case 'p': pid_path = optarg; break;
        case 'e': err_path = optarg; break;
        case 't': seconds = (unsigned)tv_parse_count(optarg); break;
        case 'r': where_path = optarg; break;
        case 'k': raw_copy = optarg; break;
        case 'f': fault = optarg; break;
        case 'd': delay_us = tv_parse_count(optarg); break;
        case 'a': anchor = optarg; break;
        case 'l': linked = optarg; break;
        case 'x': stall_path = optarg; break;
        case 'y': call = optarg; break;
        default: status_path = NULL; optind = argc; break;
        }
    }
    if (status_path == NULL || pid_path == NULL || fault == NULL || optind >= argc ||
        (delay_us >= 0) + (stall_path != NULL) + (call != NULL) != 1 || (anchor != NULL && linked != NULL) ||
        (call != NULL && strcmp(call, "setd") != 0 && strncmp(call, "symlink:", 8) != 0 && strncmp(call, "open:", 5) != 0)) {
        fprintf(stderr, "usage: tv-fault -s STATUSFILE -p PIDFILE [-e ERRFILE] [-t SECONDS] [-r WHEREFILE [-k TRACECOPY]]\n"
                        "                -f hangup:TTY|signal:N|none ([-a PATH | -l PATH] -d MICROSECONDS | -x PATH |\n"
                        "                -y open:PATH|setd|symlink:PATH)\n"
                        "                -- PROGRAM [ARG...]\n");
        return 2;
    }
    if (strncmp(fault, "hangup:", 7) == 0) {
        fault_tty = fault + 7;
    } else if (strncmp(fault, "signal:", 7) == 0) {
        fault_signal = atoi(fault + 7);
        if (fault_signal <= 0 || fault_signal >= NSIG) {
            fprintf(stderr, "tv-fault: bad signal in %s\n", fault);
            return 2;
        }
    } else if (strcmp(fault, "none") != 0) {
        fprintf(stderr, "tv-fault: unknown fault %s\n", fault);
        return 2;
    }

    int release[2];
    if (pipe2(release, O_CLOEXEC) != 0) tv_die("pipe");
    pid_t child = fork();
    if (child < 0) tv_die("fork");
    if (child == 0) {
        tv_child_reset(err_path);
        close(release[1]);
        if ((stall_path != NULL || call != NULL) && ptrace(PTRACE_TRACEME, 0, 0, 0) != 0) _exit(125);
        char go;
        if (read(release[0], &go, 1) != 1) _exit(124);
        execvp(argv[optind], argv + optind);
        dprintf(2, "tv-fault: exec %s: %s\n", argv[optind], strerror(errno));
        _exit(127);
    }
    close(release[0]);

    if (where_path != NULL) trace_setup(child);

    char text[64];
    snprintf(text, sizeof text, "%d\n", (int)child);
    tv_write_whole(pid_path, text);

    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    mark("tv-fault release\n");
    if (write(release[1], "g", 1) != 1) tv_die("releasing the program");
    close(release[1]);
    if (anchor != NULL || linked != NULL) {
        // The delay counts from the moment the program has ANCHOR open, or
        // from the moment LINKED exists and the program's other threads
        // wait in poll: watched without a pause, for at most 2 s (5 s).
        // 64 bits: a long of a 32-bit machine holds 2.1 s in nanoseconds.
        const long long limit_ns = anchor != NULL ? 2000000000LL : 5000000000LL;
        struct timespec now;
        do {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (anchor != NULL ? has_open(child, anchor) : path_exists(linked) && others_in_poll(child)) break;
        } while ((long long)(now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) < limit_ns);
        start = now;
        mark("tv-fault anchor\n");
    }

    int stalled = 0;
    int reaped = 0;
    int status = 0;
    if (stall_path != NULL) {
        if (run_to_first_thread(child, &status) == 0) {
            for (int tries = 0; tries < 600 && !path_exists(stall_path); ++tries) {
                struct timespec pause = {0, 5000000L};
                nanosleep(&pause, NULL);
            }
            stalled = path_exists(stall_path);
            inject(child);
            if (where_path != NULL) write_where(where_path, 0, 1, stalled);
            ptrace(PTRACE_DETACH, child, 0, 0);
        } else {
            reaped = 1;
        }
    } else if (call != NULL) {
        stalled_word = "called";
        pid_t tid = run_to_call(child, call, &status);
        if (tid < 0) {
            reaped = 1;
        } else {
            stalled = tid > 0;
            inject(child);
            if (where_path != NULL) write_where(where_path, 0, 1, stalled);
            // A thread that a kill has already taken out of its stop is
            // gone: its end is ours to collect, as its tracer.
            if (tid > 0 && ptrace(PTRACE_DETACH, tid, 0, 0) != 0) waitpid(tid, NULL, __WALL);
        }
    } else {
        struct timespec when = start;
        when.tv_sec += delay_us / 1000000L;
        when.tv_nsec += (delay_us % 1000000L) * 1000L;
        if (when.tv_nsec >= 1000000000L) {
            when.tv_sec += 1;
            when.tv_nsec -= 1000000000L;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, NULL) == EINTR) {
        }
        inject(child);
        if (where_path != NULL) write_where(where_path, 0, 0, 0);
    }

    int timed_out = !reaped && tv_wait_child(child, seconds, &status) != 0;
    if (where_path != NULL) {
        write_where(where_path, 1, stall_path != NULL || call != NULL, stalled);
        trace_teardown();
    }
    if (timed_out) {
        tv_write_whole(status_path, "timeout\n");
        return 0;
    }
    tv_status_text(status, text, sizeof text);
    tv_write_whole(status_path, text);
    return 0;
}
