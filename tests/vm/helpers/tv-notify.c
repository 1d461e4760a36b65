// tv-notify NAME LINK: stand in for a service manager's notification
// socket. Binds a datagram socket to NAME (a path, or an abstract name when
// it begins with '@'), prints "ready", then one line for each message that
// arrives: the message with its line feeds written as '|', " @ ", and what
// stood at LINK at the moment it was read (the link's target, "none" or
// "not-a-link"). Runs until it is killed.
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static void link_state(const char *link, char *state, size_t size) {
    struct stat entry;
    if (lstat(link, &entry) != 0) {
        snprintf(state, size, "none");
    } else if (!S_ISLNK(entry.st_mode)) {
        snprintf(state, size, "not-a-link");
    } else {
        ssize_t length = readlink(link, state, size - 1);
        state[length < 0 ? 0 : length] = '\0';
    }
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: tv-notify NAME LINK\n");
        return 2;
    }
    const char *name = argv[1];
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = strlen(name);
    if (length >= sizeof address.sun_path) {
        fprintf(stderr, "tv-notify: name too long\n");
        return 2;
    }
    memcpy(address.sun_path, name, length);
    if (name[0] == '@') {
        address.sun_path[0] = '\0';
    } else {
        ++length;
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, (struct sockaddr *)&address, (socklen_t)(offsetof(struct sockaddr_un, sun_path) + length)) != 0) {
        perror("tv-notify: bind");
        return 1;
    }
    printf("ready\n");
    fflush(stdout);
    for (;;) {
        char message[2048];
        ssize_t got = recv(fd, message, sizeof message - 1, 0);
        if (got < 0) {
            perror("tv-notify: recv");
            return 1;
        }
        char state[256];
        link_state(argv[2], state, sizeof state);
        for (ssize_t at = 0; at < got; ++at) {
            if (message[at] == '\n') {
                message[at] = '|';
            }
        }
        message[got] = '\0';
        printf("%s @ %s\n", message, state);
        fflush(stdout);
    }
}
