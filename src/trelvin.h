// Shared constants, the controller mode table and the functions of trelvin.
//
// First the program's interface: its constants, its table and the
// functions of its three parts. Then the pieces of the run that its units
// share with each other, and last the seams that only the tests call.
//
// Conventions: functions return integers, 0 or a value on success and -1
// when there is nothing or a failure; a result the run depends on is tested.
// A (void) cast marks a result left unexamined on purpose (Unexamined() for
// calls declared warn_unused_result), writes to standard error among them,
// since a failed one has nowhere to be reported; a comment beside a cast
// says why only where that is not obvious. Calls that cannot fail for the
// arguments they are given (sigemptyset, sigaction of a valid signal,
// clock_gettime of the monotonic clock...) are not cast.
#ifndef TRELVIN_H
#define TRELVIN_H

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
// The program's interface

// Serial-input protocol number of the controller family: the low byte of the
// device-type word handed to the kernel, and the vendor number of the input
// event node the kernel makes for the controller.
inline constexpr unsigned int CONTROLLER_PROTOCOL = 0x31;

// Fixed path under which the controller's event node is published.
inline constexpr const char *EVENT_LINK_PATH = "/dev/input/Zarvonix";

// One controller model.
struct DeviceEntry {
    char ModeName[16];      // mode keyword, NUL-padded
    uint32_t DefaultSpeed;  // terminal speed code; 0 ends the table
    uint32_t ModelId;       // model number: permitted rates and bits 8-15 of the type word
};

extern const DeviceEntry ZARVONIXDEVICE[4];

// Controller modes (modes.cpp).
int8_t GetDeviceType(int argc, char **argv);
speed_t GetBaudRate(int argc, char **argv, int8_t index);

// Attach command (trelvin.cpp): main's whole run, and its pieces.
int RunAttach(int argc, char **argv);
int InitPort(int handle, speed_t speed);
void ShowUsage();

struct EventLinkPublisher;

// Event-node link (eventlink.cpp): what the publisher's thread runs. Links
// the controller's node and keeps the link true until it is stopped: the
// link goes as soon as its node does, and the next node is linked. 0 when
// the link stood at the stop, 1 when it did not.
int CreateSymlinkThread(EventLinkPublisher *publisher);

// ---------------------------------------------------------------------------
// Shared by the run's units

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

// A hold's read that returns within HOLD_QUICK_MS of being started counts as
// quick; after HOLD_QUICK_LIMIT quick returns in a row the run gives up.
inline constexpr int HOLD_QUICK_MS = 100;
inline constexpr int HOLD_QUICK_LIMIT = 10;

// Sweeps brought forward by changes in the node directory start at least
// this many milliseconds after the previous sweep ended.
inline constexpr int SWEEP_COALESCE_MS = 50;

// A full sweep comes at the latest this long after the previous one ended,
// while no node of the controller is linked.
inline constexpr int SWEEP_INTERVAL_MS = 1000;

// Where sysfs is: dev/char/MAJOR:MINOR/device/id/vendor under it holds the
// vendor number of the input device behind the character device
// MAJOR:MINOR, an event node's, as four hexadecimal digits and a line feed.
inline constexpr const char *SYSFS_ROOT = "/sys";

// How long READY=1 and STOPPING=1 wait for the service manager's queue to
// take them; the manager reads it within milliseconds when it is not busy.
inline constexpr int NOTIFY_DEADLINE_MS = 3000;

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

// Readiness notification (notify.cpp). A notification that cannot be sent
// is not reported: the manager then times the start out and says so.
void ReadNotifySocket(const char *value, ServiceNotifier *notifier);
void NotifyWaiting(ServiceNotifier *notifier);
// stopFd: a stop asked for there ends the wait for READY=1 (-1: none).
void NotifyLinked(ServiceNotifier *notifier, const char *node, const char *linkPath, int stopFd);
void NotifyUnpublished(ServiceNotifier *notifier, const char *linkPath);
void NotifyStopping(const ServiceNotifier *notifier);
// The manager was told of the wait and no node ever came.
bool NoNodeAppeared(const ServiceNotifier *notifier);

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
    int Result = 1;                      // 0 when the link stood at the stop, 1 otherwise
    dev_t HeldDevice = 0;                // the node the link last led to for this run, by its file system
    ino_t HeldInode = 0;                 // and its inode there; 0 when none
    pthread_t Thread{};                  // the running publisher
};

// Event-node link (eventlink.cpp).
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

// The attach command's steps (trelvin.cpp), in the order of the run.
int OpenStandardDescriptors();
int OpenPort(const char *path);
// The protocol in bits 0-7, the model of the mode at index in bits 8-15.
unsigned long DeviceTypeWord(int8_t index);
int InstallStopHandlers(int handle);
void StartPublisher(EventLinkPublisher *publisher);
int HoldLine(int handle, int heldDiscipline, EventLinkPublisher *publisher);
void TearDownLine(int handle, EventLinkPublisher *publisher);
int CaughtStopSignal();
void RestoreStopSignals();
void EndByStopSignal(int sig);

// ---------------------------------------------------------------------------
// Seams for the tests: the program reaches these only through the above.

