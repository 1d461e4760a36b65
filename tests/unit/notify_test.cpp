// Readiness notification: which NOTIFY_SOCKET values are taken, the
// messages a socket of the test's own receives and their order, and that
// nothing is sent or made when no service manager asked.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "trelvin.h"

namespace {

using test_support::Pty;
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
        NotifyLinked(&notifier, "/dev/input/event5", link.c_str(), -1);
        NotifyWaiting(&notifier);
        PlaceEventLink("/dev/input/event7", link.c_str());
        NotifyLinked(&notifier, "/dev/input/event7", link.c_str(), -1);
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
        NotifyLinked(&notifier, "/dev/input/event3", entry.Link.c_str(), -1);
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
                  "STOPPING=1\nSTATUS=Releasing /dev/tty?READY=1?MAINPID=1?, no event node of the controller appeared"}));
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
    EventLinkPublisher publisher = MakeEventLinkPublisher(prefix.c_str(), sysfs.c_str(), link.c_str(), &notifier);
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
        NotifyLinked(&notifier, "/dev/input/event5", link.c_str(), -1);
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

// Fills the listener's queue with statuses until one is dropped; the
// number of messages then queued.
int FillQueue(const ServiceNotifier &notifier) {
    for (int message = 0; message < 5000; ++message) {
        if (SendNotification(&notifier, "STATUS=filling the queue") != 0) {
            return message;
        }
    }
    return -1;
}

const std::string kWaiting = "STATUS=Holding RIVO on /dev/ttyS1, waiting for the controller's event node";

// READY=1 counts as sent only once the manager's queue took it: given up
// on (here by the stop, which ends the wait at once), the next link sends
// it again.
TEST(Notify, ReadyCountsAsSentOnlyOnceTaken) {
    TempDir dir;
    const Listener listener(dir, false);
    ASSERT_TRUE(listener.Bound());
    ServiceNotifier notifier = NotifierFor(listener.Name());
    const std::string link = dir / "Zarvonix";
    ASSERT_EQ(PlaceEventLink("/dev/input/event5", link.c_str()), 0);
    ASSERT_GT(FillQueue(notifier), 0) << "the queue never filled";
    const int stop = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    NotifyLinked(&notifier, "/dev/input/event5", link.c_str(), stop);
    close(stop);
    EXPECT_FALSE(notifier.ReadySent);
    for (const std::string &message : listener.Pending()) {
        EXPECT_EQ(message.find("READY=1"), std::string::npos) << "READY=1 went into a full queue";
    }
    NotifyLinked(&notifier, "/dev/input/event5", link.c_str(), -1);
    EXPECT_TRUE(notifier.ReadySent);
    EXPECT_EQ(listener.Next(), "READY=1\nSTATUS=Holding RIVO on /dev/ttyS1, " + link + " -> /dev/input/event5");
}

// Whether thread tid of this process waits in poll now.
bool WaitsInPoll(pid_t tid) {
    const std::string call = test_support::ReadFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    const long number = std::strtol(call.c_str(), nullptr, 10);
#ifdef SYS_poll
    if (number == SYS_poll) {
        return true;
    }
#endif
    return call.compare(0, 7, "running") != 0 && number == SYS_ppoll;
}

// READY=1 and STOPPING=1 wait for a full queue to take them: each arrives
// once the manager reads, although it was sent while the queue was full.
TEST(Notify, ReadinessAndStopWaitForRoomInAFullQueue) {
    struct Case {
        const char *Name;
        std::function<void(ServiceNotifier *, const std::string &link)> Send;
        std::string Wanted;  // with LINK for the link's path
    };
    const std::vector<Case> cases = {
        {"linked",
         [](ServiceNotifier *notifier, const std::string &link) {
             NotifyLinked(notifier, "/dev/input/event5", link.c_str(), -1);
         },
         "READY=1\nSTATUS=Holding RIVO on /dev/ttyS1, LINK -> /dev/input/event5"},
        {"not published",
         [](ServiceNotifier *notifier, const std::string &link) { NotifyUnpublished(notifier, link.c_str()); },
         "READY=1\nSTATUS=Holding RIVO on /dev/ttyS1, LINK is not published"},
        {"stopping", [](ServiceNotifier *notifier, const std::string &) { NotifyStopping(notifier); },
         "STOPPING=1\nSTATUS=Releasing /dev/ttyS1"},
    };
    for (const Case &entry : cases) {
        TempDir dir;
        const Listener listener(dir, true);
        ASSERT_TRUE(listener.Bound());
        ServiceNotifier notifier = NotifierFor(listener.Name());
        const std::string link = dir / "Zarvonix";
        ASSERT_EQ(PlaceEventLink("/dev/input/event5", link.c_str()), 0);
        const int queued = FillQueue(notifier);
        ASSERT_GT(queued, 0) << entry.Name << ": the queue never filled";
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        std::thread sender([&] {
            tid.store(gettid());
            entry.Send(&notifier, link);
            done.store(true);
        });
        // The manager reads only once the message was offered to the full
        // queue: the sender waits for room, or has given up.
        while (!done.load() && (tid.load() == 0 || !WaitsInPoll(tid.load()))) {
            std::this_thread::yield();
        }
        std::vector<std::string> received;
        for (int message = 0; message <= queued; ++message) {
            received.push_back(listener.Next(2 * NOTIFY_DEADLINE_MS));
        }
        sender.join();
        std::string wanted = entry.Wanted;
        if (const size_t at = wanted.find("LINK"); at != std::string::npos) {
            wanted.replace(at, 4, link);
        }
        EXPECT_EQ(received.back(), wanted) << entry.Name;
        EXPECT_TRUE(listener.Pending().empty()) << entry.Name;
    }
}

