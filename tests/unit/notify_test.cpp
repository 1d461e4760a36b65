// Readiness notification: which NOTIFY_SOCKET values are taken, the
// messages a socket of the test's own receives and their order, and that
// nothing is sent or made when no service manager asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trelvin-internal.h"
#include "notify-internal.h"
#include "test_support.h"
#include "zarvonix.h"

namespace {

using test_support::FillQueue;
using test_support::Listener;
using test_support::Pty;
using test_support::TempDir;
using test_support::WaitsForRoom;

// An abstract name of this process's own, padded with 'x' to length
// characters where that is longer.
std::string AbstractName(size_t length = 0) {
    static int count = 0;
    std::string name = "@trelvin-test-" + std::to_string(getpid()) + "-" + std::to_string(++count) + "-";
    name.resize(std::max(length, name.size()), 'x');
    return name;
}

ServiceNotifier NotifierFor(const std::string &value) {
    ServiceNotifier notifier{};
    ReadNotifySocket(value.c_str(), &notifier);
    notifier.Port = "/dev/ttyS1";
    notifier.Mode = "RIVO";
    return notifier;
}

const std::string kWaiting = "STATUS=Holding RIVO on /dev/ttyS1, waiting for the controller's event node";

// The service manager's socket, bound to a path in a directory of its own
// or to an abstract name, and the notifier a run makes for it, holding
// RIVO on /dev/ttyS1.
struct Manager {
    TempDir Dir;
    Listener Socket;
    ServiceNotifier Notifier;
    explicit Manager(bool abstract = false)
        : Socket(abstract ? AbstractName() : Dir / "notify"), Notifier(NotifierFor(Socket.Name())) {}
};

// The names that fit an address and those that do not, at each end: a path
// keeps its NUL in the address, an abstract name has none. A message goes
// to a socket bound at each name taken; a name not taken sends nothing,
// also where a socket is bound at it.
TEST(ReadNotifySocket, TakesPathsAndAbstractNamesThatFit) {
    const size_t room = sizeof(sockaddr_un{}.sun_path);  // 108 on Linux
    TempDir dir;
    const auto pathOf = [&dir](size_t length) {
        std::string path = dir.Path() + "/";
        path.resize(length, 'x');
        return path;
    };
    struct Case {
        std::string Value;
        bool Taken;
        bool Bound;  // a socket is bound at the name
    };
    const std::vector<Case> cases = {
        {dir / "notify", true, true},
        {AbstractName(), true, true},
        {pathOf(room - 1), true, true},   // the NUL still fits
        {pathOf(room), false, true},      // the NUL would not
        {AbstractName(room), true, true}, // no NUL at the end
        {AbstractName(room + 1), false, false},
        {"@", false, false},
        {"", false, false},
        {"notify", false, false},
        {"vsock:2:1234", false, false},
    };
    for (const Case &entry : cases) {
        std::unique_ptr<Listener> listener;
        if (entry.Bound) {
            listener = std::make_unique<Listener>(entry.Value);
            ASSERT_TRUE(listener->Bound()) << entry.Value;
        }
        const ServiceNotifier notifier = NotifierFor(entry.Value);
        // 0 also for a name not taken: there was nothing to send.
        EXPECT_EQ(SendNotification(&notifier, "STATUS=boundary"), 0) << entry.Value;
        if (listener != nullptr) {
            EXPECT_EQ(listener->Pending(), entry.Taken ? std::vector<std::string>{"STATUS=boundary"}
                                                       : std::vector<std::string>{})
                << entry.Value;
        }
    }
    ServiceNotifier unset{};
    unset.Length = 99;
    ReadNotifySocket(nullptr, &unset);
    EXPECT_EQ(SendNotification(&unset, "STATUS=boundary"), 0);
}

// The messages of a run in their order, to a socket bound to a path and to
// one with an abstract name: the status while the node is awaited, READY=1
// with the status once the link is placed, later links with the status
// only, STOPPING=1 at the teardown.
TEST(Notify, MessagesInOrderToPathAndAbstractSockets) {
    for (const bool abstract : {false, true}) {
        Manager manager(abstract);
        ASSERT_TRUE(manager.Socket.Bound()) << manager.Socket.Name();
        ServiceNotifier *notifier = &manager.Notifier;
        const std::string link = manager.Dir / "Zarvonix";

        NotifyWaiting(notifier);
        PlaceEventLink("/dev/input/event5", link.c_str());
        NotifyLinked(notifier, "/dev/input/event5", link.c_str(), -1);
        NotifyWaiting(notifier);
        PlaceEventLink("/dev/input/event7", link.c_str());
        NotifyLinked(notifier, "/dev/input/event7", link.c_str(), -1);
        NotifyStopping(notifier);

        const std::vector<std::string> wanted = {
            "STATUS=Holding RIVO on /dev/ttyS1, waiting for the controller's event node",
            "READY=1\nSTATUS=Holding RIVO on /dev/ttyS1, " + link + " -> /dev/input/event5",
            "STATUS=Holding RIVO on /dev/ttyS1, waiting for the controller's event node",
            "STATUS=Holding RIVO on /dev/ttyS1, " + link + " -> /dev/input/event7",
            "STOPPING=1\nSTATUS=Releasing /dev/ttyS1",
        };
        EXPECT_EQ(manager.Socket.Pending(), wanted) << manager.Socket.Name();
    }
}

// READY=1 also when the link path is taken by something the publisher
// leaves alone, or the link could not be made: the run holds the line
// either way, and the status says what stands there.
TEST(Notify, ReadyWhenTheLinkPathIsNotOurs) {
    const Manager manager;
    ASSERT_TRUE(manager.Socket.Bound());
    const TempDir &dir = manager.Dir;
    const std::string file = dir / "file";
    ASSERT_TRUE(test_support::WriteFile(file));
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
        ServiceNotifier notifier = NotifierFor(manager.Socket.Name());
        EXPECT_EQ(PlaceEventLink("/dev/input/event3", entry.Link.c_str()), -1) << entry.Link;
        NotifyLinked(&notifier, "/dev/input/event3", entry.Link.c_str(), -1);
        EXPECT_EQ(manager.Socket.Next(), "READY=1\nSTATUS=Holding RIVO on /dev/ttyS1, " + entry.Detail);
        EXPECT_TRUE(notifier.ReadySent);
    }
}

