// Event-node link: find the input event node of the attached controller by
// its vendor number and publish it under the fixed link path.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/input.h>

#include "trelvin.h"

namespace {

constexpr int kNodeCount = EVENT_NODE_COUNT;
constexpr int kSweepIntervalMs = 1000;   // wait between sweeps that found nothing

#ifndef TRELVIN_NO_EARLY_WAKEUP
constexpr bool kEarlyWakeup = true;
#else
constexpr bool kEarlyWakeup = false;
#endif

#ifndef TRELVIN_NO_SYSFS_VENDOR
constexpr bool kSysfsVendor = true;
#else
constexpr bool kSysfsVendor = false;
#endif

#ifndef TRELVIN_NO_NAMED_SWEEP
constexpr bool kNamedSweep = true;
#else
constexpr bool kNamedSweep = false;
#endif

// Splits "<dir>/<name>" into the parent of dir, dir and the two last names.
bool SplitNodePrefix(const char *prefix, NodeWatch *watch) {
    const char *slash = std::strrchr(prefix, '/');
    if (slash == nullptr || slash == prefix) {
        return false;
    }
    const int dirLength = static_cast<int>(slash - prefix);
    if (dirLength >= static_cast<int>(sizeof watch->Dir)) {
        return false;
    }
    std::memcpy(watch->Dir, prefix, static_cast<size_t>(dirLength));
    watch->Dir[dirLength] = '\0';
    watch->NodeName = slash + 1;
    char *parentSlash = std::strrchr(watch->Dir, '/');
    if (parentSlash == nullptr) {
        return false;
    }
    watch->DirName = parentSlash + 1;
    const int parentLength = parentSlash == watch->Dir ? 1 : static_cast<int>(parentSlash - watch->Dir);
    std::memcpy(watch->Parent, watch->Dir, static_cast<size_t>(parentLength));
    watch->Parent[parentLength] = '\0';
    return true;
}

// Puts the watch on the node directory, or on its parent while the
// directory is missing.
void ArmNodeWatch(NodeWatch *watch) {
    if (watch->ParentWatch < 0) {
        // The parent first: a directory made between the two calls is then
        // still seen.
        watch->ParentWatch = inotify_add_watch(watch->Fd, watch->Parent, IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    }
    watch->DirWatch = inotify_add_watch(watch->Fd, watch->Dir, IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_ONLYDIR);
    if (watch->DirWatch >= 0 && watch->ParentWatch >= 0) {
        // A parent watch left in place only adds sweeps.
        (void)inotify_rm_watch(watch->Fd, watch->ParentWatch);
        watch->ParentWatch = -1;
    }
}

// The number of the node that name stands for when it is the node name
// followed by a number the sweep formats ("event7", not "event07" or
// "event7x"), within the sweep's range; -1 otherwise.
int NamedNode(const char *name, const char *nodeName) {
    const size_t length = std::strlen(nodeName);
    if (std::strncmp(name, nodeName, length) != 0) {
        return -1;
    }
    const char *digits = name + length;
    if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1] != '\0')) {
        return -1;
    }
    int node = 0;
    for (const char *at = digits; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9' || at - digits >= 3) {
            return -1;
        }
        node = node * 10 + (*at - '0');
    }
    return node < kNodeCount ? node : -1;
}

}  // namespace

void OpenNodeWatch(const char *prefix, NodeWatch *watch) {
    if (!kEarlyWakeup || !SplitNodePrefix(prefix, watch)) {
        return;
    }
    watch->Fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch->Fd >= 0) {
        ArmNodeWatch(watch);
    }
}

void CloseNodeWatch(NodeWatch *watch) {
    if (watch->Fd >= 0) {
        (void)close(watch->Fd);
        watch->Fd = -1;
    }
}

