// Readiness notification: which NOTIFY_SOCKET values are taken, the
// messages a socket of the test's own receives and their order, and that
// nothing is sent or made when no service manager asked.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "test_support.h"
#include "trelvin.h"

namespace {

using test_support::TempDir;

// A datagram socket standing in for the service manager's, bound to a path
// or to an abstract name; Name() is what NOTIFY_SOCKET would hold.
class Listener {
public:
    Listener(const TempDir &dir, bool abstract) {
        name_ = abstract ? "@trelvin-test-" + std::to_string(getpid()) + "-" + std::to_string(++count_)
                         : dir / "notify";
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, name_.c_str(), name_.size());
        if (abstract) {
            address.sun_path[0] = '\0';
        }
        const auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name_.size());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const struct sockaddr *>(&address), length) == 0;
    }
    ~Listener() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    bool Bound() const { return bound_; }
    const std::string &Name() const { return name_; }
    // The next message, or "(none)" when none comes within the time.
    std::string Next(int timeoutMs = 2000) const {
        struct pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1) {
            return "(none)";
        }
        char buffer[1024];
        const ssize_t length = recv(fd_, buffer, sizeof buffer, 0);
        return length < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(length));
    }
    // Every message already queued, without waiting.
    std::vector<std::string> Pending() const {
        std::vector<std::string> messages;
        for (std::string message; (message = Next(0)) != "(none)";) {
            messages.push_back(message);
        }
        return messages;
    }

private:
    static inline int count_ = 0;
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

ServiceNotifier NotifierFor(const std::string &value) {
    ServiceNotifier notifier{};
    ReadNotifySocket(value.c_str(), &notifier);
    notifier.Port = "/dev/ttyS1";
    notifier.Mode = "RIVO";
    return notifier;
}

TEST(ReadNotifySocket, TakesPathsAndAbstractNamesThatFit) {
    const size_t room = sizeof(sockaddr_un{}.sun_path);  // 108 on Linux
    struct Case {
        std::string Value;
        bool Taken;
    };
    const std::vector<Case> cases = {
        {"/run/systemd/notify", true},
        {"@/org/freedesktop/systemd1/notify/123", true},
        {"/" + std::string(room - 2, 'x'), true},   // the NUL still fits
        {"/" + std::string(room - 1, 'x'), false},  // the NUL would not
        {"@" + std::string(room - 1, 'x'), true},   // no NUL at the end
        {"@" + std::string(room, 'x'), false},
        {"@", false},
        {"", false},
        {"run/systemd/notify", false},
        {"vsock:2:1234", false},
    };
    for (const Case &entry : cases) {
        ServiceNotifier notifier{};
        notifier.Length = 99;
        ReadNotifySocket(entry.Value.c_str(), &notifier);
        const size_t nameLength = entry.Value.size() + (entry.Value[0] == '/' ? 1 : 0);
        if (!entry.Taken) {
            EXPECT_EQ(notifier.Length, 0U) << entry.Value;
            continue;
        }
        EXPECT_EQ(notifier.Address.sun_family, AF_UNIX) << entry.Value;
        ASSERT_EQ(notifier.Length, offsetof(struct sockaddr_un, sun_path) + nameLength) << entry.Value;
        std::string wanted = entry.Value;
        if (wanted[0] == '@') {
            wanted[0] = '\0';
        } else {
            wanted.push_back('\0');
        }
        EXPECT_EQ(std::string(notifier.Address.sun_path, nameLength), wanted) << entry.Value;
    }
    ServiceNotifier unset{};
    unset.Length = 99;
    ReadNotifySocket(nullptr, &unset);
    EXPECT_EQ(unset.Length, 0U);
}

