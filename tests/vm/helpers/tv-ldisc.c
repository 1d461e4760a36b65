// tv-ldisc TTY: prints the number of the line discipline that TTY is under
// (TIOCGETD; 0 is the terminal discipline), read through an open of its own.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: tv-ldisc TTY\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "tv-ldisc: open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    int ldisc = -1;
    if (ioctl(fd, TIOCGETD, &ldisc) != 0) {
        fprintf(stderr, "tv-ldisc: TIOCGETD %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    printf("%d\n", ldisc);
    close(fd);
    return 0;
}
