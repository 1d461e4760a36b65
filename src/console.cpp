// The kernel's consoles: a port that is one of them also carries the
// kernel's messages, written to the controller, and often a getty that
// reads the controller's bytes. The run says so, on standard error (the
// journal) and in its status, and otherwise goes on as on any port.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "zarvonix.h"

namespace {

// The text the status line carries for the run, set by NoteKernelConsole.
char gConsoleNote[256];

// A word "MAJOR:MINOR" of /proc/consoles, as a device number; false for
// any other word.
bool DeviceNumber(const char *word, dev_t *device) {
    char *end = nullptr;
    const unsigned long major = std::strtoul(word, &end, 10);
    if (end == word || *end != ':') {
        return false;
    }
    const char *minorText = end + 1;
    const unsigned long minor = std::strtoul(minorText, &end, 10);
    if (end == minorText || *end != '\0' || major > 0xfffff || minor > 0xfffff) {
        return false;
    }
    *device = makedev(static_cast<unsigned int>(major), static_cast<unsigned int>(minor));
    return true;
}

}  // namespace

int KernelConsoleName(const char *portPath, const char *consolesPath, char *name, size_t size) {
    if (size == 0) {
        return -1;
    }
    name[0] = '\0';
    // The kernel's name of the port, after any links (/dev/zarvonix0 ->
    // ttyUSB0, /dev/serial/by-id/...), and its device number.
    char *resolved = realpath(portPath, nullptr);
    if (resolved == nullptr) {
        return -1;
    }
    const char *slash = std::strrchr(resolved, '/');
    char kernelName[64];
    (void)std::snprintf(kernelName, sizeof kernelName, "%s", slash != nullptr ? slash + 1 : resolved);
    std::free(resolved);
    struct stat port {};
    const bool character = stat(portPath, &port) == 0 && S_ISCHR(port.st_mode);

    FILE *consoles = std::fopen(consolesPath, "re");
    if (consoles == nullptr) {
        return -1;
    }
    // Either file's words: /sys/class/tty/console/active holds the names
    // alone ("tty0 ttyS0"); each line of /proc/consoles a name, its flags
    // and MAJOR:MINOR ("ttyS0  -W- (EC p a)    4:64"), whose flags are
    // never a port's name. A line's name is the one a number belongs to.
    int found = 0;
    char line[256];
    while (found == 0 && std::fgets(line, sizeof line, consoles) != nullptr) {
        char listed[64] = "";
        char word[64];
        int used = 0;
        for (const char *at = line; found == 0 && std::sscanf(at, "%63s%n", word, &used) == 1; at += used) {
            dev_t device = 0;
            const bool number = DeviceNumber(word, &device);
            if (!number && listed[0] == '\0') {
                (void)std::snprintf(listed, sizeof listed, "%s", word);
            }
            if (std::strcmp(word, kernelName) == 0) {
                (void)std::snprintf(name, size, "%s", word);
                found = 1;
            } else if (number && character && listed[0] != '\0' && device == port.st_rdev) {
                (void)std::snprintf(name, size, "%s", listed);
                found = 1;
            }
        }
    }
    (void)std::fclose(consoles);
    return found;
}

const char *NoteKernelConsole(const char *portPath) {
    char name[64];
    // The unit's sandbox (ProcSubset=pid) hides /proc/consoles; sysfs
    // names the same consoles.
    const char *from = CONSOLES_PATH;
    int result = KernelConsoleName(portPath, from, name, sizeof name);
    if (result == -1) {
        from = PROC_CONSOLES_PATH;
        result = KernelConsoleName(portPath, from, name, sizeof name);
    }
    return result == 1 ? NoteConsoleName(portPath, name) : nullptr;
}

const char *NoteConsoleName(const char *portPath, const char *name) {
    // One literal, so that the man page's test finds the whole message.
    (void)std::fprintf(stderr,
                       "trelvin : %s is a console of the kernel: remove console=%s from the kernel's command line and mask serial-getty@%s.service\n",
                       portPath, name, name);
    (void)std::snprintf(gConsoleNote, sizeof gConsoleNote,
                        "%s is a console of the kernel: remove console=%s from the kernel's command line", name, name);
    return gConsoleNote;
}
