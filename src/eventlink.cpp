// Event-node link: find the input event node of the attached controller by
// its vendor number and publish it under the fixed link path.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/input.h>

#include "eventlink-internal.h"
#include "zarvonix.h"

namespace {

// The largest node number the names are read for: nine digits, so that
// every number fits in an int.
constexpr int kMaxNodeDigits = 9;

// What the node directory's watch asks for. The deletions and moves away
// only count for the linked node; the directory's own move leaves the watch
// on a directory that is no longer the one at the path.
constexpr uint32_t kDirEvents = IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_MOVE_SELF |
                                IN_ONLYDIR;
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;

// ---------------------------------------------------------------------------
// The nodes' names, and the stop

// The number of the node that name stands for when it is the node name
// followed by a number as the kernel writes it ("event7", not "event07" or
// "event7x"); -1 otherwise.
int NodeNumber(const char *name, const char *nodeName) {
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
        if (*at < '0' || *at > '9' || at - digits >= kMaxNodeDigits) {
            return -1;
        }
        node = node * 10 + (*at - '0');
    }
    return node;
}

// Whether node is in list, of count entries.
bool Listed(const int *list, int count, int node) {
    for (int at = 0; at < count; ++at) {
        if (list[at] == node) {
            return true;
        }
    }
    return false;
}

// True once the stop has been asked for on stopFd (-1: never).
bool StopAsked(int stopFd) {
    struct pollfd stop = {stopFd, POLLIN, 0};
    return poll(&stop, 1, 0) > 0;
}

// Splits "<dir>/<name>" into dir, to open, and the nodes' name; -1 when the
// prefix names no directory or it does not fit.
int SplitDir(const char *prefix, char *dir, size_t size, const char **name) {
    const char *slash = std::strrchr(prefix, '/');
    if (slash == nullptr) {
        return -1;
    }
    const size_t length = slash == prefix ? 1 : static_cast<size_t>(slash - prefix);
    if (length >= size) {
        return -1;
    }
    std::memcpy(dir, prefix, length);
    dir[length] = '\0';
    *name = slash + 1;
    return 0;
}

// ---------------------------------------------------------------------------
// The watch of the node directory

// Splits "<dir>/<name>" as SplitDir does, and dir again into its parent and
// its last name; -1 where the prefix has no such parts or they do not fit.
// Nodes right under the root have no directory with a parent to watch.
int SplitNodePrefix(const char *prefix, NodeWatch *watch) {
    if (SplitDir(prefix, watch->Dir, sizeof watch->Dir, &watch->NodeName) != 0 || watch->NodeName == prefix + 1) {
        return -1;
    }
    char *parentSlash = std::strrchr(watch->Dir, '/');
    if (parentSlash == nullptr) {
        return -1;
    }
    watch->DirName = parentSlash + 1;
    const int parentLength = parentSlash == watch->Dir ? 1 : static_cast<int>(parentSlash - watch->Dir);
    std::memcpy(watch->Parent, watch->Dir, static_cast<size_t>(parentLength));
    watch->Parent[parentLength] = '\0';
    return 0;
}

// Puts the watch on the node directory, or on its parent while the
// directory is missing. Also a re-arm: a watch left on a directory that is
// no longer at the path (moved away, or replaced while its end went unseen)
// is taken off.
void ArmNodeWatch(NodeWatch *watch) {
    if (watch->ParentWatch < 0) {
        // The parent first: a directory made between the two calls is then
        // still seen.
        watch->ParentWatch = inotify_add_watch(watch->Fd, watch->Parent, kParentEvents);
    }
    const int dir = inotify_add_watch(watch->Fd, watch->Dir, kDirEvents);
    if (watch->DirWatch >= 0 && dir != watch->DirWatch) {
        // Fails for a watch that has already ended, which is as good.
        (void)inotify_rm_watch(watch->Fd, watch->DirWatch);
    }
    watch->DirWatch = dir;
    if (watch->DirWatch >= 0 && watch->ParentWatch >= 0) {
        // A parent watch left in place only adds sweeps.
        (void)inotify_rm_watch(watch->Fd, watch->ParentWatch);
        watch->ParentWatch = -1;
    }
}

// Takes watch wd off, as one that no longer watches what it was put on; a
// watch that has ended already makes this fail, which is as good.
void DropWatch(const NodeWatch *watch, int *wd) {
    (void)inotify_rm_watch(watch->Fd, *wd);
    *wd = -1;
}

// What changes read from the watch call for.
struct NodeChanges {
    bool Sweep = false;  // a sweep, or a look at the linked node
    bool Rearm = false;  // a watch ended or was moved away
    bool Lost = false;   // changes were lost
};

