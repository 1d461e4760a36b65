// The event-node link: which nodes a sweep skips, how the link is placed,
// and the publisher thread's wake-ups and stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <functional>
#include <future>
#include <type_traits>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "trelvin-internal.h"
#include "eventlink-internal.h"
#include "test_support.h"
#include "zarvonix.h"

namespace {

using test_support::TempDir;
using Clock = std::chrono::steady_clock;

void MakeFile(const std::string &path, const char *content = "") {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content, std::strlen(content)), static_cast<ssize_t>(std::strlen(content)));
    close(fd);
}

std::string LinkTarget(const std::string &path) {
    char target[256];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

ino_t InodeOf(const std::string &path) {
    struct stat entry {};
    return lstat(path.c_str(), &entry) == 0 ? entry.st_ino : 0;
}

// Without sysfs every entry of the node directory that is named as a node
// is opened and asked, once, whatever its number; no other entry is.
TEST(SweepEventNodes, OpensEveryNodeOfTheDirectoryOnce) {
    TempDir dir;
    std::vector<std::string> names;
    for (int node = 0; node <= 31; ++node) {
        names.push_back("event" + std::to_string(node));
    }
    for (const char *name : {"event126", "event127", "event256", "event1023", "event40000"}) {
        names.emplace_back(name);
    }
    const size_t last = names.size();
    for (const char *name : {"event05", "event7x", "event", "mouse0", "event12345678901"}) {
        names.emplace_back(name);
    }
    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(notify, 0);
    std::vector<int> watches;
    for (const std::string &name : names) {
        MakeFile(dir / name);
        watches.push_back(inotify_add_watch(notify, (dir / name).c_str(), IN_OPEN));
    }
    EXPECT_EQ(SweepEventNodes((dir / "event").c_str(), (dir / "sys").c_str(), (dir / "Zarvonix").c_str(), -1), -1);
    std::vector<int> opened(names.size(), 0);
    test_support::ForEachEvent(notify, [&](const inotify_event &event, const char *) {
        for (size_t entry = 0; entry < names.size(); ++entry) {
            if (watches[entry] == event.wd) {
                ++opened[entry];
            }
        }
    });
    close(notify);
    for (size_t entry = 0; entry < names.size(); ++entry) {
        EXPECT_EQ(opened[entry], entry < last ? 1 : 0) << names[entry];
    }
}

// A stop asked for before a node is tried ends the sweep there: no node is
// opened and no link is made, although a sweep would reach a matching one.
TEST(SweepEventNodes, StopsBetweenNodes) {
    TempDir dir;
    MakeFile(dir / "event0");
    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(notify, (dir / "event0").c_str(), IN_OPEN), 0);
    const int stop = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(stop, 0);
    EXPECT_EQ(SweepEventNodes((dir / "event").c_str(), (dir / "sys").c_str(), (dir / "Zarvonix").c_str(), stop), -1);
    alignas(inotify_event) char buffer[512];
    EXPECT_LT(read(notify, buffer, sizeof buffer), 0) << "a node was opened after the stop";
    close(stop);
    close(notify);
}

enum class Before { Missing, Dangling, OtherNode, PrefixOfNode, SameNode, RegularFile, Directory };

// The nodes event4 (the one found) and event2, and what stands at the link
// path Zarvonix beforehand.
void MakeEntry(const TempDir &dir, Before state) {
    const std::string link = dir / "Zarvonix";
    MakeFile(dir / "event4");
    MakeFile(dir / "event2");
    switch (state) {
    case Before::Missing:
        break;
    case Before::Dangling:
        ASSERT_EQ(symlink((dir / "event9").c_str(), link.c_str()), 0);
        break;
    case Before::OtherNode:
        ASSERT_EQ(symlink((dir / "event2").c_str(), link.c_str()), 0);
        break;
    case Before::PrefixOfNode:
        // What it reads is the start of the node's path.
        ASSERT_EQ(symlink((dir / "event").c_str(), link.c_str()), 0);
        break;
    case Before::SameNode:
        ASSERT_EQ(symlink((dir / "event4").c_str(), link.c_str()), 0);
        break;
    case Before::RegularFile:
        MakeFile(link, "someone else's");
        break;
    case Before::Directory:
        ASSERT_EQ(mkdir(link.c_str(), 0755), 0);
        break;
    }
}

