// Watching the store for the agent's timed passes: the pass stamp that shows
// that a pass ran, and when the store's writes are over.
#include "tools/passwatch.h"

#include <stdio.h>
#include <string.h>

#include "contract/control_codes.h"
#include "contract/keytable.h"
#include "contract/software.h"
#include "tools/stampcheck.h"
#include "tools/storeread.h"

enum : uint32_t {
  kFirstPassDelayMs = kFirstTimedPassMs,
  // Writes of one pass are over after this much quiet; longer than the
  // pause after each process trap, which falls inside the pass.
  kSettleMs = 300 + kProcessTrapPauseMs,
  kLatePassGraceMs = 10000,    // a pass due this long ago without any change
  kStampPollMs = 250,          // the stamp is read at least this often while waiting
};

// What each watched key reports: the host key's values ("MibStats",
// "SoftwareRevisions", and "PassStamp", whose write wakes the wait for a
// pass), the component key's own values ("OSInformation", "MibStatusArray")
// and its subkeys made or deleted, and anything below the component key.
struct WatchedKey {
  uint32_t index;
  BOOL subtree;
  DWORD filter;
};
static const WatchedKey kWatched[kPassWatchKeys] = {
    {kKeyHost, FALSE, REG_NOTIFY_CHANGE_LAST_SET},
    {kKeyHostComponent, FALSE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME},
    {kKeyHostComponent, TRUE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME},
};

// This process: its id and when it was made (0 when that cannot be asked).
static void OwnProcess(uint32_t* id, uint64_t* created) {
  FILETIME made, exited, kernel, user;
  *id = GetCurrentProcessId();
  *created = 0;
  if (GetProcessTimes(GetCurrentProcess(), &made, &exited, &kernel, &user))
    *created = ((uint64_t)made.dwHighDateTime << 32) | made.dwLowDateTime;
}

// 1 when the watch may count this stamp: any trusted stamp, or with
// ownProcess only one that this process wrote.
static int StampOfInterest(const PassWatch* watch, const PassStampRecord* stamp) {
  if (!watch->ownProcess) return 1;
  return stamp->processId == watch->processId &&
         (watch->processCreated == 0 || stamp->processCreated == watch->processCreated);
}

// Reads the stamp; when it is trusted, of interest and ahead of the one
// seen, takes it as seen and returns the passes it is ahead by (else 0).
static uint32_t TakeNewPasses(PassWatch* watch, PassStampRecord* stamp) {
  LONG status;
  int verdict = ReadPassStamp(watch->hasSeen ? &watch->seen : NULL, stamp, &status);
  watch->lastVerdict = verdict;
  if (verdict != kStampTrusted || !StampOfInterest(watch, stamp)) return 0;
  uint32_t passes = PassesSince(watch->hasSeen ? &watch->seen : NULL, stamp);
  if (passes == 0) return 0;
  watch->seen = *stamp;
  watch->hasSeen = 1;
  return passes;
}

// Takes the stamp as it stands as the one seen, when the watch may count it.
static void TakeStampAsSeen(PassWatch* watch) {
  PassStampRecord stamp;
  LONG status;
  watch->hasSeen = 0;
  int verdict = ReadPassStamp(NULL, &stamp, &status);
  watch->lastVerdict = verdict;
  if (verdict == kStampTrusted && StampOfInterest(watch, &stamp)) {
    watch->seen = stamp;
    watch->hasSeen = 1;
  }
}

// This process's stamps only, counted from the one that stands now.
void FollowOwnPasses(PassWatch* watch) {
  watch->ownProcess = 1;
  OwnProcess(&watch->processId, &watch->processCreated);
  TakeStampAsSeen(watch);
}