// A change seen on the node directory's own watch.
void TakeDirChange(NodeWatch *watch, SweepKnowledge *knowledge, uint32_t mask, const char *name,
                   NodeChanges *changes) {
    if ((mask & (IN_IGNORED | IN_MOVE_SELF)) != 0) {
        // The directory went away, or was moved away (the one at the path,
        // if any, is another): wait for it to come back. The linked node
        // went with it.
        if ((mask & IN_IGNORED) != 0) {
            watch->DirWatch = -1;
        } else {
            DropWatch(watch, &watch->DirWatch);
        }
        changes->Rearm = true;
        if (knowledge->Linked >= 0) {
            knowledge->LinkedChanged = true;
            changes->Sweep = true;
        }
        return;
    }
    if (watch->LinkName[0] != '\0' && std::strcmp(name, watch->LinkName) == 0) {
        // Whoever changed the link, it is looked at again: put right where
        // it no longer leads to a live node of the controller, or made where
        // something stood in its way.
        knowledge->LinkChanged = true;
        changes->Sweep = true;
        return;
    }
    const int node = NodeNumber(name, watch->NodeName);
    if (node < 0) {
        return;
    }
    if (node == knowledge->Linked) {
        knowledge->LinkedChanged = true;
        changes->Sweep = true;
    }
    if ((mask & (IN_CREATE | IN_ATTRIB | IN_MOVED_TO)) != 0) {
        NoteChangedNode(knowledge, node);
        changes->Sweep = true;
    }
}

// A change seen on the watch of the parent, while the directory is missing.
void TakeParentChange(NodeWatch *watch, uint32_t mask, const char *name, NodeChanges *changes) {
    if ((mask & IN_IGNORED) != 0) {
        watch->ParentWatch = -1;
        changes->Rearm = true;
    } else if ((mask & IN_MOVE_SELF) != 0) {
        DropWatch(watch, &watch->ParentWatch);
        changes->Rearm = true;
    } else if (std::strcmp(name, watch->DirName) == 0) {
        changes->Rearm = true;
    }
}

// ---------------------------------------------------------------------------
// The question to a node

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
    Controllers,  // the controller's
    Stopped,      // the stop came first
};

