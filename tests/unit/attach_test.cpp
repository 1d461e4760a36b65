// The attach command as a whole program: its usage text, its failure lines
// and statuses, how it opens the port and starts with closed standard
// descriptors; the line settings it applies to a real pseudo-terminal, the
// hold on one, and the handling of the stop signals.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "trelvin-internal.h"
#include "test_support.h"
#include "zarvonix.h"

namespace {

using test_support::Pty;
using test_support::RunProgram;
using test_support::RunResult;
using test_support::TempDir;

const std::string kUsage =
    "================================\n"
    " Zarvonix Serial Attach Utility \n"
    "================================\n"
    "Usage: trelvin <mode> <device> <baudrate>\n\n"
    "Available Modes :\n"
    "TAMB : Zarvonix TAMB Touch Conroller (9600, 19200 bps)\n"
    "RIVO : Zarvonix RIVO Touch Conroller (9600, 19200 bps)\n"
    "VOX  : Zarvonix VOX  Touch Conroller (19200, 38400, 57600 bps)\n\n";

const std::string kDiscipline = "trelvin : Failed on setting up line dicipline\n";

struct FailureCase {
    const char *Name;
    std::vector<std::string> Args;  // after the program's name; "@file" is the regular file
    std::string Stderr;
    bool OpensFile;                 // whether the regular file may be opened
};

TEST(AttachCommand, FailurePaths) {
    TempDir dir;
    const std::string file = dir / "not-a-tty";
    ASSERT_TRUE(test_support::WriteFile(file));
    const std::string missing = dir / "no-such-device";
    const std::vector<FailureCase> cases = {
        {"no arguments", {}, kUsage, false},
        {"only a mode", {"RIVO"}, kUsage, false},
        {"unknown mode", {"FOO", "@file"}, kUsage, false},
        {"trailing characters", {"RIVOX", "@file"}, kUsage, false},
        {"empty mode", {"", "@file"}, kUsage, false},
        {"missing device", {"RIVO", missing}, "trelvin : Failed on opening device : " + missing + "\n", false},
        {"missing device, rate", {"VOX", missing, "57600"}, "trelvin : Failed on opening device : " + missing + "\n", false},
        {"/dev/null", {"RIVO", "/dev/null"}, "Using Default Baudrate : 19200\n" + kDiscipline, false},
        {"regular file", {"TAMB", "@file"}, "Using Default Baudrate : 9600\n" + kDiscipline, true},
        {"lower-case mode", {"vox", "@file"}, "Using Default Baudrate : 38400\n" + kDiscipline, true},
        {"permitted rate", {"VOX", "@file", "57600"}, kDiscipline, true},
        {"fourth argument ignored", {"TAMB", "@file", "19200", "--verbose"}, kDiscipline, true},
    };
    for (const FailureCase &entry : cases) {
        std::vector<std::string> args = {"trelvin"};
        for (const std::string &arg : entry.Args) {
            args.push_back(arg == "@file" ? file : arg);
        }
        const test_support::FileWatch opens(file);
        ASSERT_TRUE(opens.Watching());
        const RunResult run = RunProgram(args);
        EXPECT_EQ(run.Status, 1) << entry.Name;
        EXPECT_EQ(run.Stderr, entry.Stderr) << entry.Name;
        EXPECT_EQ(run.Stdout, "") << entry.Name;
        if (!entry.OpensFile) {
            EXPECT_EQ(opens.Take(), 0) << entry.Name << ": the device path was opened";
        }
    }
}

// Reads from fd until it has size bytes or nothing more comes for 5 s.
std::string ReadBytes(int fd, size_t size) {
    std::string bytes;
    char buffer[64];
    while (bytes.size() < size) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 5000) != 1) {
            break;
        }
        const ssize_t length = read(fd, buffer, sizeof buffer);
        if (length <= 0) {
            break;
        }
        bytes.append(buffer, static_cast<size_t>(length));
    }
    return bytes;
}