struct PlacementCase {
    const char *Name;
    Before State;
    bool Replaced;  // the entry ends as a link to the found node, made anew
};

TEST(PlaceEventLink, Cases) {
    const std::vector<PlacementCase> cases = {
        {"missing", Before::Missing, true},
        {"dangling link", Before::Dangling, true},
        {"link to another node", Before::OtherNode, true},
        {"link to a path that begins the node's", Before::PrefixOfNode, true},
        {"link to the found node", Before::SameNode, false},
        {"regular file", Before::RegularFile, false},
        {"directory", Before::Directory, false},
    };
    for (const PlacementCase &entry : cases) {
        TempDir dir;
        const std::string node = dir / "event4";
        const std::string link = dir / "Zarvonix";
        ASSERT_NO_FATAL_FAILURE(MakeEntry(dir, entry.State));
        struct stat was {};
        const bool existed = lstat(link.c_str(), &was) == 0;
        const int entries = test_support::CountEntries(dir.Path());

        // 0 exactly when the path ends as a link to the node.
        EXPECT_EQ(PlaceEventLink(node.c_str(), link.c_str()),
                  entry.Replaced || entry.State == Before::SameNode ? 0 : -1)
            << entry.Name;

        struct stat now {};
        ASSERT_EQ(lstat(link.c_str(), &now), 0) << entry.Name;
        if (entry.Replaced || entry.State == Before::SameNode) {
            EXPECT_TRUE(S_ISLNK(now.st_mode)) << entry.Name;
            EXPECT_EQ(LinkTarget(link), node) << entry.Name;
        }
        if (existed) {
            EXPECT_EQ(now.st_ino != was.st_ino, entry.Replaced) << entry.Name;
            EXPECT_EQ(now.st_mode, was.st_mode) << entry.Name;
        }
        // Nothing is left behind under a temporary name.
        EXPECT_EQ(test_support::CountEntries(dir.Path()), entries + (existed ? 0 : 1)) << entry.Name;
    }
}

// The span of a hold, which may last for months, in milliseconds: also past
// what a 32-bit long holds (24.8 days), which shows where these tests run
// natively on a 32-bit machine (the armhf package's own build).
TEST(MillisecondsSince, SpansOfAHold) {
    const int64_t days = 86400;
    for (const int64_t seconds : {int64_t{0}, int64_t{90}, 2 * days, 25 * days, 400 * days, 60 * 365 * days}) {
        struct timespec start {};
        clock_gettime(CLOCK_MONOTONIC, &start);
        start.tv_sec -= static_cast<time_t>(seconds);
        const int64_t elapsed = MillisecondsSince(start);
        EXPECT_GE(elapsed, seconds * 1000) << seconds << " s";
        // The clock ran on for the moment of the call, not for a minute.
        EXPECT_LT(elapsed, seconds * 1000 + 60000) << seconds << " s";
    }
}

TEST(RemoveEventLink, RemovesLinksOnly) {
    struct RemovalCase {
        const char *Name;
        Before State;
        bool Removed;
    };
    const std::vector<RemovalCase> cases = {
        {"missing", Before::Missing, false},
        {"link to a node", Before::SameNode, true},
        {"dangling link", Before::Dangling, true},
        {"regular file", Before::RegularFile, false},
        {"directory", Before::Directory, false},
    };
    for (const RemovalCase &entry : cases) {
        TempDir dir;
        const std::string link = dir / "Zarvonix";
        ASSERT_NO_FATAL_FAILURE(MakeEntry(dir, entry.State));
        const ino_t was = InodeOf(link);
        RemoveEventLink(link.c_str());
        if (entry.Removed) {
            EXPECT_EQ(InodeOf(link), 0U) << entry.Name;
        } else {
            EXPECT_EQ(InodeOf(link), was) << entry.Name;
        }
        EXPECT_NE(InodeOf(dir / "event4"), 0U) << entry.Name << ": the node itself was touched";
    }
}

