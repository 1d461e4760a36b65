// tv-touchread PATH: a touch consumer that opens its device once, as many
// touch stacks do, and never again. Prints "opened NODE at USEC" (where PATH
// leads, and the monotonic clock's microseconds, the clock of udev's and
// systemd's timestamps) once it has it open, then "touch X Y" for every touch down it reads.
// When a read fails (the node has gone) it prints "read failed: REASON"
// and keeps running without the device, reading nothing more, until a
// signal ends it. Standard output is line buffered, for a file a test
// reads while it runs.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <linux/input.h>

#include "tvlib.h"

int main(int argc, char **argv) {
    tv_program = "tv-touchread";
    if (argc != 2) {
        fprintf(stderr, "usage: tv-touchread PATH\n");
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "tv-touchread: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    char node[PATH_MAX];
    if (realpath(argv[1], node) == NULL) snprintf(node, sizeof node, "%s", argv[1]);
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    printf("opened %s at %lld\n", node, (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000);

    int x = 0, y = 0, down = 0;
    for (;;) {
        struct input_event event;
        ssize_t got = read(fd, &event, sizeof event);
        if (got != (ssize_t)sizeof event) {
            if (got < 0 && errno == EINTR) continue;
            printf("read failed: %s\n", got < 0 ? strerror(errno) : "short read");
            break;
        }
        if (event.type == EV_ABS && event.code == ABS_X) x = event.value;
        if (event.type == EV_ABS && event.code == ABS_Y) y = event.value;
        if (event.type == EV_KEY && event.code == BTN_TOUCH && event.value == 1) down = 1;
        if (event.type == EV_SYN && event.code == SYN_REPORT && down) {
            printf("touch %d %d\n", x, y);
            down = 0;
        }
    }
    (void)close(fd);
    for (;;) pause();
}