// The line set-up is called on the pseudo-terminal in this process: the
// whole program would go on to the serial-input discipline, which a host
// may have. A line left cooked (one stop bit, canonical,
// echoing, translating, with flow control and signals) passes the bytes a
// controller may send, and those written to it, unchanged once set up.
TEST(InitPort, RawEightBitsTwoStopBitsOnAPseudoTerminal) {
    for (const speed_t speed : std::vector<speed_t>{B9600, B19200, B38400, B57600}) {
        Pty pty;
        ASSERT_GE(pty.Slave, 0);
        struct termios before {};
        ASSERT_EQ(tcgetattr(pty.Slave, &before), 0);
        before.c_iflag = ICRNL | IXON | IXOFF | BRKINT | INPCK | ISTRIP;
        before.c_oflag = OPOST | ONLCR;
        before.c_cflag = CS8 | CREAD;
        before.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        cfsetispeed(&before, B1200);
        cfsetospeed(&before, B1200);
        ASSERT_EQ(tcsetattr(pty.Slave, TCSANOW, &before), 0);

        EXPECT_EQ(InitPort(pty.Slave, speed), 0) << speed;

        struct termios after {};
        ASSERT_EQ(tcgetattr(pty.Slave, &after), 0);
        // A pseudo-terminal keeps one speed for both directions and always
        // has 8 data bits, no parity and its receiver on, whatever is
        // asked: those the system machine suite sees on a serial port.
        EXPECT_EQ(cfgetospeed(&after), speed);
        EXPECT_NE(after.c_cflag & CSTOPB, 0U) << speed;
        // What a pseudo-terminal cannot show, having no breaks, parity
        // errors or modem lines: how the line takes them.
        EXPECT_EQ(after.c_iflag & (IGNBRK | IGNPAR), static_cast<tcflag_t>(IGNBRK | IGNPAR)) << speed;
        EXPECT_EQ(after.c_cflag & (CLOCAL | HUPCL), static_cast<tcflag_t>(CLOCAL | HUPCL)) << speed;

        // Interrupt, start (XON), carriage return and a byte with the top
        // bit set come in as they are, none taken as a signal, flow control
        // or a line's end, nor echoed; out, a line feed stays a line feed.
        const std::string in = "\x03\x11\r\xff";
        ASSERT_EQ(write(pty.Master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
        EXPECT_EQ(ReadBytes(pty.Slave, in.size()), in) << speed;
        const std::string out = "\x03\x11\r\n\xff";
        ASSERT_EQ(write(pty.Slave, out.data(), out.size()), static_cast<ssize_t>(out.size()));
        // An echo of what came in would come first.
        EXPECT_EQ(ReadBytes(pty.Master, out.size()), out) << speed;
    }
}

TEST(InitPort, ReportsFailureOnAHandleThatIsNotATerminal) {
    const int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(InitPort(fd, B19200), 0);
    close(fd);
}

using test_support::InChild;

bool HasDefaultDisposition(int sig) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// Runs that end by a stop signal, each in a child process, with the signal
// it must end by. Exit codes of the child tell which check failed.
TEST(StopSignals, RunEndsByTheStopSignal) {
    struct Case {
        std::string Name;
        int Signal;
        bool HeldLine;  // holds a pseudo-terminal under the null discipline
        std::function<int()> Body;
    };
    std::vector<Case> cases;
    // A caught stop signal is recorded, gives the line back to the terminal
    // discipline and, once re-raised, ends the process by that same
    // signal. The held line stands in as a pseudo-terminal under the null
    // discipline, which attaches nothing on this host.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        cases.push_back({std::string("caught in the hold: ") + strsignal(sig), sig, true, [sig] {
                             Pty pty;
                             if (pty.Slave < 0) {
                                 return 20;
                             }
                             int discipline = N_NULL;
                             if (ioctl(pty.Slave, TIOCSETD, &discipline) != 0) {
                                 return 21;
                             }
                             InstallStopHandlers(pty.Slave);
                             if (CaughtStopSignal() != 0) {
                                 return 22;
                             }
                             raise(sig);
                             if (CaughtStopSignal() != sig) {
                                 return 23;  // not recorded, or the process did not survive it
                             }
                             discipline = -1;
                             if (ioctl(pty.Slave, TIOCGETD, &discipline) != 0 || discipline != N_TTY) {
                                 return 24;  // the line was not handed back
                             }
                             // A second stop signal does not replace the first.
                             raise(sig == SIGINT ? SIGTERM : SIGINT);
                             if (CaughtStopSignal() != sig) {
                                 return 25;
                             }
                             EndByStopSignal(sig);
                             return 26;  // still alive
                         }});
    }
    // The re-raise ends the process even when the signal arrives while the
    // stop signals are blocked, as they are inside the handler.
    cases.push_back({"raised again while blocked", SIGTERM, false, [] {
                         InstallStopHandlers(-1);
                         raise(SIGTERM);
                         sigset_t stops;
                         sigemptyset(&stops);
                         sigaddset(&stops, SIGTERM);
                         sigprocmask(SIG_BLOCK, &stops, nullptr);
                         EndByStopSignal(CaughtStopSignal());
                         return 30;
                     }});
    // After the hold: a stop signal that comes before the handlers are
    // removed is raised again, one that comes after has its default effect.
    for (const bool beforeRemoval : {true, false}) {
        cases.push_back({beforeRemoval ? "teardown, before the handlers are removed"
                                       : "teardown, after the handlers are removed",
                         SIGHUP, false, [beforeRemoval] {
                             InstallStopHandlers(-1);
                             if (beforeRemoval) {
                                 raise(SIGHUP);
                             }
                             RestoreStopSignals();
                             if (!beforeRemoval) {
                                 raise(SIGHUP);
                                 return 60;
                             }
                             const int sig = CaughtStopSignal();
                             if (sig != 0) {
                                 EndByStopSignal(sig);
                             }
                             return 61;
                         }});
    }
    const bool nullDiscipline = test_support::NullDisciplineRegistered();
    for (const Case &entry : cases) {
        if (entry.HeldLine && !nullDiscipline) {
            continue;
        }
        const int status = InChild(entry.Body);
        EXPECT_TRUE(WIFSIGNALED(status)) << entry.Name << ": exit code " << WEXITSTATUS(status);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), entry.Signal) << entry.Name;
        }
    }
    if (!nullDiscipline) {
        GTEST_SKIP() << "the null line discipline is not registered on this host: the holds were not tried";
    }
}