// The number of a process that has ended and been waited for.
pid_t EndedProcess() {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    (void)waitpid(child, &status, 0);
    return child;
}

// The hidden replacement is each process's own; what a run killed between
// making it and renaming it left is cleared away by the next replacement,
// made by another process, while that of a process still running stays.
TEST(PlaceEventLink, LeftoversOfEndedRunsAreCleared) {
    TempDir dir;
    const std::string link = dir / "Zarvonix";
    const std::string ended = dir / (".Zarvonix." + std::to_string(EndedProcess()) + ".new");
    const std::string running = dir / (".Zarvonix." + std::to_string(getpid()) + ".new");
    ASSERT_EQ(symlink((dir / "event7").c_str(), ended.c_str()), 0);
    ASSERT_EQ(symlink((dir / "event8").c_str(), running.c_str()), 0);
    ASSERT_EQ(symlink((dir / "event1").c_str(), link.c_str()), 0);
    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(notify, dir.Path().c_str(), IN_CREATE), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(PlaceEventLink((dir / "event2").c_str(), link.c_str()) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(LinkTarget(link), dir / "event2");
    EXPECT_EQ(InodeOf(ended), 0U) << "the ended run's leftover is still there";
    EXPECT_NE(InodeOf(running), 0U) << "a running process's replacement was taken away";
    EXPECT_EQ(test_support::CountEntries(dir.Path()), 2);
    std::vector<std::string> made;
    test_support::ForEachEvent(notify, [&](const inotify_event &, const char *name) { made.emplace_back(name); });
    close(notify);
    EXPECT_EQ(made, std::vector<std::string>{".Zarvonix." + std::to_string(child) + ".new"});
}

// Runs on several ports replace the link at the same time: no replacement
// fails, and nothing is left beside the link.
TEST(PlaceEventLink, RunsReplacingAtOnceNeverFail) {
    TempDir dir;
    const std::string link = dir / "Zarvonix";
    ASSERT_EQ(symlink((dir / "event1").c_str(), link.c_str()), 0);
    std::fflush(nullptr);
    std::vector<pid_t> runs;
    for (int run = 0; run < 2; ++run) {
        const pid_t child = fork();
        if (child == 0) {
            int failed = 0;
            for (int round = 0; round < 20000; ++round) {
                const std::string target = dir / ("event" + std::to_string(run * 2 + round % 2 + 1));
                failed += PlaceEventLink(target.c_str(), link.c_str()) == 0 ? 0 : 1;
            }
            _exit(failed == 0 ? 0 : 1);
        }
        runs.push_back(child);
    }
    for (const pid_t child : runs) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a replacement failed";
    }
    struct stat entry {};
    EXPECT_EQ(lstat(link.c_str(), &entry), 0);
    EXPECT_TRUE(S_ISLNK(entry.st_mode));
    EXPECT_EQ(test_support::CountEntries(dir.Path()), 1) << "something was left beside the link";
}

// Someone who opens the fixed path while a stale link is being replaced
// finds a link at every moment, never a gap.
TEST(PlaceEventLink, ReplacementLeavesNoGap) {
    TempDir dir;
    const std::string link = dir / "Zarvonix";
    const std::string first = dir / "event1";
    const std::string second = dir / "event2";
    ASSERT_EQ(symlink(first.c_str(), link.c_str()), 0);
    std::atomic<bool> done{false};
    std::atomic<int> gaps{0};
    std::thread reader([&] {
        while (!done.load()) {
            struct stat entry {};
            if (lstat(link.c_str(), &entry) != 0) {
                gaps.fetch_add(1);
            }
        }
    });
    for (int round = 0; round < 2000; ++round) {
        PlaceEventLink((round % 2 == 0 ? second : first).c_str(), link.c_str());
    }
    done.store(true);
    reader.join();
    EXPECT_EQ(gaps.load(), 0);
    EXPECT_EQ(LinkTarget(link), first);
}

// Waits for an open of the watched file; false after the time-out.
bool WaitForOpen(int notify, int timeoutMs) {
    struct pollfd ready = {notify, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) != 1) {
        return false;
    }
    (void)test_support::TakeEvents(notify);
    return true;
}