// Asks the node at path whether it is the controller's, its identity in
// identity when it is. The node is looked up first: its
// vendor, which sysfs publishes under the node's own device number, is
// read, and a node of another vendor is passed over unopened: opening it
// would open that device in its driver, and each close of an event node
// waits for the kernel. Going by the device number rather than by the
// node's name ties the vendor to the very node that would be opened. A
// node that claims vendor 0x31, or whose vendor cannot be read, is opened
// and its answer decides.
NodeAnswer AskNode(const char *path, const char *sysfsRoot, int stopFd, struct stat *identity) {
    struct stat entry {};
    if (stat(path, &entry) != 0) {
        return errno == ENOENT ? NodeAnswer::Absent : NodeAnswer::Unknown;
    }
    const int vendor = S_ISCHR(entry.st_mode) ? ReadPublishedVendor(sysfsRoot, entry.st_rdev) : -1;
    if (vendor >= 0 && static_cast<unsigned int>(vendor) != CONTROLLER_PROTOCOL) {
        return NodeAnswer::OtherVendor;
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
    struct input_id device {};
    NodeAnswer answer = NodeAnswer::Unknown;
    if (ioctl(handle, EVIOCGID, &device) != -1) {
        answer = device.vendor == CONTROLLER_PROTOCOL ? NodeAnswer::Controllers : NodeAnswer::OtherVendor;
    }
    // The node that answered, as the link is later checked against: fstat
    // of an open descriptor fails only on a bad one.
    if (answer == NodeAnswer::Controllers && fstat(handle, identity) != 0) {
        answer = NodeAnswer::Unknown;
    }
    // The link does not depend on the node staying open.
    (void)close(handle);
    return answer;
}

// ---------------------------------------------------------------------------
// The sweep

// Keeps in the list of unknown nodes whether node is one.
void NoteUnknown(SweepKnowledge *knowledge, int node, bool unknown) {
    const int count = knowledge->UnknownCount;
    if (knowledge->UnknownLost) {
        return;  // any node may be unknown until the next full sweep
    }
    for (int at = 0; at < count; ++at) {
        if (knowledge->Unknown[at] == node) {
            if (!unknown) {
                knowledge->Unknown[at] = knowledge->Unknown[count - 1];
                --knowledge->UnknownCount;
            }
            return;
        }
    }
    if (unknown && count < SWEEP_KNOWN_NODES) {
        knowledge->Unknown[count] = node;
        ++knowledge->UnknownCount;
    } else if (unknown) {
        knowledge->UnknownLost = true;
    }
}

void PublishNode(const char *nodePrefix, const char *sysfsRoot, const char *path, const char *linkPath);

// Asks node number node, links it where it is the controller's (linkPath
// null: only asks) and keeps in knowledge what came of it. The answer: the
// sweep ends at the controller's node and at the stop.
NodeAnswer SweepStep(const char *nodePrefix, int node, const char *sysfsRoot, const char *linkPath, int stopFd,
                     SweepKnowledge *knowledge) {
    char path[128];
    const int written = std::snprintf(path, sizeof path, "%s%d", nodePrefix, node);
    struct stat identity {};
    const NodeAnswer answer = written < 0 || written >= static_cast<int>(sizeof path)
                                  ? NodeAnswer::Unknown
                                  : AskNode(path, sysfsRoot, stopFd, &identity);
    if (answer == NodeAnswer::Stopped) {
        return answer;
    }
    if (answer == NodeAnswer::Controllers && linkPath != nullptr) {
        // What came of it is read back from the path by whoever reports it.
        PublishNode(nodePrefix, sysfsRoot, path, linkPath);
    }
    NoteUnknown(knowledge, node, answer == NodeAnswer::Unknown);
    if (answer == NodeAnswer::Controllers) {
        knowledge->Linked = node;
        knowledge->LinkedDevice = identity.st_dev;
        knowledge->LinkedInode = identity.st_ino;
        knowledge->LinkedChanged = false;
    }
    return answer;
}

// Whether the sweep ends at a node that answered so.
bool EndsSweep(NodeAnswer answer) {
    return answer == NodeAnswer::Controllers || answer == NodeAnswer::Stopped;
}

// How many node numbers one pass over the directory gathers: more than the
// kernel ever names (event0 to event31 and event256 to event1023), so that
// a sweep reads /dev/input once; a directory with more nodes above the
// last one asked is read again for the rest.
constexpr int kBatchNodes = 1024;

// The node numbers in the directory above after, the lowest kBatchNodes of
// them in ascending order, into batch; *more when there are others above
// them. -1 when the directory cannot be read, with errno set.
int ListNodes(int dirFd, const char *name, int after, int *batch, bool *more) {
    *more = false;
    if (lseek(dirFd, 0, SEEK_SET) != 0) {
        return -1;
    }
    int count = 0;
    // Gathered as they come and sorted once; only past kBatchNodes is each
    // further node put in its place, the highest giving way.
    bool sorted = false;
    alignas(struct dirent64) char buffer[4096];
    for (;;) {
        const ssize_t length = getdents64(dirFd, buffer, sizeof buffer);
        if (length < 0) {
            return -1;
        }
        if (length == 0) {
            break;
        }
        for (ssize_t at = 0; at < length;) {
            struct dirent64 entry;
            // The fixed part only; the name is read where it stands.
            std::memcpy(&entry, buffer + at, offsetof(struct dirent64, d_name));
            const int node = NodeNumber(buffer + at + offsetof(struct dirent64, d_name), name);
            at += entry.d_reclen;
            // Names are unique, and so are the numbers read from them.
            if (node <= after) {
                continue;
            }
            if (count < kBatchNodes) {
                batch[count++] = node;
                continue;
            }
            *more = true;
            if (!sorted) {
                std::sort(batch, batch + count);
                sorted = true;
            }
            if (node > batch[count - 1]) {
                continue;  // comes in the next pass
            }
            int *place = std::upper_bound(batch, batch + count, node);
            std::memmove(place + 1, place, static_cast<size_t>(batch + count - 1 - place) * sizeof *batch);
            *place = node;
        }
    }
    if (!sorted) {
        std::sort(batch, batch + count);
    }
    return count;
}

// ---------------------------------------------------------------------------
// The link

// What the link at linkPath reads, NUL-ended, into target; -1 when nothing
// is there, it is no link or what it reads does not fit.
int ReadLinkTarget(const char *linkPath, char *target, size_t size) {
    const ssize_t length = readlink(linkPath, target, size - 1);
    if (length < 0) {
        return -1;
    }
    target[length] = '\0';
    return 0;
}

// Whether the link at linkPath reads exactly target.
bool LinkLeadsTo(const char *linkPath, const char *target) {
    char current[128];
    const ssize_t length = readlink(linkPath, current, sizeof current);
    return length >= 0 && static_cast<size_t>(length) == std::strlen(target) &&
           std::memcmp(current, target, static_cast<size_t>(length)) == 0;
}

// Removes the link while it leads to target: one that another run has made
// anew meanwhile is its to keep.
void RemoveLinkTo(const char *linkPath, const char *target) {
    if (LinkLeadsTo(linkPath, target)) {
        // Gone meanwhile is as good.
        (void)unlink(linkPath);
    }
}

// Links path, the controller's node, unless the link already leads to a
// live controller node: another run's panel keeps the link that leads to
// it, even when a lower node comes.
void PublishNode(const char *nodePrefix, const char *sysfsRoot, const char *path, const char *linkPath) {
    struct stat identity {};
    if (!LinkLeadsTo(linkPath, path) && LinkedControllerNode(nodePrefix, sysfsRoot, linkPath, &identity) >= 0) {
        return;
    }
    (void)PlaceEventLink(path, linkPath);
}

// The process number in name when it is a hidden replacement of the link
// base, ".BASE.PID.new"; -1 otherwise.
long LeftoverProcess(const char *name, const char *base) {
    const size_t baseLength = std::strlen(base);
    if (name[0] != '.' || std::strncmp(name + 1, base, baseLength) != 0 || name[baseLength + 1] != '.') {
        return -1;
    }
    const char *digits = name + baseLength + 2;
    long process = 0;
    const char *at = digits;
    for (; *at >= '0' && *at <= '9' && at - digits < kMaxNodeDigits; ++at) {
        process = process * 10 + (*at - '0');
    }
    return at != digits && std::strcmp(at, ".new") == 0 ? process : -1;
}

// Removes the hidden replacements of the link that processes no longer
// running left in its directory (the first dirLength characters of
// linkPath).
void ClearLeftovers(const char *linkPath, int dirLength, const char *base) {
    char dir[160];
    if (std::snprintf(dir, sizeof dir, "%.*s", dirLength == 0 ? 1 : dirLength, dirLength == 0 ? "." : linkPath) >=
        static_cast<int>(sizeof dir)) {
        return;
    }
    const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return;
    }
    alignas(struct dirent64) char buffer[4096];
    for (ssize_t length; (length = getdents64(dirFd, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < length;) {
            struct dirent64 entry;
            std::memcpy(&entry, buffer + at, offsetof(struct dirent64, d_name));
            const char *name = buffer + at + offsetof(struct dirent64, d_name);
            at += entry.d_reclen;
            const long process = LeftoverProcess(name, base);
            // A process that runs, whoever's, keeps its own; EPERM means
            // one runs.
            if (process > 0 && process != static_cast<long>(getpid()) && kill(static_cast<pid_t>(process), 0) != 0 &&
                errno == ESRCH) {
                (void)unlinkat(dirFd, name, 0);
            }
        }
    }
    (void)close(dirFd);
}

// The phys of device's input device, NUL-ended, into phys; its length, -1
// when there is none or it cannot be read.
int ReadPhys(const char *sysfsRoot, dev_t device, char *phys, size_t size) {
    char path[192];
    const int written = std::snprintf(path, sizeof path, "%s/dev/char/%u:%u/device/phys", sysfsRoot, major(device),
                                      minor(device));
    if (written < 0 || written >= static_cast<int>(sizeof path)) {
        return -1;
    }
    const int handle = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (handle < 0) {
        return -1;
    }
    const ssize_t length = read(handle, phys, size - 1);
    (void)close(handle);
    if (length <= 1) {
        return -1;  // no phys given: nobody's that can be told
    }
    phys[length] = '\0';
    return static_cast<int>(length);
}

// The driver's "PORT/serio0/input0", PORT the terminal's name.
bool PhysOfPort(const char *phys, const char *port) {
    const size_t portLength = std::strlen(port);
    return std::strncmp(phys, port, portLength) == 0 && phys[portLength] == '/';
}

// Whether the live controller node at path, of identity, is this run's
// own: its phys names the held port or, where that cannot be read, it is
// the very node this run linked.
bool OwnNode(const EventLinkPublisher *publisher, const char *path, const struct stat &identity) {
    struct stat device {};
    const int owner = stat(path, &device) == 0 && S_ISCHR(device.st_mode)
                          ? NodeOfPort(publisher->SysfsRoot, device.st_rdev, publisher->Port)
                          : -1;
    const bool held = publisher->HeldInode != 0 && identity.st_dev == publisher->HeldDevice &&
                      identity.st_ino == publisher->HeldInode;
    return owner == 1 || (owner < 0 && held);
}

// Whether the node at path is the kernel driver's for a serial port that
// is not this run's: its phys is "PORT/serio0/input0", of another PORT.
// Such a port is held by a run of its own, which keeps the link true once
// it leads there; a node that names no port has nobody to. Where this
// run's port is not known, no node can be told to be another's.
bool OtherPortsNode(const EventLinkPublisher *publisher, const char *path) {
    struct stat device {};
    char phys[80];
    if (publisher->Port[0] == '\0' || stat(path, &device) != 0 || !S_ISCHR(device.st_mode) ||
        ReadPhys(publisher->SysfsRoot, device.st_rdev, phys, sizeof phys) < 0) {
        return false;
    }
    constexpr char kSerialInput[] = "/serio0/input0\n";
    const char *form = std::strstr(phys, kSerialInput);
    return form != nullptr && form != phys && form[sizeof kSerialInput - 1] == '\0' && !PhysOfPort(phys, publisher->Port);
}

// The lowest live controller node of another run's port, its path in path;
// -1 when there is none.
int OtherPanelNode(const EventLinkPublisher *publisher, char *path, size_t size) {
    char dir[128];
    const char *name = nullptr;
    if (SplitDir(publisher->NodePrefix, dir, sizeof dir, &name) != 0) {
        return -1;
    }
    const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        return -1;
    }
    int found = -1;
    for (int after = -1; found < 0;) {
        int batch[kBatchNodes];
        bool more = false;
        const int count = ListNodes(dirFd, name, after, batch, &more);
        for (int at = 0; at < count && found < 0; ++at) {
            struct stat identity {};
            const int written = std::snprintf(path, size, "%s%d", publisher->NodePrefix, batch[at]);
            if (written < 0 || static_cast<size_t>(written) >= size) {
                continue;
            }
            if (OtherPortsNode(publisher, path) &&
                AskNode(path, publisher->SysfsRoot, -1, &identity) == NodeAnswer::Controllers) {
                found = batch[at];
            }
        }
        if (count <= 0 || !more) {
            break;
        }
        after = batch[count - 1];
    }
    (void)close(dirFd);
    return found;
}

