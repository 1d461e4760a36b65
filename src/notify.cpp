// Readiness notification: tells the service manager that started the run
// when the link is ready, what the run holds and when it stops, over the
// datagram socket that NOTIFY_SOCKET names (the sd_notify protocol).
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "notify-internal.h"
#include "zarvonix.h"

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

// A socket of its own connected to the manager's; -1 when there is none.
int ConnectToManager(const ServiceNotifier *notifier) {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const struct sockaddr *>(&notifier->Address), notifier->Length) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

// Waits up to remainingMs (-1: no end) for room in the manager's queue on
// fd, handing the sender's own changes on meanwhile. 1 when poll saw room
// and no stop, 0 when the wait ended for another reason (a change handed
// on, a signal, the time) and may be taken up again, -1 when it failed or
// the stop was asked for on stopFd.
int WaitForRoom(const ServiceNotifier *notifier, int fd, int stopFd, int64_t remainingMs) {
    if (NotifyWaitStarted != nullptr) {
        NotifyWaitStarted();
    }
    // The sender's own changes to take meanwhile, where it has any.
    const int wakeFd = notifier->Woken != nullptr ? notifier->WakeFd : -1;
    struct pollfd fds[3] = {{fd, POLLOUT, 0}, {stopFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int ready = poll(fds, 3, static_cast<int>(remainingMs));
    if ((ready < 0 && errno != EINTR) || (ready > 0 && fds[1].revents != 0)) {
        return -1;
    }
    if (ready > 0 && fds[2].revents != 0) {
        notifier->Woken(notifier->WakeContext);
    }
    return ready > 0 && fds[0].revents != 0 ? 1 : 0;
}

// Sends message on a socket of its own, connected to the manager's so that
// poll tells when the manager's queue has room again. With wait set it
// waits for that room up to NotifyDeadlineMs, and not past a stop asked
// for on stopFd (-1: none); without, a full queue drops the message.
int SendOnNewSocket(const ServiceNotifier *notifier, const char *message, bool wait, int stopFd) {
    if (notifier == nullptr || notifier->Length == 0) {
        return 0;
    }
    const int fd = ConnectToManager(notifier);
    if (fd < 0) {
        return -1;
    }
    const int deadline = NotifyDeadlineMs;
    struct timespec start {};
    clock_gettime(CLOCK_MONOTONIC, &start);
    int result = -1;
    for (;;) {
        // The wait is poll's, so that it has a deadline and ends with the
        // stop.
        if (send(fd, message, std::strlen(message), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            result = 0;
            break;
        }
        const int error = errno;
        if (error == EINTR) {
            continue;
        }
        if (!wait || error != EAGAIN) {
            break;
        }
        // The message is tried again only once a poll saw room and no
        // stop: room that came after the stop was asked for is then always
        // seen together with the stop.
        int room = 0;
        while (room == 0) {
            const int64_t remaining = deadline < 0 ? -1 : deadline - MillisecondsSince(start);
            if (deadline >= 0 && remaining <= 0) {
                room = -1;
            } else {
                room = WaitForRoom(notifier, fd, stopFd, remaining);
            }
        }
        if (room < 0) {
            break;
        }
    }
    (void)close(fd);
    return result;
}

// Sends the status line that says what the run holds, with READY=1 before
// it when ready. READY=1 must reach the manager, which otherwise times the
// start out, so it waits for the socket to take it and counts as sent only
// once taken; a status alone may be dropped.
void NotifyStatus(ServiceNotifier *notifier, bool ready, const char *detail, int stopFd) {
    char port[160];
    CopyPrintable(port, sizeof port, notifier->Port);
    char message[800];
    const int written = std::snprintf(message, sizeof message, "%sSTATUS=Holding %s on %s, %s%s%s",
                                      ready ? "READY=1\n" : "", notifier->Mode, port, detail,
                                      notifier->Note != nullptr ? "; " : "",
                                      notifier->Note != nullptr ? notifier->Note : "");
    if (written < 0) {
        return;
    }
    // A status cut short at the buffer's end still reads as one.
    if (!ready) {
        (void)SendNotification(notifier, message);
    } else if (DeliverNotification(notifier, message, stopFd) == 0) {
        notifier->ReadySent = true;
    }
}

}  // namespace

void (*NotifyWaitStarted)() = nullptr;
int NotifyDeadlineMs = NOTIFY_DEADLINE_MS;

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
    // A manager that does not read its queue must not hold up the publisher
    // or the teardown for a mere status.
    return SendOnNewSocket(notifier, message, false, -1);
}

int DeliverNotification(const ServiceNotifier *notifier, const char *message, int stopFd) {
    return SendOnNewSocket(notifier, message, true, stopFd);
}

void NotifyWaiting(ServiceNotifier *notifier) {
    if (notifier != nullptr && notifier->Length != 0) {
        notifier->Waited = true;
        NotifyStatus(notifier, false, "waiting for the controller's event node", -1);
    }
}

void NotifyLinked(ServiceNotifier *notifier, const char *node, const char *linkPath, int stopFd) {
    if (notifier == nullptr || notifier->Length == 0) {
        return;
    }
    notifier->NodeFound = true;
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
    NotifyStatus(notifier, !notifier->ReadySent, detail, stopFd);
}

void NotifyUnpublished(ServiceNotifier *notifier, const char *linkPath) {
    if (notifier == nullptr || notifier->Length == 0) {
        return;
    }
    char detail[320];
    (void)std::snprintf(detail, sizeof detail, "%s is not published", linkPath);
    // The run holds the line all the same: it is ready, as far as it will
    // ever be.
    NotifyStatus(notifier, !notifier->ReadySent, detail, -1);
}

bool NoNodeAppeared(const ServiceNotifier *notifier) {
    return notifier != nullptr && notifier->Waited && !notifier->NodeFound;
}

void NotifyStopping(const ServiceNotifier *notifier) {
    if (notifier == nullptr || notifier->Length == 0) {
        return;
    }
    char port[160];
    CopyPrintable(port, sizeof port, notifier->Port);
    char message[320];
    // The status stays what the manager shows of a run that ended, so a
    // start that timed out says why.
    if (std::snprintf(message, sizeof message, "STOPPING=1\nSTATUS=Releasing %s%s", port,
                      NoNodeAppeared(notifier) ? ", no event node of the controller appeared" : "") >= 0) {
        (void)DeliverNotification(notifier, message, -1);
    }
}
