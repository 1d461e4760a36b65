// Small helpers shared by the unit tests: temporary directories and files,
// captured standard error, runs of the built program and of child
// processes, watches on files and a publisher over a directory of its own.
#ifndef TRELVIN_TEST_SUPPORT_H
#define TRELVIN_TEST_SUPPORT_H

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/tty.h>

#include "zarvonix.h"

namespace test_support {

// A test program started by a shell without job control (in the background
// of a script) or under nohup inherits some stop signals ignored, which the
// run keeps ignored on purpose. The tests are about the run's own handling
// of them, so each program starts with their default effect, however it was
// started.
inline const bool kStopSignalsDefault = [] {
    for (const int sig : STOP_SIGNALS) {
        (void)signal(sig, SIG_DFL);
    }
    return true;
}();

inline std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(length));
    }
    return text;
}

// A fresh directory under /tmp, removed with its entries at the end.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/trelvin-test.XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made == nullptr ? std::string() : std::string(made);
    }
    ~TempDir() {
        if (!path_.empty()) {
            // Depth first, links not followed: removes what the test made
            // and nothing it points to.
            (void)nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &Path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    static int RemoveEntry(const char *path, const struct stat * /*entry*/, int /*type*/, struct FTW * /*where*/) {
        (void)remove(path);
        return 0;
    }
    std::string path_;
};

// Sends standard error of this process to a file for as long as it lives.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(2);
        dup2(fileno(file_), 2);
    }
    ~StderrCapture() {
        Restore();
        if (file_ != nullptr) {
            std::fclose(file_);
        }
    }
    StderrCapture(const StderrCapture &) = delete;
    StderrCapture &operator=(const StderrCapture &) = delete;
    std::string Text() {
        Restore();
        std::rewind(file_);
        std::string text = ReadAll(fileno(file_));
        return text;
    }

private:
    void Restore() {
        if (saved_ >= 0) {
            std::fflush(stderr);
            dup2(saved_, 2);
            close(saved_);
            saved_ = -1;
        }
    }
    std::FILE *file_ = nullptr;
    int saved_ = -1;
};

// The argument vector for a call with args: pointers into args, which
// outlives it, and the null pointer at the end.
inline std::vector<char *> Argv(std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    return argv;
}

struct RunResult {
    int Status = -1;     // exit status, or -1 when ended by a signal
    int Signal = 0;      // the signal that ended it
    std::string Stdout;
    std::string Stderr;
};

