// tv-sendbytes PEER: send every byte value 0..255, in order, into the far end
// of the line. PEER (a terminal) is put in raw mode first so that its own
// output processing changes nothing; the bytes go out in small chunks, each
// drained before the next. Exits 0 once all 256 bytes were sent.
#include "tvlib.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { TOTAL = 256, CHUNK = 16 };

int main(int argc, char **argv) {
    tv_program = "tv-sendbytes";
    int peer = tv_open_terminal_arg(argc, argv, "tv-sendbytes PEER", O_RDWR);
    struct termios t;
    if (tcgetattr(peer, &t) != 0) {
        fprintf(stderr, "tv-sendbytes: tcgetattr %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(peer, TCSANOW, &t) != 0) {
        fprintf(stderr, "tv-sendbytes: tcsetattr %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    unsigned char bytes[TOTAL];
    for (int i = 0; i < TOTAL; ++i) bytes[i] = (unsigned char)i;
    size_t at = 0;
    while (at < TOTAL) {
        size_t want = TOTAL - at < CHUNK ? TOTAL - at : CHUNK;
        ssize_t n = write(peer, bytes + at, want);
        if (n > 0) {
            at += (size_t)n;
            tcdrain(peer);
            poll(NULL, 0, 2);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            fprintf(stderr, "tv-sendbytes: write %s: %s\n", argv[1], strerror(errno));
            return 1;
        } else {
            poll(NULL, 0, 5);
        }
    }
    close(peer);
    return 0;
}
