// tv-ldisc TTY: prints the number of the line discipline that TTY is under
// (TIOCGETD; 0 is the terminal discipline), read through an open of its own.
#include "tvlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    tv_program = "tv-ldisc";
    int fd = tv_open_terminal_arg(argc, argv, "tv-ldisc TTY", O_RDONLY);
    int ldisc = -1;
    if (ioctl(fd, TIOCGETD, &ldisc) != 0) {
        fprintf(stderr, "tv-ldisc: TIOCGETD %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    printf("%d\n", ldisc);
    close(fd);
    return 0;
}