// Runs the built program with the given arguments (argv[0] included).
// closed: the standard descriptors (bit n for descriptor n) it starts with
// closed.
inline RunResult RunProgram(const std::vector<std::string> &args, unsigned closed = 0) {
    std::vector<std::string> copy = args;
    const std::vector<char *> argv = Argv(copy);
    int out[2];
    int err[2];
    RunResult result;
    if (pipe(out) != 0 || pipe(err) != 0) {
        return result;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        for (int fd = 0; fd <= 2; ++fd) {
            if ((closed & (1U << fd)) != 0) {
                close(fd);
            }
        }
        execv(TRELVIN_BINARY, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    // The program writes little; reading one pipe after the other cannot
    // stall it.
    result.Stderr = ReadAll(err[0]);
    result.Stdout = ReadAll(out[0]);
    close(out[0]);
    close(err[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (WIFEXITED(status)) {
        result.Status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.Signal = WTERMSIG(status);
    }
    return result;
}

// A pseudo-terminal pair, both ends open and neither the controlling
// terminal.
struct Pty {
    int Master = -1;
    int Slave = -1;
    std::string SlavePath;
    Pty() {
        Master = posix_openpt(O_RDWR | O_NOCTTY);
        if (Master < 0 || grantpt(Master) != 0 || unlockpt(Master) != 0) {
            return;
        }
        SlavePath = ptsname(Master);
        Slave = open(SlavePath.c_str(), O_RDWR | O_NOCTTY);
    }
    ~Pty() {
        close(Slave);
        close(Master);
    }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;
};

inline int CountEntries(const std::string &dir) {
    DIR *stream = opendir(dir.c_str());
    if (stream == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent *entry = readdir(stream)) {
        if (entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.')) {
            ++count;
        }
    }
    closedir(stream);
    return count;
}

// Open descriptors of this process, less the one used for counting.
inline int OpenDescriptors() { return CountEntries("/proc/self/fd") - 1; }

inline int ThreadCount() { return CountEntries("/proc/self/task"); }

// The thread count once the threads that were joined have left
// /proc/self/task, at most WANT: the kernel wakes a joiner when the thread
// clears its id on the way out, before it takes the thread off that list,
// so a count right after a join can still see it. Waits for that up to 5 s
// and then gives the count as it is (a thread left running still shows).
inline int ThreadCountAfterJoin(int want) {
    int count = ThreadCount();
    for (int i = 0; i < 5000 && count > want; ++i) {
        const timespec pause{0, 1000 * 1000};
        (void)nanosleep(&pause, nullptr);
        count = ThreadCount();
    }
    return count;
}

inline std::string ReadFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string();
    }
    std::string text = ReadAll(fd);
    close(fd);
    return text;
}

// Writes text into the file at path, made or emptied first; false when that
// fails.
inline bool WriteFile(const std::string &path, const std::string &text = std::string()) {
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && written;
}

// Where the link at path leads, or "" when it is no link; for
// /proc/self/fd/N, what descriptor N has open.
inline std::string LinkTarget(const std::string &path) {
    char target[256];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length < 0 ? std::string() : std::string(target, static_cast<size_t>(length));
}

// Runs body in a child process, so that what it changes (signal handlers,
// limits, descriptors, the session) stays there, and returns the child's
// wait status; body's result is the child's exit code.
template <typename Body>
int InChild(Body body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        return -1;
    }
    return status;
}

// The ids of this process's threads, in order.
inline std::vector<int> ThreadIds() {
    std::vector<int> ids;
    DIR *stream = opendir("/proc/self/task");
    if (stream == nullptr) {
        return ids;
    }
    while (const dirent *entry = readdir(stream)) {
        if (entry->d_name[0] != '.') {
            ids.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(stream);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The thread ids once those of threads that were joined have left
// /proc/self/task (the kernel wakes a joiner before it takes the thread off
// that list): at most want of them, or the list as it is after a minute.
inline std::vector<int> ThreadIdsAfterJoin(size_t want) {
    std::vector<int> ids = ThreadIds();
    for (int i = 0; i < 60000 && ids.size() > want; ++i) {
        const timespec pause{0, 1000 * 1000};
        (void)nanosleep(&pause, nullptr);
        ids = ThreadIds();
    }
    return ids;
}

// Takes every event pending on the inotify descriptor fd, which does not
// block, handing each to visit with its name ("" for the watched file
// itself).
template <typename Visit>
void ForEachEvent(int fd, Visit visit) {
    alignas(inotify_event) char buffer[8192];
    for (ssize_t length; (length = read(fd, buffer, sizeof buffer)) > 0;) {
        for (ssize_t at = 0; at < length;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            visit(event, event.len > 0 ? buffer + at + sizeof event : "");
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

// Takes every pending event; the number of those with a bit of mask.
inline int TakeEvents(int fd, uint32_t mask = IN_ALL_EVENTS) {
    int count = 0;
    ForEachEvent(fd, [&](const inotify_event &event, const char *) { count += (event.mask & mask) != 0 ? 1 : 0; });
    return count;
}

// Watches one file or directory for the events in a mask.
class FileWatch {
public:
    explicit FileWatch(const std::string &path, uint32_t mask = IN_OPEN) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        watching_ = fd_ >= 0 && inotify_add_watch(fd_, path.c_str(), mask) >= 0;
    }
    ~FileWatch() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    FileWatch(const FileWatch &) = delete;
    FileWatch &operator=(const FileWatch &) = delete;
    bool Watching() const { return watching_; }
    // Takes every pending event; the number of those with a bit of mask.
    int Take(uint32_t mask = IN_ALL_EVENTS) const { return TakeEvents(fd_, mask); }
    // Waits up to timeoutMs for an event, then takes every pending one;
    // false when none came.
    bool Wait(int timeoutMs) const {
        struct pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1) {
            return false;
        }
        return Take() > 0;
    }

private:
    int fd_ = -1;
    bool watching_ = false;
};

// A publisher over a directory of its own: nodes DIR/eventN, sysfs under
// DIR/sys (absent until a test makes it), the link DIR/Zarvonix. Stopped,
// if still running, at the end.
struct PublisherFixture {
    TempDir Dir;
    std::string Prefix = Dir / "event";
    std::string Sysfs = Dir / "sys";
    std::string Link = Dir / "Zarvonix";
    EventLinkPublisher Publisher;
    explicit PublisherFixture(ServiceNotifier *notifier = nullptr)
        : Publisher(MakeEventLinkPublisher(Prefix.c_str(), Sysfs.c_str(), Link.c_str(), notifier)) {}
    ~PublisherFixture() { StopEventLinkPublisher(&Publisher); }
    PublisherFixture(const PublisherFixture &) = delete;
    PublisherFixture &operator=(const PublisherFixture &) = delete;
    bool Start() { return StartEventLinkPublisher(&Publisher) == 0; }
};

// The numbers of the line disciplines the kernel has registered, from
// /proc/tty/ldiscs ("n_tty       0").
inline std::vector<int> LoadedDisciplines() {
    std::vector<int> numbers;
    const std::string ldiscs = ReadFile("/proc/tty/ldiscs");
    for (size_t at = 0; at < ldiscs.size();) {
        size_t end = ldiscs.find('\n', at);
        if (end == std::string::npos) {
            end = ldiscs.size();
        }
        const std::string line = ldiscs.substr(at, end - at);
        const size_t space = line.find_last_of(' ');
        if (space != std::string::npos) {
            numbers.push_back(std::atoi(line.c_str() + space + 1));
        }
        at = end + 1;
    }
    return numbers;
}

// Whether the null line discipline is registered: a pseudo-terminal
// switched to it makes nothing on the host (no network interface, no
// terminal node), unlike most other disciplines. Not asked for when it is
// not registered, since the kernel would load its module on demand.
inline bool NullDisciplineRegistered() {
    for (const int number : LoadedDisciplines()) {
        if (number == N_NULL) {
            return true;
        }
    }
    return false;
}

// The flags of an open descriptor of this process, from /proc/self/fdinfo.
inline long DescriptorFlags(int fd) {
    const std::string info = ReadFile("/proc/self/fdinfo/" + std::to_string(fd));
    const size_t at = info.find("flags:");
    return at == std::string::npos ? -1 : std::strtol(info.c_str() + at + 6, nullptr, 8);
}

}  // namespace test_support

// ---------------------------------------------------------------------------
// The publisher's and the notifications' tests (eventlink_test, sweep_test,
// notify_test): a stand-in for the service manager's socket, its queue
// filled, and the waits for room in it.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "notify-internal.h"
#include "zarvonix.h"

namespace test_support {

// How long a publisher's test waits for what a sound build does at once,
// and a broken one only after the sweep interval the test set, an hour: only
// a broken build ever waits this long.
inline constexpr int PATIENCE_MS = 60000;
inline constexpr int HOUR_MS = 3600 * 1000;

// A datagram socket standing in for the service manager's, bound at name
// as NOTIFY_SOCKET gives it: a path, or an abstract name after '@'. A name
// too long for an address is not bound.
class Listener {
public:
    explicit Listener(std::string name) : name_(std::move(name)) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (fd_ < 0 || name_.empty() || name_.size() > sizeof address.sun_path) {
            return;
        }
        std::memcpy(address.sun_path, name_.data(), name_.size());
        if (name_[0] == '@') {
            address.sun_path[0] = '\0';
        }
        const auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name_.size());
        bound_ = bind(fd_, reinterpret_cast<const struct sockaddr *>(&address), length) == 0;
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
    // The next message, or "(none)" when none comes within timeoutMs.
    std::string Next(int timeoutMs = PATIENCE_MS) const {
        struct pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1) {
            return "(none)";
        }
        char buffer[1024];
        const ssize_t length = recv(fd_, buffer, sizeof buffer, 0);
        return length < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(length));
    }
    // The next message that is not repeated: a status told again, as a
    // publisher may when a change it hears of leaves its link as it was.
    std::string NextOtherThan(const std::string &repeated, int timeoutMs = PATIENCE_MS) const {
        std::string message;
        while ((message = Next(timeoutMs)) == repeated) {
        }
        return message;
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
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

// A Listener at an abstract name of this process's own; Notifier() tells it
// what a run holding RIVO on /dev/ttyS1 would.
class ManagerSocket : public Listener {
public:
    ManagerSocket() : Listener(NextName()) {
        ReadNotifySocket(Name().c_str(), &notifier_);
        notifier_.Port = "/dev/ttyS1";
        notifier_.Mode = "RIVO";
    }
    ServiceNotifier *Notifier() { return &notifier_; }

private:
    static std::string NextName() {
        static int count = 0;
        return "@trelvin-publisher-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
    }
    ServiceNotifier notifier_{};
};

// Fills the listener's queue with statuses until one is dropped; the
// number of messages then queued, or -1 when none was dropped.
inline int FillQueue(const ServiceNotifier &notifier) {
    for (int message = 0; message < 5000; ++message) {
        if (SendNotification(&notifier, "STATUS=filling the queue") != 0) {
            return message;
        }
    }
    return -1;
}

// Counts the waits for room that messages start, on an eventfd the test
// polls, for as long as it lives.
class WaitsForRoom {
public:
    WaitsForRoom() {
        fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        NotifyWaitStarted = [] { Tell(); };
    }
    ~WaitsForRoom() {
        NotifyWaitStarted = nullptr;
        close(fd_);
        fd_ = -1;
    }
    WaitsForRoom(const WaitsForRoom &) = delete;
    WaitsForRoom &operator=(const WaitsForRoom &) = delete;
    bool Made() const { return fd_ >= 0; }
    // Also told by the sender once it returned, so that a wait not begun
    // ends too.
    static void Tell() {
        const uint64_t one = 1;
        Unexamined(write(fd_, &one, sizeof one));
    }
    // Waits until a wait began or the sender returned.
    bool Await() const {
        struct pollfd ready = {fd_, POLLIN, 0};
        return poll(&ready, 1, PATIENCE_MS) == 1;
    }
    // How many waits began, and returns were told, since the last look.
    uint64_t Take() const {
        uint64_t count = 0;
        return read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count) ? count : 0;
    }

private:
    static inline int fd_ = -1;
};

// For as long as it lives, a message's wait for room has no deadline: it
// ends only when the queue has room or the stop is asked for, whichever
// the test brings about first, however slow the host.
class NoNotifyDeadline {
public:
    NoNotifyDeadline() { NotifyDeadlineMs = -1; }
    ~NoNotifyDeadline() { NotifyDeadlineMs = NOTIFY_DEADLINE_MS; }
    NoNotifyDeadline(const NoNotifyDeadline &) = delete;
    NoNotifyDeadline &operator=(const NoNotifyDeadline &) = delete;
};

}  // namespace test_support

#endif
