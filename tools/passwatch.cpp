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

// What each watched key reports: the host key's values ("MibStats",
// "SoftwareRevisions"), the component key's own values ("OSInformation",
// "MibStatusArray") and its subkeys made or deleted (the "FileSystem" and
// "SoftwareRunning" keys, deleted and created again in every pass), and
// anything below the component key.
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

const uint32_t kPassRowKeyIndex[kPassRowKeys] = {kKeyFileSystem, kKeySoftwareRunning};

// Opens row key i of the store for reading its state; null when missing.
static HKEY OpenRowKey(int i) {
  char path[16 + kKeyTableSlot];
  snprintf(path, sizeof path, "SYSTEM\\%s", KeyTable[kPassRowKeyIndex[i]]);
  HKEY key = NULL;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return NULL;
  return key;
}

// Marks each row key that was deleted since it was opened (its handle
// answers ERROR_KEY_DELETED), or that was missing and exists now, as made
// again, and holds the new key from then on.
static void NoteRemadeRowKeys(PassWatch* watch) {
  for (int i = 0; i < kPassRowKeys; i++) {
    HKEY held = watch->rowKeys[i];
    if (held != NULL) {
      DWORD values;
      LONG status = RegQueryInfoKeyA(held, NULL, NULL, NULL, NULL, NULL, NULL, &values, NULL, NULL, NULL, NULL);
      if (status != ERROR_KEY_DELETED) continue;
      RegCloseKey(held);
      watch->remade[i] = 1;
      watch->rowKeys[i] = OpenRowKey(i);
    } else {
      watch->rowKeys[i] = OpenRowKey(i);
      if (watch->rowKeys[i] != NULL) watch->remade[i] = 1;
    }
  }
}

// 1 when every row key was made again since the last pass seen.
static int AllRowKeysRemade(const PassWatch* watch) {
  for (int i = 0; i < kPassRowKeys; i++)
    if (!watch->remade[i]) return 0;
  return 1;
}

// Opens the keys for change notification, one handle per watch, and the
// row keys as they stand; on a failure closes what it opened.
int OpenPassWatch(PassWatch* watch) {
  memset(watch, 0, sizeof *watch);
  for (int i = 0; i < kPassRowKeys; i++) watch->rowKeys[i] = OpenRowKey(i);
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
  for (int i = 0; i < kPassRowKeys; i++)
    if (watch->rowKeys[i] != NULL) RegCloseKey(watch->rowKeys[i]);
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

// Waits until every row key was deleted and made again since the last pass
// seen: a change of the component key's subkeys wakes the check. Values
// written anywhere, by the agent between passes (processor rows, trap
// texts) or by another process, make no pass. Then lets the pass's writes
// settle (WaitForQuiet). Row keys made again before ignoreUntil belong to
// the pass seen last. Without a due time (hasDue 0) and with untilMs not
// INFINITE, kPassOverdue comes untilMs after the call.
static PassEvent WaitForRemadeRows(PassWatch* watch, HANDLE stopEvent, ULONGLONG dueAt, int hasDue,
                                   ULONGLONG ignoreUntil) {
  for (;;) {
    NoteRemadeRowKeys(watch);
    if (AllRowKeysRemade(watch) && GetTickCount64() >= ignoreUntil) {
      for (int i = 0; i < kPassRowKeys; i++) watch->remade[i] = 0;
      // The subtree watch has seen the same writes: start the quiet from now.
      StoreChangedSinceArmed(watch);
      return WaitForQuiet(watch, stopEvent, kSettleCapMs);
    }
    if (AllRowKeysRemade(watch))
      for (int i = 0; i < kPassRowKeys; i++) watch->remade[i] = 0;
    DWORD timeout = INFINITE;
    ULONGLONG now = GetTickCount64();
    if (hasDue) timeout = dueAt > now ? (DWORD)(dueAt - now) : 0;
    int w = WaitForWatch(watch, stopEvent, kPassWatchComponent, 1, timeout);
    if (w == -1) return kStopAsked;
    if (w == -2) return kPassOverdue;
    if (w == -3) return kWatchFailed;
  }
}

// A timed pass: its row keys made again; overdue when nothing of a pass
// was seen by 10 s after dueAt.
PassEvent WaitForPass(PassWatch* watch, HANDLE stopEvent, ULONGLONG dueAt, int hasDue, ULONGLONG ignoreUntil) {
  return WaitForRemadeRows(watch, stopEvent, dueAt + kLatePassGraceMs, hasDue, ignoreUntil);
}

// A timed pass within maxMs, for a writer that also writes on a timer.
PassEvent WaitForPassWithin(PassWatch* watch, HANDLE stopEvent, DWORD maxMs) {
  return WaitForRemadeRows(watch, stopEvent, GetTickCount64() + maxMs, 1, 0);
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

// A pass's writes end long before the next pass: its late writes (after
// more than kSettleCapMs of process traps) must not count as a pass.
ULONGLONG SamePassWindow(ULONGLONG delayMs, int hasDelay) {
  if (!hasDelay) return 30000;
  return delayMs <= 60000 ? delayMs / 2 : delayMs - 30000;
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

