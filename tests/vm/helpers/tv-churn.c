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
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

#include <linux/input.h>

#include "tvlib.h"

enum { MAX_LIVE = 64, MAX_VENDORS = 16 };

static int make_device(unsigned vendor, unsigned product, int serial) {
    char name[80];
    snprintf(name, sizeof name, "trelvin test churn %04x:%04x #%d", vendor, product, serial);
    int fd = tv_uinput_create(BUS_RS232, vendor, product, name);
    if (fd < 0) tv_die(tv_uinput_step);
    return fd;
}

// The device's event node path, once the node exists (at most 5 s each for
// its name in sysfs and for the node).
static int wait_for_node(int fd, char *node, size_t size) {
    char event[64];
    if (tv_uinput_event_name(fd, event, sizeof event, 10000, 500) != 0) return -1;
    snprintf(node, size, "/dev/input/%s", event);
    return tv_wait_char_device(node, 10000, 500);
}

static long random_below(long limit) {
    if (limit <= 0) return 0;
    unsigned int r = 0;
    if (getrandom(&r, sizeof r, 0) != (ssize_t)sizeof r) r = (unsigned int)rand();
    return (long)(r % (unsigned long)limit);
}

int main(int argc, char **argv) {
    tv_program = "tv-churn";
    long count = 20, pause_us = 0, first_us = 0;
    int live_max = 1, vendor_count = 0, keep = 0, stay = 0;
    unsigned vendors[MAX_VENDORS], keep_vendor = 0x31;
    int opt;
    while ((opt = getopt(argc, argv, "w:n:k:u:v:m:s")) != -1) {
        switch (opt) {
        case 'w': first_us = tv_parse_count(optarg); break;
        case 'n': count = tv_parse_count(optarg); break;
        case 'k': live_max = (int)tv_parse_number(optarg, MAX_LIVE); break;
        case 'u': pause_us = tv_parse_count(optarg); break;
        case 'v':
            if (vendor_count < MAX_VENDORS) vendors[vendor_count++] = (unsigned)tv_parse_number(optarg, 0xffff);
            break;
        case 's': stay = 1; break;
        case 'm':
            keep = 1;
            keep_vendor = (unsigned)tv_parse_number(optarg, 0xffff);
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
    tv_block_stops(&stops);

    if (first_us > 0) tv_sleep_us(first_us);
    int live[MAX_LIVE];
    int live_count = 0;
    for (long made = 0; made < count; ++made) {
        if (live_count == live_max) {
            tv_uinput_destroy(live[0]);
            memmove(live, live + 1, sizeof live[0] * (size_t)(live_count - 1));
            --live_count;
            tv_sleep_us(random_below(pause_us));
        }
        live[live_count++] = make_device(vendors[made % vendor_count], 0x31, (int)made);
        tv_sleep_us(random_below(pause_us));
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
            tv_uinput_destroy(live[--live_count]);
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
    if (fd >= 0) tv_uinput_destroy(fd);
    while (live_count > 0) {
        tv_uinput_destroy(live[--live_count]);
    }
    return 0;
}
