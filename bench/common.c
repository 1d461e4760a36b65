#define _GNU_SOURCE
#include "trelbench.h"

// ---------------------------------------------------------------- basics ---

int g_errors;

void error(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("E ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
    ++g_errors;
}

void info(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("I ", stdout);
    vprintf(format, args);
    fputc('\n', stdout);
    fflush(stdout);
    va_end(args);
}

void sleep_ms(double ms) {
    tv_sleep_us((long)(ms * 1000.0));
}

// Samples are collected here and printed at the end of a phase.
static char *g_out;
static size_t g_out_len, g_out_cap;

void sample(const char *metric, const char *label, double value) {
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

void flush_samples(void) {
    if (g_out_len > 0) {
        fputs(g_out, stdout);
        g_out_len = 0;
    }
    fflush(stdout);
}

void set_policy(int policy, int priority) {
    struct sched_param param;
    memset(&param, 0, sizeof param);
    param.sched_priority = priority;
    int rc = pthread_setschedparam(pthread_self(), policy, &param);
    if (rc != 0) {
        error("pthread_setschedparam(%d, %d): %s", policy, priority, strerror(rc));
    }
}

// ------------------------------------------------------------- programs ---


int parse_program(char *text, struct program *p) {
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

// A benchmark's command line: its options, each a letter of LETTERS with a
// whole number that goes into the same place of VALUES (a malformed one is
// refused by tv_parse_count, an unknown option after getopt's message: both
// exit 2), then up to MAX programs (those beyond are left out). Returns how
// many programs, or -1 after an E line for a bad one.
int parse_command(int argc, char **argv, const char *letters, long *values, struct program *programs, int max) {
    char spec[32];
    size_t n = 0;
    for (const char *l = letters; *l != '\0' && n + 3 < sizeof spec; ++l) {
        spec[n++] = *l;
        spec[n++] = ':';
    }
    spec[n] = '\0';
    int opt;
    while ((opt = getopt(argc, argv, spec)) != -1) {
        const char *at = opt == '?' ? NULL : strchr(letters, opt);
        if (at == NULL) {
            exit(2);
        }
        values[at - letters] = tv_parse_count(optarg);
    }
    int parsed = 0;
    for (int i = optind; i < argc && parsed < max; ++i) {
        if (parse_program(argv[i], &programs[parsed]) != 0) {
            error("bad program: %s", argv[i]);
            return -1;
        }
        ++parsed;
    }
    return parsed;
}

volatile double *g_exec_stamp;

pid_t spawn(const struct program *p) {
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

void show_child_stderr(void) {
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
int wait_exit(pid_t pid, double timeout_ms) {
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

int hang_up_line(void) {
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
int end_run(const struct program *p, pid_t pid) {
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
int open_uevents(void) {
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

void drain(int fd) {
    char buffer[8192];
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
}

void drain_read(int fd) {
    char buffer[8192];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
}

// Waits for the kernel's "add" of the line's serial-input port (found by its
// modalias, type RS232 protocol 0x31). Returns 0 with the time it was seen.
// Meanwhile, when OTHER is not -1, the time OTHER first becomes readable is
// put in *OTHER_WHEN (left alone if it does not).
int wait_port_add2(int s, double timeout_ms, double *when, int other, double *other_when) {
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

int wait_port_add(int s, double timeout_ms, double *when) {
    return wait_port_add2(s, timeout_ms, when, -1, NULL);
}

// Starts a program and waits until its port is registered.
pid_t start_attached(const struct program *p, int uevents, double *attach_ms) {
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

void remove_stale_link(void) {
    char target[128];
    if (readlink(LINK, target, sizeof target) >= 0) {
        info("a link was left at %s; removed", LINK);
        unlink(LINK);
    }
}

// ------------------------------------------------------------ /proc data ---

// The value of "KEY:" in a /proc status file, or -1.
long status_field(const char *path, const char *key) {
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


int read_thread_stats(pid_t pid, pid_t tid, struct thread_stats *s) {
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
pid_t publisher_tid(pid_t pid) {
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
int open_sweep_counter(char *node, size_t size) {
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
long count_opens(int fd, const char *except) {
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

int count_nodes(void) {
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
void show_rss_by_mapping(pid_t pid, const char *label) {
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

// A uinput device on bus RS232 with this vendor and product. Returns its fd
// and its event node.
int uinput_create(unsigned vendor, unsigned product, const char *name, char *node, size_t size) {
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
