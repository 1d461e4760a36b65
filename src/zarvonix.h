// Shared constants, the controller mode table and the functions of trelvin.
//
// First the constants that the parts share, then each part's interface,
// under the unit that defines it. What a part keeps to itself, and the seams
// its tests reach it by, are in that part's own header (trelvin-internal.h,
// notify-internal.h, eventlink-internal.h), which only the part and its
// tests include.
//
// Conventions: a function that can fail, or find nothing, returns an
// integer: 0 or a value (a descriptor, a node's number, a count) on success,
// and -1 when there is nothing or a failure; where a question has a third
// answer, "cannot be told", it is 1 yes, 0 no and -1 that. A function that
// answers whether something holds returns bool; one that cannot fail, or
// whose failure has nowhere to be reported, returns nothing; one that finds
// a text, a pointer to it or null; the commands' runs return the process's
// exit status, 0 or 1. A result the run depends on is tested. A (void) cast
// marks a result left unexamined on purpose (Unexamined() for calls declared
// warn_unused_result), writes to standard error among them, since a failed
// one has nowhere to be reported; a comment beside a cast says why only
// where that is not obvious. Calls that cannot fail for the arguments they
// are given (sigemptyset, sigaction of a valid signal, clock_gettime of the
// monotonic clock...) are not cast.
#ifndef ZARVONIX_H
#define ZARVONIX_H

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <termios.h>

// Leaves the result of a call unexamined on purpose where the call is
// declared warn_unused_result (glibc does so for read, write and others
// under _FORTIFY_SOURCE), since GCC warns on those through a (void) cast.
template <typename T>
inline void Unexamined(T /*result*/) {}

// ---------------------------------------------------------------------------
// Shared constants

// Serial-input protocol number of the controller family: the low byte of the
// device-type word handed to the kernel, and the vendor number of the input
// event node the kernel makes for the controller.
inline constexpr unsigned int CONTROLLER_PROTOCOL = 0x31;

// Fixed path under which the controller's event node is published.
inline constexpr const char *EVENT_LINK_PATH = "/dev/input/Zarvonix";

// Where sysfs is: dev/char/MAJOR:MINOR/device/id/vendor under it holds the
// vendor number of the input device behind the character device
// MAJOR:MINOR, an event node's, as four hexadecimal digits and a line feed.
inline constexpr const char *SYSFS_ROOT = "/sys";

// The signals that end the hold through the teardown; the publisher runs
// with them blocked, so that they reach the thread that holds the line.
inline constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

inline sigset_t StopSignalSet() {
    sigset_t stops;
    sigemptyset(&stops);
    for (const int sig : STOP_SIGNALS) {
        sigaddset(&stops, sig);
    }
    return stops;
}

// ---------------------------------------------------------------------------
// Controller modes (modes.cpp): the model table and the command line's mode
// and rate.

// One controller model.
struct DeviceEntry {
    char ModeName[16];      // mode keyword, NUL-padded
    uint32_t DefaultSpeed;  // terminal speed code; 0 ends the table
    uint32_t ModelId;       // model number: permitted rates and bits 8-15 of the type word
};

extern const DeviceEntry ZARVONIXDEVICE[4];

int8_t GetDeviceType(int argc, char **argv);
speed_t GetBaudRate(int argc, char **argv, int8_t index);

// ---------------------------------------------------------------------------
// Attach command (trelvin.cpp): main's whole run, and its pieces; the
// steps of the run are trelvin-internal.h's.
int RunAttach(int argc, char **argv);
int InitPort(int handle, speed_t speed);
void ShowUsage();

// ---------------------------------------------------------------------------
// Readiness notification (notify.cpp). A notification that cannot be sent
// is not reported: the manager then times the start out and says so.

// The service manager that started the run, when it asked to be told of
// readiness (NOTIFY_SOCKET names its datagram socket). Length 0: nobody
// asked, and nothing is sent or made.
struct ServiceNotifier {
    struct sockaddr_un Address;
    socklen_t Length;     // of Address; 0 when there is no manager to tell
    const char *Port;     // the held port, for the status line
    const char *Mode;     // its mode keyword
    bool ReadySent;       // READY=1 was taken: it goes out once per run
    bool Waited;          // the manager was told of the wait for the node
    bool NodeFound;       // a node of the controller was found at least once
    const char *Note;     // said after each "Holding" status (the console); null: nothing
    // While READY=1 waits for room in the manager's queue, a change here
    // (WakeFd readable) is handed to Woken(WakeContext), so that the wait
    // does not hold the link's truth up. -1 and null: nothing to hand on.
    int WakeFd = -1;
    void (*Woken)(void *context) = nullptr;
    void *WakeContext = nullptr;
};

