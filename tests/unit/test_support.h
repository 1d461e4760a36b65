// Small helpers shared by the unit tests: temporary directories, captured
// standard error and runs of the built program.
#ifndef TRELVIN_TEST_SUPPORT_H
#define TRELVIN_TEST_SUPPORT_H

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <linux/tty.h>

namespace test_support {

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
        std::vector<char *> argv;
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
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
// The publisher's tests (eventlink_test, sweep_test): a stand-in for the
// service manager's socket, and the threads of this process by id.

#include <algorithm>
#include <cstddef>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "trelvin.h"

namespace test_support {

// How long a publisher's test waits for what a sound build does at once,
// and a broken one only after the sweep interval the test set, an hour: only
// a broken build ever waits this long.
inline constexpr int PATIENCE_MS = 60000;
inline constexpr int HOUR_MS = 3600 * 1000;

// A datagram socket with an abstract name, standing in for the service
// manager's; Notifier() tells it what a run would.
class ManagerSocket {
public:
    ManagerSocket() {
        static int count = 0;
        name_ = "@trelvin-publisher-test-" + std::to_string(getpid()) + "-" + std::to_string(++count);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name_.c_str() + 1, name_.size() - 1);
        const auto length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + name_.size());
        bound_ = fd_ >= 0 && bind(fd_, reinterpret_cast<const struct sockaddr *>(&address), length) == 0;
        ReadNotifySocket(name_.c_str(), &notifier_);
        notifier_.Port = "/dev/ttyS1";
        notifier_.Mode = "RIVO";
    }
    ~ManagerSocket() { close(fd_); }
    ManagerSocket(const ManagerSocket &) = delete;
    ManagerSocket &operator=(const ManagerSocket &) = delete;
    bool Bound() const { return bound_; }
    ServiceNotifier *Notifier() { return &notifier_; }
    // The next message, "(none)" when none comes within timeoutMs.
    std::string Next(int timeoutMs = PATIENCE_MS) const {
        struct pollfd ready = {fd_, POLLIN, 0};
        if (poll(&ready, 1, timeoutMs) != 1) {
            return "(none)";
        }
        char buffer[1024];
        const ssize_t length = recv(fd_, buffer, sizeof buffer, 0);
        return length < 0 ? "(error)" : std::string(buffer, static_cast<size_t>(length));
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
    ServiceNotifier notifier_{};
};

// The ids of this process's threads, in ascending order.
inline std::vector<long> ThreadIds() {
    std::vector<long> ids;
    DIR *tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return ids;
    }
    while (const dirent *entry = readdir(tasks)) {
        if (entry->d_name[0] != '.') {
            ids.push_back(std::atol(entry->d_name));
        }
    }
    closedir(tasks);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The thread ids once the threads that were joined have left
// /proc/self/task (the kernel wakes a joiner before it takes the thread off
// that list): waits for them to be want, up to PATIENCE_MS, and gives them
// as they are then.
inline std::vector<long> ThreadIdsAfterJoin(const std::vector<long> &want) {
    std::vector<long> ids = ThreadIds();
    for (int waited = 0; ids != want && waited < PATIENCE_MS; ++waited) {
        const timespec pause{0, 1000 * 1000};
        (void)nanosleep(&pause, nullptr);
        ids = ThreadIds();
    }
    return ids;
}

}  // namespace test_support

#endif
