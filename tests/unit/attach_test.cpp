// The attach command as a whole program: its usage text, its failure lines
// and statuses, the line settings it applies to a real pseudo-terminal, and
// the handling of the stop signals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "test_support.h"
#include "trelvin.h"

namespace {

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

TEST(ShowUsage, WritesTheFixedTextToStandardError) {
    test_support::StderrCapture capture;
    ShowUsage();
    EXPECT_EQ(capture.Text(), kUsage);
}

// Watches one file for being opened by anyone.
class OpenWatch {
public:
    explicit OpenWatch(const std::string &path) {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        inotify_add_watch(fd_, path.c_str(), IN_OPEN);
    }
    ~OpenWatch() { close(fd_); }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;
    bool Opened() const {
        alignas(inotify_event) char buffer[512];
        return read(fd_, buffer, sizeof buffer) > 0;
    }

private:
    int fd_ = -1;
};

struct FailureCase {
    const char *Name;
    std::vector<std::string> Args;  // after the program's name; "@file" is the regular file
    std::string Stderr;
    bool OpensFile;                 // whether the regular file may be opened
};

TEST(AttachCommand, FailurePaths) {
    TempDir dir;
    const std::string file = dir / "not-a-tty";
    {
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        close(fd);
    }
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
        OpenWatch watch(file);
        const RunResult run = RunProgram(args);
        EXPECT_EQ(run.Status, 1) << entry.Name;
        EXPECT_EQ(run.Stderr, entry.Stderr) << entry.Name;
        EXPECT_EQ(run.Stdout, "") << entry.Name;
        if (!entry.OpensFile) {
            EXPECT_FALSE(watch.Opened()) << entry.Name << ": the device path was opened";
        }
    }
}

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

struct LineCase {
    std::vector<std::string> Args;  // mode and optional rate
    speed_t Speed;
    std::string Stderr;
};

TEST(InitPort, RawEightBitsTwoStopBitsOnAPseudoTerminal) {
    const std::vector<LineCase> cases = {
        {{"TAMB"}, B9600, "Using Default Baudrate : 9600\n" + kDiscipline},
        {{"RIVO"}, B19200, "Using Default Baudrate : 19200\n" + kDiscipline},
        {{"VOX"}, B38400, "Using Default Baudrate : 38400\n" + kDiscipline},
        {{"VOX", "57600"}, B57600, kDiscipline},
        {{"RIVO", "9600"}, B9600, kDiscipline},
        {{"TAMB", "38400"}, B9600, "Using Default Baudrate : 9600\n" + kDiscipline},
    };
    for (const LineCase &entry : cases) {
        Pty pty;
        ASSERT_GE(pty.Slave, 0);
        // A line left cooked: one stop bit, canonical, echoing, translating,
        // with flow control and unusual control characters.
        struct termios before {};
        ASSERT_EQ(tcgetattr(pty.Slave, &before), 0);
        before.c_iflag = ICRNL | IXON | IXOFF | BRKINT | INPCK | ISTRIP;
        before.c_oflag = OPOST | ONLCR;
        before.c_cflag = CS8 | CREAD;
        before.c_lflag = ICANON | ECHO | ECHOE | ISIG | IEXTEN;
        before.c_cc[VINTR] = 0x01;
        before.c_cc[VQUIT] = 0x02;
        before.c_cc[VERASE] = 0x03;
        before.c_cc[VKILL] = 0x0b;
        before.c_cc[VEOF] = 0x0e;
        before.c_cc[VSTART] = 0x0f;
        before.c_cc[VSTOP] = 0x10;
        before.c_cc[VMIN] = 7;
        before.c_cc[VTIME] = 9;
        cfsetispeed(&before, B1200);
        cfsetospeed(&before, B1200);
        ASSERT_EQ(tcsetattr(pty.Slave, TCSANOW, &before), 0);
        ASSERT_EQ(tcgetattr(pty.Slave, &before), 0);

        std::vector<std::string> args = {"trelvin", entry.Args[0], pty.SlavePath};
        args.insert(args.end(), entry.Args.begin() + 1, entry.Args.end());
        const RunResult run = RunProgram(args);
        const std::string shown = entry.Args[0] + (entry.Args.size() > 1 ? " " + entry.Args[1] : "");
        // This kernel has no serial-input discipline, so the run stops there.
        EXPECT_EQ(run.Status, 1) << shown;
        EXPECT_EQ(run.Stderr, entry.Stderr) << shown;

        struct termios after {};
        ASSERT_EQ(tcgetattr(pty.Slave, &after), 0);
        EXPECT_EQ(after.c_iflag, static_cast<tcflag_t>(IGNBRK | IGNPAR)) << shown;
        EXPECT_EQ(after.c_oflag, 0U) << shown;
        EXPECT_EQ(after.c_cflag & ~static_cast<tcflag_t>(CBAUD | CIBAUD),
                  static_cast<tcflag_t>(CS8 | CSTOPB | CREAD | HUPCL | CLOCAL))
            << shown;
        EXPECT_EQ(after.c_lflag, 0U) << shown;
        EXPECT_EQ(cfgetospeed(&after), entry.Speed) << shown;
        EXPECT_EQ(cfgetispeed(&after), entry.Speed) << shown;
        EXPECT_EQ(after.c_cc[VMIN], 1) << shown;
        EXPECT_EQ(after.c_cc[VTIME], 0) << shown;
        for (const int cc : {VINTR, VQUIT, VERASE, VKILL, VEOF, VSTART, VSTOP, VSUSP, VEOL, VEOL2, VREPRINT,
                             VWERASE, VLNEXT, VDISCARD}) {
            EXPECT_EQ(after.c_cc[cc], before.c_cc[cc]) << shown << ": control character " << cc;
        }
        EXPECT_EQ(after.c_line, before.c_line) << shown;
    }
}

