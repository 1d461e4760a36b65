// The kernel's consoles: a port listed in /sys/class/tty/console/active or
// /proc/consoles, by its kernel name after any links or (in the latter) by
// its device number, is told apart from one that is not; the run then
// writes one line on standard error and its "Holding" statuses carry the
// note. Fixture files stand in for both.
#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "test_support.h"
#include "zarvonix.h"

namespace {

using test_support::ManagerSocket;
using test_support::StderrCapture;
using test_support::TempDir;
using test_support::WriteFile;

// /proc/consoles of a board with its console on ttyS0 and on the screen.
const std::string kBoard =
    "tty0                 -WU (E  p  )    4:7\n"
    "ttyS0                -W- (EC p a)    4:64\n";
// The same in /sys/class/tty/console/active.
const std::string kActive = "tty0 ttyS0\n";

struct Answer {
    int Result;
    std::string Name;
};

Answer Ask(const std::string &port, const std::string &consoles) {
    char name[64] = "unchanged";
    const int result = KernelConsoleName(port.c_str(), consoles.c_str(), name, sizeof name);
    return {result, name};
}

TEST(KernelConsoleName, FindsThePortByItsKernelNameThroughLinks) {
    for (const std::string &listing : {kBoard, kActive}) {
        SCOPED_TRACE(listing);
        TempDir dir;
        ASSERT_TRUE(WriteFile(dir / "consoles", listing));
        ASSERT_TRUE(WriteFile(dir / "ttyS0"));
        ASSERT_TRUE(WriteFile(dir / "ttyS1"));
        ASSERT_TRUE(WriteFile(dir / "ttyS01"));
        // As a udev rule's SYMLINK+= names a port.
        ASSERT_EQ(symlink("ttyS0", (dir / "zarvonix0").c_str()), 0);

        Answer answer = Ask(dir / "ttyS0", dir / "consoles");
        EXPECT_EQ(answer.Result, 1);
        EXPECT_EQ(answer.Name, "ttyS0");
        answer = Ask(dir / "zarvonix0", dir / "consoles");
        EXPECT_EQ(answer.Result, 1);
        EXPECT_EQ(answer.Name, "ttyS0");
        // Not a console: another port, and one whose name only starts alike.
        answer = Ask(dir / "ttyS1", dir / "consoles");
        EXPECT_EQ(answer.Result, 0);
        EXPECT_EQ(answer.Name, "");
        EXPECT_EQ(Ask(dir / "ttyS01", dir / "consoles").Result, 0);
    }
}

TEST(KernelConsoleName, FindsThePortByItsDeviceNumber) {
    struct stat null {};
    ASSERT_EQ(stat("/dev/null", &null), 0);
    TempDir dir;
    const std::string number = std::to_string(major(null.st_rdev)) + ":" + std::to_string(minor(null.st_rdev));
    ASSERT_TRUE(WriteFile(dir / "consoles", kBoard + "ttyGS0               -W- (EC   a)    " + number + "\n"));
    const Answer answer = Ask("/dev/null", dir / "consoles");
    EXPECT_EQ(answer.Result, 1);
    EXPECT_EQ(answer.Name, "ttyGS0");
}

TEST(KernelConsoleName, AnswersUnknownWithoutTheFileOrThePort) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "consoles", kBoard));
    ASSERT_TRUE(WriteFile(dir / "ttyS0"));
    EXPECT_EQ(Ask(dir / "ttyS0", dir / "missing").Result, -1);
    EXPECT_EQ(Ask(dir / "ttyS9", dir / "consoles").Result, -1);
    // An empty list: no console at all.
    ASSERT_TRUE(WriteFile(dir / "empty"));
    EXPECT_EQ(Ask(dir / "ttyS0", dir / "empty").Result, 0);
}

TEST(NoteConsoleName, WritesOneLineWithTheFixAndGivesTheStatusNote) {
    StderrCapture capture;
    const char *note = NoteConsoleName("/dev/zarvonix0", "ttyS0");
    const std::string text = capture.Text();
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note), "ttyS0 is a console of the kernel: remove console=ttyS0 from the kernel's command line");
    EXPECT_EQ(text,
              "trelvin : /dev/zarvonix0 is a console of the kernel: remove console=ttyS0 from the kernel's command "
              "line and mask serial-getty@ttyS0.service\n");
}

// A port that is no console of this machine's kernel, as a pseudo-terminal
// never is: nothing said.
TEST(NoteKernelConsole, SaysNothingOfAPortThatIsNoConsole) {
    StderrCapture capture;
    EXPECT_EQ(NoteKernelConsole("/dev/ptmx"), nullptr);
    EXPECT_EQ(NoteKernelConsole("/nonexistent/ttyS0"), nullptr);
    EXPECT_EQ(capture.Text(), "");
}

// The note follows each status of the hold; the stop's status is the same
// as on any port.
TEST(NoteKernelConsole, EveryHoldingStatusCarriesTheNote) {
    ManagerSocket manager;
    ASSERT_TRUE(manager.Bound());
    ServiceNotifier *notifier = manager.Notifier();
    notifier->Note = "ttyS1 is a console of the kernel: remove console=ttyS1 from the kernel's command line";
    const std::string note = std::string("; ") + notifier->Note;
    NotifyWaiting(notifier);
    EXPECT_EQ(manager.Next(), "STATUS=Holding RIVO on /dev/ttyS1, waiting for the controller's event node" + note);
    TempDir dir;
    ASSERT_EQ(symlink("/dev/input/event5", (dir / "Zarvonix").c_str()), 0);
    NotifyLinked(notifier, "/dev/input/event5", (dir / "Zarvonix").c_str(), -1);
    EXPECT_EQ(manager.Next(),
              "READY=1\nSTATUS=Holding RIVO on /dev/ttyS1, " + (dir / "Zarvonix") + " -> /dev/input/event5" + note);
    NotifyStopping(notifier);
    EXPECT_EQ(manager.Next(), "STOPPING=1\nSTATUS=Releasing /dev/ttyS1");
}

}  // namespace
