// Which event nodes a sweep looks up, opens and links, and which vendor
// files it reads, over a small tree that stands in for /dev/input and /sys:
// the vendor that sysfs publishes for a node's device number decides which
// nodes are passed over unopened, the node's own answer to the identity
// request decides which one is linked, and after a full sweep the changes
// in the node directory decide which nodes are asked again.
//
// No file on the host answers EVIOCGID, so this program puts its own ioctl
// in front of the C library's: for EVIOCGID on a regular file that holds
// exactly four hexadecimal digits it answers with that vendor; every other
// request, and EVIOCGID on anything else, goes to the kernel, which refuses
// EVIOCGID on regular files and FIFOs as it does for every node that is no
// input device. Nor can a test make character devices, so its stat reports
// the tree's nodes as the character devices the tree says they are, with
// their device numbers, and keeps the paths it was asked about. The real
// nodes are swept in the emulated machine.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <linux/input.h>

#include "test_support.h"
#include "trelvin.h"

namespace {

int HexValue(const char *text, size_t length) {
    int value = 0;
    for (size_t at = 0; at < length; ++at) {
        const char c = text[at];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    struct stat entry {};
    if (request == EVIOCGID && fstat(fd, &entry) == 0 && S_ISREG(entry.st_mode)) {
        char text[8];
        const ssize_t length = pread(fd, text, sizeof text, 0);
        const int vendor = length == 4 ? HexValue(text, 4) : -1;
        if (vendor >= 0) {
            input_id identity{};
            identity.bustype = BUS_RS232;
            identity.vendor = static_cast<uint16_t>(vendor);
            // A check of the wrong field would match this one.
            identity.product = 0x31;
            std::memcpy(argument, &identity, sizeof identity);
            return 0;
        }
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

namespace {

// The paths that stand for character devices, with their device numbers,
// and the paths stat was asked about since the last look.
std::map<std::string, dev_t> &FakeDevices() {
    static std::map<std::string, dev_t> devices;
    return devices;
}

std::vector<std::string> &LookedUp() {
    static std::vector<std::string> paths;
    return paths;
}

int FakeStat(const char *path, struct stat *entry) {
    // Not stat: that is the one below, which calls this.
    const int result = fstatat(AT_FDCWD, path, entry, 0);
    LookedUp().emplace_back(path);
    const auto device = FakeDevices().find(path);
    if (result == 0 && device != FakeDevices().end()) {
        entry->st_mode = S_IFCHR | (entry->st_mode & 07777);
        entry->st_rdev = device->second;
    }
    return result;
}

}  // namespace

// The program's stat, whichever name the C library's header gives it. With
// 64-bit times on a 32-bit machine, stat and stat64 are both the one
// __stat64_time64, defined by the first.
extern "C" int stat(const char *path, struct stat *entry) noexcept { return FakeStat(path, entry); }
#ifndef __USE_TIME_BITS64
extern "C" int stat64(const char *path, struct stat64 *entry) noexcept {
    static_assert(sizeof(struct stat64) == sizeof(struct stat));
    return FakeStat(path, reinterpret_cast<struct stat *>(entry));
}
#endif

namespace {

using test_support::TempDir;

// What stands at /dev/input/eventN.
enum class Node {
    Missing,
    Answers31,  // answers the identity request with vendor 0x31
    Answers30,  // answers with vendor 0x30
    Silent,     // a regular file: opens, refuses the identity request
    Fifo,       // opens, refuses the identity request
    Directory,  // cannot be opened for writing
};

// What stands at dev/char/13:MINOR/device/id/vendor under the sysfs root
// for the node's device: the file's text, or one of these.
constexpr const char *kNoEntry = nullptr;  // sysfs does not list the device
const char *const kVendorDirectory = "<directory>";
const char *const kVendorFifo = "<fifo>";

constexpr unsigned kInputMajor = 13;
constexpr int kNotADevice = -1;  // as Minor: the node is not a character device

struct FakeNode {
    int Number;
    Node Kind;
    const char *Vendor;
    int Minor = 64 + Number;  // of the node's device, as the kernel numbers event nodes
};

struct SweepCase {
    const char *Name;
    std::vector<FakeNode> Nodes;
    int Found;                // the node linked, -1 for none
    std::vector<int> Opened;  // the nodes opened, each once
};

void WriteFile(const std::string &path, const char *text) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text, std::strlen(text)), static_cast<ssize_t>(std::strlen(text))) << path;
    close(fd);
}

// What the sweep did to the tree: opens of nodes and reads of vendor files
// (by the node's number; a device of no node's by its minor plus 1000), and
// look-ups of node paths, each by number.
struct Touched {
    std::map<int, int> Opened;
    std::map<int, int> Read;
    std::map<int, int> LookedUp;
};

// A fake tree under dir: dev/eventN, and sys/dev/char/13:MINOR/device/id/vendor
// for the node's device.
class FakeTree {
public:
    explicit FakeTree(const TempDir &dir) : dir_(dir) {
        EXPECT_EQ(mkdir((dir / "dev").c_str(), 0755), 0);
        EXPECT_EQ(mkdir((dir / "sys").c_str(), 0755), 0);
        notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(notify_, 0);
        FakeDevices().clear();
    }
    ~FakeTree() {
        close(notify_);
        FakeDevices().clear();
    }
    FakeTree(const FakeTree &) = delete;
    FakeTree &operator=(const FakeTree &) = delete;

    std::string Prefix() const { return dir_ / "dev/event"; }
    std::string Sysfs() const { return dir_ / "sys"; }
    std::string Link() const { return dir_ / "dev/Zarvonix"; }
    std::string NodePath(int number) const { return Prefix() + std::to_string(number); }

    void Add(const FakeNode &node) {
        const std::string path = NodePath(node.Number);
        switch (node.Kind) {
        case Node::Missing:
            break;
        case Node::Answers31:
            ASSERT_NO_FATAL_FAILURE(WriteFile(path, "0031"));
            break;
        case Node::Answers30:
            ASSERT_NO_FATAL_FAILURE(WriteFile(path, "0030"));
            break;
        case Node::Silent:
            ASSERT_NO_FATAL_FAILURE(WriteFile(path, ""));
            break;
        case Node::Fifo:
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
            break;
        case Node::Directory:
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
            break;
        }
        if (node.Kind != Node::Missing) {
            const int watch = inotify_add_watch(notify_, path.c_str(), IN_OPEN);
            ASSERT_GE(watch, 0) << path;
            nodes_[watch] = node.Number;
            if (node.Minor != kNotADevice) {
                FakeDevices()[path] = makedev(kInputMajor, static_cast<unsigned>(node.Minor));
            }
        }
        if (node.Vendor != kNoEntry && node.Minor != kNotADevice) {
            ASSERT_NO_FATAL_FAILURE(AddVendor(node.Minor, node.Vendor, node.Number));
        }
    }

    // The vendor of device 13:minor, as sysfs publishes it; its reads count
    // for node number.
    void AddVendor(int minor, const char *vendor, int number) {
        std::string path = Sysfs();
        const std::string device = std::to_string(kInputMajor) + ":" + std::to_string(minor);
        for (const std::string &part : {std::string("/dev"), std::string("/char"), "/" + device,
                                        std::string("/device"), std::string("/id")}) {
            path += part;
            ASSERT_TRUE(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << path;
        }
        path += "/vendor";
        if (vendor == kVendorDirectory) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else if (vendor == kVendorFifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        } else {
            ASSERT_NO_FATAL_FAILURE(WriteFile(path, vendor));
        }
        const int watch = inotify_add_watch(notify_, path.c_str(), IN_OPEN);
        ASSERT_GE(watch, 0) << path;
        vendors_[watch] = number;
    }

    // What was done to the tree since the last call.
    Touched Take() {
        Touched touched;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t length; (length = read(notify_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                if ((event.mask & IN_OPEN) != 0) {
                    if (nodes_.count(event.wd) != 0) {
                        ++touched.Opened[nodes_.at(event.wd)];
                    } else {
                        ++touched.Read[vendors_.at(event.wd)];
                    }
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
        const std::string prefix = Prefix();
        for (const std::string &path : LookedUp()) {
            if (path.compare(0, prefix.size(), prefix) == 0) {
                ++touched.LookedUp[std::stoi(path.substr(prefix.size()))];
            }
        }
        LookedUp().clear();
        return touched;
    }

    // The opens of the nodes since the last call, node by node.
    std::map<int, int> Opens() { return Take().Opened; }

private:
    const TempDir &dir_;
    int notify_ = -1;
    std::map<int, int> nodes_;
    std::map<int, int> vendors_;
};

// The device number the kernel gives event node number.
dev_t EventDevice(int number) { return makedev(kInputMajor, static_cast<unsigned>(64 + number)); }

std::string LinkTarget(const std::string &path) {
    char target[256];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

TEST(SweepEventNodes, PublishedVendorDecidesWhichNodesAreOpened) {
#ifdef TRELVIN_NO_SYSFS_VENDOR
    GTEST_SKIP() << "built to open every node";
#endif
    const std::vector<SweepCase> cases = {
        {"another published vendor: never opened, whatever the node would answer",
         {{1, Node::Answers31, "0030\n"},
          {2, Node::Answers31, "0131\n"},
          {3, Node::Fifo, "3100\n"},
          {4, Node::Silent, "ffff\n"},
          {5, Node::Answers31, "00AB\n"}},
         -1,
         {}},
        {"published 0031: opened and asked; a refused or other answer is skipped",
         {{2, Node::Silent, "0031\n"}, {3, Node::Fifo, "0031\n"}, {5, Node::Answers30, "0031\n"}},
         -1,
         {2, 3, 5}},
        {"published 0031 and the node agrees: linked",
         {{3, Node::Answers31, "0031\n"}},
         3,
         {3}},
        {"no sysfs entry: opened and asked",
         {{1, Node::Answers30, kNoEntry}, {2, Node::Fifo, kNoEntry}, {4, Node::Answers31, kNoEntry}},
         4,
         {1, 2, 4}},
        {"malformed vendor files: opened and asked",
         {{0, Node::Answers30, "31\n"},
          {1, Node::Answers30, "0030"},
          {2, Node::Answers30, "00030\n"},
          {3, Node::Answers30, "0x30\n"},
          {4, Node::Answers30, "003g\n"},
          {5, Node::Answers30, "0030\n\n"},
          {6, Node::Answers30, " 030\n"},
          {7, Node::Answers30, ""},
          {8, Node::Answers30, kVendorDirectory},
          {9, Node::Answers30, kVendorFifo},
          {10, Node::Answers31, "0030\r\n"}},
         10,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"lowest wins across a mix; nothing after it is opened",
         {{0, Node::Missing, "0031\n"},
          {1, Node::Answers31, "0030\n"},
          {2, Node::Silent, "0031\n"},
          {3, Node::Answers30, "bad\n"},
          {4, Node::Directory, kNoEntry},
          {5, Node::Fifo, kNoEntry},
          {6, Node::Answers31, "0031\n"},
          {7, Node::Answers31, kNoEntry},
          {9, Node::Answers31, "0031\n"}},
         6,
         {2, 3, 5, 6}},
        {"a node numbered 127 is beyond the sweep",
         {{126, Node::Answers30, "0031\n"}, {127, Node::Answers31, "0031\n"}},
         -1,
         {126}},
    };
    for (const SweepCase &entry : cases) {
        TempDir dir;
        FakeTree tree(dir);
        for (const FakeNode &node : entry.Nodes) {
            ASSERT_NO_FATAL_FAILURE(tree.Add(node)) << entry.Name;
        }
        const int descriptors = test_support::OpenDescriptors();

        const int found = SweepEventNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1);

        EXPECT_EQ(found, entry.Found) << entry.Name;
        EXPECT_EQ(LinkTarget(tree.Link()), entry.Found < 0 ? "" : tree.NodePath(entry.Found)) << entry.Name;
        std::map<int, int> wanted;
        for (const int node : entry.Opened) {
            wanted[node] = 1;
        }
        EXPECT_EQ(tree.Opens(), wanted) << entry.Name << " (node number: opens)";
        EXPECT_EQ(test_support::OpenDescriptors(), descriptors) << entry.Name << ": a descriptor was left open";
    }
}

// Without sysfs at all, as in a container that does not mount it, every
// node is opened and asked, and the lowest one of vendor 0x31 still wins.
TEST(SweepEventNodes, WithoutSysfsEveryNodeIsAsked) {
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_EQ(rmdir(tree.Sysfs().c_str()), 0);
    for (const FakeNode &node : std::vector<FakeNode>{{1, Node::Answers30, kNoEntry},
                                                      {2, Node::Silent, kNoEntry},
                                                      {5, Node::Answers31, kNoEntry},
                                                      {6, Node::Answers31, kNoEntry}}) {
        ASSERT_NO_FATAL_FAILURE(tree.Add(node));
    }
    EXPECT_EQ(SweepEventNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1), 5);
    EXPECT_EQ(LinkTarget(tree.Link()), tree.NodePath(5));
    EXPECT_EQ(tree.Opens(), (std::map<int, int>{{1, 1}, {2, 1}, {5, 1}}));
}

// The vendor is read under the node's own device number, never under its
// name's: what sysfs says of another device cannot open or pass over it.
TEST(SweepEventNodes, VendorIsReadForTheNodesOwnDevice) {
#ifdef TRELVIN_NO_SYSFS_VENDOR
    GTEST_SKIP() << "built to open every node";
#endif
    struct DeviceCase {
        const char *Name;
        FakeNode Node3;       // event3, of another device than 13:67
        const char *Vendor67;  // sysfs of 13:67, the device event3 would be by its number
        int Found;
        std::vector<int> Opened;
        std::map<int, int> Read;  // 1067: the entry of 13:67
    };
    const std::vector<DeviceCase> cases = {
        {"its device is the controller's, 13:67 another vendor's: opened and linked",
         {3, Node::Answers31, "0031\n", 90}, "0030\n", 3, {3}, {{3, 1}}},
        {"its device is another vendor's, 13:67 the controller's: passed over",
         {3, Node::Answers31, "0030\n", 90}, "0031\n", -1, {}, {{3, 1}}},
        {"not a character device: no vendor to read, opened and asked",
         {3, Node::Answers31, "0030\n", kNotADevice}, "0030\n", 3, {3}, {}},
    };
    for (const DeviceCase &entry : cases) {
        TempDir dir;
        FakeTree tree(dir);
        ASSERT_NO_FATAL_FAILURE(tree.Add(entry.Node3)) << entry.Name;
        ASSERT_NO_FATAL_FAILURE(tree.AddVendor(67, entry.Vendor67, 1067)) << entry.Name;
        if (entry.Node3.Minor == kNotADevice) {
            ASSERT_NO_FATAL_FAILURE(tree.AddVendor(90, entry.Node3.Vendor, 3)) << entry.Name;
        }

        EXPECT_EQ(SweepEventNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1), entry.Found)
            << entry.Name;

        const Touched touched = tree.Take();
        std::map<int, int> opened;
        for (const int node : entry.Opened) {
            opened[node] = 1;
        }
        EXPECT_EQ(touched.Opened, opened) << entry.Name;
        EXPECT_EQ(touched.Read, entry.Read) << entry.Name << " (node number: reads of its vendor)";
    }
}

std::map<int, int> OnceEach(const std::vector<int> &nodes) {
    std::map<int, int> each;
    for (const int node : nodes) {
        each[node] = 1;
    }
    return each;
}

std::map<int, int> OnceEachUpTo(int last) {
    std::map<int, int> each;
    for (int node = 0; node <= last; ++node) {
        each[node] = 1;
    }
    return each;
}

struct NamedCase {
    const char *Name;
    std::vector<FakeNode> Before;  // there at the full sweep
    std::vector<FakeNode> After;   // made or changed after it
    std::vector<int> Named;        // what the changes named
    bool Full;                     // a full sweep asked for (lost changes, a re-armed watch, the second up)
    int Found;
    bool WasFull;                  // the sweep passed over every node (looked up in turn up to the one found)
    std::vector<int> LookedUp;     // otherwise: the nodes looked up
    std::vector<int> Opened;
    std::vector<int> Read;         // the nodes whose vendor was read
};

std::vector<FakeNode> OtherVendors(int count) {
    std::vector<FakeNode> nodes;
    for (int number = 0; number < count; ++number) {
        // They would answer 0x31 if they were opened.
        nodes.push_back({number, Node::Answers31, number % 2 == 0 ? "0030\n" : "3100\n"});
    }
    return nodes;
}

// After a full sweep that found nothing, a sweep asks only the nodes that
// the changes named as long as every other node below them was absent or
// another vendor's; anything else sweeps them all. The answer is always the
// lowest node of vendor 0x31.
TEST(SweepNamedNodes, AsksTheNamedNodesAloneWhereTheRestIsKnown) {
#if defined(TRELVIN_NO_SYSFS_VENDOR) || defined(TRELVIN_NO_NAMED_SWEEP)
    GTEST_SKIP() << "built to sweep every node, or to open them all";
#endif
    const std::vector<NamedCase> cases = {
        {"a new node above 30 other vendors' nodes: only it is looked up, read and opened",
         OtherVendors(30), {{30, Node::Answers31, "0031\n"}}, {30}, false, 30, false, {30}, {30}, {30}},
        {"a new node of another vendor: read, not opened, nothing linked",
         OtherVendors(4), {{5, Node::Answers31, "0030\n"}}, {5}, false, -1, false, {5}, {}, {5}},
        {"two matching nodes in one batch: the lower wins, the higher is not asked",
         OtherVendors(3), {{9, Node::Answers31, "0031\n"}, {4, Node::Answers31, "0031\n"}}, {4, 9}, false, 4, false,
         {4}, {4}, {4}},
        {"an unknown node below the named one: a full sweep",
         {{2, Node::Silent, "0031\n"}, {3, Node::Answers31, "0030\n"}}, {{6, Node::Answers31, "0031\n"}}, {6}, false,
         6, true, {}, {2, 6}, {2, 3, 6}},
        {"an unknown node above the named one is left to the full sweep",
         {{8, Node::Silent, "0031\n"}}, {{6, Node::Answers30, "0031\n"}}, {6}, false, -1, false, {6}, {6}, {6}},
        {"the unknown node itself named: asked alone",
         {{1, Node::Answers31, "0030\n"}, {2, Node::Silent, "0031\n"}}, {{2, Node::Answers31, "0031\n"}}, {2}, false,
         2, false, {2}, {2}, {2}},
        {"a node removed and made again under its number: asked again",
         {{1, Node::Answers31, "0030\n"}, {2, Node::Answers30, "0031\n"}}, {{2, Node::Answers31, "0031\n"}}, {2},
         false, 2, false, {2}, {2}, {2}},
        {"a full sweep asked for: every node",
         OtherVendors(4), {{6, Node::Answers31, "0031\n"}}, {6}, true, 6, true, {}, {6}, {0, 1, 2, 3, 6}},
        {"nothing named: every node",
         OtherVendors(4), {{6, Node::Answers31, "0031\n"}}, {}, false, 6, true, {}, {6}, {0, 1, 2, 3, 6}},
    };
    for (const NamedCase &entry : cases) {
        TempDir dir;
        FakeTree tree(dir);
        for (const FakeNode &node : entry.Before) {
            ASSERT_NO_FATAL_FAILURE(tree.Add(node)) << entry.Name;
        }
        SweepKnowledge knowledge;
        ASSERT_EQ(SweepEventNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1, &knowledge),
                  -1)
            << entry.Name;
        EXPECT_TRUE(knowledge.WasFull) << entry.Name;
        EXPECT_FALSE(knowledge.Full) << entry.Name;
        for (const FakeNode &node : entry.After) {
            ASSERT_NO_FATAL_FAILURE(tree.Add(node)) << entry.Name;
        }
        for (const int node : entry.Named) {
            knowledge.Named[node] = true;
        }
        knowledge.Full = entry.Full;
        (void)tree.Take();
        const int descriptors = test_support::OpenDescriptors();

        const int found =
            SweepNamedNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1, &knowledge);

        EXPECT_EQ(found, entry.Found) << entry.Name;
        EXPECT_EQ(LinkTarget(tree.Link()), entry.Found < 0 ? "" : tree.NodePath(entry.Found)) << entry.Name;
        EXPECT_EQ(knowledge.WasFull, entry.WasFull) << entry.Name;
        const Touched touched = tree.Take();
        EXPECT_EQ(touched.LookedUp,
                  entry.WasFull ? OnceEachUpTo(entry.Found < 0 ? EVENT_NODE_COUNT - 1 : entry.Found)
                                : OnceEach(entry.LookedUp))
            << entry.Name << " (node number: look-ups)";
        EXPECT_EQ(touched.Opened, OnceEach(entry.Opened)) << entry.Name << " (node number: opens)";
        EXPECT_EQ(touched.Read, OnceEach(entry.Read)) << entry.Name << " (node number: reads of its vendor)";
        EXPECT_EQ(test_support::OpenDescriptors(), descriptors) << entry.Name << ": a descriptor was left open";
        if (found < 0) {
            for (const int node : entry.Named) {
                EXPECT_FALSE(knowledge.Named[node]) << entry.Name << ": event" << node << " is still named";
            }
        }
    }
}

// What the changes in the node directory come to, read from a real watch on
// the fake tree's dev directory.
struct WatchCase {
    const char *Name;
    bool Empty;  // the node directory emptied first, its changes read
    void (*Change)(const FakeTree &tree, const TempDir &dir);
    bool Sweep;              // the changes call for a sweep
    std::vector<int> Named;  // the nodes they name
    bool Full;               // a full sweep
};

void Touch(const std::string &path) { ASSERT_NO_FATAL_FAILURE(WriteFile(path, "")); }

void MakeNodesAndChangeOne(const FakeTree &tree, const TempDir &dir) {
    ASSERT_NO_FATAL_FAILURE(Touch(tree.NodePath(4)));
    ASSERT_NO_FATAL_FAILURE(Touch(tree.NodePath(9)));
    ASSERT_EQ(chmod(tree.NodePath(2).c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(Touch(dir / "staged"));
    ASSERT_EQ(rename((dir / "staged").c_str(), tree.NodePath(126).c_str()), 0);
}

void MakeWhatIsNoNode(const FakeTree &tree, const TempDir &dir) {
    for (const char *name : {"event127", "event05", "event7x", "event", "event1000", "Zarvonix", "mouse0"}) {
        ASSERT_NO_FATAL_FAILURE(Touch(dir / (std::string("dev/") + name)));
    }
    ASSERT_EQ(chmod((dir / "dev").c_str(), 0700), 0) << "the directory's own change";
    (void)tree;
}

void OverflowTheQueue(const FakeTree &tree, const TempDir &dir) {
    const int limit = std::stoi(test_support::ReadFile("/proc/sys/fs/inotify/max_queued_events"));
    ASSERT_LT(limit, 200000) << "too many files to make";
    for (int file = 0; file <= limit; ++file) {
        ASSERT_NO_FATAL_FAILURE(Touch(dir / ("dev/x" + std::to_string(file))));
    }
    ASSERT_NO_FATAL_FAILURE(Touch(tree.NodePath(7)));
}

void ReplaceTheDirectory(const FakeTree &tree, const TempDir &dir) {
    ASSERT_EQ(mkdir((dir / "new").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(Touch(dir / "new/event3"));
    ASSERT_EQ(rename((dir / "new").c_str(), (dir / "dev").c_str()), 0) << "over the emptied directory";
    (void)tree;
}

void RemoveAndMakeTheDirectory(const FakeTree &tree, const TempDir &dir) {
    ASSERT_EQ(rmdir((dir / "dev").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "dev").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(Touch(tree.NodePath(3)));
}

void RemoveTheDirectory(const FakeTree &tree, const TempDir &dir) {
    ASSERT_EQ(rmdir((dir / "dev").c_str()), 0);
    (void)tree;
}

void MakeTheDirectory(const FakeTree &tree, const TempDir &dir) {
    ASSERT_EQ(mkdir((dir / "dev").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(Touch(tree.NodePath(3)));
}

void Clear(const TempDir &dir) {
    DIR *stream = opendir((dir / "dev").c_str());
    ASSERT_NE(stream, nullptr);
    std::vector<std::string> names;
    while (const dirent *entry = readdir(stream)) {
        if (entry->d_name[0] != '.') {
            names.emplace_back(entry->d_name);
        }
    }
    closedir(stream);
    for (const std::string &name : names) {
        ASSERT_EQ(unlink((dir / ("dev/" + name)).c_str()), 0) << name;
    }
}

TEST(DrainNodeWatch, NamesTheChangedNodesAndSweepsAllWhenChangesMayBeMissed) {
#ifdef TRELVIN_NO_EARLY_WAKEUP
    GTEST_SKIP() << "built without the early wake-up";
#endif
    // Each case goes on from the state the one before it left.
    const std::vector<WatchCase> cases = {
        {"nodes made, changed and moved in: named", false, MakeNodesAndChangeOne, true, {2, 4, 9, 126}, false},
        {"names that are no node of the sweep: nothing", false, MakeWhatIsNoNode, false, {}, false},
        {"changes lost to a full queue: a full sweep", false, OverflowTheQueue, true, {}, true},
        {"the directory replaced by another: a full sweep", true, ReplaceTheDirectory, true, {}, true},
        {"the directory removed and made again before the changes are read: a full sweep", true,
         RemoveAndMakeTheDirectory, true, {}, true},
        {"the directory removed: nothing to sweep", true, RemoveTheDirectory, false, {}, false},
        {"the directory made again: a full sweep", false, MakeTheDirectory, true, {}, true},
    };
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_NO_FATAL_FAILURE(Touch(tree.NodePath(2)));
    // The watch keeps pointers into the prefix it was given.
    const std::string prefix = tree.Prefix();
    NodeWatch watch;
    OpenNodeWatch(prefix.c_str(), &watch);
    ASSERT_GE(watch.DirWatch, 0);
    for (const WatchCase &entry : cases) {
        if (entry.Empty) {
            ASSERT_NO_FATAL_FAILURE(Clear(dir)) << entry.Name;
            SweepKnowledge ignored;
            (void)DrainNodeWatch(&watch, &ignored);
        }
        ASSERT_NO_FATAL_FAILURE(entry.Change(tree, dir)) << entry.Name;
        SweepKnowledge knowledge;
        knowledge.Full = false;

        EXPECT_EQ(DrainNodeWatch(&watch, &knowledge), entry.Sweep) << entry.Name;

        std::vector<int> named;
        for (int node = 0; node < EVENT_NODE_COUNT; ++node) {
            if (knowledge.Named[node]) {
                named.push_back(node);
            }
        }
        // Nodes named beside a full sweep do no harm; only what is named
        // without one is checked.
        if (!entry.Full) {
            EXPECT_EQ(named, entry.Named) << entry.Name;
        }
        EXPECT_EQ(knowledge.Full, entry.Full) << entry.Name;
        if (entry.Full) {
            // The directory that is there now is the one watched.
            ASSERT_NO_FATAL_FAILURE(Touch(tree.NodePath(20))) << entry.Name;
            SweepKnowledge after;
            after.Full = false;
            EXPECT_TRUE(DrainNodeWatch(&watch, &after)) << entry.Name << ": the directory is not watched";
            EXPECT_TRUE(after.Named[20]) << entry.Name;
            ASSERT_EQ(unlink(tree.NodePath(20).c_str()), 0);
        }
    }
    CloseNodeWatch(&watch);
}

TEST(ReadPublishedVendor, ExactlyFourHexDigitsAndALineFeed) {
    struct VendorCase {
        const char *Text;
        int Vendor;
    };
    const std::vector<VendorCase> cases = {
        {"0031\n", 0x31}, {"0000\n", 0},     {"ffff\n", 0xffff}, {"00AB\n", 0xab},  {"3100\n", 0x3100},
        {"0031", -1},     {"031\n", -1},     {"00031\n", -1},    {"0031\n\n", -1},  {"0031 \n", -1},
        {"0x31\n", -1},   {"-031\n", -1},    {"003g\n", -1},     {"0031\r\n", -1},  {"", -1},
        {"\n", -1},       {"+031\n", -1},    {" 031\n", -1},
    };
    for (const VendorCase &entry : cases) {
        TempDir dir;
        FakeTree tree(dir);
        ASSERT_NO_FATAL_FAILURE(tree.Add({7, Node::Missing, entry.Text}));
        EXPECT_EQ(ReadPublishedVendor(tree.Sysfs().c_str(), EventDevice(7)), entry.Vendor) << "'" << entry.Text << "'";
    }
    TempDir dir;
    FakeTree tree(dir);
    EXPECT_EQ(ReadPublishedVendor(tree.Sysfs().c_str(), EventDevice(7)), -1) << "no entry";
    ASSERT_NO_FATAL_FAILURE(tree.Add({8, Node::Missing, kVendorDirectory}));
    EXPECT_EQ(ReadPublishedVendor(tree.Sysfs().c_str(), EventDevice(8)), -1) << "a directory";
    ASSERT_NO_FATAL_FAILURE(tree.Add({9, Node::Missing, kVendorFifo}));
    EXPECT_EQ(ReadPublishedVendor(tree.Sysfs().c_str(), EventDevice(9)), -1) << "a FIFO, with no writer: read at once";
    EXPECT_EQ(ReadPublishedVendor((dir / "nowhere").c_str(), EventDevice(7)), -1) << "no sysfs";
}

}  // namespace
