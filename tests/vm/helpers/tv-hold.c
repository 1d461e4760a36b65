// tv-hold TTY: hold TTY as trelvin does, in one read of no bytes, on a line
// that is already under the serial-input discipline; exits 0 once the read
// has returned (its result is printed on standard output).
#include "tvlib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    tv_program = "tv-hold";
    int fd = tv_open_terminal_arg(argc, argv, "tv-hold TTY", O_RDWR);
    ssize_t got = read(fd, NULL, 0);
    printf("%zd %s\n", got, got < 0 ? strerror(errno) : "");
    close(fd);
    return 0;
}