// ---------------------------------------------------------------------------
// The hold

// Whether path is still the file that the sweep linked.
bool LinkedNodeStands(const char *path, const SweepKnowledge &knowledge) {
    struct stat entry {};
    return stat(path, &entry) == 0 && entry.st_dev == knowledge.LinkedDevice && entry.st_ino == knowledge.LinkedInode;
}

// A hold of the link: the node it leads to for this run, and what the
// publisher keeps of the nodes. Shared with the wait for READY=1, during
// which changes are taken as they come.
struct Hold {
    EventLinkPublisher *Publisher;
    NodeWatch *Watch;
    SweepKnowledge *Knowledge;
    char Path[128];       // the held node
    bool Gone = false;    // the held node went, and the link with it
    bool Blocked = false; // something that is not a link stands at the link path
    bool StatusDue = true;
};

void NoteHeld(Hold *hold, const struct stat &identity) {
    hold->Knowledge->LinkedDevice = identity.st_dev;
    hold->Knowledge->LinkedInode = identity.st_ino;
    hold->Publisher->HeldDevice = identity.st_dev;
    hold->Publisher->HeldInode = identity.st_ino;
}

// Puts the link right while the held node stands: made where it is
// missing, replaced where it leads to anything but a live controller node,
// and followed where it leads to another one (another run's panel, which
// keeps it).
void SettleLink(Hold *hold) {
    const EventLinkPublisher *publisher = hold->Publisher;
    const char *linkPath = publisher->LinkPath;
    if (LinkLeadsTo(linkPath, hold->Path)) {
        hold->StatusDue = hold->StatusDue || hold->Blocked;
        hold->Blocked = false;
        return;
    }
    struct stat entry {};
    if (lstat(linkPath, &entry) == 0 && !S_ISLNK(entry.st_mode)) {
        // Tried again when the directory changes; the status says why.
        hold->StatusDue = hold->StatusDue || !hold->Blocked;
        hold->Blocked = true;
        return;
    }
    hold->Blocked = false;
    hold->StatusDue = true;
    struct stat identity {};
    const int other = LinkedControllerNode(publisher->NodePrefix, publisher->SysfsRoot, linkPath, &identity);
    if (other >= 0) {
        (void)std::snprintf(hold->Path, sizeof hold->Path, "%s%d", publisher->NodePrefix, other);
        hold->Knowledge->Linked = other;
        NoteHeld(hold, identity);
        return;
    }
    // Read back by the status.
    (void)PlaceEventLink(hold->Path, linkPath);
}

