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
// nodes are swept in the emulated machine. Its ioctl can also hold a node's
// answer back until the publisher's stop, and its send notes whether the
// link stood when the stop was told, so that the order of the teardown
// shows every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <linux/input.h>

#include "trelvin-internal.h"
#include "eventlink-internal.h"
#include "test_support.h"
#include "zarvonix.h"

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

// A hook that holds a node's answer back until the stop: while Publisher is
// set, the identity request of a node that answers tells Entered and then
// waits for that publisher's stop; and the hold's check of the line on
// HeldLine waits for such a tell first. A link is then made during every
// stop, whenever the stop comes.
struct AnswerHook {
    std::atomic<EventLinkPublisher *> Publisher{nullptr};
    int Entered = -1;  // eventfd
    std::atomic<int> HeldLine{-1};
};

AnswerHook &Hook() {
    static AnswerHook hook;
    return hook;
}

// While set, whether the link stood when STOPPING=1 was sent.
std::atomic<const char *> gStoppingLink{nullptr};
std::atomic<int> gLinkAtStopping{-1};

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    struct stat entry {};
    if (request == TIOCGETD && fd == Hook().HeldLine.load()) {
        uint64_t told = 0;
        Unexamined(read(Hook().Entered, &told, sizeof told));
    }
    if (request == EVIOCGID && fstat(fd, &entry) == 0 && S_ISREG(entry.st_mode)) {
        char text[8];
        const ssize_t length = pread(fd, text, sizeof text, 0);
        const int vendor = length == 4 ? HexValue(text, 4) : -1;
        // A stopped publisher's (the teardown's look at the link) is not held.
        if (const EventLinkPublisher *publisher = Hook().Publisher.load();
            vendor >= 0 && publisher != nullptr && publisher->StopFd >= 0) {
            const uint64_t one = 1;
            Unexamined(write(Hook().Entered, &one, sizeof one));
            struct pollfd stop = {publisher->StopFd, POLLIN, 0};
            (void)poll(&stop, 1, -1);
        }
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

// The passes over a directory read to its end, by anyone's getdents64.
std::atomic<int> gDirectoryPasses{0};

}  // namespace

extern "C" ssize_t getdents64(int fd, void *buffer, size_t length) noexcept {
    const auto read = static_cast<ssize_t>(syscall(SYS_getdents64, fd, buffer, length));
    if (read == 0) {
        gDirectoryPasses.fetch_add(1);
    }
    return read;
}

extern "C" ssize_t send(int fd, const void *buffer, size_t length, int flags) {
    if (const char *link = gStoppingLink.load();
        link != nullptr && length >= 10 && std::memcmp(buffer, "STOPPING=1", 10) == 0) {
        struct stat entry {};
        gLinkAtStopping.store(lstat(link, &entry) == 0 ? 1 : 0);
    }
    return static_cast<ssize_t>(syscall(SYS_sendto, fd, buffer, length, flags, nullptr, 0));
}

namespace {

// Guards the two below: a publisher's thread looks paths up while a test
// changes the tree.
std::mutex &FakeMutex() {
    static std::mutex mutex;
    return mutex;
}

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
    // fstatat is the C library's own, which this program leaves alone.
    const int result = fstatat(AT_FDCWD, path, entry, 0);
    const std::lock_guard<std::mutex> lock(FakeMutex());
    LookedUp().emplace_back(path);
    const auto device = FakeDevices().find(path);
    if (result == 0 && device != FakeDevices().end()) {
        entry->st_mode = S_IFCHR | (entry->st_mode & 07777);
        entry->st_rdev = device->second;
    }
    return result;
}

}  // namespace