// The messages of a run in their order, to a socket bound to a path and to
// one with an abstract name: the status while the node is awaited, READY=1
// with the status once the link is placed, later links with the status
// only, STOPPING=1 at the teardown.
TEST(Notify, MessagesInOrderToPathAndAbstractSockets) {
    for (const bool abstract : {false, true}) {
        TempDir dir;
        const Listener listener(dir, abstract);
        ASSERT_TRUE(listener.Bound()) << listener.Name();
        ServiceNotifier notifier = NotifierFor(listener.Name());
        const std::string link = dir / "Zarvonix";

        NotifyWaiting(&notifier);
        PlaceEventLink("/dev/input/event5", link.c_str());
        NotifyLinked(&notifier, "/dev/input/event5", link.c_str());
        NotifyWaiting(&notifier);
        PlaceEventLink("/dev/input/event7", link.c_str());
        NotifyLinked(&notifier, "/dev/input/event7", link.c_str());
        NotifyStopping(&notifier);

        const std::vector<std::string> wanted = {
            "STATUS=Holding RIVO on /dev/ttyS1, waiting for the controller's event node",
            "READY=1\nSTATUS=Holding RIVO on /dev/ttyS1, " + link + " -> /dev/input/event5",
            "STATUS=Holding RIVO on /dev/ttyS1, waiting for the controller's event node",
            "STATUS=Holding RIVO on /dev/ttyS1, " + link + " -> /dev/input/event7",
            "STOPPING=1\nSTATUS=Releasing /dev/ttyS1",
        };
        EXPECT_EQ(listener.Pending(), wanted) << listener.Name();
    }
}

// READY=1 also when the link path is taken by something the publisher
// leaves alone, or the link could not be made: the run holds the line
// either way, and the status says what stands there.
TEST(Notify, ReadyWhenTheLinkPathIsNotOurs) {
    TempDir dir;
    const Listener listener(dir, false);
    ASSERT_TRUE(listener.Bound());
    const std::string file = dir / "file";
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    struct Case {
        std::string Link;
        std::string Detail;
    };
    const std::vector<Case> cases = {
        {file, "controller at /dev/input/event3, " + file + " is taken by something that is not a link"},
        {dir.Path(), "controller at /dev/input/event3, " + dir.Path() + " is taken by something that is not a link"},
        {dir / "missing/Zarvonix",
         "controller at /dev/input/event3, " + (dir / "missing/Zarvonix") + " could not be made"},
    };
    for (const Case &entry : cases) {
        ServiceNotifier notifier = NotifierFor(listener.Name());
        EXPECT_EQ(PlaceEventLink("/dev/input/event3", entry.Link.c_str()), -1) << entry.Link;
        NotifyLinked(&notifier, "/dev/input/event3", entry.Link.c_str());
        EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=Holding RIVO on /dev/ttyS1, " + entry.Detail);
        EXPECT_TRUE(notifier.ReadySent);
    }
}

// A control character in the port's path cannot start a line of its own:
// each message keeps the lines it is meant to have.
TEST(Notify, PortPathCannotAddLines) {
    TempDir dir;
    const Listener listener(dir, true);
    ASSERT_TRUE(listener.Bound());
    ServiceNotifier notifier = NotifierFor(listener.Name());
    notifier.Port = "/dev/tty\nREADY=1\rMAINPID=1\x7f";
    NotifyWaiting(&notifier);
    NotifyStopping(&notifier);
    EXPECT_EQ(listener.Pending(),
              (std::vector<std::string>{
                  "STATUS=Holding RIVO on /dev/tty?READY=1?MAINPID=1?, waiting for the controller's event node",
                  "STOPPING=1\nSTATUS=Releasing /dev/tty?READY=1?MAINPID=1?"}));
    EXPECT_FALSE(notifier.ReadySent);
}

// The publisher thread tells of the wait once, however many sweeps find
// nothing, and never of readiness without a node.
TEST(Notify, PublisherTellsOfTheWaitOnce) {
    TempDir dir;
    const Listener listener(dir, true);
    ASSERT_TRUE(listener.Bound());
    ServiceNotifier notifier = NotifierFor(listener.Name());
    // event0 cannot be queried; every sweep opens it once.
    const std::string node = dir / "event0";
    const int fd = open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    const int notify = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(notify, node.c_str(), IN_OPEN), 0);
    const std::string prefix = dir / "event";
    const std::string sysfs = dir / "sys";
    const std::string link = dir / "Zarvonix";
    EventLinkPublisher publisher{prefix.c_str(), sysfs.c_str(), link.c_str(), -1, -1, {}, &notifier};
    ASSERT_EQ(StartEventLinkPublisher(&publisher), 0);
    // Three sweeps: the first and two after the wait.
    alignas(inotify_event) char buffer[256];
    for (int sweep = 0; sweep < 3; ++sweep) {
        struct pollfd ready = {notify, POLLIN, 0};
        ASSERT_EQ(poll(&ready, 1, 5000), 1) << "sweep " << sweep;
        ASSERT_GT(read(notify, buffer, sizeof buffer), 0);
    }
    StopEventLinkPublisher(&publisher);
    close(notify);
    EXPECT_EQ(listener.Pending(),
              std::vector<std::string>{"STATUS=Holding RIVO on /dev/ttyS1, waiting for the controller's event node"});
    EXPECT_FALSE(notifier.ReadySent);
}

