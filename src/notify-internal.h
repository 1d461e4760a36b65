// The readiness notification's own pieces (notify.cpp): how a message is
// sent, and the seams by which the tests time the wait for room in the
// manager's queue. Included by notify.cpp and the tests alone.
#ifndef TRELVIN_NOTIFY_INTERNAL_H
#define TRELVIN_NOTIFY_INTERNAL_H

#include "zarvonix.h"

// How long READY=1 and STOPPING=1 wait for the service manager's queue to
// take them; the manager reads it within milliseconds when it is not busy.
inline constexpr int NOTIFY_DEADLINE_MS = 3000;

// A status the manager may drop when its queue is full.
int SendNotification(const ServiceNotifier *notifier, const char *message);
// A message that waits for the manager's queue to take it, up to
// NotifyDeadlineMs or a stop asked for on stopFd (-1: none).
int DeliverNotification(const ServiceNotifier *notifier, const char *message, int stopFd);

// ---------------------------------------------------------------------------
// Seams for the tests: never set or changed by the program.

// Called, where set, each time such a message starts to wait for room in
// the manager's queue: a test then knows that the wait has begun.
extern void (*NotifyWaitStarted)();
// How long such a message waits for room at most: NOTIFY_DEADLINE_MS, or
// with -1 for as long as there is neither room nor a stop, so that a test's
// wait ends the way the test makes it end, however slow the host.
extern int NotifyDeadlineMs;

#endif