void ReadNotifySocket(const char *value, ServiceNotifier *notifier);
void NotifyWaiting(ServiceNotifier *notifier);
// stopFd: a stop asked for there ends the wait for READY=1 (-1: none).
void NotifyLinked(ServiceNotifier *notifier, const char *node, const char *linkPath, int stopFd);
void NotifyUnpublished(ServiceNotifier *notifier, const char *linkPath);
void NotifyStopping(const ServiceNotifier *notifier);
// The manager was told of the wait and no node ever came.
bool NoNodeAppeared(const ServiceNotifier *notifier);

// ---------------------------------------------------------------------------
// The kernel's consoles (console.cpp): their names, as systemd's getty
// generator reads them; /proc/consoles, which the unit's sandbox hides,
// where sysfs cannot be read.
inline constexpr const char *CONSOLES_PATH = "/sys/class/tty/console/active";
inline constexpr const char *PROC_CONSOLES_PATH = "/proc/consoles";
// 1 when the port that portPath names (links resolved) is listed in
// consolesPath (either file's form), by its kernel name or its device
// number, with the name listed copied to name; 0 when it is not; -1 when
// either cannot be read.
int KernelConsoleName(const char *portPath, const char *consolesPath, char *name, size_t size);
// For a port that is a console: writes the one line that says so, with the
// fix, on standard error, and returns the note for the status; otherwise
// null, and nothing is written.
const char *NoteKernelConsole(const char *portPath);
// The line and the note for the console name.
const char *NoteConsoleName(const char *portPath, const char *name);

// ---------------------------------------------------------------------------
// Event-node link (eventlink.cpp): the publisher, a thread that links the
// controller's node beside one hold, and the link's own steps.

// A full sweep comes at the latest this long after the previous one ended,
// while no node of the controller is linked.
inline constexpr int SWEEP_INTERVAL_MS = 1000;

// The publisher as run beside one hold: a thread that links the node and
// keeps the link true until it is stopped. Set up by MakeEventLinkPublisher.
struct EventLinkPublisher {
    const char *NodePrefix = nullptr;    // "/dev/input/event", the node number follows
    const char *SysfsRoot = nullptr;     // SYSFS_ROOT
    const char *LinkPath = nullptr;      // EVENT_LINK_PATH
    char Port[32] = {};                  // the held port's kernel name ("ttyS1", "pts3"); "" when unknown
    ServiceNotifier *Notifier = nullptr; // told of the wait and the link; may be null
    int SweepIntervalMs = SWEEP_INTERVAL_MS;
    int StopFd = -1;                     // eventfd written by the stop; -1 when not started
    dev_t HeldDevice = 0;                // the node the link last led to for this run, by its file system
    ino_t HeldInode = 0;                 // and its inode there; 0 when none
    pthread_t Thread{};                  // the running publisher
};

// What the publisher's thread runs. Links the controller's node and keeps
// the link true until it is stopped: the link goes as soon as its node does,
// and the next node is linked.
void CreateSymlinkThread(EventLinkPublisher *publisher);

EventLinkPublisher MakeEventLinkPublisher(const char *nodePrefix, const char *sysfsRoot, const char *linkPath,
                                          ServiceNotifier *notifier);
int StartEventLinkPublisher(EventLinkPublisher *publisher);
void StopEventLinkPublisher(EventLinkPublisher *publisher);
// 0 when linkPath is then a link to target; -1 when it could not be made or
// something that is not a link stands there, which is left alone.
int PlaceEventLink(const char *target, const char *linkPath);
void RemoveEventLink(const char *linkPath);
// What a run that no longer holds its line does to the link: keeps it where
// it leads to another run's live controller node, moves it in one step to
// the lowest such node where it leads elsewhere and there is one, and
// removes it otherwise. Only once the publisher is stopped.
void ReleaseEventLink(const EventLinkPublisher *publisher);
// The kernel's name of the terminal open at handle, as the kernel names the
// port in the controller's phys ("ttyS1", "ttyUSB0", "pts3"); -1 when it is
// no terminal or the name does not fit. Only before the serial-input
// discipline is set, which refuses the request that tells a terminal.
int PortKernelName(int handle, char *name, size_t size);
int64_t MillisecondsSince(const struct timespec &start);
// Whole milliseconds from start to end, rounded down.
int64_t MillisecondsBetween(const struct timespec &start, const struct timespec &end);

#endif