long MillisecondsSince(Clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

constexpr int kPatienceMs = test_support::PATIENCE_MS;
const std::string kAwaited = "STATUS=Holding RIVO on /dev/ttyS1, waiting for the controller's event node";

// A publisher over a node directory of the test's own, with a stand-in
// for the service manager, its full sweeps an hour apart unless a test
// sets another interval: a sweep that comes before then was brought forward.
struct PublisherFixture {
    TempDir Dir;
    std::string Prefix = Dir / "event";
    std::string Sysfs = Dir / "sys";
    std::string Link = Dir / "Zarvonix";
    test_support::ManagerSocket Manager;
    EventLinkPublisher Publisher = MakeEventLinkPublisher(Prefix.c_str(), Sysfs.c_str(), Link.c_str(), Manager.Notifier());
    PublisherFixture() { Publisher.SweepIntervalMs = test_support::HOUR_MS; }
    bool Start() { return Manager.Bound() && StartEventLinkPublisher(&Publisher) == 0; }
};

// Runs step on a thread of its own and waits for it up to kPatienceMs. A
// step still running then cannot be joined: it is reported, and the test
// program ends.
void EndsWithin(const char *what, const std::function<void()> &step) {
    std::promise<void> done;
    std::future<void> ended = done.get_future();
    std::thread runner([&] {
        step();
        done.set_value();
    });
    if (ended.wait_for(std::chrono::milliseconds(kPatienceMs)) != std::future_status::ready) {
        ADD_FAILURE() << what << " did not end";
        std::fflush(nullptr);
        std::_Exit(1);
    }
    runner.join();
}

// The stop ends the wait between sweeps: with the next sweep an hour away,
// only a stop that ends the wait lets the publisher end, and then it has
// left nothing behind.
TEST(EventLinkPublisher, StopEndsTheWaitBetweenSweepsAtOnce) {
    const std::vector<int> threads = test_support::ThreadIds();
    PublisherFixture fixture;
    const int descriptors = test_support::OpenDescriptors();
    ASSERT_TRUE(fixture.Start());
    std::vector<int> running = test_support::ThreadIds();
    EXPECT_TRUE(std::includes(running.begin(), running.end(), threads.begin(), threads.end()));
    EXPECT_EQ(running.size(), threads.size() + 1) << "one publisher thread";
    // Told after the first sweep, once the publisher is about to wait.
    ASSERT_EQ(fixture.Manager.Next(), kAwaited);
    EndsWithin("the stop", [&] { StopEventLinkPublisher(&fixture.Publisher); });
    EXPECT_EQ(test_support::ThreadIdsAfterJoin(threads.size()), threads);
    EXPECT_EQ(test_support::OpenDescriptors(), descriptors) << "the publisher's descriptors outlived it";
    EXPECT_EQ(InodeOf(fixture.Link), 0U) << "stopped, not linked";
    EXPECT_EQ(fixture.Manager.Next(0), "(none)");
}

// The thread that ran the stop signals' handler, if any ran.
std::atomic<pid_t> signalledThread{0};

void NoteSignalledThread(int) { signalledThread = gettid(); }

TEST(EventLinkPublisher, StopSignalsAreBlockedOnThePublisherThread) {
    PublisherFixture fixture;
    ASSERT_TRUE(fixture.Start());
    sigset_t stops;
    sigemptyset(&stops);
    pthread_sigmask(SIG_BLOCK, nullptr, &stops);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_FALSE(sigismember(&stops, sig)) << strsignal(sig) << ": the caller's own mask was changed";
    }
    // Once this thread blocks them too, the kernel hands the process a stop
    // signal through the publisher unless that thread blocks it: it is woken
    // for it and runs the handler before it can end. Blocked there as well,
    // the signals stay pending for the process.
    signalledThread = 0;
    struct sigaction note {}, before[3];
    note.sa_handler = NoteSignalledThread;
    sigemptyset(&stops);
    const int signals[] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i) {
        sigaddset(&stops, signals[i]);
        sigaction(signals[i], &note, &before[i]);
    }
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, &stops, &mask);
    for (const int sig : signals) {
        kill(getpid(), sig);
    }
    StopEventLinkPublisher(&fixture.Publisher);
    EXPECT_EQ(signalledThread.load(), 0) << "a stop signal was handled on another thread";
    sigset_t pending;
    sigpending(&pending);
    for (const int sig : signals) {
        EXPECT_TRUE(sigismember(&pending, sig)) << strsignal(sig) << " was not left pending for the process";
    }
    const timespec now{0, 0};
    while (sigtimedwait(&stops, nullptr, &now) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    for (int i = 0; i < 3; ++i) {
        sigaction(signals[i], &before[i], nullptr);
    }
}

