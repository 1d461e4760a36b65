// trelvin: attach a serial touch controller to the kernel's input layer.
//
// The run opens the serial port, puts it into raw mode at the model's rate,
// switches it to the serial-input line discipline, tells the kernel which
// protocol and model speak on it and then holds the line in one read until
// the kernel ends the attachment or a stop signal arrives. The teardown gives
// the line back to the terminal discipline, removes the event-node link and
// closes the port.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <linux/serio.h>

#include "trelvin-internal.h"
#include "zarvonix.h"

namespace {

volatile sig_atomic_t gCaughtSignal = 0;
volatile sig_atomic_t gHeldPort = -1;
// The stop signals that got a handler, one bit each (bit n for signal n).
unsigned int gHandledSignals = 0;

// Records the first stop signal and hands the line back to the terminal
// discipline. The signal itself ends a hold's read that has begun; the
// handler runs only after that read has returned. Leaving the serial-input
// discipline is for a read that has not begun yet: it then returns at once,
// so a signal that arrives just before the read cannot be lost. errno is
// kept for the code the signal interrupted, which may be about to read it
// (a send that found the manager's queue full, say).
void OnStopSignal(int sig) {
    const int savedErrno = errno;
    if (gCaughtSignal == 0) {
        gCaughtSignal = sig;
    }
    int discipline = N_TTY;
    // The teardown sets the discipline again.
    (void)ioctl(gHeldPort, TIOCSETD, &discipline);
    errno = savedErrno;
}

// The port is still ours and under the discipline of the hold. After a
// hangup or an unplug its file is hung up and the request fails.
bool LineHeld(int handle, int heldDiscipline) {
    int discipline = -1;
    return ioctl(handle, TIOCGETD, &discipline) == 0 && discipline == heldDiscipline;
}

void WriteUsage(FILE *stream) {
    static constexpr const char *kUsage[] = {
        "================================\n",
        " Zarvonix Serial Attach Utility \n",
        "================================\n",
        "Usage: trelvin <mode> <device> <baudrate>\n\n",
        "Available Modes :\n",
        "TAMB : Zarvonix TAMB Touch Conroller (9600, 19200 bps)\n",
        "RIVO : Zarvonix RIVO Touch Conroller (9600, 19200 bps)\n",
        "VOX  : Zarvonix VOX  Touch Conroller (19200, 38400, 57600 bps)\n\n",
    };
    for (const char *piece : kUsage) {
        (void)std::fputs(piece, stream);
    }
}

// trelvin --help and trelvin --version, each alone: the usage text or the
// name and version on standard output, status 0, or 1 when standard output
// could not take them. -1 for any other command line.
int AnswerInformationOption(int argc, char **argv) {
    if (argc != 2) {
        return -1;
    }
    if (std::strcmp(argv[1], "--help") == 0) {
        WriteUsage(stdout);
    } else if (std::strcmp(argv[1], "--version") == 0) {
        (void)std::fputs("trelvin " TRELVIN_VERSION "\n", stdout);
    } else {
        return -1;
    }
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? 0 : 1;
}

// Opens the port, sets the line up and attaches it to the serial-input
// discipline as the model's controller. The port, or -1 once the failure
// is reported; after a failure from the discipline on, the port and its
// discipline are left to the end of the process. The port's kernel name
// goes to port ("" when unknown).
int AttachLine(int argc, char **argv, int8_t index, char *port, size_t size) {
    const int handle = OpenPort(argv[2]);
    if (handle < 0) {
        (void)std::fprintf(stderr, "trelvin : Failed on opening device : %s\n", argv[2]);
        return -1;
    }

    const speed_t speed = GetBaudRate(argc, argv, index);
    // On a handle that is not a terminal the discipline request below fails
    // and reports it.
    (void)InitPort(handle, speed);
    // Asked before the discipline is set: the serial-input discipline
    // refuses the terminal's own requests, by which the name is told to be
    // a terminal's.
    (void)PortKernelName(handle, port, size);

    int discipline = N_MOUSE;
    if (ioctl(handle, TIOCSETD, &discipline) != 0) {
        (void)std::fputs("trelvin : Failed on setting up line dicipline\n", stderr);
        return -1;
    }

    unsigned long deviceType = DeviceTypeWord(index);
    const int typeResult = ioctl(handle, SPIOCSTYPE, &deviceType);
    if (typeResult != 0) {
        (void)std::fprintf(stderr, "trelvin : Failed on setting up device type (%d)\n", typeResult);
        return -1;
    }
    return handle;
}

}  // namespace

