#define _GNU_SOURCE
#include "trelbench.h"

// What a sweep does for a node of another vendor: a look-up of NODE and a
// read of the vendor that sysfs publishes for its device number; true when
// both worked (four hex digits and a line feed read).
static int look_up(const char *node) {
    struct stat entry;
    int rc = stat(node, &entry);
    char vendor[128];
    snprintf(vendor, sizeof vendor, "/sys/dev/char/%u:%u/device/id/vendor", major(entry.st_rdev),
             minor(entry.st_rdev));
    int fd = rc != 0 ? -1 : open(vendor, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    char text[6];
    ssize_t n = fd < 0 ? -1 : read(fd, text, sizeof text);
    if (fd >= 0) {
        close(fd);
    }
    return rc == 0 && n == 5;
}

// What one step of a sweep costs the kernel: open, EVIOCGID and close of an
// existing event node (here the keyboard's), and the failed open of a
// missing one. Done by trelbench itself, under the normal policy.
int bench_probe(int argc, char **argv) {
    long options[] = {10};
    parse_command(argc, argv, "n", options, NULL, 0);
    int runs = (int)options[0];
    char node[300];
    int counter = open_sweep_counter(node, sizeof node);
    if (counter < 0) {
        return 1;
    }
    close(counter);
    info("probe: %d times each, on %s and on the missing " INPUT_DIR "/event126", runs, node);
    for (int i = 0; i < runs; ++i) {
        double t0 = tv_now_ms();
        int fd = open(node, O_RDWR | O_CLOEXEC);
        double t1 = tv_now_ms();
        struct input_id identity;
        int rc = fd < 0 ? -1 : ioctl(fd, EVIOCGID, &identity);
        double t2 = tv_now_ms();
        if (fd >= 0) {
            close(fd);
        }
        double t3 = tv_now_ms();
        if (fd < 0 || rc != 0) {
            error("probing %s: %s", node, strerror(errno));
            return 1;
        }
        sample("probe_node_ms", "node", t3 - t0);
        sample("probe_open_ms", "node", t1 - t0);
        sample("probe_close_ms", "node", t3 - t2);
    }
    for (int i = 0; i < runs; ++i) {
        double t0 = tv_now_ms();
        int fd = open(INPUT_DIR "/event126", O_RDWR | O_CLOEXEC);
        double t1 = tv_now_ms();
        if (fd >= 0) {
            error(INPUT_DIR "/event126 exists");
            close(fd);
            return 1;
        }
        sample("probe_node_ms", "missing", t1 - t0);
    }
    // What the sweep does instead for a node of another vendor: a look-up
    // of the node and a read of its vendor in sysfs.
    for (int i = 0; i < runs; ++i) {
        double t0 = tv_now_ms();
        int ok = look_up(node);
        double t1 = tv_now_ms();
        if (!ok) {
            error("reading the vendor of %s in sysfs: %s", node, strerror(errno));
            return 1;
        }
        sample("probe_sysfs_ms", "node", t1 - t0);
    }
    // The same for a device just made, as a sweep woken by its node's
    // creation meets it: the first look-up of its entries in sysfs, then a
    // second one.
    for (int i = 0; i < runs; ++i) {
        char fresh[300];
        int device = uinput_create(0x0030, 0x31, "trelbench probe", fresh, sizeof fresh);
        if (device < 0) {
            return 1;
        }
        double t[3];
        int ok = 1;
        for (int pass = 0; pass < 2; ++pass) {
            t[pass] = tv_now_ms();
            ok = look_up(fresh) && ok;
        }
        t[2] = tv_now_ms();
        tv_uinput_destroy(device);
        if (!ok) {
            error("reading the vendor of %s in sysfs: %s", fresh, strerror(errno));
            return 1;
        }
        sample("probe_sysfs_ms", "fresh", t[1] - t[0]);
        sample("probe_sysfs_ms", "fresh-again", t[2] - t[1]);
    }
    flush_samples();
    return 0;
}
