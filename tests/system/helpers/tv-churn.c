// tv-churn: input devices that come and go quickly, then (optionally) one
// that stays: event-node churn for the link publisher.
//
//   tv-churn [-w MICROSECONDS] [-n COUNT] [-k LIVE] [-u MICROSECONDS]
//            [-v VENDOR]... [-m VENDOR] [-s]
//
// Waits the -w time first (default none), then creates COUNT uinput devices whose vendors cycle through the -v list
// (default 0x0030, 0x0131, 0x3100; product 0x31 each, so a check of the
// wrong field would match), keeping at most LIVE of them at once (default
// 1): each new one beyond that destroys the oldest. Between two steps it
// waits a random time of up to MICROSECONDS (default 0: none). All of them
// are gone when the churn ends. With -m, a device of vendor VENDOR is then
// created, its event node's path printed on standard output once the node
// exists, and it stays until SIGTERM, SIGINT or SIGHUP, when it is destroyed
// and tv-churn exits 0. Without -m, tv-churn exits 0 after the churn.
// With -s the last LIVE devices of the churn are not destroyed at its end:
// once their nodes exist "ready" goes to standard output, and they stay
// (beside the -m device, if any) until the signal.
// Standard error gets "churned N" (devices made).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <linux/input.h>
#include <linux/uinput.h>

enum { MAX_LIVE = 64, MAX_VENDORS = 16 };

static void die(const char *what) {
    fprintf(stderr, "tv-churn: %s: %s\n", what, strerror(errno));
    exit(2);
}

static unsigned parse_number(const char *text) {
    char *end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value > 0xffff) {
        fprintf(stderr, "tv-churn: not a 16-bit number: %s\n", text);
        exit(2);
    }
    return (unsigned)value;
}

static void sleep_us(long us) {
    struct timespec t = {us / 1000000L, (us % 1000000L) * 1000L};
    nanosleep(&t, NULL);
}

static int make_device(unsigned vendor, unsigned product, int serial) {
    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die("open /dev/uinput");
    if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) die("UI_SET_EVBIT");
    if (ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH) < 0) die("UI_SET_KEYBIT");
    struct uinput_setup setup;
    memset(&setup, 0, sizeof setup);
    setup.id.bustype = BUS_RS232;
    setup.id.vendor = (__u16)vendor;
    setup.id.product = (__u16)product;
    setup.id.version = 1;
    snprintf(setup.name, sizeof setup.name, "trelvin test churn %04x:%04x #%d", vendor, product, serial);
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0) die("UI_DEV_SETUP");
    if (ioctl(fd, UI_DEV_CREATE) < 0) die("UI_DEV_CREATE");
    return fd;
}

static void destroy_device(int fd) {
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
}

// The device's event node path, once the node exists (at most 5 s).
static int wait_for_node(int fd, char *node, size_t size) {
    char sysname[64] = {0};
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0) die("UI_GET_SYSNAME");
    char dir[256];
    snprintf(dir, sizeof dir, "/sys/class/input/%s", sysname);
    for (int tries = 0; tries < 500; ++tries) {
        DIR *d = opendir(dir);
        if (d != NULL) {
            struct dirent *e;
            while ((e = readdir(d)) != NULL) {
                if (strncmp(e->d_name, "event", 5) == 0) {
                    snprintf(node, size, "/dev/input/%s", e->d_name);
                    closedir(d);
                    struct stat st;
                    for (int more = 0; more < 500; ++more) {
                        if (stat(node, &st) == 0 && S_ISCHR(st.st_mode)) return 0;
                        sleep_us(10000);
                    }
                    return -1;
                }
            }
            closedir(d);
        }
        sleep_us(10000);
    }
    return -1;
}

static long random_below(long limit) {
    if (limit <= 0) return 0;
    unsigned int r = 0;
    if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r) r = (unsigned int)rand();
    return (long)(r % (unsigned long)limit);
}

int main(int argc, char **argv) {
    long count = 20, pause_us = 0, first_us = 0;
    int live_max = 1, vendor_count = 0, keep = 0, stay = 0;
    unsigned vendors[MAX_VENDORS], keep_vendor = 0x31;
    int opt;
    while ((opt = getopt(argc, argv, "w:n:k:u:v:m:s")) != -1) {
        switch (opt) {
        case 'w': first_us = strtol(optarg, NULL, 10); break;
        case 'n': count = strtol(optarg, NULL, 10); break;
        case 'k': live_max = atoi(optarg); break;
        case 'u': pause_us = strtol(optarg, NULL, 10); break;
        case 'v':
            if (vendor_count < MAX_VENDORS) vendors[vendor_count++] = parse_number(optarg);
            break;
        case 's': stay = 1; break;
        case 'm':
            keep = 1;
            keep_vendor = parse_number(optarg);
            break;
        default:
            fprintf(stderr, "usage: tv-churn [-w MICROSECONDS] [-n COUNT] [-k LIVE] [-u MICROSECONDS] [-v VENDOR]... [-m VENDOR] [-s]\n");
            return 2;
        }
    }
    if (live_max < 1 || live_max > MAX_LIVE || count < 0) {
        fprintf(stderr, "tv-churn: LIVE must be 1 to %d, COUNT not negative\n", MAX_LIVE);
        return 2;
    }
    if (vendor_count == 0) {
        vendors[0] = 0x0030;
        vendors[1] = 0x0131;
        vendors[2] = 0x3100;
        vendor_count = 3;
    }

    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, NULL);

    if (first_us > 0) sleep_us(first_us);
    int live[MAX_LIVE];
    int live_count = 0;
    for (long made = 0; made < count; ++made) {
        if (live_count == live_max) {
            destroy_device(live[0]);
            memmove(live, live + 1, sizeof live[0] * (size_t)(live_count - 1));
            --live_count;
            sleep_us(random_below(pause_us));
        }
        live[live_count++] = make_device(vendors[made % vendor_count], 0x31, (int)made);
        sleep_us(random_below(pause_us));
    }
    char node[300];
    if (stay) {
        for (int i = 0; i < live_count; ++i) {
            if (wait_for_node(live[i], node, sizeof node) != 0) {
                fprintf(stderr, "tv-churn: the event node of a device that stays did not appear\n");
                return 2;
            }
        }
    } else {
        while (live_count > 0) {
            destroy_device(live[--live_count]);
        }
    }
    fprintf(stderr, "churned %ld\n", count);
    if (!keep && !stay) return 0;

    int fd = -1;
    if (keep) {
        fd = make_device(keep_vendor, 0x0001, -1);
        if (wait_for_node(fd, node, sizeof node) != 0) {
            fprintf(stderr, "tv-churn: the kept device's event node did not appear\n");
            return 2;
        }
        printf("%s\n", node);
    }
    if (stay) printf("ready\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&stops, &sig);
    if (fd >= 0) destroy_device(fd);
    while (live_count > 0) {
        destroy_device(live[--live_count]);
    }
    return 0;
}