// A control character in the port's path cannot start a line of its own:
// each message keeps the lines it is meant to have.
TEST(Notify, PortPathCannotAddLines) {
    Manager manager(true);
    ASSERT_TRUE(manager.Socket.Bound());
    manager.Notifier.Port = "/dev/tty\nREADY=1\rMAINPID=1\x7f";
    NotifyWaiting(&manager.Notifier);
    NotifyStopping(&manager.Notifier);
    EXPECT_EQ(manager.Socket.Pending(),
              (std::vector<std::string>{
                  "STATUS=Holding RIVO on /dev/tty?READY=1?MAINPID=1?, waiting for the controller's event node",
                  "STOPPING=1\nSTATUS=Releasing /dev/tty?READY=1?MAINPID=1?, no event node of the controller appeared"}));
    EXPECT_FALSE(manager.Notifier.ReadySent);
}

// The publisher thread tells of the wait once, however many sweeps find
// nothing, and never of readiness without a node. Its full sweeps come a
// millisecond apart here, so that many of them find nothing.
TEST(Notify, PublisherTellsOfTheWaitOnce) {
    Manager manager(true);
    ASSERT_TRUE(manager.Socket.Bound());
    test_support::PublisherFixture fixture(&manager.Notifier);
    fixture.Publisher.SweepIntervalMs = 1;
    // event0 cannot be queried; every sweep opens it once.
    const std::string node = fixture.Prefix + "0";
    ASSERT_TRUE(test_support::WriteFile(node));
    const test_support::FileWatch opens(node);
    ASSERT_TRUE(opens.Watching());
    ASSERT_TRUE(fixture.Start());
    // At least three sweeps: the first and two after the wait.
    for (int sweep = 0; sweep < 3; ++sweep) {
        ASSERT_TRUE(opens.Wait(test_support::PATIENCE_MS)) << "sweep " << sweep;
    }
    StopEventLinkPublisher(&fixture.Publisher);
    EXPECT_EQ(manager.Socket.Pending(), std::vector<std::string>{kWaiting});
    EXPECT_FALSE(manager.Notifier.ReadySent);
}