// The number of opens of the watched file that are pending.
int CountOpens(int notify) { return test_support::TakeEvents(notify, IN_OPEN); }

// Changes to a node, one after the other for 300 ms, lead to one sweep per
// window, not one per change: the sweeps they bring forward start a window
// apart at least, so the time counted holds no more than one per window and
// one more. (A loaded host makes for fewer sweeps, never more.)
TEST(EventLinkPublisher, BurstOfChangesCoalesces) {
    PublisherFixture fixture;
    // event0 cannot be queried; every sweep opens and closes it once. The
    // closes are watched too: the kernel merges an event into an equal one
    // just before it, so opens alone could not be counted.
    MakeFile(fixture.Dir / "event0");
    MakeFile(fixture.Dir / "event1");
    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(notify, (fixture.Dir / "event0").c_str(), IN_OPEN | IN_CLOSE_WRITE), 0);
    ASSERT_TRUE(fixture.Start());
    ASSERT_EQ(fixture.Manager.Next(), kAwaited);
    (void)CountOpens(notify);
    const Clock::time_point start = Clock::now();
    const std::string node = fixture.Dir / "event1";
    int changes = 0;
    for (; MillisecondsSince(start) < 300; ++changes) {
        ASSERT_EQ(chmod(node.c_str(), changes % 2 == 0 ? 0600 : 0644), 0);
    }
    // A sweep has come (read by nothing until the count), and there is time
    // for the one after the last window.
    struct pollfd swept = {notify, POLLIN, 0};
    ASSERT_EQ(poll(&swept, 1, kPatienceMs), 1) << "the changes brought no sweep";
    std::this_thread::sleep_for(std::chrono::milliseconds(4 * SWEEP_COALESCE_MS));
    StopEventLinkPublisher(&fixture.Publisher);
    const long elapsed = MillisecondsSince(start);
    const int sweeps = CountOpens(notify);
    close(notify);
    EXPECT_GE(sweeps, 1) << "the changes brought no sweep";
    EXPECT_LE(sweeps, 2 + elapsed / SWEEP_COALESCE_MS) << changes << " changes, counted for " << elapsed << " ms";
}

// A new entry in the node directory ends the wait at once: the sweep that
// follows comes then, not when the sweep interval (an hour) has passed.
TEST(EventLinkPublisher, NewNodeWakesThePublisher) {
    PublisherFixture fixture;
    // event0 cannot be queried; every sweep opens it, which shows when the
    // sweeps happen.
    MakeFile(fixture.Dir / "event0");
    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(notify, (fixture.Dir / "event0").c_str(), IN_OPEN), 0);
    ASSERT_TRUE(fixture.Start());
    ASSERT_EQ(fixture.Manager.Next(), kAwaited);
    ASSERT_TRUE(WaitForOpen(notify, 0)) << "the first sweep did not open event0";
    for (const int node : {5, 300, 1023}) {
        MakeFile(fixture.Dir / ("event" + std::to_string(node)));
        ASSERT_TRUE(WaitForOpen(notify, kPatienceMs)) << "event" << node << " did not wake the publisher";
    }
    StopEventLinkPublisher(&fixture.Publisher);
    close(notify);
}

