// tv-standin: an input device of our own that stands in for the event node
// the kernel makes for an attached controller.
//
//   tv-standin [-v VENDOR] [-p PRODUCT] [-b BUS]
//   tv-standin -f [-n NODE_FILE] [-t TOUCH_FIFO]
//
// Creates a uinput device with the given identity (default: bus BUS_RS232,
// vendor 0x31), waits until its event node exists under /dev/input, prints
// the node's path on standard output and then stays until SIGTERM, SIGINT or
// SIGHUP, when it destroys the device and exits 0.
//
// With -f it follows the serio ports instead, as the kernel's driver for the
// controller does: for every port of protocol 0x31, there at its start or
// registered later (the kernel's uevents), it makes a touch device of vendor
// 0x31 (bus BUS_RS232, product the port's model) and takes it away when the
// port goes. As the driver does, the port's model picks the kind of node:
// VOX's (model 2) reports multi-touch positions, TAMB's and RIVO's the
// single-touch axes alone. Each change is a line on standard output, "add PORT NODE" or
// "remove PORT NODE"; NODE_FILE holds the node of the newest port, or
// nothing while there is none (written whole each time). Each line "X Y"
// written to TOUCH_FIFO (made by it, if missing) is a touch at X, Y on every
// node there is, "X Y TTY" one on the node of the port attached on the
// terminal TTY ("ttyS1", "ttyUSB0") alone, then a line "touch X Y NODE"
// for each node touched, or "touch X Y none".
// A line "release" takes every node away while its port stays registered, as
// the driver's release of the port (an unbind in sysfs) does, a line
// "remove PORT NODE" each; "take" makes a new node for each such port, a
// line "add PORT NODE" each, as the driver's bind does. Each node carries
// the phys the driver gives its input device, "TTY/serio0/input0", TTY the
// name of the terminal the port was attached on, which is what the
// per-port names rest on.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/input.h>
#include <linux/netlink.h>
#include <linux/tty.h>

#include "tvlib.h"

enum { MAX_PORTS = 8 };

// A port of the controller's protocol and the node made for it.
struct Follower {
    char Port[256];  // its DEVPATH, "/devices/..."
    int Fd;  // -1 while released
    int Multi;  // a multi-touch node
    char Node[80];
    unsigned Product;
    char Phys[64];  // "" when the port names no terminal
};

// The model whose node reports multi-touch positions: VOX.
enum { MULTI_TOUCH_MODEL = 2 };

static struct Follower followers[MAX_PORTS];
static int followerCount;
static const char *nodeFile;

// The value of KEY in a uevent's NUL-separated "KEY=value" fields.
static const char *uevent_field(const char *message, size_t length, const char *key) {
    size_t keyLength = strlen(key);
    for (size_t at = 0; at < length; at += strlen(message + at) + 1) {
        if (strncmp(message + at, key, keyLength) == 0 && message[at + keyLength] == '=') {
            return message + at + keyLength + 1;
        }
    }
    return NULL;
}

static void write_node_file(void) {
    if (nodeFile == NULL) return;
    char text[96] = "";
    const struct Follower *newest = followerCount > 0 ? &followers[followerCount - 1] : NULL;
    if (newest != NULL && newest->Fd >= 0) snprintf(text, sizeof text, "%s\n", newest->Node);
    tv_write_whole(nodeFile, text);
}

static void make_node(struct Follower *f) {
    char name[80];
    snprintf(name, sizeof name, "trelvin test stand-in 0031:%04x", f->Product);
    tv_uinput_phys = f->Phys[0] != '\0' ? f->Phys : NULL;
    f->Fd = f->Multi ? tv_uinput_create_mt_touch(BUS_RS232, 0x31, f->Product, name)
                     : tv_uinput_create_touch(BUS_RS232, 0x31, f->Product, name);
    if (f->Fd < 0) tv_die(tv_uinput_step);
    char event[64];
    if (tv_uinput_event_name(f->Fd, event, sizeof event, 10000, 500) != 0) tv_die(tv_uinput_step);
    snprintf(f->Node, sizeof f->Node, "/dev/input/%s", event);
    if (tv_wait_char_device(f->Node, 10000, 500) != 0) tv_fail("%s did not appear", f->Node);
    printf("add %s %s\n", f->Port, f->Node);
    fflush(stdout);
}

// Whether a follower's node already carries phys.
static int phys_taken(const char *phys) {
    for (int i = 0; i < followerCount; ++i) {
        if (strcmp(followers[i].Phys, phys) == 0) return 1;
    }
    return 0;
}

