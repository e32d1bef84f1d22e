// Watching the store for the agent's timed passes: which writes show that a
// pass ran, and when its writes are over.
#ifndef TVX_PASSWATCH_H
#define TVX_PASSWATCH_H

#include <windows.h>
#include <stdint.h>

// The two keys whose values every timed pass writes: "MibStats" in
// "TarvexHost\Host", "OSInformation" and the row keys in its "Component".
// Wine reports no change when a value is set to the bytes it already holds,
// so a pass that changes nothing is not seen; the host then goes by the time
// the pass was due.
struct PassWatch {
  HKEY keys[2];
  HANDLE events[2];
  int armed[2];
};

// Opens the keys for change notification; arms the notification of each
// key that is not armed; closes the keys and events.
int OpenPassWatch(PassWatch* watch);
int ArmPassWatch(PassWatch* watch);
void ClosePassWatch(PassWatch* watch);

enum PassEvent { kPassSeen, kPassDue, kStopAsked, kWatchFailed };

// Waits until a change of the store shows a pass, the pass is well overdue,
// or stopEvent is set; see passwatch.cpp.
PassEvent WaitForPass(PassWatch* watch, HANDLE stopEvent, ULONGLONG dueAt, int hasDue, ULONGLONG ignoreUntil);

// Milliseconds from the end of one timed pass to the next, as the worker
// times them; 0 when no further pass comes.
int NextPassDelay(uint32_t timeoutMs, ULONGLONG* delayMs);

// Says how the timed passes follow each other.
void DescribeInterval(uint32_t timeoutMs, int known);

#endif
