// Watching the store for the agent's timed passes: which writes show that a
// pass ran, and when its writes are over.
#include "tools/passwatch.h"

#include <stdio.h>
#include <string.h>

#include "contract/control_codes.h"
#include "contract/keytable.h"
#include "contract/software.h"

enum : uint32_t {
  kFirstPassDelayMs = kFirstTimedPassMs,
  // Writes of one pass are over after this much quiet; longer than the
  // pause after each process trap, which falls inside the pass.
  kSettleMs = 300 + kProcessTrapPauseMs,
  kSettleCapMs = 10000,
  kLatePassGraceMs = 10000,    // a pass due this long ago without any change
};

// Opens both keys for change notification.
int OpenPassWatch(PassWatch* watch) {
  static const uint32_t kIndices[2] = {kKeyHost, kKeyHostComponent};
  memset(watch, 0, sizeof *watch);
  for (int i = 0; i < 2; i++) {
    char path[16 + kKeyTableSlot];
    snprintf(path, sizeof path, "SYSTEM\\%s", KeyTable[kIndices[i]]);
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_NOTIFY, &watch->keys[i]);
    watch->events[i] = CreateEventA(NULL, FALSE, FALSE, NULL);
    if (status != ERROR_SUCCESS || watch->events[i] == NULL) {
      printf("Cannot watch HKEY_LOCAL_MACHINE\\%s for changes: error %ld\n", path,
             status != ERROR_SUCCESS ? status : (LONG)GetLastError());
      return 0;
    }
  }
  return 1;
}

// Arms the notification of each key that is not armed: value writes, and
// for the component key also subkeys made or deleted and the values below
// them (the row tables and the process trap, whose writes show that a pass
// with traps is still going on).
int ArmPassWatch(PassWatch* watch) {
  for (int i = 0; i < 2; i++) {
    if (watch->armed[i]) continue;
    DWORD filter = REG_NOTIFY_CHANGE_LAST_SET | (i == 1 ? REG_NOTIFY_CHANGE_NAME : 0);
    LONG status = RegNotifyChangeKeyValue(watch->keys[i], i == 1 ? TRUE : FALSE, filter, watch->events[i], TRUE);
    if (status != ERROR_SUCCESS) {
      printf("Cannot watch the store for changes: error %ld\n", status);
      return 0;
    }
    watch->armed[i] = 1;
  }
  return 1;
}

// Closes the keys and events.
void ClosePassWatch(PassWatch* watch) {
  for (int i = 0; i < 2; i++) {
    if (watch->keys[i] != NULL) RegCloseKey(watch->keys[i]);
    if (watch->events[i] != NULL) CloseHandle(watch->events[i]);
  }
}

// Waits until a change of the store shows a pass, the pass is well overdue,
// or Ctrl-C. After a change it lets the pass's writes settle: it returns
// only after kSettleMs without a further change.
PassEvent WaitForPass(PassWatch* watch, HANDLE stopEvent, ULONGLONG dueAt, int hasDue, ULONGLONG ignoreUntil) {
  for (;;) {
    if (!ArmPassWatch(watch)) return kWatchFailed;
    HANDLE handles[3] = {stopEvent, watch->events[0], watch->events[1]};
    DWORD timeout = INFINITE;
    ULONGLONG now = GetTickCount64();
    if (hasDue) timeout = dueAt + kLatePassGraceMs > now ? (DWORD)(dueAt + kLatePassGraceMs - now) : 0;
    DWORD w = WaitForMultipleObjects(3, handles, FALSE, timeout);
    if (w == WAIT_OBJECT_0) return kStopAsked;
    if (w == WAIT_TIMEOUT) return kPassDue;
    if (w != WAIT_OBJECT_0 + 1 && w != WAIT_OBJECT_0 + 2) return kWatchFailed;
    watch->armed[w - WAIT_OBJECT_0 - 1] = 0;
    // Writes that follow a pass closely belong to it (its later steps).
    if (GetTickCount64() < ignoreUntil) continue;
    ULONGLONG settleEnd = GetTickCount64() + kSettleCapMs;
    for (;;) {
      if (!ArmPassWatch(watch)) return kWatchFailed;
      w = WaitForMultipleObjects(3, handles, FALSE, kSettleMs);
      if (w == WAIT_OBJECT_0) return kStopAsked;
      if (w == WAIT_TIMEOUT || GetTickCount64() >= settleEnd) return kPassSeen;
      if (w != WAIT_OBJECT_0 + 1 && w != WAIT_OBJECT_0 + 2) return kWatchFailed;
      watch->armed[w - WAIT_OBJECT_0 - 1] = 0;
    }
  }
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

