// Readiness notification: tells the service manager that started the run
// when the link is ready, what the run holds and when it stops, over the
// datagram socket that NOTIFY_SOCKET names (the sd_notify protocol).
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trelvin.h"

namespace {

// The held port's path as the status shows it: a control character in it
// (a line feed above all) would start a message line of its own, so each
// one is written as '?'.
void CopyPrintable(char *out, size_t size, const char *in) {
    size_t at = 0;
    for (; at + 1 < size && in[at] != '\0'; ++at) {
        const auto c = static_cast<unsigned char>(in[at]);
        out[at] = c < 0x20 || c == 0x7f ? '?' : in[at];
    }
    out[at] = '\0';
}

// Sends the status line that says what the run holds, with READY=1 before
// it when ready; READY=1 goes out once per run, later links only update
// the status.
void NotifyStatus(ServiceNotifier *notifier, bool ready, const char *detail) {
    char port[160];
    CopyPrintable(port, sizeof port, notifier->Port);
    char message[640];
    const int written = std::snprintf(message, sizeof message, "%sSTATUS=Holding %s on %s, %s",
                                      ready ? "READY=1\n" : "", notifier->Mode, port, detail);
    if (written < 0) {
        return;
    }
    // A status cut short at the buffer's end still reads as one.
    (void)SendNotification(notifier, message);
    if (ready) {
        notifier->ReadySent = true;
    }
}

}  // namespace

void ReadNotifySocket(const char *value, ServiceNotifier *notifier) {
    notifier->Length = 0;
    if (value == nullptr || (value[0] != '/' && value[0] != '@')) {
        return;
    }
    const size_t length = std::strlen(value);
    // A path keeps its terminating NUL in the address; an abstract name
    // starts with a NUL in place of the '@' and has none at its end.
    const bool abstract = value[0] == '@';
    if (abstract ? length < 2 || length > sizeof notifier->Address.sun_path
                 : length >= sizeof notifier->Address.sun_path) {
        return;
    }
    std::memset(&notifier->Address, 0, sizeof notifier->Address);
    notifier->Address.sun_family = AF_UNIX;
    std::memcpy(notifier->Address.sun_path, value, length);
    if (abstract) {
        notifier->Address.sun_path[0] = '\0';
    }
    notifier->Length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + length + (abstract ? 0 : 1));
}

int SendNotification(const ServiceNotifier *notifier, const char *message) {
    if (notifier == nullptr || notifier->Length == 0) {
        return 0;
    }
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    // MSG_DONTWAIT: a manager that does not read its queue must not hold up
    // the publisher or the teardown; the message is dropped instead.
    const ssize_t sent = sendto(fd, message, std::strlen(message), MSG_DONTWAIT | MSG_NOSIGNAL,
                                reinterpret_cast<const struct sockaddr *>(&notifier->Address), notifier->Length);
    (void)close(fd);
    return sent < 0 ? -1 : 0;
}

void NotifyWaiting(ServiceNotifier *notifier) {
    if (notifier != nullptr && notifier->Length != 0) {
        NotifyStatus(notifier, false, "waiting for the controller's event node");
    }
}

void NotifyLinked(ServiceNotifier *notifier, const char *node, const char *linkPath) {
    if (notifier == nullptr || notifier->Length == 0) {
        return;
    }
    // What stands at the link path now, whoever put it there.
    char detail[400];
    struct stat entry {};
    if (lstat(linkPath, &entry) != 0) {
        (void)std::snprintf(detail, sizeof detail, "controller at %s, %s could not be made", node, linkPath);
    } else if (!S_ISLNK(entry.st_mode)) {
        (void)std::snprintf(detail, sizeof detail, "controller at %s, %s is taken by something that is not a link",
                            node, linkPath);
    } else {
        char target[256];
        const ssize_t length = readlink(linkPath, target, sizeof target - 1);
        target[length < 0 ? 0 : length] = '\0';
        (void)std::snprintf(detail, sizeof detail, "%s -> %s", linkPath, target);
    }
    NotifyStatus(notifier, !notifier->ReadySent, detail);
}

void NotifyStopping(const ServiceNotifier *notifier) {
    if (notifier == nullptr || notifier->Length == 0) {
        return;
    }
    char port[160];
    CopyPrintable(port, sizeof port, notifier->Port);
    char message[320];
    if (std::snprintf(message, sizeof message, "STOPPING=1\nSTATUS=Releasing %s", port) >= 0) {
        (void)SendNotification(notifier, message);
    }
}
