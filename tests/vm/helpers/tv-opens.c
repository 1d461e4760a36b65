// tv-opens DIR: count the opens of each entry of directory DIR.
// Prints "ready" once the watch is in place. On SIGTERM, SIGINT or SIGHUP it
// reads what is still queued, prints one line "NAME OPENS" for every entry
// that was opened (entries made later included), then "end", and exits 0.
// An overflowed queue prints "overflow" and exits 1: counts would be lost.
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "tvlib.h"

enum { MAX_NAMES = 512 };

static char names[MAX_NAMES][NAME_MAX + 1];
static long opens[MAX_NAMES];
static int count;
static int overflowed;

static void counted(const char *name) {
    int i = 0;
    while (i < count && strcmp(names[i], name) != 0) ++i;
    if (i == count) {
        if (count == MAX_NAMES) {
            overflowed = 1;
            return;
        }
        snprintf(names[count++], sizeof names[0], "%s", name);
    }
    ++opens[i];
}

// Reads what is queued; returns -1 on a read error.
static int drain(int fd) {
    _Alignas(struct inotify_event) char buffer[16384];
    for (;;) {
        ssize_t length = read(fd, buffer, sizeof buffer);
        if (length < 0) {
            return errno == EAGAIN ? 0 : -1;
        }
        for (ssize_t at = 0; at < length;) {
            struct inotify_event *event = (struct inotify_event *)(buffer + at);
            if (event->mask & IN_Q_OVERFLOW) {
                overflowed = 1;
            } else if ((event->mask & IN_OPEN) && event->len > 0 && !(event->mask & IN_ISDIR)) {
                counted(event->name);
            }
            at += (ssize_t)(sizeof *event + event->len);
        }
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: tv-opens DIR\n");
        return 2;
    }
    sigset_t stops;
    tv_block_stops(&stops);
    int stop = signalfd(-1, &stops, SFD_CLOEXEC);
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The closes are watched as well, so that two opens in a row are never
    // next to each other in the queue, where inotify would merge them.
    if (stop < 0 || fd < 0 ||
        inotify_add_watch(fd, argv[1], IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_ONLYDIR) < 0) {
        fprintf(stderr, "tv-opens: %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");
    for (;;) {
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0 && errno != EINTR) {
            return 2;
        }
        if (drain(fd) != 0) {
            return 2;
        }
        if (fds[1].revents != 0) {
            break;
        }
    }
    if (overflowed) {
        printf("overflow\n");
        return 1;
    }
    for (int i = 0; i < count; ++i) {
        printf("%s %ld\n", names[i], opens[i]);
    }
    printf("end\n");
    return 0;
}
