// tv-standin: an input device of our own that stands in for the event node
// the kernel makes for an attached controller.
//
//   tv-standin [-v VENDOR] [-p PRODUCT] [-b BUS]
//
// Creates a uinput device with the given identity (default: bus BUS_RS232,
// vendor 0x31), waits until its event node exists under /dev/input, prints
// the node's path on standard output and then stays until SIGTERM, SIGINT or
// SIGHUP, when it destroys the device and exits 0.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <linux/input.h>
#include <linux/uinput.h>

static void die(const char *what) {
    fprintf(stderr, "tv-standin: %s: %s\n", what, strerror(errno));
    exit(2);
}

static unsigned parse_number(const char *text) {
    char *end = NULL;
    errno = 0;
    unsigned long value = strtoul(text, &end, 0);
    if (errno != 0 || end == text || *end != '\0' || value > 0xffff) {
        fprintf(stderr, "tv-standin: not a 16-bit number: %s\n", text);
        exit(2);
    }
    return (unsigned)value;
}

static void sleep_ms(long ms) {
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

// Finds the eventN child of /sys/class/input/<sysname>; the evdev handler
// may attach a moment after the device is created.
static int find_event_name(const char *sysname, char *out, size_t size) {
    char dir[256];
    snprintf(dir, sizeof dir, "/sys/class/input/%s", sysname);
    for (int tries = 0; tries < 500; ++tries) {
        DIR *d = opendir(dir);
        if (d != NULL) {
            struct dirent *e;
            while ((e = readdir(d)) != NULL) {
                if (strncmp(e->d_name, "event", 5) == 0) {
                    snprintf(out, size, "%s", e->d_name);
                    closedir(d);
                    return 0;
                }
            }
            closedir(d);
        }
        sleep_ms(10);
    }
    return -1;
}

int main(int argc, char **argv) {
    unsigned vendor = 0x31, product = 0x0001, bus = BUS_RS232;
    int opt;
    while ((opt = getopt(argc, argv, "v:p:b:")) != -1) {
        switch (opt) {
        case 'v': vendor = parse_number(optarg); break;
        case 'p': product = parse_number(optarg); break;
        case 'b': bus = parse_number(optarg); break;
        default:
            fprintf(stderr, "usage: tv-standin [-v VENDOR] [-p PRODUCT] [-b BUS]\n");
            return 2;
        }
    }

    // Block the stop signals before the device exists, so none is lost.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGHUP);
    sigprocmask(SIG_BLOCK, &stops, NULL);

    int fd = open("/dev/uinput", O_WRONLY | O_NONBLOCK);
    if (fd < 0) die("open /dev/uinput");
    if (ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) die("UI_SET_EVBIT");
    if (ioctl(fd, UI_SET_KEYBIT, BTN_TOUCH) < 0) die("UI_SET_KEYBIT");

    struct uinput_setup setup;
    memset(&setup, 0, sizeof setup);
    setup.id.bustype = (__u16)bus;
    setup.id.vendor = (__u16)vendor;
    setup.id.product = (__u16)product;
    setup.id.version = 1;
    snprintf(setup.name, sizeof setup.name, "trelvin test stand-in %04x:%04x", vendor, product);
    if (ioctl(fd, UI_DEV_SETUP, &setup) < 0) die("UI_DEV_SETUP");
    if (ioctl(fd, UI_DEV_CREATE) < 0) die("UI_DEV_CREATE");

    char sysname[64] = {0};
    if (ioctl(fd, UI_GET_SYSNAME(sizeof sysname), sysname) < 0) die("UI_GET_SYSNAME");
    char event[256];
    if (find_event_name(sysname, event, sizeof event) != 0) {
        fprintf(stderr, "tv-standin: no event node for %s\n", sysname);
        return 2;
    }
    char node[300];
    snprintf(node, sizeof node, "/dev/input/%s", event);
    struct stat st;
    int tries = 0;
    while (stat(node, &st) != 0 || !S_ISCHR(st.st_mode)) {
        if (++tries > 500) {
            fprintf(stderr, "tv-standin: %s did not appear\n", node);
            return 2;
        }
        sleep_ms(10);
    }
    printf("%s\n", node);
    fflush(stdout);

    int sig = 0;
    sigwait(&stops, &sig);
    ioctl(fd, UI_DEV_DESTROY);
    close(fd);
    return 0;
}
