// tv-watch DIR NAME: report what happens to the entry NAME in directory DIR.
// Prints "ready" once the watch is in place, then one line per event on that
// entry: "create", "delete", "moved_from" or "moved_to". A rename over an
// existing entry shows as "moved_to" alone; removing the entry and making it
// again shows as "delete" followed by "create". Runs until killed.
//
// tv-watch -c DIR: report every entry that appears in DIR (made there or
// renamed into it) as "MICROSECONDS NAME", read from CLOCK_MONOTONIC as the
// event is read, after "ready". DIR need not exist and may come and go: its
// parent is watched for it, and when it comes what it already holds is
// reported at that moment. Runs until killed.
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

static long long now_us(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// The watch of the directory in -c, once it exists; what it holds then is
// new to the reader.
static int watch_dir(int fd, const char *dir) {
    int watch = inotify_add_watch(fd, dir, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (watch < 0) return -1;
    DIR *d = opendir(dir);
    if (d != NULL) {
        long long at = now_us();
        struct dirent *e;
        while ((e = readdir(d)) != NULL) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) printf("%lld %s\n", at, e->d_name);
        }
        closedir(d);
    }
    return watch;
}

// Calls handle for each event read from fd, with the time its read returned.
// Returns 2 once a read fails; runs until then.
typedef void event_handler(const struct inotify_event *event, long long at, void *context);
static int read_events(int fd, event_handler *handle, void *context) {
    _Alignas(struct inotify_event) char buffer[8192];
    for (;;) {
        ssize_t length = read(fd, buffer, sizeof buffer);
        if (length < 0) {
            if (errno == EINTR) continue;
            return 2;
        }
        long long at = now_us();
        for (ssize_t i = 0; i < length;) {
            const struct inotify_event *event = (const struct inotify_event *)(buffer + i);
            handle(event, at, context);
            i += (ssize_t)(sizeof *event + event->len);
        }
    }
}

struct appearances {
    int fd;
    const char *dir;
    const char *base;  // the directory's name in its parent
    int watch;         // the directory's watch, -1 while it is not there
};

static void on_appearance(const struct inotify_event *event, long long at, void *context) {
    struct appearances *a = context;
    if (event->mask & IN_Q_OVERFLOW) {
        printf("%lld overflow\n", at);
    } else if (event->wd == a->watch && (event->mask & IN_IGNORED)) {
        a->watch = -1;  // the directory went away
    } else if (event->wd == a->watch && event->len > 0) {
        printf("%lld %s\n", at, event->name);
    } else if (event->wd != a->watch && event->len > 0 && strcmp(event->name, a->base) == 0) {
        if (a->watch < 0) a->watch = watch_dir(a->fd, a->dir);
    }
}

static int follow_appearances(const char *dir) {
    char parent[256];
    const char *slash = strrchr(dir, '/');
    if (slash == NULL || slash == dir || (size_t)(slash - dir) >= sizeof parent) {
        fprintf(stderr, "tv-watch: -c needs an absolute path below /: %s\n", dir);
        return 2;
    }
    memcpy(parent, dir, (size_t)(slash - dir));
    parent[slash - dir] = '\0';
    int fd = inotify_init1(0);
    if (fd < 0 || inotify_add_watch(fd, parent, IN_CREATE | IN_MOVED_TO) < 0) {
        fprintf(stderr, "tv-watch: %s: %s\n", parent, strerror(errno));
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    // What is there already is not new.
    struct appearances a = {fd, dir, slash + 1, inotify_add_watch(fd, dir, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR)};
    printf("ready\n");
    return read_events(fd, on_appearance, &a);
}

static void on_entry(const struct inotify_event *event, long long at, void *context) {
    (void)at;
    const char *name = context;
    if (event->mask & IN_Q_OVERFLOW) {
        printf("overflow\n");
    } else if (event->len > 0 && strcmp(event->name, name) == 0) {
        if (event->mask & IN_CREATE) printf("create\n");
        if (event->mask & IN_DELETE) printf("delete\n");
        if (event->mask & IN_MOVED_FROM) printf("moved_from\n");
        if (event->mask & IN_MOVED_TO) printf("moved_to\n");
    }
}

int main(int argc, char **argv) {
    if (argc == 3 && strcmp(argv[1], "-c") == 0) return follow_appearances(argv[2]);
    if (argc != 3) {
        fprintf(stderr, "usage: tv-watch DIR NAME | tv-watch -c DIR\n");
        return 2;
    }
    int fd = inotify_init1(0);
    if (fd < 0 || inotify_add_watch(fd, argv[1], IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
        fprintf(stderr, "tv-watch: %s: %s\n", argv[1], strerror(errno));
        return 2;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    printf("ready\n");
    return read_events(fd, on_entry, argv[2]);
}