// Without NOTIFY_SOCKET, or with one that is not taken, nothing is sent and
// no socket is made; the link is placed as before.
TEST(Notify, NothingWithoutTheVariable) {
    const Manager manager;
    ASSERT_TRUE(manager.Socket.Bound());
    for (const char *value : {static_cast<const char *>(nullptr), "", "notify", "@"}) {
        ServiceNotifier notifier{};
        ReadNotifySocket(value, &notifier);
        notifier.Port = "/dev/ttyS1";
        notifier.Mode = "RIVO";
        const std::string link = manager.Dir / "Zarvonix";
        const int descriptors = test_support::OpenDescriptors();
        NotifyWaiting(&notifier);
        PlaceEventLink("/dev/input/event5", link.c_str());
        NotifyLinked(&notifier, "/dev/input/event5", link.c_str(), -1);
        NotifyStopping(&notifier);
        EXPECT_EQ(SendNotification(&notifier, "READY=1"), 0);
        EXPECT_EQ(test_support::OpenDescriptors(), descriptors);
        EXPECT_FALSE(notifier.ReadySent);
        EXPECT_TRUE(manager.Socket.Pending().empty()) << (value == nullptr ? "unset" : value);
        RemoveEventLink(link.c_str());
    }
    EXPECT_EQ(test_support::CountEntries(manager.Dir.Path()), 1) << "only the listener's socket";
}

// A manager that never reads its queue does not hold the sender up for a
// status: once the queue is full, a status is dropped without waiting for
// room, and so are the status of the wait for the node, that of a link
// after READY=1 and that of a link not published after READY=1, or the
// publisher and the teardown would wait on the manager for them.
TEST(Notify, FullQueueDoesNotBlock) {
    struct Case {
        const char *Name;
        std::function<void(ServiceNotifier *, const std::string &link)> Send;
    };
    const std::vector<Case> cases = {
        {"the wait", [](ServiceNotifier *notifier, const std::string &) { NotifyWaiting(notifier); }},
        {"a later link",
         [](ServiceNotifier *notifier, const std::string &link) {
             notifier->ReadySent = true;
             NotifyLinked(notifier, "/dev/input/event5", link.c_str(), -1);
         }},
        {"not published, once ready",
         [](ServiceNotifier *notifier, const std::string &link) {
             notifier->ReadySent = true;
             NotifyUnpublished(notifier, link.c_str());
         }},
    };
    for (const Case &entry : cases) {
        Manager manager;
        ASSERT_TRUE(manager.Socket.Bound());
        const std::string link = manager.Dir / "Zarvonix";
        ASSERT_EQ(PlaceEventLink("/dev/input/event5", link.c_str()), 0);
        const WaitsForRoom waits;
        ASSERT_TRUE(waits.Made());
        ASSERT_GT(FillQueue(manager.Notifier), 0) << entry.Name << ": the queue never filled";
        EXPECT_EQ(waits.Take(), 0U) << entry.Name << ": the status that filled the queue waited for room";
        entry.Send(&manager.Notifier, link);
        EXPECT_EQ(waits.Take(), 0U) << entry.Name << ": waited for room";
    }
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
    const Manager manager;
    ASSERT_TRUE(manager.Socket.Bound());
    const std::vector<std::string> args = {"trelvin", "RIVO", "/dev/null"};
    ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
    const test_support::RunResult without = test_support::RunProgram(args);
    ASSERT_EQ(setenv("NOTIFY_SOCKET", manager.Socket.Name().c_str(), 1), 0);
    const test_support::RunResult with = test_support::RunProgram(args);
    ASSERT_EQ(unsetenv("NOTIFY_SOCKET"), 0);
    EXPECT_EQ(with.Status, 1);
    EXPECT_EQ(with.Status, without.Status);
    EXPECT_EQ(with.Stderr, without.Stderr);
    EXPECT_EQ(with.Stdout, "");
    EXPECT_TRUE(manager.Socket.Pending().empty());
}