// How many nodes the knowledge below keeps by number in each of its lists;
// more than that and it falls back to asking every node.
inline constexpr int SWEEP_KNOWN_NODES = 32;

// What the publisher knows of the nodes since its last full sweep, what the
// changes in the node directory have named since its last sweep, and the
// node it has linked. Nodes are numbered as in their names ("event300" is
// 300); a node in neither list was absent or another vendor's when last
// asked.
struct SweepKnowledge {
    int Unknown[SWEEP_KNOWN_NODES] = {};  // there, but could not be told what it is
    int UnknownCount = 0;                 // above SWEEP_KNOWN_NODES: any node may be unknown
    int Named[SWEEP_KNOWN_NODES] = {};    // named by a change since, in ascending order
    int NamedCount = 0;
    bool Full = true;                     // the next sweep passes over every node
    bool WasFull = false;                 // the last sweep passed over every node
    int Linked = -1;                      // the node the sweep linked, -1 none
    dev_t LinkedDevice = 0;               // which file it was: its file system
    ino_t LinkedInode = 0;                // and its inode there
    bool LinkedChanged = false;           // a change named the linked node, or changes were lost
    bool LinkChanged = false;             // a change named the link itself, or changes were lost
};

// Notes that a change named node; a node more than the list holds asks for
// a full sweep instead.
void NameNode(SweepKnowledge *knowledge, int node);

// Watches the node directory so that a new node ends the wait between
// sweeps at once, and a removed one ends the link. Where the directory does
// not exist yet, its parent is watched for its creation. Every failure here
// only means that the plain once-a-second sweep is left. Not to be copied:
// DirName and NodeName point into it and into the prefix it was opened for.
struct NodeWatch {
    int Fd = -1;
    int DirWatch = -1;
    int ParentWatch = -1;
    char Dir[128] = {};
    char Parent[128] = {};
    const char *DirName = "";   // last component of Dir
    const char *NodeName = "";  // the nodes' name before the number
    const char *LinkName = "";  // the link's last component, when it is in Dir; "" otherwise
    NodeWatch() = default;
    NodeWatch(const NodeWatch &) = delete;
    NodeWatch &operator=(const NodeWatch &) = delete;
};

int ReadPublishedVendor(const char *sysfsRoot, dev_t device);
// The lowest node of vendor 0x31 among the entries of the node directory,
// linked; -1 when there is none or the stop came first. Notes in knowledge
// what it found.
int SweepEventNodes(const char *nodePrefix, const char *sysfsRoot, const char *linkPath, int stopFd,
                    SweepKnowledge *knowledge = nullptr);
// The same answer, asking only the nodes that changes named where what is
// known of the others allows it, otherwise a full sweep.
int SweepNamedNodes(const char *nodePrefix, const char *sysfsRoot, const char *linkPath, int stopFd,
                    SweepKnowledge *knowledge);
// linkPath: the link, whose changes are noted when it is in the directory
// (may be null).
void OpenNodeWatch(const char *prefix, NodeWatch *watch, const char *linkPath = nullptr);
// The number of the live controller node the link leads to, its identity
// in identity; -1 when the link leads to anything else or is no link.
int LinkedControllerNode(const char *nodePrefix, const char *sysfsRoot, const char *linkPath,
                         struct stat *identity);
// Whether device's input device is the one the kernel's driver made for
// port, by its phys ("ttyS1/serio0/input0"): 1 it is, 0 another port's, -1
// it cannot be told.
int NodeOfPort(const char *sysfsRoot, dev_t device, const char *port);
// Reads the pending changes into knowledge, re-arming the watch where it
// may have been lost; true when one of them calls for a sweep or for the
// linked node to be looked at again.
bool DrainNodeWatch(NodeWatch *watch, SweepKnowledge *knowledge);
// What DrainNodeWatch does with the length bytes of changes it has read.
bool TakeNodeChanges(NodeWatch *watch, SweepKnowledge *knowledge, const char *events, size_t length);
void CloseNodeWatch(NodeWatch *watch);
// A status the manager may drop when its queue is full.
int SendNotification(const ServiceNotifier *notifier, const char *message);
// A message that waits for the manager's queue to take it, up to
// NotifyDeadlineMs or a stop asked for on stopFd (-1: none).
int DeliverNotification(const ServiceNotifier *notifier, const char *message, int stopFd);
// Called, where set, each time such a message starts to wait for room in
// the manager's queue: a test then knows that the wait has begun. Never set
// by the program.
extern void (*NotifyWaitStarted)();
// How long such a message waits for room at most: NOTIFY_DEADLINE_MS, or
// with -1 for as long as there is neither room nor a stop, so that a test's
// wait ends the way the test makes it end, however slow the host. Never
// changed by the program.
extern int NotifyDeadlineMs;

// What HoldLine counts: the quick returns in a row, quick of them before,
// once a read has returned heldMs after it was started. A slower return
// ends the row.
int CountQuickReturn(int quick, int64_t heldMs);

// What RunAttach does once the line is torn down, held being HoldLine's
// result: ends the process by the stop signal caught, if any, and
// otherwise gives the run's exit status.
int EndRun(int held);

#endif
