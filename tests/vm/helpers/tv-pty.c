// tv-pty: a pseudo-terminal for a second line.
//
//   tv-pty
//
// Opens a pseudo-terminal pair, prints the path of its terminal end on
// standard output and keeps the other end open until SIGTERM, SIGINT or
// SIGHUP; closing it then hangs the terminal end up, as a line that goes
// away does.
#define _XOPEN_SOURCE 700
#include "tvlib.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    tv_program = "tv-pty";
    (void)argv;
    if (argc != 1) {
        fprintf(stderr, "usage: tv-pty\n");
        return 2;
    }
    sigset_t stops;
    tv_block_stops(&stops);
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) tv_die("opening a pseudo-terminal");
    const char *line = ptsname(master);
    if (line == NULL) tv_die("ptsname");
    printf("%s\n", line);
    fflush(stdout);
    int sig = 0;
    sigwait(&stops, &sig);
    close(master);
    return 0;
}
