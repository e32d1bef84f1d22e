// Watching the store for the agent's timed passes: the pass stamp that shows
// that a pass ran, and when the store's writes are over.
#ifndef TVX_PASSWATCH_H
#define TVX_PASSWATCH_H

#include <windows.h>
#include <stdint.h>

#include "contract/passstamp.h"

// The keys watched for the agent's writes: "TarvexHost\Host" (its
// "MibStats" and "PassStamp"), "TarvexHost\Host\Component" itself (its
// values and its subkeys made or deleted), and everything below the
// component key, where also the processor rows of the one-minute wake-ups
// and the generic and user trap texts go. Together they tell when writes
// are over (WaitForQuiet).
//
// A pass is told by the pass stamp alone ("PassStamp", contract/passstamp.h),
// which the agent writes last in every pass and nothing else writes: a value
// that another process writes anywhere, a row key deleted and made again, or
// the state word of the shared section is never taken for a pass. A stamp
// counts only when it is trusted (tools/stampcheck.h) and ahead of the one
// seen last; with ownProcess set, only a stamp of this very process (its id
// and the time it was made), as for the agent host, which runs the agent.
enum : int { kPassWatchKeys = 3 };
struct PassWatch {
  HKEY keys[kPassWatchKeys];
  HANDLE events[kPassWatchKeys];
  int armed[kPassWatchKeys];
  int ownProcess;          // count only stamps of this process
  uint32_t processId;      // this process, for ownProcess
  uint64_t processCreated;
  int hasSeen;             // seen holds the stamp counted last
  PassStampRecord seen;
  int lastVerdict;         // what the last read of the stamp found
};

// The passes that a wait saw come: how many ended since the stamp seen
// before, and the stamp of the last of them.
struct PassesSeen {
  uint32_t passes;
  PassStampRecord stamp;
};

// Opens the keys for change notification (0 on failure, said on standard
// error) and takes the stamp as it stands as the one seen; arms the
// notification of each key that is not armed; closes the keys and events.
int OpenPassWatch(PassWatch* watch);
int ArmPassWatch(PassWatch* watch);
void ClosePassWatch(PassWatch* watch);

// From now on counts only the stamps of this process, and takes the stamp as
// it stands as the one seen when it is this process's (the start pass).
void FollowOwnPasses(PassWatch* watch);

// kPassSeen also stands for "the store is quiet" from WaitForQuiet.
enum PassEvent { kPassSeen, kPassOverdue, kStopAsked, kWatchFailed };

// Waits until a trusted stamp ahead of the one seen comes (came gets how
// many passes ended, and the stamp), kPassOverdue when none came by 10 s
// after dueAt (hasDue), kStopAsked when stopEvent is set. The stamp is
// written after every other write of its pass, so the pass's writes are
// over when it returns. Passes that came while nobody waited are counted
// at the next wait.
PassEvent WaitForPass(PassWatch* watch, HANDLE stopEvent, ULONGLONG dueAt, int hasDue, PassesSeen* came);

// As WaitForPass, for at most maxMs: kPassOverdue when no pass came by then.
PassEvent WaitForPassWithin(PassWatch* watch, HANDLE stopEvent, DWORD maxMs, PassesSeen* came);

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

// Says how the timed passes follow each other.
void DescribeInterval(uint32_t timeoutMs, int known);

#endif