// Gives the stop signals their default effect in a child, as a run started
// in the foreground has them; a test program started in the background
// by a shell without job control, or under nohup, inherits some ignored.
void DefaultStopSignals() {
    for (const int sig : STOP_SIGNALS) {
        signal(sig, SIG_DFL);
    }
}

// The end of the run, once the line is torn down: a stop signal caught
// during the run ends the process by that same signal, whatever came of
// the hold, so that the service manager sees the run stopped, not failed;
// without one the hold's result gives the exit status, and a hold given up
// says so. Each run in a child process, its standard error in a file.
TEST(StopSignals, RunEndsByTheCaughtSignalOrWithTheHoldsStatus) {
    TempDir dir;
    const std::string errors = dir / "stderr";
    const std::string failed = "trelvin : Failed on holding the line\n";
    for (const int sig : {0, SIGINT, SIGTERM, SIGHUP}) {
        for (const int held : {0, -1}) {
            const int status = InChild([sig, held, &errors] {
                const int err = open(errors.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                if (err < 0 || dup2(err, 2) != 2) {
                    return 100;
                }
                close(err);
                DefaultStopSignals();
                InstallStopHandlers(-1);
                if (sig != 0) {
                    raise(sig);
                }
                return EndRun(held);
            });
            const std::string name = std::string(sig == 0 ? "no stop signal" : strsignal(sig)) + ", hold " +
                                     (held == 0 ? "ended" : "given up");
            if (sig != 0) {
                EXPECT_TRUE(WIFSIGNALED(status)) << name << ": exit code " << WEXITSTATUS(status);
                if (WIFSIGNALED(status)) {
                    EXPECT_EQ(WTERMSIG(status), sig) << name;
                }
                EXPECT_EQ(test_support::ReadFile(errors), "") << name;
            } else {
                ASSERT_TRUE(WIFEXITED(status)) << name;
                EXPECT_EQ(WEXITSTATUS(status), held == 0 ? 0 : 1) << name;
                EXPECT_EQ(test_support::ReadFile(errors), held == 0 ? "" : failed) << name;
            }
        }
    }
}

// The stop signals each arrive ignored or not: handlers are installed for
// those not ignored and for no other signal, and the ignored ones keep
// SIG_IGN through the handlers' installation and their removal.
TEST(StopSignals, HandlersForTheStopSignalsNotIgnored) {
    const std::vector<std::vector<int>> cases = {{}, {SIGHUP}, {SIGINT}, {SIGHUP, SIGINT}, {SIGINT, SIGTERM, SIGHUP}};
    for (const std::vector<int> &ignored : cases) {
        const int status = InChild([&ignored] {
            auto isIgnored = [&ignored](int sig) {
                for (const int other : ignored) {
                    if (other == sig) {
                        return true;
                    }
                }
                return false;
            };
            for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
                if (!HasDefaultDisposition(sig)) {
                    return 39;  // handled before the hold
                }
            }
            for (const int sig : ignored) {
                signal(sig, SIG_IGN);
            }
            if (InstallStopHandlers(-1) != 0) {
                return 40;
            }
            for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
                struct sigaction current {};
                sigaction(sig, nullptr, &current);
                if (isIgnored(sig) != (current.sa_handler == SIG_IGN)) {
                    return 41;
                }
                if (!isIgnored(sig) && current.sa_handler == SIG_DFL) {
                    return 42;  // no handler where one belongs
                }
            }
            for (const int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM}) {
                struct sigaction current {};
                sigaction(sig, nullptr, &current);
                // A job the shell started in the background comes with
                // SIGQUIT ignored: only a handler is wrong here.
                if (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN) {
                    return 44;  // a handler for a signal that is no stop signal
                }
            }
            RestoreStopSignals();
            for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
                struct sigaction current {};
                sigaction(sig, nullptr, &current);
                if (current.sa_handler != (isIgnored(sig) ? SIG_IGN : SIG_DFL)) {
                    return 43;
                }
            }
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status)) << ignored.size() << " ignored";
        EXPECT_EQ(WEXITSTATUS(status), 0) << ignored.size() << " ignored";
    }
}