// Opens the keys for change notification, one handle per watch, and takes
// the stamp as it stands as the one seen; on a failure closes what it opened.
int OpenPassWatch(PassWatch* watch) {
  memset(watch, 0, sizeof *watch);
  TakeStampAsSeen(watch);
  for (int i = 0; i < kPassWatchKeys; i++) {
    char path[16 + kKeyTableSlot];
    snprintf(path, sizeof path, "SYSTEM\\%s", KeyTable[kWatched[i].index]);
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_NOTIFY, &watch->keys[i]);
    watch->events[i] = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (status != ERROR_SUCCESS || watch->events[i] == NULL) {
      fprintf(stderr, "Cannot watch HKEY_LOCAL_MACHINE\\%s for changes: error %ld\n", path,
              status != ERROR_SUCCESS ? status : (LONG)GetLastError());
      ClosePassWatch(watch);
      return 0;
    }
  }
  return 1;
}

// Arms the host key's notification, where the stamp is written. 0 when it
// cannot be armed (the key was deleted): the wait then reads the stamp on
// its timer alone.
static int ArmHostKey(PassWatch* watch) {
  if (RegNotifyChangeKeyValue(watch->keys[0], FALSE, kWatched[0].filter, watch->events[0], TRUE) != ERROR_SUCCESS)
    return 0;
  watch->armed[0] = 1;
  return 1;
}

// Arms the notification of each key that is not armed.
int ArmPassWatch(PassWatch* watch) {
  for (int i = 0; i < kPassWatchKeys; i++) {
    if (watch->armed[i]) continue;
    LONG status = RegNotifyChangeKeyValue(watch->keys[i], kWatched[i].subtree, kWatched[i].filter,
                                          watch->events[i], TRUE);
    if (status != ERROR_SUCCESS) {
      fprintf(stderr, "Cannot watch the store for changes: error %ld\n", status);
      return 0;
    }
    watch->armed[i] = 1;
  }
  return 1;
}

// Closes the keys and events.
void ClosePassWatch(PassWatch* watch) {
  for (int i = 0; i < kPassWatchKeys; i++) {
    if (watch->keys[i] != NULL) RegCloseKey(watch->keys[i]);
    if (watch->events[i] != NULL) CloseHandle(watch->events[i]);
  }
  memset(watch, 0, sizeof *watch);
}

// Waits for stop or one of the watches in [first, first + count) for at
// most timeoutMs. Returns the watch that fired (its notification is then
// used up), -1 for stop, -2 on a time-out, -3 on a failure.
static int WaitForWatch(PassWatch* watch, HANDLE stopEvent, int first, int count, DWORD timeoutMs) {
  if (!ArmPassWatch(watch)) return -3;
  HANDLE handles[1 + kPassWatchKeys];
  DWORD n = 0;
  if (stopEvent != NULL) handles[n++] = stopEvent;
  for (int i = 0; i < count; i++) handles[n++] = watch->events[first + i];
  DWORD w = WaitForMultipleObjects(n, handles, FALSE, timeoutMs);
  if (w == WAIT_TIMEOUT) return -2;
  if (w >= WAIT_OBJECT_0 + n) return -3;
  DWORD k = w - WAIT_OBJECT_0;
  if (stopEvent != NULL) {
    if (k == 0) return -1;
    k--;
  }
  int fired = first + (int)k;
  watch->armed[fired] = 0;
  return fired;
}

// Waits until nothing below the component key (and in the host key) has
// changed for kSettleMs, at most capMs in all.
PassEvent WaitForQuiet(PassWatch* watch, HANDLE stopEvent, DWORD capMs) {
  ULONGLONG end = GetTickCount64() + capMs;
  for (;;) {
    int w = WaitForWatch(watch, stopEvent, 0, kPassWatchKeys, kSettleMs);
    if (w == -1) return kStopAsked;
    if (w == -3) return kWatchFailed;
    if (w == -2 || GetTickCount64() >= end) return kPassSeen;
  }
}

// 1 when a watch fired since it was last armed, without waiting; the
// notifications are then used up and armed again at the next wait.
int StoreChangedSinceArmed(PassWatch* watch) {
  int changed = 0;
  for (int i = 0; i < kPassWatchKeys; i++) {
    if (watch->armed[i] && WaitForSingleObject(watch->events[i], 0) == WAIT_OBJECT_0) {
      watch->armed[i] = 0;
      changed = 1;
    }
  }
  return changed;
}

