// Watching the store for the agent's timed passes: which writes show that a
// pass ran, and when its writes are over.
#ifndef TVX_PASSWATCH_H
#define TVX_PASSWATCH_H

#include <windows.h>
#include <stdint.h>

// The keys watched for the agent's passes: "TarvexHost\Host" (its
// "MibStats"), "TarvexHost\Host\Component" itself (its values and its
// subkeys made or deleted), and everything below the component key, where
// also the processor rows of the one-minute wake-ups and the generic and
// user trap texts go. Together they tell when writes are over.
//
// What only a timed pass does as a whole is the sign of a pass: it deletes
// the row keys "FileSystem" and "SoftwareRunning" and makes them again (the
// start pass re-makes only "FileSystem"). Another process may write any
// value anywhere in the store; a write is never taken for a pass. The
// watch holds a handle to each row key as it was opened: once the agent
// deletes that key, the handle answers ERROR_KEY_DELETED.
enum : int { kPassWatchKeys = 3, kPassWatchComponent = 1, kPassRowKeys = 2 };
struct PassWatch {
  HKEY keys[kPassWatchKeys];
  HANDLE events[kPassWatchKeys];
  int armed[kPassWatchKeys];
  HKEY rowKeys[kPassRowKeys];   // the row key as last opened; null when it was missing
  int remade[kPassRowKeys];     // deleted and made again since the last pass seen
};

// The row keys that every timed pass deletes and makes again, in the order
// the pass makes them: the key table's indices.
extern const uint32_t kPassRowKeyIndex[kPassRowKeys];

// Opens the keys for change notification (0 on failure, said on standard
// error); arms the notification of each key that is not armed; closes the
// keys and events.
int OpenPassWatch(PassWatch* watch);
int ArmPassWatch(PassWatch* watch);
void ClosePassWatch(PassWatch* watch);

// kPassSeen also stands for "the store is quiet" from WaitForQuiet.
enum PassEvent { kPassSeen, kPassOverdue, kStopAsked, kWatchFailed };

// Waits until every row key was deleted and made again, which only a timed
// pass does, then for its writes to be over; kPassOverdue when nothing of a pass was seen by 10 s after dueAt
// (hasDue), kStopAsked when stopEvent is set. A pass found is always a pass
// that ran: writes between passes never count.
PassEvent WaitForPass(PassWatch* watch, HANDLE stopEvent, ULONGLONG dueAt, int hasDue, ULONGLONG ignoreUntil);

// As WaitForPass, for at most maxMs: kPassOverdue when no pass came by then.
PassEvent WaitForPassWithin(PassWatch* watch, HANDLE stopEvent, DWORD maxMs);

// Waits until no write has come below the watched keys for a settling time
// (longer than the pause after each process trap), at most capMs in all:
// a pass under way has then ended. stopEvent may be null.
PassEvent WaitForQuiet(PassWatch* watch, HANDLE stopEvent, DWORD capMs);

// 1 when any watched key changed since its notification was armed (the
// next wait arms it again); does not wait.
int StoreChangedSinceArmed(PassWatch* watch);

// Milliseconds from the end of one timed pass to the next, as the worker
// times them; 0 when no further pass comes.
int NextPassDelay(uint32_t timeoutMs, ULONGLONG* delayMs);

// How long after a pass seen its late writes still belong to it: half an
// interval up to a minute, else all but 30 s of it.
ULONGLONG SamePassWindow(ULONGLONG delayMs, int hasDelay);

// Says how the timed passes follow each other.
void DescribeInterval(uint32_t timeoutMs, int known);

#endif
