// tv-standin: an input device of our own that stands in for the event node
// the kernel makes for an attached controller.
//
//   tv-standin [-v VENDOR] [-p PRODUCT] [-b BUS]
//
// Creates a uinput device with the given identity (default: bus BUS_RS232,
// vendor 0x31), waits until its event node exists under /dev/input, prints
// the node's path on standard output and then stays until SIGTERM, SIGINT or
// SIGHUP, when it destroys the device and exits 0.
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <linux/input.h>

#include "tvlib.h"

int main(int argc, char **argv) {
    tv_program = "tv-standin";
    unsigned vendor = 0x31, product = 0x0001, bus = BUS_RS232;
    int opt;
    while ((opt = getopt(argc, argv, "v:p:b:")) != -1) {
        switch (opt) {
        case 'v': vendor = (unsigned)tv_parse_number(optarg, 0xffff); break;
        case 'p': product = (unsigned)tv_parse_number(optarg, 0xffff); break;
        case 'b': bus = (unsigned)tv_parse_number(optarg, 0xffff); break;
        default:
            fprintf(stderr, "usage: tv-standin [-v VENDOR] [-p PRODUCT] [-b BUS]\n");
            return 2;
        }
    }

    sigset_t stops;
    tv_block_stops(&stops);

    char name[80];
    snprintf(name, sizeof name, "trelvin test stand-in %04x:%04x", vendor, product);
    int fd = tv_uinput_create(bus, vendor, product, name);
    if (fd < 0) tv_die(tv_uinput_step);
    char event[64];
    if (tv_uinput_event_name(fd, event, sizeof event, 10000, 500) != 0) tv_die(tv_uinput_step);
    char node[128];
    snprintf(node, sizeof node, "/dev/input/%s", event);
    if (tv_wait_char_device(node, 10000, 500) != 0) tv_fail("%s did not appear", node);
    printf("%s\n", node);
    fflush(stdout);

    int sig = 0;
    sigwait(&stops, &sig);
    tv_uinput_destroy(fd);
    return 0;
}
