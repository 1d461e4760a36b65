// Which event nodes a sweep opens and which one it links, over a small tree
// that stands in for /dev/input and /sys/class/input: the vendor that sysfs
// publishes decides which nodes are passed over unopened, and the node's
// own answer to the identity request decides which one is linked.
//
// No file on the host answers EVIOCGID, so this program puts its own ioctl
// in front of the C library's: for EVIOCGID on a regular file that holds
// exactly four hexadecimal digits it answers with that vendor; every other
// request, and EVIOCGID on anything else, goes to the kernel, which refuses
// EVIOCGID on regular files and FIFOs as it does for every node that is no
// input device. The real nodes are swept in the emulated machine.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

// What stands at eventN/device/id/vendor under the sysfs root: the file's
// text, or one of these.
constexpr const char *kNoEntry = nullptr;  // sysfs does not list the node
const char *const kVendorDirectory = "<directory>";
const char *const kVendorFifo = "<fifo>";

struct FakeNode {
    int Number;
    Node Kind;
    const char *Vendor;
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

// A fake tree under dir: dev/eventN and sys/eventN/device/id/vendor.
class FakeTree {
public:
    explicit FakeTree(const TempDir &dir) : dir_(dir) {
        EXPECT_EQ(mkdir((dir / "dev").c_str(), 0755), 0);
        EXPECT_EQ(mkdir((dir / "sys").c_str(), 0755), 0);
        notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(notify_, 0);
    }
    ~FakeTree() { close(notify_); }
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
            watches_[watch] = node.Number;
        }
        if (node.Vendor != kNoEntry) {
            ASSERT_NO_FATAL_FAILURE(AddVendor(node.Number, node.Vendor));
        }
    }

    // The opens of the nodes since the last call, node by node.
    std::map<int, int> Opens() {
        std::map<int, int> opens;
        alignas(inotify_event) char buffer[8192];
        for (ssize_t length; (length = read(notify_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < length;) {
                inotify_event event;
                std::memcpy(&event, buffer + at, sizeof event);
                if ((event.mask & IN_OPEN) != 0) {
                    ++opens[watches_.at(event.wd)];
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
        return opens;
    }

private:
    void AddVendor(int number, const char *vendor) {
        std::string path = Sysfs() + "/event" + std::to_string(number);
        for (const char *part : {"", "/device", "/device/id"}) {
            ASSERT_EQ(mkdir((path + part).c_str(), 0755), 0);
        }
        path += "/device/id/vendor";
        if (vendor == kVendorDirectory) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else if (vendor == kVendorFifo) {
            ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        } else {
            ASSERT_NO_FATAL_FAILURE(WriteFile(path, vendor));
        }
    }

    const TempDir &dir_;
    int notify_ = -1;
    std::map<int, int> watches_;
};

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
        EXPECT_EQ(ReadPublishedVendor(tree.Sysfs().c_str(), 7), entry.Vendor) << "'" << entry.Text << "'";
    }
    TempDir dir;
    FakeTree tree(dir);
    EXPECT_EQ(ReadPublishedVendor(tree.Sysfs().c_str(), 7), -1) << "no entry";
    ASSERT_NO_FATAL_FAILURE(tree.Add({8, Node::Missing, kVendorDirectory}));
    EXPECT_EQ(ReadPublishedVendor(tree.Sysfs().c_str(), 8), -1) << "a directory";
    ASSERT_NO_FATAL_FAILURE(tree.Add({9, Node::Missing, kVendorFifo}));
    EXPECT_EQ(ReadPublishedVendor(tree.Sysfs().c_str(), 9), -1) << "a FIFO, with no writer: read at once";
    EXPECT_EQ(ReadPublishedVendor((dir / "nowhere").c_str(), 7), -1) << "no sysfs";
}

}  // namespace
