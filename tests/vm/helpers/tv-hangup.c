// tv-hangup TTY: hang up the terminal line TTY (TIOCVHANGUP), as the kernel
// does when the line goes away. Every open file on the line is hung up.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: tv-hangup TTY\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "tv-hangup: open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (ioctl(fd, TIOCVHANGUP) != 0) {
        fprintf(stderr, "tv-hangup: TIOCVHANGUP %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}