// Where the node directory does not exist yet, its creation wakes the
// publisher, and it then watches the new directory.
TEST(EventLinkPublisher, NodeDirectoryCreatedLater) {
    TempDir dir;
    const std::string prefix = dir / "input/event";
    const std::string link = dir / "input/Zarvonix";
    // The directory is filled beside its final place and moved there whole,
    // so the node can be watched before the publisher can see it.
    ASSERT_EQ(mkdir((dir / "stage").c_str(), 0755), 0);
    MakeFile(dir / "stage/event0");
    const int notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(notify, (dir / "stage/event0").c_str(), IN_OPEN), 0);
    const std::string sysfs = dir / "sys";
    test_support::ManagerSocket manager;
    ASSERT_TRUE(manager.Bound());
    EventLinkPublisher publisher =
        MakeEventLinkPublisher(prefix.c_str(), sysfs.c_str(), link.c_str(), manager.Notifier());
    publisher.SweepIntervalMs = test_support::HOUR_MS;
    ASSERT_EQ(StartEventLinkPublisher(&publisher), 0);
    ASSERT_EQ(manager.Next(), kAwaited);
    ASSERT_EQ(rename((dir / "stage").c_str(), (dir / "input").c_str()), 0);
    ASSERT_TRUE(WaitForOpen(notify, kPatienceMs)) << "the new directory did not wake the publisher";
    // From now on the directory itself is watched.
    MakeFile(dir / "input/event3");
    EXPECT_TRUE(WaitForOpen(notify, kPatienceMs)) << "the new directory is not watched";
    StopEventLinkPublisher(&publisher);
    close(notify);
}

// A hold that ends and begins again removes the link of the earlier hold,
// whose node is gone, also when no node comes for the next one.
TEST(HoldLine, AHoldAgainRemovesTheLinkOfTheEarlierHold) {
    PublisherFixture fixture;
    ASSERT_EQ(symlink((fixture.Dir / "event9").c_str(), fixture.Link.c_str()), 0);
    ASSERT_TRUE(fixture.Start());
    test_support::Pty pty;
    ASSERT_GE(pty.Slave, 0);
    // Under the terminal discipline every hold's read returns at once.
    EXPECT_EQ(HoldLine(pty.Slave, N_TTY, &fixture.Publisher), -1);
    EXPECT_EQ(InodeOf(fixture.Link), 0U) << "the link to the gone node is still there";
    StopEventLinkPublisher(&fixture.Publisher);
}

// Spans of a clock in whole milliseconds, rounded down: 999.5 ms is 999.
TEST(MillisecondsBetween, WholeMillisecondsRoundedDown) {
    struct SpanCase {
        timespec Start;
        timespec End;
        int64_t Milliseconds;
    };
    const std::vector<SpanCase> cases = {
        {{10, 0}, {10, 0}, 0},
        {{10, 500000}, {11, 0}, 999},          // 999.5 ms, the nanoseconds of the end below the start's
        {{10, 999999999}, {11, 999998}, 0},    // 1 ms less 1 ns
        {{10, 999999999}, {11, 999999}, 1},    // 1 ms
        {{10, 0}, {10, 999999999}, 999},
        {{10, 250000000}, {12, 249999999}, 1999},
        {{10, 0}, {11, 0}, 1000},
        {{0, 0}, {static_cast<time_t>(400LL * 86400), 0}, 400LL * 86400 * 1000},
    };
    for (const SpanCase &entry : cases) {
        EXPECT_EQ(MillisecondsBetween(entry.Start, entry.End), entry.Milliseconds)
            << entry.Start.tv_sec << "." << entry.Start.tv_nsec << " to " << entry.End.tv_sec << "."
            << entry.End.tv_nsec;
    }
}

// DirName points into the watch's own Dir: a copy would point into the
// original.
static_assert(!std::is_copy_constructible_v<NodeWatch> && !std::is_copy_assignable_v<NodeWatch>);

// The stop handler leaves errno as it found it: a stop that comes between a
// failed call and the look at its errno does not change what the code that
// was interrupted sees.
TEST(StopSignals, HandlerKeepsErrno) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // A port the handler's request fails on, with another errno.
        InstallStopHandlers(-1);
        errno = EAGAIN;
        (void)raise(SIGTERM);
        const int seen = errno;
        _exit(CaughtStopSignal() == SIGTERM && seen == EAGAIN ? 0 : 10 + (seen & 0x3f));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "10 + the errno the handler left";
}

}  // namespace
