// tv-linkid PATH: samples what PATH opens, as a consumer opening it would
// get it: at every change in PATH's directory (an entry made, removed,
// renamed or changed there, seen through inotify) and every 5 ms besides.
// Prints "ready" once the watch is in place, then a line each time the
// state differs from the sample before: "MICROSECONDS STATE", the time from
// CLOCK_MONOTONIC, STATE one of
//   none                     nothing at PATH
//   gone TARGET              PATH is there but opens nothing, or a node
//                            whose device went as it was opened
//   NODE VENDOR:PRODUCT      the opened node (where the open led) and its
//                            device identity (EVIOCGID), in hex
// On SIGTERM, SIGINT or SIGHUP it prints "samples N" and exits 0. Standard
// output is line buffered, for a file a test reads while it runs.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <time.h>
#include <unistd.h>

#include <linux/input.h>

#include "tvlib.h"

static void sample(const char *path, char *state, size_t size) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        char target[PATH_MAX];
        ssize_t length = readlink(path, target, sizeof target - 1);
        if (length < 0) {
            snprintf(state, size, "none");
        } else {
            target[length] = '\0';
            snprintf(state, size, "gone %s", target);
        }
        return;
    }
    char self[64], node[PATH_MAX];
    snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    ssize_t length = readlink(self, node, sizeof node - 1);
    node[length < 0 ? 0 : length] = '\0';
    struct input_id id;
    if (ioctl(fd, EVIOCGID, &id) != 0) {
        // ENODEV: the device went between the open and the request.
        snprintf(state, size, errno == ENODEV ? "gone %s" : "%s no-identity", node);
    } else {
        snprintf(state, size, "%s %04x:%04x", node, id.vendor, id.product);
    }
    close(fd);
}

int main(int argc, char **argv) {
    tv_program = "tv-linkid";
    if (argc != 2) {
        fprintf(stderr, "usage: tv-linkid PATH\n");
        return 2;
    }
    const char *path = argv[1];
    setvbuf(stdout, NULL, _IOLBF, 0);
    sigset_t stops;
    tv_block_stops(&stops);
    int stopFd = signalfd(-1, &stops, SFD_CLOEXEC);
    if (stopFd < 0) tv_die("signalfd");

    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (slash == NULL || slash == dir) tv_fail("%s: not a path in a directory", path);
    *slash = '\0';
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0) tv_die("inotify_init1");
    if (inotify_add_watch(watch, dir, IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB) < 0) {
        tv_die("watching the directory");
    }
    printf("ready\n");

    char last[PATH_MAX + 32] = "", now[PATH_MAX + 32];
    unsigned long samples = 0;
    struct pollfd watched[2] = {{stopFd, POLLIN, 0}, {watch, POLLIN, 0}};
    for (;;) {
        sample(path, now, sizeof now);
        ++samples;
        if (strcmp(now, last) != 0) {
            struct timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            printf("%lld %s\n", (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000, now);
            memcpy(last, now, sizeof last);
        }
        if (poll(watched, 2, 5) < 0 && errno != EINTR) tv_die("poll");
        if (watched[0].revents != 0) break;
        if (watched[1].revents != 0) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    printf("samples %lu\n", samples);
    return 0;
}
