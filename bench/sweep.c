#define _GNU_SOURCE
#include "trelbench.h"

// A full sweep, the program's own, over a node directory of its own with
// COUNT nodes of another vendor (found: none, so every node is asked) and
// the vendor of each in a sysfs tree of its own beside it. The nodes are
// character devices of a major number that no driver takes (240, for local
// use), so that no device is opened should a sweep open one; none is, as
// sysfs gives each one's vendor.

enum { SWEEP_MAJOR = 240 };

// The kernel's numbers: event0 to event31, then from event256 on.
static int node_number(int index) {
    return index < 32 ? index : 256 + index - 32;
}

static int make_dirs(char *path) {
    for (char *slash = strchr(path + 1, '/'); slash != NULL; slash = strchr(slash + 1, '/')) {
        *slash = '\0';
        int rc = mkdir(path, 0755);
        *slash = '/';
        if (rc != 0 && errno != EEXIST) {
            return -1;
        }
    }
    return 0;
}

// COUNT nodes under ROOT/dev, their vendors under ROOT/sys.
static int make_tree(const char *root, int count) {
    char path[256];
    snprintf(path, sizeof path, "%s/dev", root);
    if (mkdir(path, 0755) != 0) {
        error("making %s: %s", path, strerror(errno));
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        snprintf(path, sizeof path, "%s/dev/event%d", root, node_number(i));
        if (mknod(path, S_IFCHR | 0600, makedev(SWEEP_MAJOR, (unsigned)i)) != 0) {
            error("making %s: %s", path, strerror(errno));
            return -1;
        }
        snprintf(path, sizeof path, "%s/sys/dev/char/%d:%d/device/id/vendor", root, SWEEP_MAJOR, i);
        int fd = make_dirs(path) == 0 ? open(path, O_CREAT | O_WRONLY | O_CLOEXEC, 0644) : -1;
        if (fd < 0 || write(fd, "0030\n", 5) != 5) {
            error("making %s: %s", path, strerror(errno));
            if (fd >= 0) {
                close(fd);
            }
            return -1;
        }
        close(fd);
    }
    return 0;
}

static int remove_entry(const char *path, const struct stat *entry, int type, struct FTW *where) {
    (void)entry, (void)type, (void)where;
    return remove(path);
}

int bench_sweep(int argc, char **argv) {
    long options[] = {20};
    parse_command(argc, argv, "n", options, NULL, 0);
    int runs = (int)options[0];
    static const int counts[] = {32, 256, 1024};
    const char *tmp = getenv("TMPDIR") != NULL ? getenv("TMPDIR") : "/tmp";
    info("sweep: %d full sweeps each over 32, 256 and 1024 nodes of another vendor, in %s", runs, tmp);
    for (size_t c = 0; c < sizeof counts / sizeof counts[0]; ++c) {
        // The program's paths of nodes fit in 128 bytes.
        char root[80];
        int fits = snprintf(root, sizeof root, "%s/trelbench-sweep.XXXXXX", tmp);
        if (fits < 0 || fits >= (int)sizeof root) {
            error("%s: too long a path for the nodes", tmp);
            return 1;
        }
        if (mkdtemp(root) == NULL) {
            error("making a directory in %s: %s", tmp, strerror(errno));
            return 1;
        }
        int made = make_tree(root, counts[c]);
        char prefix[128], sysfs[128], link[128], label[16];
        snprintf(prefix, sizeof prefix, "%s/dev/event", root);
        snprintf(sysfs, sizeof sysfs, "%s/sys", root);
        snprintf(link, sizeof link, "%s/dev/" LINK_NAME, root);
        snprintf(label, sizeof label, "%d", counts[c]);
        for (int i = 0; made == 0 && i < runs; ++i) {
            double t0 = tv_now_ms();
            int found = trelvin_full_sweep(prefix, sysfs, link);
            double t1 = tv_now_ms();
            if (found != -1) {
                error("a sweep over %d nodes of another vendor found node %d", counts[c], found);
                made = -1;
                break;
            }
            sample("sweep_ms", label, t1 - t0);
            sample("sweep_node_us", label, (t1 - t0) * 1000.0 / counts[c]);
        }
        flush_samples();
        nftw(root, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
        if (made != 0) {
            return 1;
        }
    }
    return 0;
}