// An inherited mask with the stop signals blocked does not keep them from
// the hold; other blocked signals stay blocked, and a stop signal that was
// already pending is caught as soon as the handlers are in.
TEST(StopSignals, BlockedStopSignalsAreUnblocked) {
    const int status = InChild([] {
        sigset_t blocked;
        sigemptyset(&blocked);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) {
            sigaddset(&blocked, sig);
        }
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        raise(SIGTERM);
        InstallStopHandlers(-1);
        if (CaughtStopSignal() != SIGTERM) {
            return 50;
        }
        sigset_t now;
        sigprocmask(SIG_BLOCK, nullptr, &now);
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            if (sigismember(&now, sig)) {
                return 51;
            }
        }
        return sigismember(&now, SIGUSR1) ? 0 : 52;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The descriptors open in this process.
std::vector<int> Descriptors() {
    std::vector<int> fds;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return fds;
    }
    const int own = dirfd(dir);
    while (const dirent *entry = readdir(dir)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) {
            fds.push_back(std::atoi(entry->d_name));
        }
    }
    closedir(dir);
    return fds;
}

// The one descriptor in now that is not in before, or -1.
int NewDescriptor(const std::vector<int> &before, const std::vector<int> &now) {
    int found = -1;
    for (const int fd : now) {
        bool old = false;
        for (const int other : before) {
            old = old || other == fd;
        }
        if (!old) {
            if (found >= 0) {
                return -1;
            }
            found = fd;
        }
    }
    return found;
}

std::string DescriptorTarget(int fd) {
    return test_support::LinkTarget("/proc/self/fd/" + std::to_string(fd));
}

// RunAttach in this process: trelvin RIVO PATH.
int RunAttachOn(const std::string &path) {
    std::vector<std::string> args = {"trelvin", "RIVO", path};
    return RunAttach(3, test_support::Argv(args).data());
}

bool OpenedForTheHold(int fd) {
    const long flags = test_support::DescriptorFlags(fd);
    return flags >= 0 && (flags & O_ACCMODE) == O_RDWR && (flags & O_NONBLOCK) != 0 &&
           (flags & (O_APPEND | O_SYNC | O_DIRECT)) == 0;
}