// Without NOTIFY_SOCKET, or with one that is not taken, nothing is sent and
// no socket is made; the link is placed as before.
TEST(Notify, NothingWithoutTheVariable) {
    TempDir dir;
    const Listener listener(dir, false);
    ASSERT_TRUE(listener.Bound());
    for (const char *value : {static_cast<const char *>(nullptr), "", "notify", "@"}) {
        ServiceNotifier notifier{};
        ReadNotifySocket(value, &notifier);
        notifier.Port = "/dev/ttyS1";
        notifier.Mode = "RIVO";
        const std::string link = dir / "Zarvonix";
        const int descriptors = test_support::OpenDescriptors();
        NotifyWaiting(&notifier);
        PlaceEventLink("/dev/input/event5", link.c_str());
        NotifyLinked(&notifier, "/dev/input/event5", link.c_str());
        NotifyStopping(&notifier);
        EXPECT_EQ(SendNotification(&notifier, "READY=1"), 0);
        EXPECT_EQ(test_support::OpenDescriptors(), descriptors);
        EXPECT_FALSE(notifier.ReadySent);
        EXPECT_TRUE(listener.Pending().empty()) << (value == nullptr ? "unset" : value);
        RemoveEventLink(link.c_str());
    }
    EXPECT_EQ(test_support::CountEntries(dir.Path()), 1) << "only the listener's socket";
}

// A manager that never reads its queue does not hold the sender up: once
// the queue is full the messages are dropped and the call returns.
TEST(Notify, FullQueueDoesNotBlock) {
    TempDir dir;
    const Listener listener(dir, false);
    ASSERT_TRUE(listener.Bound());
    const ServiceNotifier notifier = NotifierFor(listener.Name());
    int dropped = 0;
    for (int message = 0; message < 5000 && dropped == 0; ++message) {
        dropped += SendNotification(&notifier, "STATUS=filling the queue") != 0 ? 1 : 0;
    }
    EXPECT_EQ(dropped, 1) << "the queue never filled";
}

// To a socket that is not there, the send fails and leaves nothing open.
TEST(Notify, MissingSocketFailsQuietly) {
    TempDir dir;
    ServiceNotifier notifier = NotifierFor(dir / "nobody");
    const int descriptors = test_support::OpenDescriptors();
    EXPECT_EQ(SendNotification(&notifier, "READY=1"), -1);
    NotifyStopping(&notifier);
    EXPECT_EQ(test_support::OpenDescriptors(), descriptors);
}

// The program run with and without the variable writes the same and ends
// the same; a run that fails before the hold tells the manager nothing (its
// exit and the failure line say it all).
TEST(Notify, ProgramFailingBeforeTheHoldSendsNothing) {
    TempDir dir;
    const Listener listener(dir, false);
    ASSERT_TRUE(listener.Bound());
    const std::vector<std::string> args = {"trelvin", "RIVO", "/dev/null"};
    ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
    const test_support::RunResult without = test_support::RunProgram(args);
    ASSERT_EQ(setenv("NOTIFY_SOCKET", listener.Name().c_str(), 1), 0);
    const test_support::RunResult with = test_support::RunProgram(args);
    ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
    EXPECT_EQ(with.Status, 1);
    EXPECT_EQ(with.Status, without.Status);
    EXPECT_EQ(with.Stderr, without.Stderr);
    EXPECT_EQ(with.Stdout, "");
    EXPECT_TRUE(listener.Pending().empty());
}

}  // namespace