// The program's stat, under whichever name the C library's header gives it
// (stat64 or __stat64_time64 with 64-bit offsets or times): the program's
// calls and this definition go by the same declaration.
extern "C" int stat(const char *path, struct stat *entry) noexcept { return FakeStat(path, entry); }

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
    NullDevice, // a link to /dev/null, a character device that refuses the identity request;
                // its device and opens are the host's own and not counted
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
    std::vector<int> Order;  // of the look-ups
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
        const std::lock_guard<std::mutex> lock(FakeMutex());
        FakeDevices().clear();
        LookedUp().clear();
    }
    ~FakeTree() {
        close(notify_);
        const std::lock_guard<std::mutex> lock(FakeMutex());
        FakeDevices().clear();
    }
    FakeTree(const FakeTree &) = delete;
    FakeTree &operator=(const FakeTree &) = delete;

    std::string Prefix() const { return dir_ / "dev/event"; }
    std::string Sysfs() const { return dir_ / "sys"; }
    std::string Link() const { return dir_ / "dev/Zarvonix"; }
    std::string NodePath(int number) const { return Prefix() + std::to_string(number); }

    // The vendor entry and the device number come first, and the node is
    // made beside its place and moved there whole: a publisher that runs
    // meanwhile finds the node complete or not at all.
    void Add(const FakeNode &node) {
        const std::string path = NodePath(node.Number);
        if (node.Vendor != kNoEntry && node.Minor != kNotADevice) {
            ASSERT_NO_FATAL_FAILURE(AddVendor(node.Minor, node.Vendor, node.Number));
        }
        if (node.Kind == Node::Missing) {
            return;
        }
        if (node.Minor != kNotADevice && node.Kind != Node::NullDevice) {
            const std::lock_guard<std::mutex> lock(FakeMutex());
            FakeDevices()[path] = makedev(kInputMajor, static_cast<unsigned>(node.Minor));
        }
        const std::string staged = path + ".new";
        switch (node.Kind) {
        case Node::Missing:
            break;
        case Node::Answers31:
            ASSERT_NO_FATAL_FAILURE(WriteFile(staged, "0031"));
            break;
        case Node::Answers30:
            ASSERT_NO_FATAL_FAILURE(WriteFile(staged, "0030"));
            break;
        case Node::Silent:
            ASSERT_NO_FATAL_FAILURE(WriteFile(staged, ""));
            break;
        case Node::Fifo:
            ASSERT_EQ(mkfifo(staged.c_str(), 0644), 0) << path;
            break;
        case Node::Directory:
            ASSERT_EQ(mkdir(staged.c_str(), 0755), 0) << path;
            break;
        case Node::NullDevice:
            ASSERT_EQ(symlink("/dev/null", staged.c_str()), 0) << path;
            break;
        }
        if (node.Kind != Node::NullDevice) {
            const int watch = inotify_add_watch(notify_, staged.c_str(), IN_OPEN);
            ASSERT_GE(watch, 0) << path;
            nodes_[watch] = node.Number;
        }
        ASSERT_EQ(rename(staged.c_str(), path.c_str()), 0) << path;
    }

    // Takes node number away, as the kernel does when its device goes.
    void Remove(int number) {
        ASSERT_EQ(unlink(NodePath(number).c_str()), 0) << number;
        const std::lock_guard<std::mutex> lock(FakeMutex());
        FakeDevices().erase(NodePath(number));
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

    // The phys of device 13:minor's input device, as sysfs publishes it.
    void AddPhys(int minor, const char *phys) {
        std::string path = Sysfs();
        const std::string device = std::to_string(kInputMajor) + ":" + std::to_string(minor);
        for (const std::string &part : {std::string("/dev"), std::string("/char"), "/" + device,
                                        std::string("/device")}) {
            path += part;
            ASSERT_TRUE(mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) << path;
        }
        ASSERT_NO_FATAL_FAILURE(WriteFile(path + "/phys", phys));
    }

    // What was done to the tree since the last call.
    Touched Take() {
        Touched touched;
        test_support::ForEachEvent(notify_, [&](const inotify_event &event, const char *) {
            if ((event.mask & IN_OPEN) != 0) {
                if (nodes_.count(event.wd) != 0) {
                    ++touched.Opened[nodes_.at(event.wd)];
                } else {
                    ++touched.Read[vendors_.at(event.wd)];
                }
            }
        });
        const std::string prefix = Prefix();
        const std::lock_guard<std::mutex> lock(FakeMutex());
        for (const std::string &path : LookedUp()) {
            if (path.compare(0, prefix.size(), prefix) == 0) {
                ++touched.LookedUp[std::stoi(path.substr(prefix.size()))];
                touched.Order.push_back(std::stoi(path.substr(prefix.size())));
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

// 300 nodes of other vendors, made from the highest down, with two of the
// controller's among the highest: 1000 and 1001, below them 999, which
// cannot be told what it is.
std::vector<FakeNode> ManyNodes() {
    std::vector<FakeNode> nodes = {{1001, Node::Answers31, "0031\n"}, {1000, Node::Answers31, "0031\n"},
                                   {999, Node::Silent, "0031\n"}};
    for (int number = 1298; number >= 1002; --number) {
        nodes.push_back({number, Node::Answers31, "0030\n"});
    }
    for (int number = 998; number >= 992; --number) {
        nodes.push_back({number, Node::Answers31, "0030\n"});
    }
    return nodes;
}

// count nodes of other vendors, event0 and up, and the controller's above
// them.
std::vector<FakeNode> BelowOtherVendors(int count) {
    std::vector<FakeNode> nodes;
    for (int number = 0; number < count; ++number) {
        nodes.push_back({number, Node::Answers31, "0030\n"});
    }
    nodes.push_back({count, Node::Answers31, "0031\n"});
    return nodes;
}

TEST(SweepEventNodes, PublishedVendorDecidesWhichNodesAreOpened) {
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
         {{1, Node::Answers30, kNoEntry},
          {2, Node::Fifo, kNoEntry},
          {3, Node::NullDevice, kNoEntry},
          {4, Node::Answers31, kNoEntry}},
         4,
         {1, 2, 4}},
        // Which texts can be read is ReadPublishedVendor's table; here one of
        // each kind of entry that cannot.
        {"vendor files that cannot be read: opened and asked",
         {{0, Node::Answers30, "0030"},
          {1, Node::Answers30, ""},
          {2, Node::Answers30, kVendorDirectory},
          {3, Node::Answers30, kVendorFifo},
          {4, Node::Answers31, "0030\r\n"}},
         4,
         {0, 1, 2, 3, 4}},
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
        {"numbered as the kernel numbers them past 32 nodes: the lowest number wins, whatever the directory's order",
         {{1023, Node::Answers31, "0031\n"},
          {300, Node::Answers31, "0031\n"},
          {256, Node::Silent, "0031\n"},
          {127, Node::Answers31, "0030\n"},
          {126, Node::Answers30, "0031\n"},
          {5000, Node::Answers31, "0031\n"}},
         300,
         {126, 256, 300}},
        {"300 nodes made from the highest down, the lowest of the controller's among the highest",
         ManyNodes(),
         1000,
         {999, 1000}},
        {"70 other vendors' nodes below the controller's: past the first pass",
         BelowOtherVendors(70),
         70,
         {70}},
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
        const Touched touched = tree.Take();
        EXPECT_EQ(touched.Opened, wanted) << entry.Name << " (node number: opens)";
        // Lowest first, whatever the order of the directory's entries.
        EXPECT_TRUE(std::is_sorted(touched.Order.begin(), touched.Order.end())) << entry.Name;
        EXPECT_EQ(test_support::OpenDescriptors(), descriptors) << entry.Name << ": a descriptor was left open";
    }
}

// A sweep's cost grows with the nodes alone: the directory is read once
// for as many nodes as the kernel names, and again only for a directory
// with more, however far up the controller's node is.
TEST(SweepEventNodes, ReadsTheDirectoryOnceForTheKernelsNodes) {
    struct PassCase {
        int Below;   // other vendors' nodes below the controller's
        int Passes;  // over the directory
    };
    for (const PassCase &entry : std::vector<PassCase>{{0, 1}, {200, 1}, {1023, 1}, {1100, 2}}) {
        TempDir dir;
        FakeTree tree(dir);
        for (const FakeNode &node : BelowOtherVendors(entry.Below)) {
            ASSERT_NO_FATAL_FAILURE(tree.Add(node)) << entry.Below;
        }
        gDirectoryPasses.store(0);
        EXPECT_EQ(SweepEventNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1),
                  entry.Below)
            << entry.Below;
        EXPECT_EQ(gDirectoryPasses.load(), entry.Passes) << entry.Below << " nodes below the controller's";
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

// Each node of the lists that is there, up to last (-1: all).
std::map<int, int> OnceEachThereUpTo(const std::vector<FakeNode> &before, const std::vector<FakeNode> &after,
                                     int last) {
    std::map<int, int> each;
    for (const std::vector<FakeNode> *nodes : {&before, &after}) {
        for (const FakeNode &node : *nodes) {
            if (node.Kind != Node::Missing && (last < 0 || node.Number <= last)) {
                each[node.Number] = 1;
            }
        }
    }
    return each;
}

struct NamedCase {
    const char *Name;
    std::vector<FakeNode> Before;  // there at the full sweep
    std::vector<FakeNode> After;   // made or changed after it
    std::vector<int> ChangedNodes;        // what the changes named
    bool Full;                     // a full sweep asked for (lost changes, a re-armed watch, the second up)
    int Found;
    bool WasFull;                  // the sweep passed over every node (looked up each one there up to the one found)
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

// Adds nodes to tree and sweeps every node, none of which is linked; what
// that sweep knows goes to knowledge.
void SweepOver(FakeTree &tree, const std::vector<FakeNode> &nodes, SweepKnowledge *knowledge) {
    for (const FakeNode &node : nodes) {
        ASSERT_NO_FATAL_FAILURE(tree.Add(node));
    }
    ASSERT_EQ(SweepEventNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1, knowledge), -1);
}

// After a full sweep that found nothing, a sweep asks only the nodes that
// the changes named as long as every other node below them was absent or
// another vendor's; anything else sweeps them all. The answer is always the
// lowest node of vendor 0x31.
TEST(SweepNamedNodes, AsksTheNamedNodesAloneWhereTheRestIsKnown) {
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
        {"a node there that cannot be opened, below the named one: a full sweep",
         {{2, Node::Directory, "0031\n"}, {3, Node::Answers31, "0030\n"}}, {{6, Node::Answers31, "0031\n"}}, {6},
         false, 6, true, {}, {6}, {2, 3, 6}},
        {"an unknown node between two named ones: a full sweep, which finds it answering now",
         {{5, Node::Silent, "0031\n"}},
         {{3, Node::Answers31, "0030\n"}, {5, Node::Answers31, "0031\n"}, {9, Node::Answers31, "0031\n"}}, {3, 9},
         false, 5, true, {}, {5}, {3, 5}},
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
        SweepKnowledge knowledge;
        ASSERT_NO_FATAL_FAILURE(SweepOver(tree, entry.Before, &knowledge)) << entry.Name;
        EXPECT_TRUE(knowledge.WasFull) << entry.Name;
        EXPECT_FALSE(knowledge.Full) << entry.Name;
        for (const FakeNode &node : entry.After) {
            ASSERT_NO_FATAL_FAILURE(tree.Add(node)) << entry.Name;
        }
        for (const int node : entry.ChangedNodes) {
            NoteChangedNode(&knowledge, node);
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
                  entry.WasFull ? OnceEachThereUpTo(entry.Before, entry.After, entry.Found) : OnceEach(entry.LookedUp))
            << entry.Name << " (node number: look-ups)";
        EXPECT_EQ(touched.Opened, OnceEach(entry.Opened)) << entry.Name << " (node number: opens)";
        EXPECT_EQ(touched.Read, OnceEach(entry.Read)) << entry.Name << " (node number: reads of its vendor)";
        EXPECT_EQ(test_support::OpenDescriptors(), descriptors) << entry.Name << ": a descriptor was left open";
        if (found < 0) {
            EXPECT_EQ(knowledge.ChangedNodeCount, 0) << entry.Name << ": nodes are still named";
        }
    }
}

// What the changes in the node directory come to, read from a real watch on
// the fake tree's dev directory.
struct WatchCase {
    const char *Name;
    bool Empty;  // the node directory emptied first, its changes read
    void (*Change)(const FakeTree &tree, const TempDir &dir);
    int Linked;              // the node linked meanwhile, -1 none
    bool Unseen;             // the changes are lost: what is read is an overflow of the queue
    bool Sweep;              // the changes call for a sweep, or for the linked node to be looked at
    std::vector<int> ChangedNodes;  // the nodes they name
    bool Full;               // a full sweep: the directory at the path is then the one watched
    bool LinkedChanged;      // the linked node is to be looked at again
};

void Touch(const std::string &path) { ASSERT_NO_FATAL_FAILURE(WriteFile(path, "")); }

void MakeNodesAndChangeOne(const FakeTree &tree, const TempDir &dir) {
    for (const int node : {4, 9, 127, 300, 1000}) {
        ASSERT_NO_FATAL_FAILURE(Touch(tree.NodePath(node)));
    }
    ASSERT_EQ(chmod(tree.NodePath(2).c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(Touch(dir / "staged"));
    ASSERT_EQ(rename((dir / "staged").c_str(), tree.NodePath(126).c_str()), 0);
}

void MakeWhatIsNoNode(const FakeTree &tree, const TempDir &dir) {
    for (const char *name : {"event05", "event7x", "event", "event1234567890", "Zarvonix", "mouse0"}) {
        ASSERT_NO_FATAL_FAILURE(Touch(dir / (std::string("dev/") + name)));
    }
    ASSERT_EQ(chmod((dir / "dev").c_str(), 0700), 0) << "the directory's own change";
    (void)tree;
}

void RemoveAndMoveAwayNodes(const FakeTree &tree, const TempDir &dir) {
    ASSERT_EQ(unlink(tree.NodePath(4).c_str()), 0);
    ASSERT_EQ(rename(tree.NodePath(9).c_str(), (dir / "moved").c_str()), 0);
}

void ChangeTheLinkedNode(const FakeTree &tree, const TempDir &dir) {
    ASSERT_EQ(chmod(tree.NodePath(300).c_str(), 0600), 0);
    (void)dir;
}

void RemoveTheLinkedNode(const FakeTree &tree, const TempDir &dir) {
    ASSERT_EQ(unlink(tree.NodePath(300).c_str()), 0);
    (void)dir;
}

void MakeANode(const FakeTree &tree, const TempDir &dir) {
    ASSERT_NO_FATAL_FAILURE(Touch(tree.NodePath(7)));
    (void)dir;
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

void MoveTheDirectoryAwayAndMakeAnother(const FakeTree &tree, const TempDir &dir) {
    ASSERT_EQ(rename((dir / "dev").c_str(), (dir / "old").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "dev").c_str(), 0755), 0);
    (void)tree;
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

std::vector<int> ChangedNodesOf(const SweepKnowledge &knowledge) {
    return std::vector<int>(knowledge.ChangedNodes, knowledge.ChangedNodes + knowledge.ChangedNodeCount);
}

// Reads and drops every change queued on the watch, as a full queue would
// have lost them.
void LoseChanges(const NodeWatch &watch) {
    (void)test_support::TakeEvents(watch.Fd);
}

// What the kernel queues once changes were lost.
bool TakeOverflow(NodeWatch *watch, SweepKnowledge *knowledge) {
    inotify_event overflow{};
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    char events[sizeof overflow];
    std::memcpy(events, &overflow, sizeof overflow);
    return TakeNodeChanges(watch, knowledge, events, sizeof events);
}

// Whether the changes queued on the watch call for a sweep, where nothing
// asked for a full one.
bool DrainCallsForSweep(NodeWatch *watch) {
    SweepKnowledge after;
    after.Full = false;
    return DrainNodeWatch(watch, &after);
}

// Whether a node made at dir/name is seen on the watch.
bool Watched(NodeWatch *watch, const std::string &dir, const std::string &name) {
    WriteFile(dir + "/" + name, "");
    if (testing::Test::HasFatalFailure()) {
        return false;
    }
    SweepKnowledge after;
    after.Full = false;
    const bool sweep = DrainNodeWatch(watch, &after);
    (void)unlink((dir + "/" + name).c_str());
    return sweep && !after.Full && ChangedNodesOf(after) == std::vector<int>{std::stoi(name.substr(5))};
}

TEST(DrainNodeWatch, NamesTheChangedNodesAndSweepsAllWhenChangesMayBeMissed) {
    // Each case goes on from the state the one before it left.
    const std::vector<WatchCase> cases = {
        {"nodes made, changed and moved in, whatever their number: named", false, MakeNodesAndChangeOne, -1, false,
         true, {2, 4, 9, 126, 127, 300, 1000}, false, false},
        {"names that are no node: nothing", false, MakeWhatIsNoNode, -1, false, false, {}, false, false},
        {"nodes removed and moved away, none linked: nothing", false, RemoveAndMoveAwayNodes, -1, false, false, {},
         false, false},
        {"the linked node changed: looked at, and named", false, ChangeTheLinkedNode, 300, false, true, {300}, false,
         true},
        {"the linked node removed: looked at", false, RemoveTheLinkedNode, 300, false, true, {}, false, true},
        {"changes lost to a full queue: a full sweep", false, MakeANode, -1, true, true, {}, true, true},
        {"the directory replaced by another: a full sweep", true, ReplaceTheDirectory, -1, false, true, {}, true,
         true},
        {"the directory removed and made again before the changes are read: a full sweep", true,
         RemoveAndMakeTheDirectory, -1, false, true, {}, true, true},
        {"the directory moved away and another made at its path: a full sweep", true,
         MoveTheDirectoryAwayAndMakeAnother, -1, false, true, {}, true, true},
        {"the directory removed and made again while the queue overflowed: a full sweep", true,
         RemoveAndMakeTheDirectory, -1, true, true, {}, true, true},
        {"the directory moved away and another made while the queue overflowed: a full sweep", true,
         MoveTheDirectoryAwayAndMakeAnother, -1, true, true, {}, true, true},
        {"the directory removed, a node linked: the node is looked at", true, RemoveTheDirectory, 3, false, true, {},
         false, true},
        {"the directory made again: a full sweep", false, MakeTheDirectory, -1, false, true, {}, true, true},
        {"the directory removed: nothing to sweep", true, RemoveTheDirectory, -1, false, false, {}, false, false},
        {"the directory made again, after its loss went unseen: a full sweep", false, MakeTheDirectory, -1, true,
         true, {}, true, true},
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
        ASSERT_EQ(std::system(("rm -rf " + (dir / "old")).c_str()), 0) << entry.Name;
        ASSERT_NO_FATAL_FAILURE(entry.Change(tree, dir)) << entry.Name;
        SweepKnowledge knowledge;
        knowledge.Full = false;
        knowledge.Linked = entry.Linked;

        if (entry.Unseen) {
            LoseChanges(watch);
            EXPECT_EQ(TakeOverflow(&watch, &knowledge), entry.Sweep) << entry.Name;
        } else {
            EXPECT_EQ(DrainNodeWatch(&watch, &knowledge), entry.Sweep) << entry.Name;
        }

        // Nodes named beside a full sweep do no harm; only what is named
        // without one is checked.
        if (!entry.Full) {
            EXPECT_EQ(ChangedNodesOf(knowledge), entry.ChangedNodes) << entry.Name;
        }
        EXPECT_EQ(knowledge.Full, entry.Full) << entry.Name;
        EXPECT_EQ(knowledge.LinkedChanged, entry.LinkedChanged) << entry.Name;
        if (entry.Full) {
            // The directory that is there now is the one watched, and only
            // it.
            EXPECT_TRUE(Watched(&watch, dir / "dev", "event20")) << entry.Name << ": the directory is not watched";
            if (access((dir / "old").c_str(), F_OK) == 0) {
                ASSERT_NO_FATAL_FAILURE(Touch(dir / "old/event21"));
                EXPECT_FALSE(DrainCallsForSweep(&watch)) << entry.Name << ": the moved directory is watched";
            }
        }
    }
    CloseNodeWatch(&watch);
}

// While the node directory is missing its parent is watched for it; the
// parent's own replacement leaves it watched for the directory all the
// same.
TEST(DrainNodeWatch, WatchesTheParentAgainOnceItIsReplaced) {
    struct ParentCase {
        const char *Name;
        const char *Replace;  // shell commands in the test's directory that replace the parent p
    };
    const std::vector<ParentCase> cases = {
        {"removed and made again", "rmdir p && mkdir p"},
        {"moved away and made again", "mv p q && mkdir p"},
        {"replaced by a directory moved in", "mkdir r && rmdir p && mv r p"},
    };
    for (const ParentCase &entry : cases) {
        TempDir dir;
        ASSERT_EQ(mkdir((dir / "p").c_str(), 0755), 0);
        const std::string prefix = dir / "p/input/event";
        NodeWatch watch;
        OpenNodeWatch(prefix.c_str(), &watch);
        ASSERT_GE(watch.ParentWatch, 0) << entry.Name;
        ASSERT_LT(watch.DirWatch, 0) << entry.Name;
        ASSERT_EQ(std::system(("cd " + dir.Path() + " && " + entry.Replace).c_str()), 0) << entry.Name;
        SweepKnowledge knowledge;
        knowledge.Full = false;
        EXPECT_FALSE(DrainNodeWatch(&watch, &knowledge)) << entry.Name << ": no directory yet, nothing to sweep";

        ASSERT_EQ(mkdir((dir / "p/input").c_str(), 0755), 0);
        EXPECT_TRUE(DrainNodeWatch(&watch, &knowledge)) << entry.Name << ": the new directory went unseen";
        EXPECT_TRUE(knowledge.Full) << entry.Name;
        EXPECT_TRUE(Watched(&watch, dir / "p/input", "event5")) << entry.Name;
        if (access((dir / "q").c_str(), F_OK) == 0) {
            ASSERT_EQ(mkdir((dir / "q/input").c_str(), 0755), 0);
            EXPECT_FALSE(DrainCallsForSweep(&watch)) << entry.Name << ": the moved parent is watched";
        }
        CloseNodeWatch(&watch);
    }
}

// Nodes named by a prefix that has no directory with a parent, or whose
// directory does not fit, leave the publisher to its plain sweeps: no watch
// is made for them.
TEST(OpenNodeWatch, NoWatchWithoutADirectoryAndItsParent) {
    const std::string longDir = "/tmp/" + std::string(200, 'd') + "/event";
    for (const char *prefix : {"/event", "event", "input/event", longDir.c_str()}) {
        NodeWatch watch;
        OpenNodeWatch(prefix, &watch);
        EXPECT_LT(watch.Fd, 0) << prefix;
        CloseNodeWatch(&watch);
    }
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

// A node named by a change that could not be told what it is stays a node
// to ask: a later change that names a higher node asks it again with every
// other, and it wins when it now answers as the controller's.
TEST(SweepNamedNodes, ANamedNodeThatCouldNotBeToldIsAskedAgain) {
    TempDir dir;
    FakeTree tree(dir);
    for (const FakeNode &node : OtherVendors(2)) {
        ASSERT_NO_FATAL_FAILURE(tree.Add(node));
    }
    SweepKnowledge knowledge;
    ASSERT_EQ(SweepEventNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1, &knowledge), -1);
    ASSERT_NO_FATAL_FAILURE(tree.Add({3, Node::Silent, "0031\n"}));
    NoteChangedNode(&knowledge, 3);
    EXPECT_EQ(SweepNamedNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1, &knowledge), -1);
    EXPECT_FALSE(knowledge.WasFull) << "event3 was to be asked alone";
    // It answers now, unseen by the watch (no change of its entry), and a
    // node above it comes.
    ASSERT_NO_FATAL_FAILURE(WriteFile(tree.NodePath(3), "0031"));
    ASSERT_NO_FATAL_FAILURE(tree.Add({5, Node::Answers31, "0031\n"}));
    NoteChangedNode(&knowledge, 5);
    EXPECT_EQ(SweepNamedNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1, &knowledge), 3);
    EXPECT_EQ(LinkTarget(tree.Link()), tree.NodePath(3));
}

// More named nodes, or more nodes that could not be told, than the lists
// hold: the sweep that follows asks every node, and its answer is still the
// lowest node of vendor 0x31.
TEST(SweepNamedNodes, MoreThanTheListsHoldSweepsEveryNode) {
    struct OverflowCase {
        const char *Name;
        std::vector<FakeNode> Before;
        int ChangedNodes;  // how many nodes the changes name, from 100 up
    };
    std::vector<FakeNode> silent;
    for (int number = 0; number < SWEEP_KNOWN_NODES + 8; ++number) {
        silent.push_back({number, Node::Silent, "0031\n"});
    }
    const std::vector<OverflowCase> cases = {
        {"more named nodes", OtherVendors(2), SWEEP_KNOWN_NODES + 8},
        {"more nodes that could not be told", silent, 1},
    };
    for (const OverflowCase &entry : cases) {
        TempDir dir;
        FakeTree tree(dir);
        SweepKnowledge knowledge;
        ASSERT_NO_FATAL_FAILURE(SweepOver(tree, entry.Before, &knowledge)) << entry.Name;
        const int last = 100 + entry.ChangedNodes - 1;
        ASSERT_NO_FATAL_FAILURE(tree.Add({last, Node::Answers31, "0031\n"}));
        for (int node = 100; node <= last; ++node) {
            NoteChangedNode(&knowledge, node);
        }
        EXPECT_EQ(SweepNamedNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1, &knowledge),
                  last)
            << entry.Name;
        EXPECT_TRUE(knowledge.WasFull) << entry.Name;
    }
}

// Named sweeps can leave the list of unknown nodes full of nodes above the
// one a change names next, with one more unknown node below it that the
// list could not keep: that node may be the controller's, and only a sweep
// of every node asks it.
TEST(SweepNamedNodes, AnUnknownNodeTheListLostSweepsEveryNode) {
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_NO_FATAL_FAILURE(tree.Add({5, Node::Answers31, "0031\n"}));
    ASSERT_NO_FATAL_FAILURE(tree.Add({100, Node::Answers31, "0031\n"}));
    SweepKnowledge knowledge;
    knowledge.Full = false;
    for (int at = 0; at < SWEEP_KNOWN_NODES; ++at) {
        knowledge.Unknown[at] = 200 + at;
    }
    knowledge.UnknownCount = SWEEP_KNOWN_NODES;
    knowledge.UnknownLost = true;
    NoteChangedNode(&knowledge, 100);
    EXPECT_EQ(SweepNamedNodes(tree.Prefix().c_str(), tree.Sysfs().c_str(), tree.Link().c_str(), -1, &knowledge), 5)
        << "the node the list lost was not asked";
    EXPECT_TRUE(knowledge.WasFull);
}

using test_support::ManagerSocket;
constexpr int kHourMs = test_support::HOUR_MS;

const std::string kHolding = "STATUS=Holding RIVO on /dev/ttyS1, ";
const std::string kAwaited = kHolding + "waiting for the controller's event node";

// A publisher of the run holding port ("": a port not known), over the
// tree, with a manager of its own; stopped, and its link released as the
// teardown does, at the end.
struct PanelRun {
    std::string Prefix;
    std::string Sysfs;
    std::string Link;
    ManagerSocket Manager;
    EventLinkPublisher Publisher;
    explicit PanelRun(const FakeTree &tree, const char *port = "")
        : Prefix(tree.Prefix()), Sysfs(tree.Sysfs()), Link(tree.Link()),
          Publisher(MakeEventLinkPublisher(Prefix.c_str(), Sysfs.c_str(), Link.c_str(), Manager.Notifier())) {
        Publisher.SweepIntervalMs = kHourMs;
        (void)std::snprintf(Publisher.Port, sizeof Publisher.Port, "%s", port);
    }
    ~PanelRun() { End(); }
    PanelRun(const PanelRun &) = delete;
    PanelRun &operator=(const PanelRun &) = delete;
    bool Start() { return Manager.Bound() && StartEventLinkPublisher(&Publisher) == 0; }
    // The teardown's part: the publisher stopped, then the link released.
    void End() {
        if (Publisher.StopFd >= 0) {
            StopEventLinkPublisher(&Publisher);
            ReleaseEventLink(&Publisher);
        }
    }
    std::string Linked(const FakeTree &tree, int node) const {
        return kHolding + Link + " -> " + tree.NodePath(node);
    }
};

// The link leads to the controller's node or to nothing, while the node
// goes and comes: removed as soon as its node is removed or replaced under
// its name by another vendor's, never made to another vendor's node that
// takes the freed number, and made to the next node of the controller. The
// status says each time what the link does; READY=1 comes once. Each step
// waits for the status it brings, so nothing here is timed.
TEST(EventLinkPublisher, TheLinkFollowsTheNodeThroughTheHold) {
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_NO_FATAL_FAILURE(tree.Add({2, Node::Answers31, "0030\n"}));
    ASSERT_NO_FATAL_FAILURE(tree.Add({3, Node::Answers31, "0031\n"}));
    PanelRun run(tree);
    ManagerSocket &manager = run.Manager;
    const std::string &link = run.Link;
    ASSERT_TRUE(run.Start());
    EXPECT_EQ(manager.Next(), "READY=1\n" + kHolding + link + " -> " + tree.NodePath(3));

    ASSERT_NO_FATAL_FAILURE(tree.Remove(3));
    EXPECT_EQ(manager.Next(), kAwaited) << "the node's removal";
    EXPECT_EQ(LinkTarget(link), "") << "the link outlived its node";

    // Another vendor's device takes the number; then the controller's
    // next node comes.
    ASSERT_NO_FATAL_FAILURE(tree.Add({3, Node::Answers30, "0030\n", 90}));
    ASSERT_NO_FATAL_FAILURE(tree.Add({5, Node::Answers31, "0031\n"}));
    EXPECT_EQ(manager.Next(), kHolding + link + " -> " + tree.NodePath(5)) << "not the next node, or another's";
    EXPECT_EQ(LinkTarget(link), tree.NodePath(5));

    // Replaced under its name, in one step, by another vendor's node.
    ASSERT_NO_FATAL_FAILURE(WriteFile(dir / "staged", "0030"));
    ASSERT_EQ(rename((dir / "staged").c_str(), tree.NodePath(5).c_str()), 0);
    EXPECT_EQ(manager.Next(), kAwaited) << "the node's replacement";
    EXPECT_EQ(LinkTarget(link), "");

    StopEventLinkPublisher(&run.Publisher);
    EXPECT_EQ(LinkTarget(link), "") << "no link stood at the stop";
    EXPECT_EQ(manager.Next(0), "(none)");
}

// READY=1 waits for room in a full queue, but not past the publisher's
// stop. The wait has no deadline here, and the queue gets room only once
// the stop has been asked for: READY=1 can then go out only where the stop
// did not end its wait.
TEST(EventLinkPublisher, TheStopEndsReadinessWaitForRoom) {
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_NO_FATAL_FAILURE(tree.Add({3, Node::Answers31, "0031\n"}));
    PanelRun run(tree);
    ManagerSocket &manager = run.Manager;
    EventLinkPublisher &publisher = run.Publisher;
    ASSERT_TRUE(manager.Bound());
    ASSERT_GT(test_support::FillQueue(*manager.Notifier()), 0) << "the queue never filled";
    const test_support::NoNotifyDeadline unbounded;
    const test_support::WaitsForRoom waits;
    ASSERT_TRUE(waits.Made());
    ASSERT_TRUE(run.Start());
    EXPECT_TRUE(waits.Await()) << "READY=1 did not wait for room";
    // The stop as StopEventLinkPublisher asks for it, and only then room.
    const uint64_t one = 1;
    EXPECT_EQ(write(publisher.StopFd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    std::vector<std::string> received = manager.Pending();
    StopEventLinkPublisher(&publisher);
    for (const std::string &message : manager.Pending()) {
        received.push_back(message);
    }
    for (const std::string &message : received) {
        EXPECT_EQ(message.find("READY=1"), std::string::npos) << "READY=1 went out after the stop";
    }
    EXPECT_FALSE(manager.Notifier()->ReadySent);
}

// While the link stands the publisher waits on the watch alone: no sweep,
// no look at the node, however short the sweep interval, until a change
// names the node.
TEST(EventLinkPublisher, NoWakeUpsWhileLinked) {
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_NO_FATAL_FAILURE(tree.Add({3, Node::Answers31, "0031\n"}));
    PanelRun run(tree);
    run.Publisher.SweepIntervalMs = 5;
    ASSERT_TRUE(run.Start());
    ASSERT_EQ(run.Manager.Next(), "READY=1\n" + run.Linked(tree, 3));
    (void)tree.Take();
    // Forty intervals. A loaded host can only make a timer fire less often.
    const struct timespec pause = {0, 200 * 1000 * 1000};
    (void)nanosleep(&pause, nullptr);
    const Touched idle = tree.Take();
    EXPECT_TRUE(idle.LookedUp.empty() && idle.Opened.empty() && idle.Read.empty())
        << idle.LookedUp.size() << " look-ups while linked";
    StopEventLinkPublisher(&run.Publisher);
    EXPECT_EQ(LinkTarget(run.Link), tree.NodePath(3)) << "the link stood at the stop";
}

// A link made while the publisher is being stopped is removed all the same,
// at the teardown and at each hold again: the node's answer is held back
// until the stop has been asked for, so the link is made during every stop.
// At the teardown the link is also gone before the manager is told of the
// stop.
TEST(TearDownLine, ALinkMadeDuringTheStopIsRemoved) {
    for (const bool rehold : {false, true}) {
        TempDir dir;
        FakeTree tree(dir);
        ManagerSocket manager;
        ASSERT_TRUE(manager.Bound());
        ASSERT_NO_FATAL_FAILURE(tree.Add({3, Node::Answers31, "0031\n"}));
        const std::string prefix = tree.Prefix();
        const std::string sysfs = tree.Sysfs();
        const std::string link = tree.Link();
        const int made = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(inotify_add_watch(made, (dir / "dev").c_str(), IN_CREATE | IN_MOVED_TO), 0);
        EventLinkPublisher publisher = MakeEventLinkPublisher(prefix.c_str(), sysfs.c_str(), link.c_str(),
                                                              manager.Notifier());
        publisher.SweepIntervalMs = kHourMs;
        test_support::Pty pty;
        ASSERT_GE(pty.Slave, 0);
        Hook().Entered = eventfd(0, EFD_CLOEXEC);
        Hook().Publisher.store(&publisher);
        ASSERT_EQ(StartEventLinkPublisher(&publisher), 0);
        if (rehold) {
            // Every hold's read returns at once, and each check of the line
            // after it waits until that hold's publisher holds its answer.
            Hook().HeldLine.store(pty.Slave);
            EXPECT_EQ(HoldLine(pty.Slave, N_TTY, &publisher), -1);
            Hook().HeldLine.store(-1);
            EXPECT_EQ(LinkTarget(link), "") << "a link made during a re-hold's stop is still there";
            StopEventLinkPublisher(&publisher);
            RemoveEventLink(link.c_str());
        } else {
            uint64_t told = 0;
            ASSERT_EQ(read(Hook().Entered, &told, sizeof told), static_cast<ssize_t>(sizeof told));
            gStoppingLink.store(link.c_str());
            gLinkAtStopping.store(-1);
            TearDownLine(pty.Slave, &publisher);
            pty.Slave = -1;  // closed by the teardown
            gStoppingLink.store(nullptr);
            EXPECT_EQ(LinkTarget(link), "") << "a link made during the teardown's stop is still there";
            EXPECT_EQ(gLinkAtStopping.load(), 0) << "the link stood when STOPPING=1 was told";
        }
        Hook().Publisher.store(nullptr);
        close(Hook().Entered);
        Hook().Entered = -1;
        alignas(inotify_event) char buffer[1024];
        EXPECT_GT(read(made, buffer, sizeof buffer), 0) << rehold << ": no link was made, so none was removed";
        close(made);
    }
}

// The teardown tells the manager of the stop last, once the publisher has
// ended and the link is gone, and says so when no event node of the
// controller ever came, in the status and on standard error; a run without
// a manager writes nothing. A publisher started for the teardown is held in
// its first sweep until the stop, by its one node's answer, so that it
// tells of the wait only once stopped: a stop told before the publisher
// ended would come before the wait and say nothing of the node.
TEST(TearDownLine, StopToldLastAndANodeThatNeverCame) {
    struct Case {
        const char *Name;
        bool Manager;
        bool Publisher;  // one started just before the teardown
        bool Waited;     // the manager was told of the wait before
        bool Found;      // a node was found before
        std::vector<std::string> Messages;
        std::string Stderr;
    };
    const std::string released = "STOPPING=1\nSTATUS=Releasing /dev/ttyS1";
    const std::string noNode = released + ", no event node of the controller appeared";
    const std::string line = "trelvin : No event node of the controller appeared\n";
    const std::vector<Case> cases = {
        {"publisher stopped in its first sweep", true, true, false, false, {kAwaited, noNode}, line},
        {"without a manager", false, true, false, false, {}, ""},
        {"waited, nothing came", true, false, true, false, {noNode}, line},
        {"a node came", true, false, true, true, {released}, ""},
        {"never waited", true, false, false, false, {released}, ""},
    };
    for (const Case &entry : cases) {
        TempDir dir;
        FakeTree tree(dir);
        ManagerSocket manager;
        ASSERT_TRUE(manager.Bound());
        ServiceNotifier notifier = *manager.Notifier();
        if (!entry.Manager) {
            notifier.Length = 0;
        }
        notifier.Waited = entry.Waited;
        notifier.NodeFound = entry.Found;
        // Another vendor's node that sysfs does not tell of: opened and
        // asked, its answer held back until the stop.
        ASSERT_NO_FATAL_FAILURE(tree.Add({3, Node::Answers30, kNoEntry}));
        const std::string prefix = tree.Prefix();
        const std::string sysfs = tree.Sysfs();
        const std::string link = tree.Link();
        // The link of an earlier hold, whose node is gone.
        ASSERT_EQ(symlink(tree.NodePath(200).c_str(), link.c_str()), 0);
        EventLinkPublisher publisher = MakeEventLinkPublisher(prefix.c_str(), sysfs.c_str(), link.c_str(), &notifier);
        publisher.SweepIntervalMs = kHourMs;
        test_support::Pty pty;
        ASSERT_GE(pty.Slave, 0);
        const std::vector<int> threads = test_support::ThreadIds();
        if (entry.Publisher) {
            Hook().Entered = eventfd(0, EFD_CLOEXEC);
            Hook().Publisher.store(&publisher);
            ASSERT_EQ(StartEventLinkPublisher(&publisher), 0) << entry.Name;
            uint64_t told = 0;
            EXPECT_EQ(read(Hook().Entered, &told, sizeof told), static_cast<ssize_t>(sizeof told)) << entry.Name;
        }
        gStoppingLink.store(link.c_str());
        gLinkAtStopping.store(-1);
        std::string written;
        {
            test_support::StderrCapture capture;
            TearDownLine(pty.Slave, &publisher);
            pty.Slave = -1;  // closed by the teardown
            written = capture.Text();
        }
        gStoppingLink.store(nullptr);
        if (entry.Publisher) {
            Hook().Publisher.store(nullptr);
            close(Hook().Entered);
            Hook().Entered = -1;
        }
        EXPECT_EQ(test_support::ThreadIdsAfterJoin(threads.size()), threads)
            << entry.Name << ": the publisher still runs";
        EXPECT_EQ(manager.Pending(), entry.Messages) << entry.Name;
        EXPECT_EQ(written, entry.Stderr) << entry.Name;
        EXPECT_EQ(LinkTarget(link), "") << entry.Name << ": the link is still there";
        EXPECT_EQ(gLinkAtStopping.load(), entry.Manager ? 0 : -1) << entry.Name << ": 1 when the link stood at STOPPING=1";
    }
}


// The link leads to target, at once or once the publishers that race to
// put it right have done so; false when it still does not after the
// tests' patience.
bool LinkSettles(const std::string &link, const std::string &target) {
    for (int waited = 0; waited < test_support::PATIENCE_MS; waited += 5) {
        if (LinkTarget(link) == target) {
            return true;
        }
        const struct timespec pause = {0, 5 * 1000 * 1000};
        (void)nanosleep(&pause, nullptr);
    }
    return LinkTarget(link) == target;
}

// A controller node of port's panel, as the kernel's driver makes it: its
// phys names the port.
void AddPanel(FakeTree &tree, int number, const char *port) {
    ASSERT_NO_FATAL_FAILURE(tree.AddPhys(64 + number, (std::string(port) + "/serio0/input0\n").c_str()));
    ASSERT_NO_FATAL_FAILURE(tree.Add({number, Node::Answers31, "0031\n"}));
}

// Two panels, A's on ttyS1 (event1) and B's on pts3 (event2), each run
// with a publisher of its own: the link leads to a live controller node at
// every step. Either run's teardown leaves a link to the other's panel, a
// run that starts while the link leads to a live panel's node keeps it,
// even with a lower node there, and a link removed or changed by anyone
// else is put right.
TEST(EventLinkPublisher, TwoRunsKeepTheLinkOnALivePanel) {
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_NO_FATAL_FAILURE(AddPanel(tree, 1, "ttyS1"));
    ASSERT_NO_FATAL_FAILURE(AddPanel(tree, 2, "pts3"));
    const std::string link = tree.Link();
    PanelRun a(tree, "ttyS1");
    PanelRun b(tree, "pts3");
    ASSERT_TRUE(a.Start());
    ASSERT_EQ(a.Manager.Next(), "READY=1\n" + a.Linked(tree, 1));
    ASSERT_TRUE(b.Start());
    ASSERT_EQ(b.Manager.Next(), "READY=1\n" + b.Linked(tree, 1)) << "both runs link the lower node";

    b.End();
    EXPECT_EQ(LinkTarget(link), tree.NodePath(1)) << "B's teardown took the link to A's panel";

    ASSERT_TRUE(b.Start());
    ASSERT_EQ(b.Manager.Next(), b.Linked(tree, 1));
    // A's line hangs up: its node goes, then its teardown.
    // Which of the two publishers moves the link first, and what each then
    // tells, is theirs to race for: the link must end on B's node, the one
    // that is left.
    ASSERT_NO_FATAL_FAILURE(tree.Remove(1));
    EXPECT_TRUE(LinkSettles(link, tree.NodePath(2))) << "B's node was not linked";
    a.End();
    EXPECT_EQ(LinkTarget(link), tree.NodePath(2)) << "A's teardown took the link to B's panel";

    // Removed, then made to a gone node, by someone else.
    ASSERT_EQ(unlink(link.c_str()), 0);
    EXPECT_TRUE(LinkSettles(link, tree.NodePath(2))) << "the removed link was not made again";
    ASSERT_EQ(symlink(tree.NodePath(9).c_str(), (dir / "stale").c_str()), 0);
    ASSERT_EQ(rename((dir / "stale").c_str(), link.c_str()), 0);
    EXPECT_TRUE(LinkSettles(link, tree.NodePath(2))) << "the changed link was not put right";
    // What B told while the links raced is left behind: from here on each
    // of its statuses follows a change the test makes, one at a time.
    (void)b.Manager.Pending();

    // A third panel's lower node: its run keeps the link on B's.
    ASSERT_NO_FATAL_FAILURE(AddPanel(tree, 0, "ttyS2"));
    PanelRun c(tree, "ttyS2");
    ASSERT_TRUE(c.Start());
    EXPECT_EQ(c.Manager.Next(), "READY=1\n" + c.Linked(tree, 2)) << "the link jumped to the new lower node";

    // A teardown while the link leads to the run's own node, another
    // panel's there: the link goes to that one in one step, never removed
    // on the way, and that panel's run follows it.
    {
        const test_support::FileWatch removals(dir / "dev", IN_DELETE);
        ASSERT_TRUE(removals.Watching());
        b.End();
        EXPECT_EQ(LinkTarget(link), tree.NodePath(0)) << "B's teardown did not move the link to C's panel";
        EXPECT_EQ(c.Manager.NextOtherThan(c.Linked(tree, 2)), c.Linked(tree, 0));
        ASSERT_TRUE(b.Start());
        EXPECT_EQ(b.Manager.NextOtherThan(b.Linked(tree, 2)), b.Linked(tree, 0));
        c.End();
        EXPECT_EQ(LinkTarget(link), tree.NodePath(2)) << "C's teardown did not move the link to B's panel";
        EXPECT_EQ(b.Manager.NextOtherThan(b.Linked(tree, 0)), b.Linked(tree, 2));
        EXPECT_EQ(removals.Take(IN_DELETE), 0) << "the link was removed on its way";
    }

    // B's own node goes: so does the link, and B's run ends with none.
    ASSERT_NO_FATAL_FAILURE(tree.Remove(0));
    ASSERT_NO_FATAL_FAILURE(tree.Remove(2));
    EXPECT_EQ(b.Manager.NextOtherThan(b.Linked(tree, 2)), kAwaited);
    EXPECT_EQ(LinkTarget(link), "");
    b.End();
    EXPECT_EQ(test_support::CountEntries(dir / "dev"), 0) << "something was left in the node directory";
}

// A run whose node has gone is stopped in the middle of the sweep that
// follows: the link, which leads to the gone node, is left to the
// teardown, which moves it to the other panel's node in one step. Removed
// by the stopped sweep, it would be missing until the other run made it
// again. The sweep is held at event0, of no vendor sysfs knows, until the
// stop.
TEST(EventLinkPublisher, AStopInTheSweepLeavesTheLinkToTheTeardown) {
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_NO_FATAL_FAILURE(tree.Add({0, Node::Answers30, kNoEntry}));
    ASSERT_NO_FATAL_FAILURE(AddPanel(tree, 1, "ttyS1"));
    ASSERT_NO_FATAL_FAILURE(AddPanel(tree, 2, "pts3"));
    PanelRun a(tree, "ttyS1");
    ASSERT_TRUE(a.Start());
    ASSERT_EQ(a.Manager.Next(), "READY=1\n" + a.Linked(tree, 1));
    Hook().Entered = eventfd(0, EFD_CLOEXEC);
    Hook().Publisher.store(&a.Publisher);
    const test_support::FileWatch removals(dir / "dev", IN_DELETE);
    ASSERT_TRUE(removals.Watching());
    ASSERT_NO_FATAL_FAILURE(tree.Remove(1));
    uint64_t told = 0;
    EXPECT_EQ(read(Hook().Entered, &told, sizeof told), static_cast<ssize_t>(sizeof told)) << "the sweep never came";
    a.End();
    Hook().Publisher.store(nullptr);
    close(Hook().Entered);
    Hook().Entered = -1;
    EXPECT_EQ(LinkTarget(tree.Link()), tree.NodePath(2)) << "the link did not go to the other panel's node";
    // event1's removal is the test's own.
    EXPECT_EQ(removals.Take(IN_DELETE), 1) << "the link was removed on its way";
}

// What a run's teardown does to the link: keeps it where it leads to
// another run's live controller node; otherwise moves it in one step to
// the lowest live controller node of another serial port where there is
// one (removed first, the link would be missing until that port's run made
// it again), and removes it where there is none: a node that names no port
// has no run to keep the link true.
TEST(ReleaseEventLink, KeepsOrMovesToAnotherPanelsLiveNode) {
    // Another node beside the linked one, with its device's phys.
    struct Beside {
        FakeNode Node;
        const char *Phys;
    };
    struct ReleaseCase {
        const char *Name;
        FakeNode Target;    // event4, what the link leads to
        const char *Phys;   // of its device, nullptr for none
        bool Held;          // the node this run linked
        int Linked;         // where the link leads after, -1 nowhere
        std::vector<Beside> Others = {};
    };
    const FakeNode own = {4, Node::Answers31, "0031\n"};
    const char *const ownPhys = "ttyS1/serio0/input0\n";
    const std::vector<ReleaseCase> cases = {
        {"a gone node", {4, Node::Missing, "0031\n"}, nullptr, false, -1},
        {"another vendor's node", {4, Node::Answers30, "0030\n"}, "ttyS2/serio0/input0\n", false, -1},
        {"another port's controller node", own, "ttyS2/serio0/input0\n", false, 4},
        {"another port's, though this run linked it too", own, "ttyS2/serio0/input0\n", true, 4},
        {"this port's controller node", own, ownPhys, false, -1},
        {"a port whose name begins this one's", own, "ttyS12/serio0/input0\n", false, 4},
        {"no phys, the node this run linked", own, nullptr, true, -1},
        {"no phys, a node this run did not link", own, nullptr, false, 4},
        {"this port's node, another panel's beside it", own, ownPhys, false, 6,
         {{{6, Node::Answers31, "0031\n"}, "pts3/serio0/input0\n"}}},
        {"a gone node, another panel's beside it", {4, Node::Missing, "0031\n"}, nullptr, false, 6,
         {{{6, Node::Answers31, "0031\n"}, "pts3/serio0/input0\n"}}},
        {"the lowest of two other panels", own, ownPhys, false, 2,
         {{{6, Node::Answers31, "0031\n"}, "pts3/serio0/input0\n"},
          {{2, Node::Answers31, "0031\n"}, "ttyUSB0/serio0/input0\n"}}},
        {"this port's node, beside it one that names no port", own, ownPhys, false, -1,
         {{{6, Node::Answers31, "0031\n"}, nullptr}, {{7, Node::Answers31, "0031\n"}, "usb-0000:00:14.0-1/input0\n"}}},
        {"beside it only another vendor's node and a gone one", own, ownPhys, false, -1,
         {{{2, Node::Answers30, "0030\n"}, "ttyS2/serio0/input0\n"}, {{3, Node::Missing, "0031\n"}, nullptr}}},
        {"beside it only another node of this port", own, ownPhys, false, -1,
         {{{6, Node::Answers31, "0031\n"}, ownPhys}}},
    };
    for (const ReleaseCase &entry : cases) {
        TempDir dir;
        FakeTree tree(dir);
        if (entry.Phys != nullptr) {
            ASSERT_NO_FATAL_FAILURE(tree.AddPhys(68, entry.Phys)) << entry.Name;
        }
        ASSERT_NO_FATAL_FAILURE(tree.Add(entry.Target)) << entry.Name;
        for (const Beside &other : entry.Others) {
            if (other.Phys != nullptr) {
                ASSERT_NO_FATAL_FAILURE(tree.AddPhys(other.Node.Minor, other.Phys)) << entry.Name;
            }
            ASSERT_NO_FATAL_FAILURE(tree.Add(other.Node)) << entry.Name;
        }
        ASSERT_EQ(symlink(tree.NodePath(4).c_str(), tree.Link().c_str()), 0);
        PanelRun run(tree, "ttyS1");
        struct stat node {};
        if (entry.Held && stat(tree.NodePath(4).c_str(), &node) == 0) {
            run.Publisher.HeldDevice = node.st_dev;
            run.Publisher.HeldInode = node.st_ino;
        }
        ReleaseEventLink(&run.Publisher);
        EXPECT_EQ(LinkTarget(tree.Link()), entry.Linked >= 0 ? tree.NodePath(entry.Linked) : "") << entry.Name;
        int entries = entry.Linked >= 0 ? 1 : 0;
        entries += entry.Target.Kind != Node::Missing ? 1 : 0;
        for (const Beside &other : entry.Others) {
            entries += other.Node.Kind != Node::Missing ? 1 : 0;
        }
        EXPECT_EQ(test_support::CountEntries(dir / "dev"), entries) << entry.Name << ": something was left beside the link";
    }
    // Something that is no link is never taken away.
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_NO_FATAL_FAILURE(WriteFile(tree.Link(), "someone else's"));
    PanelRun run(tree, "ttyS1");
    ReleaseEventLink(&run.Publisher);
    EXPECT_EQ(test_support::ReadFile(tree.Link()), "someone else's");
}

// A link that leads to no live controller node when the run starts (left
// by a run that was killed) goes at once, before the node is awaited; one
// that leads to another panel's live node stays, and is the run's link.
TEST(EventLinkPublisher, AStaleLinkGoesAtTheStart) {
    struct StaleCase {
        const char *Name;
        std::vector<FakeNode> Nodes;
        int Linked;   // where the link leads at the start
        bool Kept;
    };
    const std::vector<StaleCase> cases = {
        {"a gone node", {{2, Node::Answers30, "0030\n"}}, 9, false},
        {"another vendor's live node", {{2, Node::Answers30, "0030\n"}}, 2, false},
        {"a live controller node", {{4, Node::Answers31, "0031\n"}}, 4, true},
    };
    for (const StaleCase &entry : cases) {
        TempDir dir;
        FakeTree tree(dir);
        for (const FakeNode &node : entry.Nodes) {
            ASSERT_NO_FATAL_FAILURE(tree.Add(node)) << entry.Name;
        }
        ASSERT_EQ(symlink(tree.NodePath(entry.Linked).c_str(), tree.Link().c_str()), 0);
        PanelRun run(tree, "ttyS1");
        ASSERT_TRUE(run.Start());
        if (entry.Kept) {
            EXPECT_EQ(run.Manager.Next(), "READY=1\n" + run.Linked(tree, entry.Linked)) << entry.Name;
            EXPECT_EQ(LinkTarget(tree.Link()), tree.NodePath(entry.Linked)) << entry.Name;
        } else {
            EXPECT_EQ(run.Manager.Next(), kAwaited) << entry.Name;
            EXPECT_EQ(LinkTarget(tree.Link()), "") << entry.Name << ": the stale link outlived the start";
        }
    }
}

// While READY=1 waits for a busy manager, the linked node's removal is
// taken at once: the link goes while READY=1 still waits, and READY=1 is
// then taken once the manager reads (a wait that held the removal up would
// have run out first and dropped it).
TEST(EventLinkPublisher, TheNodesRemovalIsTakenWhileReadyWaits) {
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_NO_FATAL_FAILURE(tree.Add({3, Node::Answers31, "0031\n"}));
    // Before the run, so that its publisher has stopped before the hook goes.
    const test_support::WaitsForRoom waits;
    ASSERT_TRUE(waits.Made());
    PanelRun run(tree, "ttyS1");
    ASSERT_TRUE(run.Manager.Bound());
    const int queued = test_support::FillQueue(*run.Manager.Notifier());
    ASSERT_GE(queued, 0) << "the queue never filled";
    const int removed = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(removed, (dir / "dev").c_str(), IN_DELETE), 0);
    ASSERT_TRUE(run.Start());
    ASSERT_TRUE(waits.Await()) << "READY=1 did not wait";
    ASSERT_EQ(LinkTarget(run.Link), tree.NodePath(3));
    ASSERT_NO_FATAL_FAILURE(tree.Remove(3));
    // The node's removal, then the link's.
    bool linkRemoved = false;
    for (int event = 0; event < 2 && !linkRemoved; ++event) {
        struct pollfd ready = {removed, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, test_support::PATIENCE_MS), 1) << "the link was never removed";
        test_support::ForEachEvent(removed, [&](const inotify_event &, const char *name) {
            linkRemoved = linkRemoved || std::string(name) == "Zarvonix";
        });
    }
    close(removed);
    EXPECT_TRUE(linkRemoved);
    for (int message = 0; message < queued; ++message) {
        ASSERT_EQ(run.Manager.Next(), "STATUS=filling the queue");
    }
    EXPECT_EQ(run.Manager.Next(), "READY=1\n" + run.Linked(tree, 3)) << "READY=1 was dropped";
    // The status that the node is awaited goes out as soon as READY=1 is
    // taken, while the queue may still be full (this test reads it one
    // message at a time): a status alone may be dropped then. What comes,
    // if anything, is that status.
    const std::string after = run.Manager.Next(1000);
    EXPECT_TRUE(after == kAwaited || after == "(none)") << after;
}

// A link that could not be made, something else standing in its way, is
// made once that goes; the status says why meanwhile, then where it leads.
TEST(EventLinkPublisher, ALinkInTheWayIsTriedAgain) {
    TempDir dir;
    FakeTree tree(dir);
    ASSERT_NO_FATAL_FAILURE(tree.Add({3, Node::Answers31, "0031\n"}));
    ASSERT_NO_FATAL_FAILURE(WriteFile(tree.Link(), "in the way"));
    PanelRun run(tree, "ttyS1");
    ASSERT_TRUE(run.Start());
    EXPECT_EQ(run.Manager.Next(), "READY=1\n" + kHolding + "controller at " + tree.NodePath(3) + ", " + run.Link +
                                      " is taken by something that is not a link");
    ASSERT_EQ(unlink(tree.Link().c_str()), 0);
    EXPECT_EQ(run.Manager.Next(), run.Linked(tree, 3)) << "the link was not tried again";
    EXPECT_EQ(LinkTarget(tree.Link()), tree.NodePath(3));
}

}  // namespace