// RunAttach in this process on /dev/null, which opens but takes no
// discipline: the failure leaves the port open to the end of the process,
// and nothing else, no other descriptor and no publisher's thread.
TEST(AttachCommand, OpensThePortReadWriteNonBlocking) {
    const std::vector<int> threads = test_support::ThreadIds();
    test_support::StderrCapture capture;
    const std::vector<int> before = Descriptors();
    EXPECT_EQ(RunAttachOn("/dev/null"), 1);
    const int port = NewDescriptor(before, Descriptors());
    EXPECT_EQ(capture.Text(), "Using Default Baudrate : 19200\n" + kDiscipline);
    EXPECT_EQ(test_support::ThreadIds(), threads) << "a thread was started";
    ASSERT_GE(port, 3) << "not one new descriptor";
    EXPECT_EQ(DescriptorTarget(port), "/dev/null");
    EXPECT_TRUE(OpenedForTheHold(port)) << "flags 0" << std::oct << test_support::DescriptorFlags(port);
    close(port);
}

// In a new session with no controlling terminal, opening a terminal without
// O_NOCTTY would make it the session's controlling terminal. The port's own
// open is asked, as the run would go on to the serial-input discipline.
TEST(OpenPort, DoesNotMakeThePortTheControllingTerminal) {
    const int status = InChild([] {
        Pty pty;
        if (pty.Slave < 0 || setsid() < 0) {
            return 70;
        }
        const int port = OpenPort(pty.SlavePath.c_str());
        if (port < 0) {
            return 71;
        }
        if (!OpenedForTheHold(port)) {
            return 72;
        }
        const int tty = open("/dev/tty", O_RDWR | O_NOCTTY);
        if (tty >= 0) {
            return 73;  // the session got a controlling terminal
        }
        pid_t session = 0;
        return ioctl(port, TIOCGSID, &session) == 0 ? 74 : 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Where /dev/null cannot be opened a closed standard descriptor cannot be
// filled, and the run ends before it opens anything: with descriptor 0
// closed and no descriptor left to this process, the port could otherwise
// have become descriptor 0 once one was free.
TEST(AttachCommand, EndsWhenTheStandardDescriptorsCannotBeFilled) {
    TempDir dir;
    const std::string port = dir / "port";
    const std::string errors = dir / "stderr";
    ASSERT_TRUE(test_support::WriteFile(port));
    const int status = InChild([&port, &errors] {
        const int err = open(errors.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (err < 0 || dup2(err, 2) != 2) {
            return 100;
        }
        close(err);
        close(0);
        const struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_NOFILE, &none) != 0) {
            return 101;
        }
        if (OpenStandardDescriptors() != -1) {
            return 102;
        }
        return RunAttachOn(port);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(test_support::ReadFile(errors), "trelvin : Failed on opening /dev/null\n");
}

// The run starts with some of descriptors 0 to 2 closed: the port, a
// regular file here, takes none of their numbers, so nothing is written
// into it, and the lines still reach standard error where there is one.
TEST(AttachCommand, StartsWithStandardDescriptorsClosed) {
    TempDir dir;
    const std::string port = dir / "port";
    const std::string wanted = "Using Default Baudrate : 19200\n" + kDiscipline;
    for (const unsigned closed : {1U, 2U, 4U, 3U, 5U, 6U, 7U}) {
        ASSERT_TRUE(test_support::WriteFile(port));
        const RunResult run = RunProgram({"trelvin", "RIVO", port}, closed);
        EXPECT_EQ(run.Status, 1) << "closed " << closed;
        EXPECT_EQ(run.Stderr, (closed & 4U) != 0 ? "" : wanted) << "closed " << closed;
        EXPECT_EQ(test_support::ReadFile(port), "") << "closed " << closed << ": written into the port";

        // The same in this process's image, where the port's number shows:
        // a closed descriptor ends on /dev/null, an open one where it was.
        const int status = InChild([closed, &port, &dir] {
            // Not the test's own standard error, where it stays open.
            const int quiet = open((dir / "stderr").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
            dup2(quiet, 2);
            close(quiet);
            std::string before[3];
            for (int n = 0; n <= 2; ++n) {
                before[n] = DescriptorTarget(n);
                if ((closed & (1U << n)) != 0) {
                    close(n);
                }
            }
            if (RunAttachOn(port) != 1) {
                return 80;
            }
            for (int n = 0; n <= 2; ++n) {
                if (DescriptorTarget(n) != ((closed & (1U << n)) != 0 ? "/dev/null" : before[n])) {
                    return 81;
                }
            }
            return 0;
        });
        ASSERT_TRUE(WIFEXITED(status)) << "closed " << closed;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "closed " << closed;
    }
}

// The hold on a pseudo-terminal. Under the terminal discipline the hold's
// read returns at once, which stands in for every return of the
// serial-input discipline's read; which discipline counts as held is the
// second argument.
TEST(HoldLine, EndsWhenTheLineIsNoLongerHeld) {
    {
        Pty pty;
        ASSERT_GE(pty.Slave, 0);
        // Someone else changed the discipline.
        EXPECT_EQ(HoldLine(pty.Slave, N_MOUSE, nullptr), 0);
    }
    {
        Pty pty;
        ASSERT_GE(pty.Slave, 0);
        // The other end is gone: the line is hung up.
        close(pty.Master);
        pty.Master = -1;
        EXPECT_EQ(HoldLine(pty.Slave, N_TTY, nullptr), 0);
    }
    const int status = InChild([] {
        Pty pty;
        if (pty.Slave < 0) {
            return 90;
        }
        InstallStopHandlers(pty.Slave);
        raise(SIGTERM);
        return HoldLine(pty.Slave, N_TTY, nullptr) == 0 ? 0 : 91;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a caught stop signal did not end the hold";
}

// A line that stays held while its read keeps returning at once is held
// again, each time with a publisher of its own, until the run gives up.
TEST(HoldLine, GivesUpWhenTheReadKeepsReturningAtOnce) {
    test_support::PublisherFixture fixture;
    const std::vector<int> before = test_support::ThreadIds();
    ASSERT_TRUE(fixture.Start());
    // Taken with the first publisher running (a sanitizer may start a
    // thread of its own with the first thread).
    const std::vector<int> first = test_support::ThreadIds();
    Pty pty;
    ASSERT_GE(pty.Slave, 0);
    EXPECT_EQ(HoldLine(pty.Slave, N_TTY, &fixture.Publisher), -1);
    // One publisher runs, the last hold's, in place of the first.
    const std::vector<int> last = test_support::ThreadIdsAfterJoin(first.size());
    EXPECT_EQ(last.size(), first.size()) << "no publisher after the last hold, or those of earlier holds left running";
    EXPECT_NE(last, first) << "the first publisher still runs";
    EXPECT_TRUE(std::includes(last.begin(), last.end(), before.begin(), before.end()));
    StopEventLinkPublisher(&fixture.Publisher);
    const std::vector<int> after = test_support::ThreadIdsAfterJoin(first.size() - 1);
    EXPECT_EQ(after.size(), first.size() - 1) << "the last publisher still runs";
    EXPECT_TRUE(std::includes(after.begin(), after.end(), before.begin(), before.end()));
}

// The line's discipline, or -1 when it cannot be asked.
int DisciplineOf(int fd) {
    int discipline = -1;
    return ioctl(fd, TIOCGETD, &discipline) == 0 ? discipline : -1;
}

// Puts the line under the null discipline, which stands for the
// serial-input one here: it attaches nothing on this host.
bool UnderNullDiscipline(int fd) {
    int discipline = N_NULL;
    return ioctl(fd, TIOCSETD, &discipline) == 0;
}

// The teardown gives the line back to the terminal discipline: the line,
// still open on another descriptor once the teardown has closed the port,
// is under N_TTY again.
TEST(TearDownLine, HandsTheLineBackToTheTerminalDiscipline) {
    if (!test_support::NullDisciplineRegistered()) {
        GTEST_SKIP() << "the null line discipline is not registered on this host";
    }
    Pty pty;
    ASSERT_GE(pty.Slave, 0);
    const int port = OpenPort(pty.SlavePath.c_str());
    ASSERT_GE(port, 0);
    ASSERT_TRUE(UnderNullDiscipline(port));
    test_support::PublisherFixture fixture;
    TearDownLine(port, &fixture.Publisher);
    EXPECT_EQ(DisciplineOf(pty.Slave), N_TTY);
}

// From the teardown on, a stop signal is only recorded: its handler no
// longer hands back the port, whose number the teardown freed and another
// line may have by then. In a child, for the handlers; the exit code tells
// which check failed.
TEST(TearDownLine, AStopSignalAfterwardsLeavesAnotherLineAlone) {
    if (!test_support::NullDisciplineRegistered()) {
        GTEST_SKIP() << "the null line discipline is not registered on this host";
    }
    const int status = InChild([] {
        Pty held;
        Pty other;
        if (held.Slave < 0 || other.Slave < 0 || !UnderNullDiscipline(held.Slave) ||
            !UnderNullDiscipline(other.Slave)) {
            return 110;
        }
        const int port = held.Slave;
        DefaultStopSignals();
        InstallStopHandlers(port);
        test_support::PublisherFixture fixture;
        TearDownLine(port, &fixture.Publisher);
        held.Slave = -1;  // closed by the teardown
        if (dup2(other.Slave, port) != port) {
            return 111;
        }
        raise(SIGTERM);
        if (CaughtStopSignal() != SIGTERM) {
            return 112;
        }
        return DisciplineOf(port) == N_NULL ? 0 : 113;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "113: the stop handler handed back the line that took the port's number";
}

// The hold gives up after HOLD_QUICK_LIMIT quick returns in a row: a
// return slower than a quick one starts the count again, so that a panel
// suspended now and then over a long hold is held again each time however
// often it happens, while a read that keeps returning at once is given up.
TEST(HoldLine, CountsQuickReturnsInARow) {
    struct Case {
        int Quick;       // quick returns in a row before this one
        int64_t HeldMs;  // how long this read took to return
        int Counted;
    };
    const std::vector<Case> cases = {
        {0, 0, 1},
        {0, HOLD_QUICK_MS - 1, 1},
        {0, HOLD_QUICK_MS, 0},
        {HOLD_QUICK_LIMIT - 1, HOLD_QUICK_MS - 1, HOLD_QUICK_LIMIT},
        {HOLD_QUICK_LIMIT - 1, HOLD_QUICK_MS, 0},
        {HOLD_QUICK_LIMIT - 1, 30LL * 24 * 3600 * 1000, 0},  // a month's hold
        {3, HOLD_QUICK_MS + 1, 0},
    };
    for (const Case &entry : cases) {
        EXPECT_EQ(CountQuickReturn(entry.Quick, entry.HeldMs), entry.Counted)
            << entry.Quick << " before, " << entry.HeldMs << " ms";
    }
}

// --help and --version, each alone, answer on standard output with status
// 0; with anything beside them, or spelt otherwise, they are a usage error
// like any other word in the mode's place.
TEST(AttachCommand, HelpAndVersionAloneAnswerOnStandardOutput) {
    struct Case {
        std::vector<std::string> Args;
        int Status;
        std::string Stdout;
        std::string Stderr;
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, kUsage, ""},
        {{"--version"}, 0, "trelvin " TRELVIN_VERSION "\n", ""},
        {{"--help", "/dev/null"}, 1, "", kUsage},
        {{"--version", "/dev/null"}, 1, "", kUsage},
        {{"-h"}, 1, "", kUsage},
        {{"--HELP"}, 1, "", kUsage},
        {{"--helpx"}, 1, "", kUsage},
    };
    for (const Case &entry : cases) {
        std::vector<std::string> args = {"trelvin"};
        args.insert(args.end(), entry.Args.begin(), entry.Args.end());
        const RunResult run = RunProgram(args);
        EXPECT_EQ(run.Status, entry.Status) << args[1];
        EXPECT_EQ(run.Stdout, entry.Stdout) << args[1];
        EXPECT_EQ(run.Stderr, entry.Stderr) << args[1];
    }
    // An answer that standard output cannot take is no success.
    for (const char *option : {"--help", "--version"}) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const int full = open("/dev/full", O_WRONLY);
            if (full < 0 || dup2(full, 1) != 1) {
                _exit(90);
            }
            execl(TRELVIN_BINARY, "trelvin", option, static_cast<char *>(nullptr));
            _exit(91);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << option << " into /dev/full";
    }
}

}  // namespace