int OpenStandardDescriptors() {
    // A descriptor 0, 1 or 2 left closed by whoever started us would go to
    // the port, and the failure lines would be written into the serial line.
    for (;;) {
        const int fd = open("/dev/null", O_RDWR);
        if (fd < 0) {
            return -1;
        }
        if (fd > 2) {
            (void)close(fd);
            return 0;
        }
    }
}

int OpenPort(const char *path) {
    // Not the controlling terminal of a session without one, and no wait
    // for the carrier; the non-blocking flag is never cleared.
    return open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
}

unsigned long DeviceTypeWord(int8_t index) {
    return CONTROLLER_PROTOCOL | (static_cast<unsigned long>(ZARVONIXDEVICE[index].ModelId) << 8);
}

int InitPort(int handle, speed_t speed) {
    struct termios settings {};
    // On a handle that is not a terminal the run's discipline request fails
    // and reports it.
    (void)tcgetattr(handle, &settings);
    settings.c_iflag = IGNBRK | IGNPAR;
    settings.c_oflag = 0;
    settings.c_cflag = CS8 | CSTOPB | CREAD | HUPCL | CLOCAL;
    settings.c_lflag = 0;
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    // The speed codes come from the mode table and are valid.
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    return tcsetattr(handle, TCSANOW, &settings);
}

void ShowUsage() {
    WriteUsage(stderr);
}

int InstallStopHandlers(int handle) {
    gHeldPort = handle;
    gCaughtSignal = 0;
    gHandledSignals = 0;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    // No SA_RESTART: it would play no part in the hold anyway, since the
    // serial-input discipline's read returns 0 when a signal wakes it, not a
    // restart code.
    action.sa_flags = 0;
    // While one handler runs the others wait, so the first signal is the one
    // recorded and re-raised.
    action.sa_mask = StopSignalSet();
    // Installed with the stop signals blocked, so none of them finds one
    // handler in place and another not yet.
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &action.sa_mask, &previous) != 0) {
        return -1;
    }
    int result = 0;
    for (const int sig : STOP_SIGNALS) {
        // A stop signal that arrives ignored (under nohup, or in the
        // background of a non-interactive shell) stays ignored.
        struct sigaction current {};
        if (sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) {
            continue;
        }
        if (sigaction(sig, &action, nullptr) == 0) {
            gHandledSignals |= 1U << sig;
        } else {
            result = -1;
        }
    }
    // A mask inherited with the stop signals blocked would leave them no
    // effect on the hold.
    for (const int sig : STOP_SIGNALS) {
        sigdelset(&previous, sig);
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return result;
}

int CaughtStopSignal() {
    return gCaughtSignal;
}

void RestoreStopSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int sig : STOP_SIGNALS) {
        if ((gHandledSignals & (1U << sig)) != 0) {
            sigaction(sig, &action, nullptr);
        }
    }
    gHandledSignals = 0;
}

void EndByStopSignal(int sig) {
    RestoreStopSignals();
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    // Should the process survive the raise, the run still ends.
    (void)raise(sig);
}

int CountQuickReturn(int quick, int64_t heldMs) {
    return heldMs < HOLD_QUICK_MS ? quick + 1 : 0;
}

int HoldLine(int handle, int heldDiscipline, EventLinkPublisher *publisher) {
    int quick = 0;
    for (;;) {
        struct timespec started {};
        clock_gettime(CLOCK_MONOTONIC, &started);
        // Under the serial-input discipline this read registers the port
        // and does not return while the kernel keeps the attachment. It also
        // returns whenever the thread is woken for a signal - a job-control
        // stop, a freeze for suspend, a debugger attaching - and then the
        // port has been unregistered again. Its result tells none of this.
        Unexamined(read(handle, nullptr, 0));
        if (CaughtStopSignal() != 0 || !LineHeld(handle, heldDiscipline)) {
            return 0;
        }
        // The line is still ours: hold again, and the kernel takes it up
        // anew with a new input node. A read that keeps returning at once
        // (another holder of the line, a wake-up that never clears) would
        // only spin.
        quick = CountQuickReturn(quick, MillisecondsSince(started));
        if (quick >= HOLD_QUICK_LIMIT) {
            return -1;
        }
        if (publisher != nullptr) {
            // The node of the earlier hold is gone, and so goes its link,
            // once no publisher can make it again; a publisher of its own
            // links the one that comes next.
            StopEventLinkPublisher(publisher);
            ReleaseEventLink(publisher);
            StartPublisher(publisher);
        }
    }
}

