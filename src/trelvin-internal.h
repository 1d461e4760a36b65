// The attach command's own pieces (trelvin.cpp): the steps of its run, which
// the tests take one by one. Included by trelvin.cpp and its tests alone;
// the rest of the program knows the command only by RunAttach.
#ifndef TRELVIN_INTERNAL_H
#define TRELVIN_INTERNAL_H

#include <cstdint>

#include "zarvonix.h"

// A hold's read that returns within HOLD_QUICK_MS of being started counts as
// quick; after HOLD_QUICK_LIMIT quick returns in a row the run gives up.
inline constexpr int HOLD_QUICK_MS = 100;
inline constexpr int HOLD_QUICK_LIMIT = 10;

// The run's steps, in their order.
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
// Seams for the tests: the run reaches these only through the steps above.

// What HoldLine counts: the quick returns in a row, quick of them before,
// once a read has returned heldMs after it was started. A slower return
// ends the row.
int CountQuickReturn(int quick, int64_t heldMs);

// What RunAttach does once the line is torn down, held being HoldLine's
// result: ends the process by the stop signal caught, if any, and
// otherwise gives the run's exit status.
int EndRun(int held);

#endif
