// tv-hangup TTY: hang up the terminal line TTY (TIOCVHANGUP), as the kernel
// does when the line goes away. Every open file on the line is hung up.
#include "tvlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char **argv) {
    tv_program = "tv-hangup";
    int fd = tv_open_terminal_arg(argc, argv, "tv-hangup TTY", O_RDWR);
    if (ioctl(fd, TIOCVHANGUP) != 0) {
        fprintf(stderr, "tv-hangup: TIOCVHANGUP %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    close(fd);
    return 0;
}
