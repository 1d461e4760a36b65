#define _GNU_SOURCE
#include "trelbench.h"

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
    double unlink_when;  // the link's last removal (or rename away)
    unsigned unlink_count;
} g_seen = {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, {{"", 0}}, 0, "", 0, 0, 0, 0};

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
            } else if ((event->mask & (IN_DELETE | IN_MOVED_FROM)) && strcmp(event->name, LINK_NAME) == 0) {
                pthread_mutex_lock(&g_seen.mutex);
                g_seen.unlink_when = t;
                ++g_seen.unlink_count;
                pthread_cond_broadcast(&g_seen.changed);
                pthread_mutex_unlock(&g_seen.mutex);
            }
        }
    }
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

// Waits until the link has been removed since UNLINKS_BEFORE removals;
// returns the moment, or -1.
static double wait_unlink(unsigned unlinks_before, double timeout_ms) {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += (time_t)(timeout_ms / 1000.0);
    double result = -1;
    pthread_mutex_lock(&g_seen.mutex);
    while (g_seen.unlink_count == unlinks_before) {
        if (pthread_cond_timedwait(&g_seen.changed, &g_seen.mutex, &deadline) == ETIMEDOUT) {
            break;
        }
    }
    if (g_seen.unlink_count != unlinks_before) {
        result = g_seen.unlink_when;
    }
    pthread_mutex_unlock(&g_seen.mutex);
    return result;
}

// With -r, once the first stand-in is linked the driver lets go of it as a
// driver's release of the port does (the device destroyed, the port and the
// hold left as they are), and after another random delay a new stand-in
// comes, as the driver's next bind makes it: sample unlink_ms is from the
// start of the release to the link's removal, relink_ms from the new node's
// IN_CREATE to the link pointing at it.
//
// With -k OTHERS, first makes uinput devices of other vendors (0x0030,
// 0x0131, 0x3100 in turn; product 0x31) until OTHERS event nodes exist, and
// counts in every run the opens of any event node but the stand-in's
// (sample other_opens), from before the program starts until it has ended.
// The kernel numbers the first 32 event nodes event0-31 and later ones from
// event256 on: where OTHERS is more than 31, the stand-in's node comes after
// all of them, in that dynamic range. Sample curve_below: how many other
// nodes are below it.
int bench_latency(int argc, char **argv) {
    long options[] = {50, (long)time(NULL), -1, 0};
    struct program programs[8];
    int count = parse_command(argc, argv, "nskr", options, programs, 8);
    if (count < 0) {
        return 1;
    }
    int runs = (int)options[0];
    unsigned seed = (unsigned)options[1];
    int others = (int)options[2];
    int relink = options[3] != 0;
    if (relink && others >= 0) {
        error("latency: -r and -k are not measured together");
        return 1;
    }
    int uevents = open_uevents();
    int opens = -1;
    if (others >= 0) {
        int present = count_nodes();
        if (present < 0 || present > others || others > 700) {
            error("latency -k %d: %d event nodes are there already", others, present);
            return 1;
        }
        static const unsigned vendors[] = {0x0030, 0x0131, 0x3100};
        for (int k = present; k < others; ++k) {
            char node[300];
            // Kept open: the devices stay until trelbench exits.
            if (uinput_create(vendors[k % 3], 0x31, "trelbench other vendor", node, sizeof node) < 0) {
                return 1;
            }
        }
        // The stand-in takes the lowest free number, of event0-31 first.
        int free_number = 0, below = 0;
        char path[64];
        for (;; free_number = free_number == 31 ? 256 : free_number + 1) {
            snprintf(path, sizeof path, INPUT_DIR "/event%d", free_number);
            if (access(path, F_OK) != 0) {
                break;
            }
            ++below;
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
    if (uevents < 0 || watch < 0 ||
        inotify_add_watch(watch, INPUT_DIR, IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM) < 0) {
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
    info("latency%s: %d runs of each of %d programs, interleaved; random delays (one in each %.0f ms of 0-1000 ms) "
         "from seed %u", relink ? " -r" : "", runs, count, 1000.0 / runs, seed);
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
                    sample(relink ? "first_link_ms" : "latency_ms", p->label, latency);
                    sample("latency_delay_ms", p->label, delay);
                }
                if (relink && latency >= 0) {
                    pthread_mutex_lock(&g_seen.mutex);
                    unsigned unlinks_before = g_seen.unlink_count;
                    pthread_mutex_unlock(&g_seen.mutex);
                    double released = tv_now_ms();
                    standin_destroy(standin);
                    double gone = wait_unlink(unlinks_before, WAIT_LINK_MS);
                    if (gone < 0) {
                        error("%s: the link to %s was still there %.0f ms after its device was released", p->label,
                              node, WAIT_LINK_MS);
                    } else {
                        sample("unlink_ms", p->label, gone - released);
                    }
                    // Another slice of the second for the new node.
                    sleep_ms(delays[i][(run + runs / 2) % runs]);
                    pthread_mutex_lock(&g_seen.mutex);
                    links_before = g_seen.link_count;
                    pthread_mutex_unlock(&g_seen.mutex);
                    standin = standin_create(node, sizeof node);
                    if (standin >= 0) {
                        double again = wait_link_to(node, links_before, WAIT_LINK_MS);
                        if (again >= 0) {
                            sample("relink_ms", p->label, again);
                        }
                    }
                }
                if (standin >= 0) {
                    standin_destroy(standin);
                }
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
