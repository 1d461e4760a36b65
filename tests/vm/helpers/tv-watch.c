// tv-watch DIR NAME: report what happens to the entry NAME in directory DIR.
// Prints "ready" once the watch is in place, then one line per event on that
// entry: "create", "delete", "moved_from" or "moved_to". A rename over an
// existing entry shows as "moved_to" alone; removing the entry and making it
// again shows as "delete" followed by "create". Runs until killed.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tv-watch DIR NAME\n");
        return 2;
    }
    int fd = inotify_init1(0);
    if (fd < 0 || inotify_add_watch(fd, argv[1], IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
        fprintf(stderr, "tv-watch: %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");
    _Alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        ssize_t length = read(fd, buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        for (ssize_t at = 0; at < length;) {
            struct inotify_event *event = (struct inotify_event *)(buffer + at);
            if (event->mask & IN_Q_OVERFLOW) {
                printf("overflow\n");
            } else if (event->len > 0 && strcmp(event->name, argv[2]) == 0) {
                if (event->mask & IN_CREATE) printf("create\n");
                if (event->mask & IN_DELETE) printf("delete\n");
                if (event->mask & IN_MOVED_FROM) printf("moved_from\n");
                if (event->mask & IN_MOVED_TO) printf("moved_to\n");
            }
            at += (ssize_t)(sizeof *event + event->len);
        }
    }
}