void StartPublisher(EventLinkPublisher *publisher) {
    if (StartEventLinkPublisher(publisher) == 0) {
        return;
    }
    // Without the publisher the attachment still works, only the fixed link
    // is not made. A link still there points at the node of an earlier hold
    // or run, which is gone, unless it leads to another run's panel; the
    // manager is told that the run holds the line without the link.
    ReleaseEventLink(publisher);
    NotifyUnpublished(publisher->Notifier, publisher->LinkPath);
}

void TearDownLine(int handle, EventLinkPublisher *publisher) {
    // From here on the teardown hands the line back itself; a stop signal
    // that comes now is only recorded.
    gHeldPort = -1;
    // The line goes back first, so that the teardown does not wait on a
    // sweep; the publisher is stopped and joined before the link is removed,
    // so that no link can be made after it; the link is gone before the
    // manager is told of the stop, which may take it a while to take, and
    // no readiness or link can be told after that.
    int discipline = N_TTY;
    // After a hangup the line is already gone and this fails.
    (void)ioctl(handle, TIOCSETD, &discipline);
    StopEventLinkPublisher(publisher);
    ReleaseEventLink(publisher);
    NotifyStopping(publisher->Notifier);
    if (NoNodeAppeared(publisher->Notifier)) {
        // For the journal of a start that timed out waiting for the node.
        (void)std::fputs("trelvin : No event node of the controller appeared\n", stderr);
    }
    (void)close(handle);
}

int EndRun(int held) {
    // A stop signal from now on has its default effect; one that came
    // before is raised again.
    RestoreStopSignals();
    const int sig = CaughtStopSignal();
    if (sig != 0) {
        EndByStopSignal(sig);
    }
    if (held != 0) {
        (void)std::fputs("trelvin : Failed on holding the line\n", stderr);
        return 1;
    }
    return 0;
}

int RunAttach(int argc, char **argv) {
    if (OpenStandardDescriptors() != 0) {
        // Descriptor 2 may be the one left closed; the line then goes
        // nowhere, which is still better than into the port.
        (void)std::fputs("trelvin : Failed on opening /dev/null\n", stderr);
        return 1;
    }
    const int answered = AnswerInformationOption(argc, argv);
    if (answered != -1) {
        return answered;
    }
    const int8_t index = GetDeviceType(argc, argv);
    if (index == -1) {
        ShowUsage();
        return 1;
    }
    char port[sizeof EventLinkPublisher{}.Port] = {};
    const int handle = AttachLine(argc, argv, index, port, sizeof port);
    if (handle < 0) {
        return 1;
    }

    // The handlers come before the publisher: once it may have made the
    // link, a stop signal must lead through the teardown that removes it.
    // Handlers that cannot be installed leave the stop signals their default
    // effect.
    (void)InstallStopHandlers(handle);
    // Read before the publisher starts, the one thread that uses it besides
    // this one.
    ServiceNotifier notifier{};
    ReadNotifySocket(secure_getenv("NOTIFY_SOCKET"), &notifier);
    notifier.Port = argv[2];
    notifier.Mode = ZARVONIXDEVICE[index].ModeName;
    notifier.Note = NoteKernelConsole(argv[2]);
    EventLinkPublisher publisher =
        MakeEventLinkPublisher("/dev/input/event", SYSFS_ROOT, EVENT_LINK_PATH, &notifier);
    // Unknown, the teardown tells its own node by the one it linked alone.
    std::memcpy(publisher.Port, port, sizeof publisher.Port);
    StartPublisher(&publisher);

    const int held = HoldLine(handle, N_MOUSE, &publisher);
    TearDownLine(handle, &publisher);
    return EndRun(held);
}

#ifndef TRELVIN_NO_MAIN
int main(int argc, char **argv) {
    return RunAttach(argc, argv);
}
#endif