// The teardown tells the manager of the stop last, once the publisher has
// ended, and says so when no event node of the controller ever came, in
// the status and on standard error; a run without a manager writes nothing.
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
        {"publisher stopped in its first sweep", true, true, false, false, {kWaiting, noNode}, line},
        {"without a manager", false, true, false, false, {}, ""},
        {"waited, nothing came", true, false, true, false, {noNode}, line},
        {"a node came", true, false, true, true, {released}, ""},
        {"never waited", true, false, false, false, {released}, ""},
    };
    for (const Case &entry : cases) {
        TempDir dir;
        const Listener listener(dir, false);
        ASSERT_TRUE(listener.Bound());
        ServiceNotifier notifier = NotifierFor(entry.Manager ? listener.Name() : std::string());
        notifier.Waited = entry.Waited;
        notifier.NodeFound = entry.Found;
        // Nodes that every sweep opens and asks, so that the first one is
        // still going when the stop comes.
        for (int node = 0; node < 127; ++node) {
            const int fd = open((dir / ("event" + std::to_string(node))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            close(fd);
        }
        const std::string prefix = dir / "event";
        const std::string sysfs = dir / "sys";
        const std::string link = dir / "Zarvonix";
        ASSERT_EQ(symlink((dir / "event200").c_str(), link.c_str()), 0);
        EventLinkPublisher publisher = MakeEventLinkPublisher(prefix.c_str(), sysfs.c_str(), link.c_str(), &notifier);
        const int threads = test_support::ThreadCount();
        if (entry.Publisher) {
            ASSERT_EQ(StartEventLinkPublisher(&publisher), 0) << entry.Name;
        }
        Pty pty;
        ASSERT_GE(pty.Slave, 0);
        std::string written;
        {
            test_support::StderrCapture capture;
            TearDownLine(pty.Slave, &publisher);
            pty.Slave = -1;  // closed by the teardown
            written = capture.Text();
        }
        EXPECT_EQ(test_support::ThreadCount(), threads) << entry.Name << ": the publisher still runs";
        EXPECT_EQ(listener.Pending(), entry.Messages) << entry.Name;
        EXPECT_EQ(written, entry.Stderr) << entry.Name;
        struct stat entryStat {};
        EXPECT_NE(lstat(link.c_str(), &entryStat), 0) << entry.Name << ": the link is still there";
    }
}

// A publisher that cannot start (no room for its thread's stack here) leaves the
// run holding the line without the link: the manager is told it is ready
// with the link not published, and a link left on a node that is gone is
// removed, at the start and at every hold after a wake-up.
TEST(StartPublisher, WithoutAPublisherReadyAndNoStaleLink) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer maps memory past any limit on the address space";
#endif
    for (const bool rehold : {false, true}) {
        TempDir dir;
        const Listener listener(dir, false);
        ASSERT_TRUE(listener.Bound());
        const std::string prefix = dir / "event";
        const std::string sysfs = dir / "sys";
        const std::string link = dir / "Zarvonix";
        ASSERT_EQ(symlink((dir / "event9").c_str(), link.c_str()), 0);
        const std::string name = listener.Name();
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            ServiceNotifier notifier = NotifierFor(name);
            EventLinkPublisher publisher = MakeEventLinkPublisher(prefix.c_str(), sysfs.c_str(), link.c_str(), &notifier);
            Pty pty;
            if (pty.Slave < 0 || (rehold && StartEventLinkPublisher(&publisher) != 0)) {
                _exit(10);
            }
            // Threads that need more address space than this process has
            // left: none starts, whatever stacks earlier threads left for
            // reuse.
            pthread_attr_t large;
            pthread_attr_init(&large);
            pthread_attr_setstacksize(&large, 256U << 20);
            pthread_setattr_default_np(&large);
            const std::string statm = test_support::ReadFile("/proc/self/statm");
            const rlim_t size = static_cast<rlim_t>(std::strtoull(statm.c_str(), nullptr, 10)) *
                                static_cast<rlim_t>(getpagesize());
            const struct rlimit limit = {size + (64U << 20), size + (64U << 20)};
            if (setrlimit(RLIMIT_AS, &limit) != 0) {
                _exit(11);
            }
            pthread_t probe;
            if (pthread_create(&probe, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0) {
                _exit(77);
            }
            if (rehold) {
                if (HoldLine(pty.Slave, N_TTY, &publisher) != -1) {
                    _exit(12);
                }
            } else {
                StartPublisher(&publisher);
            }
            _exit(publisher.StopFd == -1 && notifier.ReadySent ? 0 : 13);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << rehold;
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "a thread still starts beyond the limit on the address space";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << rehold;
        struct stat entry {};
        EXPECT_NE(lstat(link.c_str(), &entry), 0) << rehold << ": the link to the gone node is still there";
        const std::string unpublished = "STATUS=Holding RIVO on /dev/ttyS1, " + link + " is not published";
        std::vector<std::string> wanted;
        if (rehold) {
            // The first publisher's wait, then a try before every hold
            // again: one fewer than the quick returns that end the hold.
            wanted.push_back(kWaiting);
            wanted.push_back("READY=1\n" + unpublished);
            wanted.insert(wanted.end(), HOLD_QUICK_LIMIT - 2, unpublished);
        } else {
            wanted.push_back("READY=1\n" + unpublished);
        }
        EXPECT_EQ(listener.Pending(), wanted) << rehold;
    }
}

}  // namespace