bool DrainNodeWatch(NodeWatch *watch, SweepKnowledge *knowledge) {
    alignas(struct inotify_event) char buffer[4096];
    bool sweep = false;
    bool rearm = false;
    for (;;) {
        const ssize_t length = read(watch->Fd, buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        for (ssize_t at = 0; at < length;) {
            struct inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char *name = event.len > 0 ? buffer + at + sizeof event : "";
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                // Changes were lost: none of the nodes is known any more.
                knowledge->Full = true;
                sweep = true;
            } else if (event.wd == watch->DirWatch) {
                if ((event.mask & IN_IGNORED) != 0) {
                    // The directory went away: wait for it to come back.
                    watch->DirWatch = -1;
                    rearm = true;
                } else if (const int node = NamedNode(name, watch->NodeName); node >= 0) {
                    knowledge->Named[node] = true;
                    sweep = true;
                }
            } else if (event.wd == watch->ParentWatch && std::strcmp(name, watch->DirName) == 0) {
                rearm = true;
            }
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
    if (rearm && watch->DirWatch < 0) {
        ArmNodeWatch(watch);
        if (watch->DirWatch >= 0) {
            // The directory is there again, maybe with nodes made before it
            // was watched, which no change names.
            knowledge->Full = true;
            sweep = true;
        }
    }
    return sweep;
}

namespace {

// True once the stop has been asked for on stopFd (-1: never).
bool StopAsked(int stopFd) {
    struct pollfd stop = {stopFd, POLLIN, 0};
    return poll(&stop, 1, 0) > 0;
}

// Waits for the next sweep, a full one a second after the last full sweep
// ended (fullEnded). Returns true when the stop was asked for, false when
// the next sweep is due. A change in the node directory brings a sweep
// forward: at once when the last sweep ended a window ago, otherwise to the
// end of that window, with the changes that come in between gathered up. A
// new node is then found without delay, and a burst of changes leads to one
// sweep per window, not one per change. Changes that keep coming do not put
// the full sweep off.
bool WaitBetweenSweeps(int stopFd, NodeWatch *watch, SweepKnowledge *knowledge, const struct timespec &fullEnded) {
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t fullDue = kSweepIntervalMs - MillisecondsSince(fullEnded);
    int64_t due = fullDue;
    for (;;) {
        const int64_t remaining = due - MillisecondsSince(start);
        if (remaining <= 0) {
            if (due == fullDue) {
                knowledge->Full = true;
            }
            return false;
        }
        struct pollfd fds[2] = {{stopFd, POLLIN, 0}, {watch->Fd, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(remaining));
        if (ready < 0 && errno != EINTR) {
            knowledge->Full = true;
            return false;
        }
        if (ready <= 0) {
            continue;
        }
        if (fds[0].revents != 0) {
            return true;
        }
        if (fds[1].revents != 0 && DrainNodeWatch(watch, knowledge)) {
            int64_t next = MillisecondsSince(start);
            if (next < SWEEP_COALESCE_MS) {
                next = SWEEP_COALESCE_MS;
            }
            if (next < due) {
                due = next;
            }
        }
    }
}

void *PublisherMain(void *argument) {
    auto *publisher = static_cast<EventLinkPublisher *>(argument);
    publisher->Result = CreateSymlinkThread(publisher);
    return nullptr;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// What asking one node came to.
enum class NodeAnswer {
    Absent,       // nothing stands there
    OtherVendor,  // by sysfs or by its own answer: not the controller's
    Unknown,      // there, but it could not be told what it is
    Linked,       // the controller's: the link was made
    Stopped,      // the stop came first
};

// Asks node number node whether it is the controller's, and links it when
// it is. Unless the build opens every node, the node is looked up first:
// its vendor, which sysfs publishes under the node's own device number, is
// read, and a node of another vendor is passed over unopened: opening it
// would open that device in its driver, and each close of an event node
// waits for the kernel. Going by the device number rather than by the
// node's name ties the vendor to the very node that would be opened. A
// node that claims vendor 0x31, or whose vendor cannot be read, is opened
// and its answer decides.
NodeAnswer AskNode(const char *nodePrefix, int node, const char *sysfsRoot, const char *linkPath, int stopFd) {
    char path[128];
    const int written = std::snprintf(path, sizeof path, "%s%d", nodePrefix, node);
    if (written < 0 || written >= static_cast<int>(sizeof path)) {
        return NodeAnswer::Unknown;
    }
    if (kSysfsVendor) {
        struct stat entry {};
        if (stat(path, &entry) != 0) {
            return errno == ENOENT ? NodeAnswer::Absent : NodeAnswer::Unknown;
        }
        const int vendor = S_ISCHR(entry.st_mode) ? ReadPublishedVendor(sysfsRoot, entry.st_rdev) : -1;
        if (vendor >= 0 && static_cast<unsigned int>(vendor) != CONTROLLER_PROTOCOL) {
            return NodeAnswer::OtherVendor;
        }
    }
    // Opening and closing nodes is what makes a sweep slow, so a stop is
    // looked for before each one rather than only between sweeps.
    if (StopAsked(stopFd)) {
        return NodeAnswer::Stopped;
    }
    const int handle = open(path, O_RDWR);
    if (handle < 0) {
        return errno == ENOENT ? NodeAnswer::Absent : NodeAnswer::Unknown;
    }
    struct input_id identity {};
    NodeAnswer answer = NodeAnswer::Unknown;
    if (ioctl(handle, EVIOCGID, &identity) != -1) {
        answer = identity.vendor == CONTROLLER_PROTOCOL ? NodeAnswer::Linked : NodeAnswer::OtherVendor;
    }
    if (answer == NodeAnswer::Linked) {
        // What came of it is read back from the path by whoever reports it.
        (void)PlaceEventLink(path, linkPath);
    }
    // The link does not depend on the node staying open.
    (void)close(handle);
    return answer;
}

// Asks the node and keeps what came of it; true when the sweep ends there
// (linked or stopped).
bool SweepStep(const char *nodePrefix, int node, const char *sysfsRoot, const char *linkPath, int stopFd,
               SweepKnowledge *knowledge, int *found) {
    const NodeAnswer answer = AskNode(nodePrefix, node, sysfsRoot, linkPath, stopFd);
    knowledge->Settled[node] = answer == NodeAnswer::Absent || answer == NodeAnswer::OtherVendor;
    if (answer == NodeAnswer::Linked) {
        *found = node;
    }
    return answer == NodeAnswer::Linked || answer == NodeAnswer::Stopped;
}

}  // namespace

int64_t MillisecondsSince(const struct timespec &start) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // In 64 bits: a 32-bit long holds only 24.8 days of milliseconds, and a
    // hold lasts longer than that.
    return static_cast<int64_t>(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

int PlaceEventLink(const char *target, const char *linkPath) {
    struct stat entry {};
    if (lstat(linkPath, &entry) != 0) {
        return symlink(target, linkPath) == 0 ? 0 : -1;
    }
    if (!S_ISLNK(entry.st_mode)) {
        return -1;  // not ours to replace
    }
    char current[128];
    const ssize_t length = readlink(linkPath, current, sizeof current);
    if (length >= 0 && static_cast<size_t>(length) == std::strlen(target) &&
        std::memcmp(current, target, static_cast<size_t>(length)) == 0) {
        return 0;
    }
    // A stale link from a run that ended without its teardown: the new link
    // is made under a hidden name beside it and renamed over it, so that the
    // fixed path never stops existing or points anywhere in between. The
    // name is the same for every run, so a run killed between the two steps
    // leaves nothing that the next one does not clear away.
    const char *slash = std::strrchr(linkPath, '/');
    const int dirLength = slash == nullptr ? 0 : static_cast<int>(slash - linkPath + 1);
    const char *base = linkPath + dirLength;
    char temporary[192];
    const int written = std::snprintf(temporary, sizeof temporary, "%.*s.%s.new", dirLength, linkPath, base);
    if (written < 0 || written >= static_cast<int>(sizeof temporary)) {
        return -1;
    }
    // A leftover of an earlier run under this name, if there is one.
    (void)unlink(temporary);
    if (symlink(target, temporary) != 0) {
        return -1;
    }
    if (rename(temporary, linkPath) != 0) {
        (void)unlink(temporary);
        return -1;
    }
    return 0;
}

void RemoveEventLink(const char *linkPath) {
    // Only a symbolic link is removed: an entry of another kind was never
    // made here, and the publisher leaves it alone too.
    struct stat entry {};
    if (lstat(linkPath, &entry) == 0 && S_ISLNK(entry.st_mode)) {
        // A link removed by someone else meanwhile is no error.
        (void)unlink(linkPath);
    }
}

int ReadPublishedVendor(const char *sysfsRoot, dev_t device) {
    char path[192];
    const int written = std::snprintf(path, sizeof path, "%s/dev/char/%u:%u/device/id/vendor", sysfsRoot,
                                      major(device), minor(device));
    if (written < 0 || written >= static_cast<int>(sizeof path)) {
        return -1;
    }
    // O_NONBLOCK: whatever stands in the file's place, the open does not wait.
    const int handle = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) {
        return -1;
    }
    // One byte more than the text may have, so that a longer one shows.
    char text[6];
    const ssize_t length = read(handle, text, sizeof text);
    (void)close(handle);
    if (length != 5 || text[4] != '\n') {
        return -1;
    }
    int vendor = 0;
    for (int at = 0; at < 4; ++at) {
        const int digit = HexDigit(text[at]);
        if (digit < 0) {
            return -1;
        }
        vendor = vendor * 16 + digit;
    }
    return vendor;
}

int SweepEventNodes(const char *nodePrefix, const char *sysfsRoot, const char *linkPath, int stopFd,
                    SweepKnowledge *knowledge) {
    SweepKnowledge scratch;
    if (knowledge == nullptr) {
        knowledge = &scratch;
    }
    *knowledge = SweepKnowledge{};
    knowledge->Full = false;
    knowledge->WasFull = true;
    int found = -1;
    for (int node = 0; node < kNodeCount; ++node) {
        if (SweepStep(nodePrefix, node, sysfsRoot, linkPath, stopFd, knowledge, &found)) {
            break;
        }
    }
    return found;
}

int SweepNamedNodes(const char *nodePrefix, const char *sysfsRoot, const char *linkPath, int stopFd,
                    SweepKnowledge *knowledge) {
    // Only the named nodes are asked when every other node below the
    // highest of them is known to be absent or another vendor's: a match
    // among them is then the lowest there is. A node that could not be told
    // what it is, above them, is left to the next full sweep.
    if (!kNamedSweep || knowledge->Full) {
        return SweepEventNodes(nodePrefix, sysfsRoot, linkPath, stopFd, knowledge);
    }
    bool named = false;
    bool full = false;
    for (int node = kNodeCount - 1; node >= 0 && !full; --node) {
        if (knowledge->Named[node]) {
            named = true;
        } else if (named && !knowledge->Settled[node]) {
            full = true;
        }
    }
    if (full || !named) {
        return SweepEventNodes(nodePrefix, sysfsRoot, linkPath, stopFd, knowledge);
    }
    knowledge->WasFull = false;
    int found = -1;
    for (int node = 0; node < kNodeCount; ++node) {
        if (!knowledge->Named[node]) {
            continue;
        }
        knowledge->Named[node] = false;
        if (SweepStep(nodePrefix, node, sysfsRoot, linkPath, stopFd, knowledge, &found)) {
            break;
        }
    }
    return found;
}

int CreateSymlinkThread(EventLinkPublisher *publisher) {
    const char *nodePrefix = publisher->NodePrefix;
    const char *linkPath = publisher->LinkPath;
    const int stopFd = publisher->StopFd;
    ServiceNotifier *notifier = publisher->Notifier;
    NodeWatch watch;
    OpenNodeWatch(nodePrefix, &watch);
    SweepKnowledge knowledge;
    struct timespec fullEnded {};
    int result = 1;
    for (bool waiting = false;;) {
        const int node = SweepNamedNodes(nodePrefix, publisher->SysfsRoot, linkPath, stopFd, &knowledge);
        if (knowledge.WasFull) {
            clock_gettime(CLOCK_MONOTONIC, &fullEnded);
        }
        if (node >= 0) {
            char path[128];
            (void)std::snprintf(path, sizeof path, "%s%d", nodePrefix, node);
            NotifyLinked(notifier, path, linkPath, stopFd);
            result = 0;
            break;
        }
        if (!waiting) {
            NotifyWaiting(notifier);
            waiting = true;
        }
        if (WaitBetweenSweeps(stopFd, &watch, &knowledge, fullEnded)) {
            break;
        }
    }
    CloseNodeWatch(&watch);
    return result;
}

EventLinkPublisher MakeEventLinkPublisher(const char *nodePrefix, const char *sysfsRoot, const char *linkPath,
                                          ServiceNotifier *notifier) {
    EventLinkPublisher publisher;
    publisher.NodePrefix = nodePrefix;
    publisher.SysfsRoot = sysfsRoot;
    publisher.LinkPath = linkPath;
    publisher.Notifier = notifier;
    return publisher;
}

int StartEventLinkPublisher(EventLinkPublisher *publisher) {
    publisher->StopFd = eventfd(0, EFD_CLOEXEC);
    if (publisher->StopFd < 0) {
        return -1;
    }
    // The publisher starts with the stop signals blocked, so that they reach
    // the thread that holds the line.
    const sigset_t stops = StopSignalSet();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &stops, &previous);
    const int created = pthread_create(&publisher->Thread, nullptr, PublisherMain, publisher);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (created != 0) {
        (void)close(publisher->StopFd);
        publisher->StopFd = -1;
        return -1;
    }
    return 0;
}

void StopEventLinkPublisher(EventLinkPublisher *publisher) {
    if (publisher->StopFd < 0) {
        return;
    }
    const uint64_t one = 1;
    // An eventfd write of 1 only fails when the counter is about to
    // overflow, which a single stop cannot reach.
    Unexamined(write(publisher->StopFd, &one, sizeof one));
    // The eventfd is closed only once the thread that polls it has ended.
    pthread_join(publisher->Thread, nullptr);
    (void)close(publisher->StopFd);
    publisher->StopFd = -1;
}