// READY=1 counts as sent only once the manager's queue took it: given up
// on (here by the stop, which ends the wait at once), the next link sends
// it again.
TEST(Notify, ReadyCountsAsSentOnlyOnceTaken) {
    Manager manager;
    ASSERT_TRUE(manager.Socket.Bound());
    ServiceNotifier *notifier = &manager.Notifier;
    const std::string link = manager.Dir / "Zarvonix";
    ASSERT_EQ(PlaceEventLink("/dev/input/event5", link.c_str()), 0);
    ASSERT_GT(FillQueue(*notifier), 0) << "the queue never filled";
    const int stop = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    NotifyLinked(notifier, "/dev/input/event5", link.c_str(), stop);
    close(stop);
    EXPECT_FALSE(notifier->ReadySent);
    for (const std::string &message : manager.Socket.Pending()) {
        EXPECT_EQ(message.find("READY=1"), std::string::npos) << "READY=1 went into a full queue";
    }
    NotifyLinked(notifier, "/dev/input/event5", link.c_str(), -1);
    EXPECT_TRUE(notifier->ReadySent);
    EXPECT_EQ(manager.Socket.Next(), "READY=1\nSTATUS=Holding RIVO on /dev/ttyS1, " + link + " -> /dev/input/event5");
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
        Manager manager(true);
        ASSERT_TRUE(manager.Socket.Bound());
        const std::string link = manager.Dir / "Zarvonix";
        ASSERT_EQ(PlaceEventLink("/dev/input/event5", link.c_str()), 0);
        const int queued = FillQueue(manager.Notifier);
        ASSERT_GT(queued, 0) << entry.Name << ": the queue never filled";
        // However long the reads below take to begin, the message still
        // waits for them.
        const test_support::NoNotifyDeadline unbounded;
        const WaitsForRoom waits;
        ASSERT_TRUE(waits.Made());
        std::thread sender([&] {
            entry.Send(&manager.Notifier, link);
            WaitsForRoom::Tell();
        });
        // The manager reads only once the message was offered to the full
        // queue: the sender waits for room, or has given up.
        EXPECT_TRUE(waits.Await()) << entry.Name;
        std::vector<std::string> received;
        for (int message = 0; message <= queued; ++message) {
            received.push_back(manager.Socket.Next());
        }
        sender.join();
        std::string wanted = entry.Wanted;
        if (const size_t at = wanted.find("LINK"); at != std::string::npos) {
            wanted.replace(at, 4, link);
        }
        EXPECT_EQ(received.back(), wanted) << entry.Name;
        EXPECT_TRUE(manager.Socket.Pending().empty()) << entry.Name;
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
        Manager manager;
        ASSERT_TRUE(manager.Socket.Bound());
        test_support::PublisherFixture fixture(&manager.Notifier);
        ASSERT_EQ(symlink((fixture.Prefix + "9").c_str(), fixture.Link.c_str()), 0);
        const int status = test_support::InChild([rehold, &fixture] {
            EventLinkPublisher *publisher = &fixture.Publisher;
            const std::vector<int> threads = test_support::ThreadIds();
            Pty pty;
            if (pty.Slave < 0 || (rehold && StartEventLinkPublisher(publisher) != 0)) {
                return 10;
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
                return 11;
            }
            pthread_t probe;
            if (pthread_create(&probe, nullptr, [](void *) -> void * { return nullptr; }, nullptr) == 0) {
                return 77;
            }
            if (rehold) {
                if (HoldLine(pty.Slave, N_TTY, publisher) != -1) {
                    return 12;
                }
            } else {
                StartPublisher(publisher);
            }
            // No publisher runs: neither one that could not start nor the
            // first one, stopped at the first return of the hold.
            return test_support::ThreadIdsAfterJoin(threads.size()) == threads ? 0 : 13;
        });
        ASSERT_TRUE(WIFEXITED(status)) << rehold;
        if (WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "a thread still starts beyond the limit on the address space";
        }
        EXPECT_EQ(WEXITSTATUS(status), 0) << rehold;
        struct stat entry {};
        EXPECT_NE(lstat(fixture.Link.c_str(), &entry), 0) << rehold << ": the link to the gone node is still there";
        const std::string unpublished = "STATUS=Holding RIVO on /dev/ttyS1, " + fixture.Link + " is not published";
        std::vector<std::string> messages = manager.Socket.Pending();
        if (rehold) {
            // The first publisher's wait, then a try before every hold
            // again: READY=1 with the first, and at least one fewer than the
            // quick returns that end the hold (a return slowed past the
            // limit of a quick one adds one more).
            ASSERT_GE(messages.size(), 2U);
            EXPECT_EQ(messages[0], kWaiting);
            EXPECT_EQ(messages[1], "READY=1\n" + unpublished);
            const std::vector<std::string> rest(messages.begin() + 2, messages.end());
            EXPECT_GE(rest.size(), static_cast<size_t>(HOLD_QUICK_LIMIT - 2));
            EXPECT_EQ(rest, std::vector<std::string>(rest.size(), unpublished));
        } else {
            EXPECT_EQ(messages, std::vector<std::string>{"READY=1\n" + unpublished});
        }
    }
}

}  // namespace