// Takes what the changes noted: false once the held node is gone. Its
// link is left to the sweep that follows at once, which replaces it in one
// step where another controller node is there and removes it where none
// is; removeGone: removed now, where no sweep can follow at once.
bool KeepLinkTrue(Hold *hold, bool removeGone) {
    SweepKnowledge *knowledge = hold->Knowledge;
    if (hold->Gone) {
        return false;
    }
    if (knowledge->LinkedChanged || knowledge->Full) {
        knowledge->LinkedChanged = false;
        knowledge->Full = false;
        if (!LinkedNodeStands(hold->Path, *knowledge)) {
            if (removeGone) {
                RemoveLinkTo(hold->Publisher->LinkPath, hold->Path);
            }
            knowledge->Linked = -1;
            hold->Gone = true;
            return false;
        }
    }
    if (knowledge->LinkChanged) {
        knowledge->LinkChanged = false;
        SettleLink(hold);
    }
    return true;
}

// What the wait for READY=1 hands on from the node directory's watch.
void TakeChangesDuringNotification(void *context) {
    auto *hold = static_cast<Hold *>(context);
    (void)DrainNodeWatch(hold->Watch, hold->Knowledge);
    (void)KeepLinkTrue(hold, true);
}

// Tells the manager what stands at the link now, READY=1 the first time;
// the changes that come while that waits are taken meanwhile.
void TellLinked(Hold *hold, int stopFd) {
    ServiceNotifier *notifier = hold->Publisher->Notifier;
    if (notifier == nullptr) {
        return;
    }
    if (hold->Watch->Fd >= 0) {
        notifier->WakeFd = hold->Watch->Fd;
        notifier->Woken = TakeChangesDuringNotification;
        notifier->WakeContext = hold;
    }
    NotifyLinked(notifier, hold->Path, hold->Publisher->LinkPath, stopFd);
    notifier->WakeFd = -1;
    notifier->Woken = nullptr;
    notifier->WakeContext = nullptr;
}

// Keeps the link true for as long as the held node is there; true when the
// stop came first. Once a change names the node, or changes may have been
// lost, the path is looked at: when it no longer is the node that was
// linked, false comes back, for the sweep that puts the link right. A change that
// names the link puts it right. With the directory watched, the wait has no
// timer; without, the node and the link are looked at once per interval.
bool HoldLink(Hold *hold, int stopFd, int intervalMs) {
    SweepKnowledge *knowledge = hold->Knowledge;
    NodeWatch *watch = hold->Watch;
    // The sweep that linked the node ended there, before the other nodes:
    // what it left unknown matters once the node goes, not now.
    knowledge->Full = false;
    // The sweep left a link to another live controller node in place.
    knowledge->LinkChanged = true;
    for (;;) {
        knowledge->ChangedNodeCount = 0;
        if (!KeepLinkTrue(hold, false)) {
            return false;
        }
        if (hold->StatusDue) {
            hold->StatusDue = false;
            TellLinked(hold, stopFd);
            continue;  // what came meanwhile
        }
        const bool watched = watch->Fd >= 0 && watch->DirWatch >= 0;
        struct pollfd fds[2] = {{stopFd, POLLIN, 0}, {watch->Fd, POLLIN, 0}};
        const int ready = poll(fds, 2, watched ? -1 : intervalMs);
        if (ready < 0 && errno != EINTR) {
            // The wait itself failed: the node is looked at once per
            // interval instead.
            const struct timespec pause = {intervalMs / 1000, (intervalMs % 1000) * 1000000L};
            (void)nanosleep(&pause, nullptr);
            knowledge->LinkedChanged = true;
            knowledge->LinkChanged = true;
            continue;
        }
        if (ready > 0 && fds[0].revents != 0) {
            return true;
        }
        if (ready > 0 && fds[1].revents != 0) {
            (void)DrainNodeWatch(watch, knowledge);
        } else if (ready == 0) {
            knowledge->LinkedChanged = true;
            knowledge->LinkChanged = true;
            if (watch->Fd >= 0 && watch->DirWatch < 0 && watch->ParentWatch < 0) {
                ArmNodeWatch(watch);
            }
        }
    }
}

