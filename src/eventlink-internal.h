// The publisher's own data (eventlink.cpp): what it knows of the nodes, the
// watch of their directory and the steps of its sweep. Included by
// eventlink.cpp, its tests and the sweep's benchmark alone; the rest of the
// program knows the publisher by the functions of zarvonix.h.
#ifndef TRELVIN_EVENTLINK_INTERNAL_H
#define TRELVIN_EVENTLINK_INTERNAL_H

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>

// Sweeps brought forward by changes in the node directory start at least
// this many milliseconds after the previous sweep ended.
inline constexpr int SWEEP_COALESCE_MS = 50;

// How many nodes the knowledge below keeps by number in each of its lists;
// more than that and it falls back to asking every node.
inline constexpr int SWEEP_KNOWN_NODES = 32;

// What the publisher knows of the nodes since its last full sweep, what the
// changes in the node directory have named since its last sweep, and the
// node it has linked. Nodes are numbered as in their names ("event300" is
// 300); a node in neither list was absent or another vendor's when last
// asked. The fields hang together in three groups:
// - what is known: Unknown holds UnknownCount nodes, in no order, and is
//   whole only while UnknownLost is false; a full sweep starts it afresh.
// - what to ask: ChangedNodes holds ChangedNodeCount nodes in ascending
//   order, none twice; where a change named more than it holds, Full asks
//   for a full sweep instead. Full is the next sweep's, WasFull the last's.
// - what is linked: Linked, and the file it was (LinkedDevice and
//   LinkedInode), while Linked is not -1; LinkedChanged and LinkChanged
//   ask the hold to look at the node or the link again, and mean nothing
//   while no node is linked.
struct SweepKnowledge {
    int Unknown[SWEEP_KNOWN_NODES] = {};       // there, but could not be told what it is
    int UnknownCount = 0;
    bool UnknownLost = false;                  // more than Unknown holds: any node may be unknown
    int ChangedNodes[SWEEP_KNOWN_NODES] = {};  // named by a change since
    int ChangedNodeCount = 0;
    bool Full = true;                          // the next sweep passes over every node
    bool WasFull = false;                      // the last sweep passed over every node
    int Linked = -1;                           // the node the sweep linked, -1 none
    dev_t LinkedDevice = 0;                    // which file it was: its file system
    ino_t LinkedInode = 0;                     // and its inode there
    bool LinkedChanged = false;                // a change named the linked node, or changes were lost
    bool LinkChanged = false;                  // a change named the link itself, or changes were lost
};

// Notes that a change named node; a node more than the list holds asks for
// a full sweep instead.
void NoteChangedNode(SweepKnowledge *knowledge, int node);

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

#endif