// The phys the driver gives the input device of the port at DEVPATH port,
// "TTY/serio0/input0", TTY the name of the terminal it was attached on:
// the terminal the port hangs under in sysfs (".../tty/ttyS1/serio2"), or
// for a pseudo-terminal, which sysfs does not show, the one under the
// serial-input discipline whose name no other node carries yet. "" when
// none is found.
static void port_phys(const char *port, char *phys, size_t size) {
    phys[0] = '\0';
    const char *tty = strstr(port, "/tty/");
    if (tty != NULL) {
        tty += 5;
        snprintf(phys, size, "%.*s/serio0/input0", (int)strcspn(tty, "/"), tty);
        return;
    }
    DIR *dir = opendir("/dev/pts");
    if (dir == NULL) return;
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL && phys[0] == '\0') {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        char path[300], name[64];
        snprintf(path, sizeof path, "/dev/pts/%s", entry->d_name);
        int fd = open(path, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        int ldisc = -1;
        int held = ioctl(fd, TIOCGETD, &ldisc) == 0 && ldisc == N_MOUSE;
        close(fd);
        snprintf(name, sizeof name, "pts%.30s/serio0/input0", entry->d_name);
        if (held && !phys_taken(name)) snprintf(phys, size, "%s", name);
    }
    closedir(dir);
}

static void add_port(const char *port, const char *model) {
    for (int i = 0; i < followerCount; ++i) {
        if (strcmp(followers[i].Port, port) == 0) return;
    }
    if (followerCount == MAX_PORTS) tv_fail("more than %d ports of protocol 0x31", MAX_PORTS);
    struct Follower *f = &followers[followerCount];
    snprintf(f->Port, sizeof f->Port, "%s", port);
    f->Product = (unsigned)strtoul(model, NULL, 16);
    f->Multi = f->Product == MULTI_TOUCH_MODEL;
    port_phys(port, f->Phys, sizeof f->Phys);
    make_node(f);
    ++followerCount;
    write_node_file();
}

// "release": the nodes go, the ports stay; "take": the released get new ones.
static void release_or_take(int take) {
    for (int i = 0; i < followerCount; ++i) {
        struct Follower *f = &followers[i];
        if (take && f->Fd < 0) {
            make_node(f);
        } else if (!take && f->Fd >= 0) {
            tv_uinput_destroy(f->Fd);
            f->Fd = -1;
            printf("remove %s %s\n", f->Port, f->Node);
            fflush(stdout);
            f->Node[0] = '\0';
        }
    }
    write_node_file();
}

static void remove_port(const char *port) {
    for (int i = 0; i < followerCount; ++i) {
        if (strcmp(followers[i].Port, port) != 0) continue;
        if (followers[i].Fd >= 0) {
            tv_uinput_destroy(followers[i].Fd);
            printf("remove %s %s\n", followers[i].Port, followers[i].Node);
            fflush(stdout);
        }
        memmove(&followers[i], &followers[i + 1], (size_t)(followerCount - i - 1) * sizeof followers[0]);
        --followerCount;
        write_node_file();
        return;
    }
}

// reads a one-line sysfs file of the port at /sys/bus/serio/devices/NAME.
static int read_port_id(const char *name, const char *file, char *value, size_t size) {
    char path[320];
    snprintf(path, sizeof path, "/sys/bus/serio/devices/%s/%s", name, file);
    FILE *in = fopen(path, "r");
    if (in == NULL) return -1;
    int ok = fgets(value, (int)size, in) != NULL;
    fclose(in);
    if (!ok) return -1;
    value[strcspn(value, "\n")] = '\0';
    return 0;
}

// The ports registered before the watch began.
static void add_present_ports(void) {
    DIR *dir = opendir("/sys/bus/serio/devices");
    if (dir == NULL) return;  // no serio bus yet: its ports come as uevents
    struct dirent *entry;
    while ((entry = readdir(dir)) != NULL) {
        if (entry->d_name[0] == '.') continue;
        char proto[16], model[16], link[320], target[320];
        if (read_port_id(entry->d_name, "id/proto", proto, sizeof proto) != 0 || strcmp(proto, "31") != 0 ||
            read_port_id(entry->d_name, "id/id", model, sizeof model) != 0) {
            continue;
        }
        snprintf(link, sizeof link, "/sys/bus/serio/devices/%s", entry->d_name);
        if (realpath(link, target) == NULL || strncmp(target, "/sys/", 5) != 0) continue;
        add_port(target + 4, model);
    }
    closedir(dir);
}

static void handle_uevent(int sock) {
    char message[8192];
    struct sockaddr_nl sender;
    socklen_t senderLength = sizeof sender;
    ssize_t length = recvfrom(sock, message, sizeof message - 1, 0, (struct sockaddr *)&sender, &senderLength);
    // Only the kernel's own messages: another process of the machine could
    // send to the group as well.
    if (length > 0 && (senderLength != sizeof sender || sender.nl_pid != 0)) return;
    if (length <= 0) {
        // A burst that overran the socket's buffer has lost events: start
        // over from what sysfs shows.
        if (length < 0 && errno == ENOBUFS) add_present_ports();
        return;
    }
    message[length] = '\0';
    const char *subsystem = uevent_field(message, (size_t)length, "SUBSYSTEM");
    const char *action = uevent_field(message, (size_t)length, "ACTION");
    const char *devpath = uevent_field(message, (size_t)length, "DEVPATH");
    if (subsystem == NULL || action == NULL || devpath == NULL || strcmp(subsystem, "serio") != 0) return;
    if (strcmp(action, "add") == 0) {
        const char *proto = uevent_field(message, (size_t)length, "SERIO_PROTO");
        const char *model = uevent_field(message, (size_t)length, "SERIO_ID");
        if (proto != NULL && strcmp(proto, "31") == 0) add_port(devpath, model != NULL ? model : "0");
    } else if (strcmp(action, "remove") == 0) {
        remove_port(devpath);
    }
}