// Removes a link that leads to no live controller node: one left by a run
// that ended without its teardown, or made by anyone else.
void DropStaleLink(const EventLinkPublisher *publisher) {
    char target[128];
    if (ReadLinkTarget(publisher->LinkPath, target, sizeof target) != 0) {
        return;
    }
    struct stat identity {};
    if (LinkedControllerNode(publisher->NodePrefix, publisher->SysfsRoot, publisher->LinkPath, &identity) < 0) {
        RemoveLinkTo(publisher->LinkPath, target);
    }
}

// ---------------------------------------------------------------------------
// The thread

// Waits for the next sweep, a full one intervalMs after the last full sweep
// ended (fullEnded). Returns true when the stop was asked for, false when
// the next sweep is due. A change in the node directory brings a sweep
// forward: at once when the last sweep ended a window ago, otherwise to the
// end of that window, with the changes that come in between gathered up. A
// new node is then found without delay, and a burst of changes leads to one
// sweep per window, not one per change. Changes that keep coming do not put
// the full sweep off.
bool WaitBetweenSweeps(int stopFd, int intervalMs, NodeWatch *watch, SweepKnowledge *knowledge,
                       const struct timespec &fullEnded) {
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t fullDue = intervalMs - MillisecondsSince(fullEnded);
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
    CreateSymlinkThread(publisher);
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The watch of the node directory

void OpenNodeWatch(const char *prefix, NodeWatch *watch, const char *linkPath) {
    if (SplitNodePrefix(prefix, watch) != 0) {
        return;
    }
    const size_t dirLength = std::strlen(watch->Dir);
    if (linkPath != nullptr && std::strncmp(linkPath, watch->Dir, dirLength) == 0 && linkPath[dirLength] == '/' &&
        std::strchr(linkPath + dirLength + 1, '/') == nullptr) {
        watch->LinkName = linkPath + dirLength + 1;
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

void NoteChangedNode(SweepKnowledge *knowledge, int node) {
    int count = knowledge->ChangedNodeCount;
    if (Listed(knowledge->ChangedNodes, count, node)) {
        return;
    }
    if (count >= SWEEP_KNOWN_NODES) {
        knowledge->Full = true;
        return;
    }
    // In ascending order, so that the named sweep asks the lowest first.
    for (; count > 0 && knowledge->ChangedNodes[count - 1] > node; --count) {
        knowledge->ChangedNodes[count] = knowledge->ChangedNodes[count - 1];
    }
    knowledge->ChangedNodes[count] = node;
    ++knowledge->ChangedNodeCount;
}

bool TakeNodeChanges(NodeWatch *watch, SweepKnowledge *knowledge, const char *events, size_t length) {
    NodeChanges changes;
    for (size_t at = 0; at + sizeof(struct inotify_event) <= length;) {
        struct inotify_event event;
        std::memcpy(&event, events + at, sizeof event);
        const char *name = event.len > 0 ? events + at + sizeof event : "";
        if ((event.mask & IN_Q_OVERFLOW) != 0) {
            // Changes were lost, the end of a watch among them maybe.
            changes.Lost = true;
        } else if (event.wd == watch->DirWatch) {
            TakeDirChange(watch, knowledge, event.mask, name, &changes);
        } else if (event.wd == watch->ParentWatch) {
            TakeParentChange(watch, event.mask, name, &changes);
        }
        at += sizeof event + event.len;
    }
    if (changes.Lost) {
        // The watch may have ended or been moved away unseen: it is put on
        // the directory at the path again.
        ArmNodeWatch(watch);
    } else if (changes.Rearm && watch->DirWatch < 0) {
        ArmNodeWatch(watch);
        if (watch->DirWatch < 0) {
            return changes.Sweep;
        }
        // A directory watched anew, maybe with nodes made before it was
        // watched, which no change names.
    } else {
        return changes.Sweep;
    }
    knowledge->Full = true;
    knowledge->LinkedChanged = true;
    knowledge->LinkChanged = true;
    return true;
}

bool DrainNodeWatch(NodeWatch *watch, SweepKnowledge *knowledge) {
    alignas(struct inotify_event) char buffer[4096];
    bool sweep = false;
    for (;;) {
        const ssize_t length = read(watch->Fd, buffer, sizeof buffer);
        if (length <= 0) {
            return sweep;
        }
        sweep = TakeNodeChanges(watch, knowledge, buffer, static_cast<size_t>(length)) || sweep;
    }
}

// ---------------------------------------------------------------------------
// The question to a node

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

// ---------------------------------------------------------------------------
// The sweep

int SweepEventNodes(const char *nodePrefix, const char *sysfsRoot, const char *linkPath, int stopFd,
                    SweepKnowledge *knowledge) {
    SweepKnowledge scratch;
    if (knowledge == nullptr) {
        knowledge = &scratch;
    }
    *knowledge = SweepKnowledge{};
    knowledge->WasFull = true;
    // The directory's own entries, lowest number first, so that no range
    // of numbers is assumed: the kernel names its first 32 event nodes
    // event0 to event31 and the next ones from event256 on.
    char dir[128];
    const char *name = nullptr;
    if (SplitDir(nodePrefix, dir, sizeof dir, &name) != 0) {
        return -1;
    }
    const int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) {
        // No directory, no nodes: all is known. Otherwise nothing is.
        knowledge->Full = errno != ENOENT && errno != ENOTDIR;
        return -1;
    }
    int found = -1;
    // Ended at the controller's node or by the stop, before the rest.
    bool cutShort = false;
    for (int after = -1; !cutShort;) {
        int batch[kBatchNodes];
        bool more = false;
        const int count = ListNodes(dirFd, name, after, batch, &more);
        if (count < 0) {
            break;
        }
        for (int at = 0; at < count && !cutShort; ++at) {
            const NodeAnswer answer = SweepStep(nodePrefix, batch[at], sysfsRoot, linkPath, stopFd, knowledge);
            found = answer == NodeAnswer::Controllers ? batch[at] : found;
            cutShort = EndsSweep(answer);
        }
        if (!more) {
            // The lists are whole where every node was asked; where the sweep
            // was cut short, the next one passes over every node again.
            knowledge->Full = cutShort;
            break;
        }
        after = batch[count - 1];
    }
    (void)close(dirFd);
    return found;
}

int SweepNamedNodes(const char *nodePrefix, const char *sysfsRoot, const char *linkPath, int stopFd,
                    SweepKnowledge *knowledge) {
    // Only the named nodes are asked when every other node below the
    // highest of them is known to be absent or another vendor's: a match
    // among them is then the lowest there is. A node that could not be told
    // what it is, above them, is left to the next full sweep.
    if (knowledge->Full || knowledge->ChangedNodeCount == 0 || knowledge->UnknownLost) {
        return SweepEventNodes(nodePrefix, sysfsRoot, linkPath, stopFd, knowledge);
    }
    const int highest = knowledge->ChangedNodes[knowledge->ChangedNodeCount - 1];
    for (int at = 0; at < knowledge->UnknownCount; ++at) {
        const int unknown = knowledge->Unknown[at];
        if (unknown < highest && !Listed(knowledge->ChangedNodes, knowledge->ChangedNodeCount, unknown)) {
            return SweepEventNodes(nodePrefix, sysfsRoot, linkPath, stopFd, knowledge);
        }
    }
    knowledge->WasFull = false;
    int named[SWEEP_KNOWN_NODES];
    const int count = knowledge->ChangedNodeCount;
    std::memcpy(named, knowledge->ChangedNodes, sizeof named);
    knowledge->ChangedNodeCount = 0;
    int found = -1;
    for (int at = 0; at < count; ++at) {
        const NodeAnswer answer = SweepStep(nodePrefix, named[at], sysfsRoot, linkPath, stopFd, knowledge);
        if (EndsSweep(answer)) {
            found = answer == NodeAnswer::Controllers ? named[at] : found;
            break;
        }
    }
    return found;
}

// ---------------------------------------------------------------------------
// The link

int PlaceEventLink(const char *target, const char *linkPath) {
    struct stat entry {};
    if (lstat(linkPath, &entry) != 0) {
        if (symlink(target, linkPath) == 0) {
            return 0;
        }
        if (errno != EEXIST) {
            return -1;
        }
        // Another run made it first: replaced below, unless it is no link.
        if (lstat(linkPath, &entry) != 0) {
            return -1;
        }
    }
    if (!S_ISLNK(entry.st_mode)) {
        return -1;  // not ours to replace
    }
    if (LinkLeadsTo(linkPath, target)) {
        return 0;
    }
    // The new link is made under a hidden name beside it and renamed over
    // it, so that the fixed path never stops existing or points anywhere in
    // between. The name is this process's own, so that runs on other ports
    // replacing the link at the same time do not take each other's; what a
    // run killed between the two steps left is cleared away here.
    const char *slash = std::strrchr(linkPath, '/');
    const int dirLength = slash == nullptr ? 0 : static_cast<int>(slash - linkPath + 1);
    const char *base = linkPath + dirLength;
    char temporary[192];
    const int written = std::snprintf(temporary, sizeof temporary, "%.*s.%s.%ld.new", dirLength, linkPath, base,
                                      static_cast<long>(getpid()));
    if (written < 0 || written >= static_cast<int>(sizeof temporary)) {
        return -1;
    }
    ClearLeftovers(linkPath, dirLength, base);
    // A leftover of an earlier process of this number, if there is one.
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

int LinkedControllerNode(const char *nodePrefix, const char *sysfsRoot, const char *linkPath,
                         struct stat *identity) {
    char target[128];
    if (ReadLinkTarget(linkPath, target, sizeof target) != 0) {
        return -1;
    }
    // The nodes' own names only: what the publisher would have linked.
    const int node = NodeNumber(target, nodePrefix);
    if (node < 0) {
        return -1;
    }
    return AskNode(target, sysfsRoot, -1, identity) == NodeAnswer::Controllers ? node : -1;
}

int NodeOfPort(const char *sysfsRoot, dev_t device, const char *port) {
    if (port == nullptr || port[0] == '\0') {
        return -1;
    }
    char phys[80];
    if (ReadPhys(sysfsRoot, device, phys, sizeof phys) < 0) {
        return -1;
    }
    return PhysOfPort(phys, port) ? 1 : 0;
}

void ReleaseEventLink(const EventLinkPublisher *publisher) {
    char target[128];
    if (ReadLinkTarget(publisher->LinkPath, target, sizeof target) != 0) {
        // Nothing there, or no link, which is left alone.
        return;
    }
    struct stat identity {};
    if (LinkedControllerNode(publisher->NodePrefix, publisher->SysfsRoot, publisher->LinkPath, &identity) >= 0 &&
        !OwnNode(publisher, target, identity)) {
        return;  // another run's panel keeps it
    }
    // Where another run's panel has its node, the link goes there in one
    // step: removed first, it would be missing until that run made it
    // again.
    char other[128];
    if (OtherPanelNode(publisher, other, sizeof other) >= 0 && LinkLeadsTo(publisher->LinkPath, target) &&
        PlaceEventLink(other, publisher->LinkPath) == 0) {
        return;
    }
    RemoveLinkTo(publisher->LinkPath, target);
}

// ---------------------------------------------------------------------------
// The thread

void CreateSymlinkThread(EventLinkPublisher *publisher) {
    const char *nodePrefix = publisher->NodePrefix;
    const char *linkPath = publisher->LinkPath;
    const int stopFd = publisher->StopFd;
    ServiceNotifier *notifier = publisher->Notifier;
    NodeWatch watch;
    OpenNodeWatch(nodePrefix, &watch, linkPath);
    SweepKnowledge knowledge;
    struct timespec fullEnded {};
    for (bool waiting = false;;) {
        if (watch.Fd >= 0 && watch.DirWatch < 0 && watch.ParentWatch < 0) {
            // Nothing could be watched: tried again at each sweep.
            ArmNodeWatch(&watch);
        }
        const int node = SweepNamedNodes(nodePrefix, publisher->SysfsRoot, linkPath, stopFd, &knowledge);
        if (knowledge.WasFull) {
            clock_gettime(CLOCK_MONOTONIC, &fullEnded);
        }
        if (node >= 0) {
            Hold hold{publisher, &watch, &knowledge, {}};
            (void)std::snprintf(hold.Path, sizeof hold.Path, "%s%d", nodePrefix, node);
            publisher->HeldDevice = knowledge.LinkedDevice;
            publisher->HeldInode = knowledge.LinkedInode;
            if (HoldLink(&hold, stopFd, publisher->SweepIntervalMs)) {
                CloseNodeWatch(&watch);
                return;
            }
            // The node is gone: every node is asked at once, since what was
            // known of them is a link's lifetime old, and the link is
            // replaced or removed by what that finds.
            knowledge.Full = true;
            waiting = false;
            continue;
        }
        // A link left by a run that was killed, or made meanwhile, that
        // leads nowhere live: gone before the node is awaited. Where the
        // sweep found the node, it replaced such a link in one step. Where
        // the stop cut the sweep short, the link is the teardown's, which
        // moves it to another run's panel in one step where there is one.
        knowledge.LinkChanged = false;
        if (!StopAsked(stopFd)) {
            DropStaleLink(publisher);
        }
        if (!waiting) {
            NotifyWaiting(notifier);
            waiting = true;
        }
        if (WaitBetweenSweeps(stopFd, publisher->SweepIntervalMs, &watch, &knowledge, fullEnded)) {
            break;
        }
    }
    CloseNodeWatch(&watch);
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

// ---------------------------------------------------------------------------
// The clock and the port's name

int64_t MillisecondsBetween(const struct timespec &start, const struct timespec &end) {
    // In 64 bits: a 32-bit long holds only 24.8 days of milliseconds, and a
    // hold lasts longer than that. The nanoseconds are added before the
    // division, so that 999.5 ms is 999, not 1000 (a negative difference of
    // the nanosecond fields would round toward zero, upward).
    const int64_t nanoseconds = static_cast<int64_t>(end.tv_sec - start.tv_sec) * 1000000000 +
                                static_cast<int64_t>(end.tv_nsec - start.tv_nsec);
    return nanoseconds >= 0 ? nanoseconds / 1000000 : -((-nanoseconds + 999999) / 1000000);
}

int64_t MillisecondsSince(const struct timespec &start) {
    struct timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return MillisecondsBetween(start, now);
}

int PortKernelName(int handle, char *name, size_t size) {
    char path[128];
    if (size == 0 || ttyname_r(handle, path, sizeof path) != 0 || std::strncmp(path, "/dev/", 5) != 0) {
        return -1;
    }
    // The kernel's name leaves out the slashes of the path under /dev:
    // /dev/pts/3 is pts3.
    size_t out = 0;
    for (const char *at = path + 5; *at != '\0'; ++at) {
        if (*at == '/') {
            continue;
        }
        if (out + 1 >= size) {
            name[0] = '\0';
            return -1;
        }
        name[out++] = *at;
    }
    name[out] = '\0';
    return out > 0 ? 0 : -1;
}