TEST(InitPort, ReportsFailureOnAHandleThatIsNotATerminal) {
    const int fd = open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_NE(InitPort(fd, B19200), 0);
    close(fd);
}

// Runs body in a child process, so that the handlers it installs stay
// there, and returns the child's wait status.
template <typename Body>
int InChild(Body body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        _exit(body());
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

bool HasDefaultDisposition(int sig) {
    struct sigaction current {};
    sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// Exit codes of the child tell which check failed.
TEST(StopSignals, HandlersAreInstalledForTheStopSignalsOnly) {
    const int status = InChild([] {
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            if (!HasDefaultDisposition(sig)) {
                return 10;  // handled before the hold
            }
        }
        if (InstallStopHandlers(-1) != 0) {
            return 11;
        }
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction current {};
            sigaction(sig, nullptr, &current);
            if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) {
                return 12;
            }
            if ((current.sa_flags & SA_RESTART) != 0) {
                return 13;
            }
        }
        for (const int sig : {SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM}) {
            if (!HasDefaultDisposition(sig)) {
                return 14;
            }
        }
        return 0;
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A caught stop signal is recorded, gives the line back to the terminal
// discipline and, once re-raised, ends the process by that same signal.
TEST(StopSignals, CaughtSignalEndsTheHoldAndIsRaisedAgain) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const int status = InChild([sig] {
            Pty pty;
            if (pty.Slave < 0) {
                return 20;
            }
            // A discipline other than the terminal one, which this kernel has.
            int discipline = 27;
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
        });
        EXPECT_TRUE(WIFSIGNALED(status)) << strsignal(sig) << ": exit code " << WEXITSTATUS(status);
        if (WIFSIGNALED(status)) {
            EXPECT_EQ(WTERMSIG(status), sig) << strsignal(sig);
        }
    }
}

// The re-raise ends the process even when the signal arrives while the
// stop signals are blocked, as they are inside the handler.
TEST(StopSignals, ReRaiseWorksWithTheSignalBlocked) {
    const int status = InChild([] {
        InstallStopHandlers(-1);
        raise(SIGTERM);
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        sigprocmask(SIG_BLOCK, &stops, nullptr);
        EndByStopSignal(CaughtStopSignal());
        return 30;
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
