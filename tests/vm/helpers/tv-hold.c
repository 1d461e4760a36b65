// tv-hold TTY: hold TTY as trelvin does, in one read of no bytes, on a line
// that is already under the serial-input discipline; exits 0 once the read
// has returned (its result is printed on standard output).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: tv-hold TTY\n");
        return 2;
    }
    int fd = open(argv[1], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        fprintf(stderr, "tv-hold: open %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    ssize_t got = read(fd, NULL, 0);
    printf("%zd %s\n", got, got < 0 ? strerror(errno) : "");
    close(fd);
    return 0;
}