// A line "X Y" from the touch FIFO, in pieces as they come.
static void handle_touch_input(int fifo) {
    static char line[128];
    static size_t used;
    ssize_t got = read(fifo, line + used, sizeof line - 1 - used);
    if (got <= 0) return;
    used += (size_t)got;
    char *end;
    while ((end = memchr(line, '\n', used)) != NULL) {
        *end = '\0';
        long x = -1, y = -1;
        char tty[32] = "", extra;
        int fields = sscanf(line, "%ld %ld %31s %c", &x, &y, tty, &extra);
        if (strcmp(line, "release") == 0 || strcmp(line, "take") == 0) {
            release_or_take(line[0] == 't');
        } else if ((fields != 2 && fields != 3) || x < 0 || y < 0 || x > TV_TOUCH_MAX || y > TV_TOUCH_MAX) {
            fprintf(stderr, "tv-standin: not a touch 'X Y [TTY]' from 0 to %d: '%s'\n", TV_TOUCH_MAX, line);
        } else {
            int touched = 0;
            size_t ttyLength = strlen(tty);
            for (int i = 0; i < followerCount; ++i) {
                if (followers[i].Fd < 0) continue;
                // With TTY, the node of that terminal's port alone, by its phys.
                if (ttyLength > 0 &&
                    (strncmp(followers[i].Phys, tty, ttyLength) != 0 || followers[i].Phys[ttyLength] != '/')) {
                    continue;
                }
                int written = followers[i].Multi ? tv_uinput_mt_touch(followers[i].Fd, (int)x, (int)y)
                                                 : tv_uinput_touch(followers[i].Fd, (int)x, (int)y);
                if (written != 0) tv_die("writing a touch to uinput");
                printf("touch %ld %ld %s\n", x, y, followers[i].Node);
                ++touched;
            }
            if (touched == 0) printf("touch %ld %ld none\n", x, y);
        }
        fflush(stdout);
        size_t rest = used - (size_t)(end + 1 - line);
        memmove(line, end + 1, rest);
        used = rest;
    }
    if (used == sizeof line - 1) used = 0;  // a line too long for any touch
}

static int follow(const char *touchFifo) {
    sigset_t stops;
    tv_block_stops(&stops);
    int stopFd = signalfd(-1, &stops, SFD_CLOEXEC);
    if (stopFd < 0) tv_die("signalfd");

    // The watch comes first, so that a port registered while the present
    // ones are read is not missed; one seen twice is added once.
    int sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (sock < 0) tv_die("netlink socket");
    struct sockaddr_nl address;
    memset(&address, 0, sizeof address);
    address.nl_family = AF_NETLINK;
    address.nl_groups = 1;  // the kernel's own uevents
    if (bind(sock, (struct sockaddr *)&address, sizeof address) != 0) tv_die("binding the uevent socket");
    int size = 1 << 20;
    (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);

    int fifo = -1;
    if (touchFifo != NULL) {
        if (mkfifo(touchFifo, 0600) != 0 && errno != EEXIST) tv_die("mkfifo");
        // Opened for writing as well, so that a writer closing it is no end.
        fifo = open(touchFifo, O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fifo < 0) tv_die("opening the touch FIFO");
    }

    write_node_file();
    add_present_ports();
    struct pollfd watched[3] = {{stopFd, POLLIN, 0}, {sock, POLLIN, 0}, {fifo, POLLIN, 0}};
    for (;;) {
        if (poll(watched, fifo >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            tv_die("poll");
        }
        if (watched[0].revents != 0) break;
        if (watched[1].revents != 0) handle_uevent(sock);
        if (fifo >= 0 && watched[2].revents != 0) handle_touch_input(fifo);
    }
    while (followerCount > 0) remove_port(followers[followerCount - 1].Port);
    return 0;
}

int main(int argc, char **argv) {
    tv_program = "tv-standin";
    unsigned vendor = 0x31, product = 0x0001, bus = BUS_RS232;
    int following = 0;
    const char *touchFifo = NULL;
    int opt;
    while ((opt = getopt(argc, argv, "v:p:b:fn:t:")) != -1) {
        switch (opt) {
        case 'v': vendor = (unsigned)tv_parse_number(optarg, 0xffff); break;
        case 'p': product = (unsigned)tv_parse_number(optarg, 0xffff); break;
        case 'b': bus = (unsigned)tv_parse_number(optarg, 0xffff); break;
        case 'f': following = 1; break;
        case 'n': nodeFile = optarg; break;
        case 't': touchFifo = optarg; break;
        default:
            fprintf(stderr, "usage: tv-standin [-v VENDOR] [-p PRODUCT] [-b BUS]\n"
                            "       tv-standin -f [-n NODE_FILE] [-t TOUCH_FIFO]\n");
            return 2;
        }
    }
    if (following) return follow(touchFifo);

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