// Reads the stamp until one ahead of the one seen comes: at once when a
// value of the host key is set (the stamp's own write), and at the latest
// every kStampPollMs, also while the keys cannot be watched (deleted by
// another process and not yet made again by the agent). kPassOverdue comes
// at untilAt (hasUntil).
static PassEvent WaitForStamp(PassWatch* watch, HANDLE stopEvent, ULONGLONG untilAt, int hasUntil,
                              PassesSeen* came) {
  for (;;) {
    came->passes = TakeNewPasses(watch, &came->stamp);
    if (came->passes > 0) {
      // The subtree watch has seen the pass's writes: start the quiet from now.
      StoreChangedSinceArmed(watch);
      return kPassSeen;
    }
    ULONGLONG now = GetTickCount64();
    if (hasUntil && now >= untilAt) return kPassOverdue;
    DWORD timeout = kStampPollMs;
    if (hasUntil && untilAt - now < timeout) timeout = (DWORD)(untilAt - now);
    HANDLE handles[2];
    DWORD n = 0;
    if (stopEvent != NULL) handles[n++] = stopEvent;
    int hostArmed = watch->keys[0] != NULL && (watch->armed[0] || ArmHostKey(watch));
    if (hostArmed) handles[n++] = watch->events[0];
    DWORD w = n > 0 ? WaitForMultipleObjects(n, handles, FALSE, timeout) : (Sleep(timeout), WAIT_TIMEOUT);
    if (stopEvent != NULL && w == WAIT_OBJECT_0) return kStopAsked;
    if (hostArmed && w == WAIT_OBJECT_0 + n - 1) watch->armed[0] = 0;
    if (w == WAIT_FAILED) Sleep(timeout);
  }
}

// A pass: the stamp ahead of the one seen; overdue when none came by 10 s
// after dueAt.
PassEvent WaitForPass(PassWatch* watch, HANDLE stopEvent, ULONGLONG dueAt, int hasDue, PassesSeen* came) {
  return WaitForStamp(watch, stopEvent, dueAt + kLatePassGraceMs, hasDue, came);
}

// A pass within maxMs, for a writer that also writes on a timer.
PassEvent WaitForPassWithin(PassWatch* watch, HANDLE stopEvent, DWORD maxMs, PassesSeen* came) {
  return WaitForStamp(watch, stopEvent, GetTickCount64() + maxMs, 1, came);
}

// Milliseconds from the end of one timed pass to the next, as the worker
// times them: the interval up to a minute, whole minutes above it. Returns 0
// when no further pass comes (an endless interval).
int NextPassDelay(uint32_t timeoutMs, ULONGLONG* delayMs) {
  if (timeoutMs == INFINITE) return 0;
  if (timeoutMs <= kFirstPassDelayMs) *delayMs = timeoutMs;
  else *delayMs = ((ULONGLONG)timeoutMs + kFirstPassDelayMs - 1) / kFirstPassDelayMs * kFirstPassDelayMs;
  return 1;
}

// Says how the timed passes follow each other.
void DescribeInterval(uint32_t timeoutMs, int known) {
  ULONGLONG delay;
  if (!known) printf("The interval is not known (the \"Timeout\" setting cannot be read).\n");
  else if (!NextPassDelay(timeoutMs, &delay)) printf("Timeout is endless: no timed pass follows the first.\n");
  else if (timeoutMs == 0) printf("Timeout is 0: the timed passes then follow each other without pause.\n");
  else if (timeoutMs <= kFirstPassDelayMs)
    printf("Then one every %lu ms, counted from the end of the previous pass.\n", (unsigned long)timeoutMs);
  else
    printf("Then one about every %llu min (Timeout %lu ms, rounded up to whole minutes).\n", delay / 60000,
           (unsigned long)timeoutMs);
}

