// Volatile key tree and fixed-size value writers of the registry store.
#include "store/store.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "contract/events.h"
#include "contract/software.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"
#include "store/clienttable.h"
#include "store/treekey.h"

// The faults of the writers that every pass runs, reported once per change:
// "SYSTEM" that does not open, and per key one that does not open or cannot
// be made, and one whose rows cannot be deleted. The writers of the start
// and of set requests report a key that does not open every time.
static FaultMemory s_systemFault;
static FaultMemory s_keyFaults[kKeyTableCount];
static FaultMemory s_rowKeyDeleteFaults[kKeyTableCount];
// Per key, a value that cannot be set, for every writer (passes, the start,
// set requests and user traps alike: a program that sends traps in a loop
// to a key that refuses them reports once). Apart from the key's opening: a
// key that opens but refuses its values (a DACL that denies KEY_SET_VALUE)
// would otherwise be reported afresh after every open that succeeded.
static FaultMemory s_valueWriteFaults[kKeyTableCount];

// Values other than rows that one trim of a row key deletes at most.
enum : uint32_t { kMaxTrimmedValues = 65536 };

// NtQueryKey's KeyFullInformation: the fixed part of KEY_FULL_INFORMATION,
// and room for a short class name.
enum : ULONG { kKeyFullInformation = 2 };
struct KeyFullInfo {
  LARGE_INTEGER lastWrite;
  ULONG titleIndex;
  ULONG classOffset;
  ULONG classLength;
  ULONG subKeys;
  ULONG maxNameLength;
  ULONG maxClassLength;
  ULONG values;
  ULONG maxValueNameLength;
  ULONG maxValueDataLength;
  WCHAR className[64];
};

// Per row key, what it held after the agent's own last write of it that
// ended without failure: its last-write time and its number of rows. known
// is false until such a write, and again after a write that failed.
struct RowKeySeen {
  bool known;
  int64_t lastWrite;
  uint32_t rows;
};
static RowKeySeen s_rowKeySeen[kKeyTableCount];

// The keys one pass keeps open for its writers (BeginStorePass), used on
// the pass's own thread only: set requests served on another thread
// meanwhile open their keys as ever.
enum : uint32_t { kPassKeySlots = 8 };
struct PassKey {
  const char* path;  // a KeyTable path; two entries of one path share it
  HKEY key;
  bool wrote;        // a writer set a value in it in this pass
};
struct StorePass {
  bool open;
  DWORD thread;  // the pass's thread: the only one that uses its keys
  HKEY system;   // NULL until it opens
  PassKey keys[kPassKeySlots];
  uint32_t count;
};
static StorePass s_pass;

// The parent keys of the store keys that the heal makes again, which it
// looks at first: what each was when the agent last found every store key
// below it: its last-write time and number of subkeys (the number of its
// values is not compared).
struct TreeKeySeen {
  bool known;
  StoreKeyState state;
};
static const uint32_t kHealParents[] = {kKeyTarvexHost, kKeyHostComponent, kKeyClients};
static TreeKeySeen s_parentSeen[sizeof kHealParents / sizeof kHealParents[0]];

FaultMemory* StoreSystemKeyFault(void) { return &s_systemFault; }

// True when the open key's last-write time and its numbers of values and
// subkeys could be read into *info.
static bool QueryRowKey(HKEY key, KeyFullInfo* info) {
  ULONG got = 0;
  memset(info, 0, sizeof *info);
  NTSTATUS status = g_plat.ntQueryKey(key, kKeyFullInformation, info, sizeof *info, &got);
  return status >= 0 && got >= offsetof(KeyFullInfo, className);
}

// ---- The keys of a pass -------------------------------------------------------------

void BeginStorePass(void) {
  EndStorePass();
  s_pass.open = true;
  s_pass.thread = g_plat.getCurrentThreadId();
}

// True on the thread of an open pass.
static bool InPass(void) { return s_pass.open && s_pass.thread == g_plat.getCurrentThreadId(); }

// The pass's entry of a KeyTable path, or NULL.
static PassKey* FindPassKey(const char* path) {
  for (uint32_t i = 0; i < s_pass.count; i++) {
    if (strcmp(s_pass.keys[i].path, path) == 0) return &s_pass.keys[i];
  }
  return NULL;
}

// Slot in kHealParents of the KeyTable path, or -1.
static int HealParentSlot(const char* path) {
  for (size_t i = 0; i < sizeof kHealParents / sizeof kHealParents[0]; i++) {
    if (strcmp(KeyTable[kHealParents[i]], path) == 0) return (int)i;
  }
  return -1;
}

void EndStorePass(void) {
  for (uint32_t i = 0; i < s_pass.count; i++) {
    PassKey* entry = &s_pass.keys[i];
    // A parent the pass set values in has a new last-write time of the
    // agent's own making: it is taken as seen, unless its subkeys changed
    // in the meantime (the heal of the next pass then looks at them all).
    int slot = HealParentSlot(entry->path);
    if (entry->wrote && slot >= 0 && s_parentSeen[slot].known) {
      StoreKeyState now;
      TreeKeySeen* seen = &s_parentSeen[slot];
      if (QueryStoreKeyState(entry->key, &now) && now.subKeys == seen->state.subKeys) {
        seen->state = now;
      } else {
        seen->known = false;
      }
    }
    g_plat.regCloseKey(entry->key);
  }
  if (s_pass.system != NULL) g_plat.regCloseKey(s_pass.system);
  s_pass = StorePass{};
}

LONG OpenStoreSystemKey(HKEY* system) {
  if (InPass() && s_pass.system != NULL) {
    *system = s_pass.system;
    return ERROR_SUCCESS;
  }
  *system = NULL;
  LONG status = g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, system);
  if (status == ERROR_SUCCESS && InPass()) s_pass.system = *system;
  return status;
}

LONG OpenStoreTreeKey(HKEY system, uint32_t index, HKEY* key) {
  *key = NULL;
  bool inPass = InPass();
  PassKey* entry = inPass ? FindPassKey(KeyTable[index]) : NULL;
  if (entry != NULL) {
    *key = entry->key;
    return ERROR_SUCCESS;
  }
  LONG status = CheckOpenedTreeKey(g_plat.regOpenKey(system, KeyTable[index], key), key, KeyTable[index]);
  // Kept for the pass only below the pass's own "SYSTEM".
  if (status == ERROR_SUCCESS && inPass && system == s_pass.system && s_pass.count < kPassKeySlots) {
    s_pass.keys[s_pass.count++] = {KeyTable[index], *key, false};
  }
  return status;
}

// True when key is one that the pass keeps.
static bool IsPassHandle(HKEY key) {
  if (key == NULL || !InPass()) return false;
  if (key == s_pass.system) return true;
  for (uint32_t i = 0; i < s_pass.count; i++) {
    if (s_pass.keys[i].key == key) return true;
  }
  return false;
}

void CloseStoreKey(HKEY key) {
  if (key != NULL && !IsPassHandle(key)) g_plat.regCloseKey(key);
}

void NoteStoreKeyWritten(HKEY key) {
  if (!InPass()) return;
  for (uint32_t i = 0; i < s_pass.count; i++) {
    if (s_pass.keys[i].key == key) s_pass.keys[i].wrote = true;
  }
}

// Keys that CreateStoreKeys makes at every start, in this order. Missing
// parents ("TarvexHost", "TarvexHost\Host\Component") come with them.
static const uint32_t kStartKeys[] = {
    kKeyHost,         kKeyCpuUsage,     kKeyFileSystem,
    kKeySoftwareRunning, kKeySoftwareRunningTrap, kKeyGenericTrap,
    kKeyCriticalSoftwareUpdate, kKeySoftwareVersion, kKeyAppError,
};

// Creates one KeyTable path volatile below root (the open "SYSTEM" key), a
// link where it belongs removed; reports a failure with the path.
static uint32_t CreateVolatileKey(HKEY root, uint32_t index) {
  HKEY key = NULL;
  LONG status = MakeTreeKey(root, "", KeyTable[index], REG_OPTION_VOLATILE, &key, NULL, NULL);
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(kEvStoreKeyCreate, KeyTable[index], (uint32_t)status);
    return (uint32_t)status;
  }
  g_plat.regCloseKey(key);
  return 0;
}

uint32_t CreateStoreKey(HKEY root, uint32_t index) { return CreateVolatileKey(root, index); }

uint32_t CreateStoreKeys(volatile uint32_t* clientCount) {
  // The start makes its keys: the first heal after it looks at every key.
  for (TreeKeySeen& seen : s_parentSeen) seen.known = false;
  HKEY system = NULL;
  LONG status = g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, &system);
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(kEvSystemKeyOpen, NULL, (uint32_t)status);
    return (uint32_t)status;
  }
  uint32_t result = 0;
  for (uint32_t index : kStartKeys) {
    result = CreateVolatileKey(system, index);
    if (result != 0) break;
  }
  // The client table's ordinary keys, and the client count from its rows.
  if (result == 0) result = CreateClientKeys(clientCount);
  if (result == 0 && g_plat.isAppliance()) {
    result = CreateStoreKey(system, kKeyAppliance);
    if (result == 0) result = CreateStoreKey(system, kKeyApplianceComponent);
  }
  g_plat.regCloseKey(system);
  return result;
}

// True when KeyTable[index] below "SYSTEM" is gone (does not exist, or a
// registry link stands at it or on its way); a key that exists, or that
// fails to open for another reason, is not made again.
static bool StoreKeyGone(HKEY system, uint32_t index) {
  HKEY key = NULL;
  LONG status = g_plat.regOpenKey(system, KeyTable[index], &key);
  if (status == ERROR_SUCCESS) {
    status = CheckTreeKeyName(key, KeyTable[index]);
    g_plat.regCloseKey(key);
    return status == TVX_ERROR_KEY_IS_LINK;
  }
  return status == ERROR_FILE_NOT_FOUND;
}

// What the heal learned of each parent key it looked at: its state now,
// and whether that is what the agent saw when it last found every store
// key below it.
struct ParentLook {
  bool looked;
  bool read;
  bool unchanged;
  StoreKeyState now;
};

// True when the parent of KeyTable[index] is one of the heal's parents and
// unchanged since the agent last found every store key below it; the
// parent is read once per heal (looks).
static bool ParentUnchanged(HKEY system, uint32_t index, ParentLook* looks) {
  const char* path = KeyTable[index];
  const char* last = strrchr(path, '\\');
  if (last == NULL) return false;
  char parent[kKeyTableSlot];
  snprintf(parent, sizeof parent, "%.*s", (int)(last - path), path);
  int slot = HealParentSlot(parent);
  if (slot < 0) return false;
  ParentLook* look = &looks[slot];
  if (!look->looked) {
    look->looked = true;
    HKEY key = NULL;
    if (OpenStoreTreeKey(system, kHealParents[slot], &key) == ERROR_SUCCESS) {
      look->read = QueryStoreKeyState(key, &look->now);
      CloseStoreKey(key);
    }
    const TreeKeySeen* seen = &s_parentSeen[slot];
    look->unchanged = look->read && seen->known && seen->state.lastWrite == look->now.lastWrite &&
                      seen->state.subKeys == look->now.subKeys;
  }
  return look->unchanged;
}

uint32_t HealStoreKeys(volatile uint32_t* clientCount, bool appliance) {
  HKEY system = NULL;
  if (OpenStoreSystemKey(&system) != ERROR_SUCCESS) return 0;
  ParentLook looks[sizeof kHealParents / sizeof kHealParents[0]] = {};
  uint32_t made = 0;
  uint32_t first = 0;
  LONG failed = ERROR_SUCCESS;
  uint32_t failedIndex = 0;
  uint32_t volatileKeys[sizeof kStartKeys / sizeof kStartKeys[0] + 2];
  uint32_t n = 0;
  for (uint32_t index : kStartKeys) volatileKeys[n++] = index;
  if (appliance) {
    volatileKeys[n++] = kKeyAppliance;
    volatileKeys[n++] = kKeyApplianceComponent;
  }
  for (uint32_t i = 0; i < n && failed == ERROR_SUCCESS; i++) {
    uint32_t index = volatileKeys[i];
    if (ParentUnchanged(system, index, looks) || !StoreKeyGone(system, index)) continue;
    HKEY key = NULL;
    failed = MakeTreeKey(system, "", KeyTable[index], REG_OPTION_VOLATILE, &key, NULL, NULL);
    if (failed != ERROR_SUCCESS) {
      failedIndex = index;
      break;
    }
    ClearFault(&s_keyFaults[index]);
    g_plat.regCloseKey(key);
    if (made++ == 0) first = index;
  }
  // The client table's ordinary keys, and the count from its rows, as at start.
  // The Clients key read as the Table's parent was opened as itself (no
  // link on the way): it is there.
  bool clientKeysFailed = false;
  if (failed == ERROR_SUCCESS) {
    bool tableUnchanged = ParentUnchanged(system, kKeyClientsTable, looks);
    bool clientsThere = looks[HealParentSlot(KeyTable[kKeyClients])].read;
    if ((!clientsThere && StoreKeyGone(system, kKeyClients)) ||
        (!tableUnchanged && StoreKeyGone(system, kKeyClientsTable))) {
      if (CreateClientKeys(clientCount) != 0) {
        clientKeysFailed = true;
      } else if (made++ == 0) {
        first = kKeyClientsTable;
      }
    }
  }
  // Keys made again (and the parents made with them) change the parents:
  // the next heal looks at every key once more. Otherwise each parent read
  // now is as the agent found it, every store key below it there.
  bool settled = made == 0 && failed == ERROR_SUCCESS && !clientKeysFailed;
  for (size_t slot = 0; slot < sizeof looks / sizeof looks[0]; slot++) {
    if (!looks[slot].looked) continue;
    if (!settled || !looks[slot].read) {
      s_parentSeen[slot].known = false;
    } else {
      s_parentSeen[slot] = {true, looks[slot].now};
    }
  }
  // A key made again may stand where a handle of the pass pointed: the
  // pass opens its keys afresh.
  if (made > 0 && InPass()) {
    for (TreeKeySeen& seen : s_parentSeen) seen.known = false;
    EndStorePass();
    BeginStorePass();
  } else {
    CloseStoreKey(system);
  }

  // A key that stays refused is reported once, not in every pass; the
  // memory is the key's own, which the pass's writer of that key shares, so
  // the heal and the writer failing alike report it once between them.
  if (failed != ERROR_SUCCESS) {
    ReportFault(&s_keyFaults[failedIndex], kEvStoreKeyCreate, KeyTable[failedIndex], (uint32_t)failed);
  }
  if (made > 0) g_plat.reportError(kEvStoreKeysMadeAgain, KeyTable[first], made);
  return made;
}

void ResetStoreHealState(void) {
  for (FaultMemory& fault : s_keyFaults) ClearFault(&fault);
  for (RowKeySeen& seen : s_rowKeySeen) seen.known = false;
  for (TreeKeySeen& seen : s_parentSeen) seen.known = false;
}

LONG OpenStoreRecordKey(uint32_t index, HKEY* system, HKEY* key) {
  *key = NULL;
  LONG status = OpenStoreSystemKey(system);
  if (status != ERROR_SUCCESS) {
    ReportFault(&s_systemFault, kEvSystemKeyOpen, NULL, (uint32_t)status);
    return status;
  }
  ClearFault(&s_systemFault);
  // A key reached through a registry link is another program's: refused.
  status = OpenStoreTreeKey(*system, index, key);
  if (status != ERROR_SUCCESS) {
    ReportFault(&s_keyFaults[index], kEvStoreKeyOpen, KeyTable[index], (uint32_t)status);
    CloseStoreKey(*system);
    *system = NULL;
    return status;
  }
  ClearFault(&s_keyFaults[index]);
  NoteStoreKeyWritten(*key);
  return status;
}

LONG SetStoreValue(StoreWrite* write, const char* valueName, DWORD type, const void* data,
                   uint32_t size) {
  LONG status = g_plat.regSetValueEx(write->key, valueName, 0, type, (const BYTE*)data, size);
  if (status != ERROR_SUCCESS && write->status == ERROR_SUCCESS) write->status = status;
  return status;
}

uint32_t EndStoreWrite(const StoreWrite* write) {
  FaultMemory* memory = &s_valueWriteFaults[write->index];
  if (write->status != ERROR_SUCCESS) {
    ReportFault(memory, kEvStoreKeyOpen, KeyTable[write->index], (uint32_t)write->status);
  } else {
    ClearFault(memory);
  }
  return (uint32_t)write->status;
}

// Sets one REG_BINARY value of an open store key as a write of its own.
static uint32_t StoreOneValue(uint32_t index, HKEY key, const char* valueName, const void* data,
                              uint32_t size) {
  StoreWrite write = {index, key, ERROR_SUCCESS};
  SetStoreValue(&write, valueName, REG_BINARY, data, size);
  return EndStoreWrite(&write);
}

// Record writers open "SYSTEM" and then the value's key below it.
uint32_t StoreRecord(uint32_t index, const char* valueName, const void* record, uint32_t size) {
  HKEY system, key;
  LONG status = OpenStoreRecordKey(index, &system, &key);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  uint32_t result = StoreOneValue(index, key, valueName, record, size);
  CloseStoreKey(key);
  CloseStoreKey(system);
  return result;
}


// Below HKEY_LOCAL_MACHINE, the store's tree keys are reached through
// "SYSTEM\".
#define TVX_STORE_ROOT_PREFIX TVX_STORE_ROOT "\\"

// Creates the key as CreateVolatileStoreKey does; *fresh says whether it is
// new, *links counts the links deleted on the way (either may be NULL).
static LONG MakeVolatileStoreKey(uint32_t index, HKEY* key, bool* fresh, uint32_t* links) {
  LONG status = MakeTreeKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT_PREFIX, KeyTable[index],
                            REG_OPTION_VOLATILE, key, fresh, links);
  if (status != ERROR_SUCCESS) {
    ReportFault(&s_keyFaults[index], kEvStoreKeyCreate, KeyTable[index], (uint32_t)status);
  } else {
    ClearFault(&s_keyFaults[index]);
  }
  return status;
}

LONG CreateVolatileStoreKey(uint32_t index, HKEY* key) {
  return MakeVolatileStoreKey(index, key, NULL, NULL);
}

// Opens or makes the row key of KeyTable[index] below the pass's handle of
// its parent, as a link when a link stands there, and reads its state into
// *info (*read says whether it could). A key this call made, or one as the
// agent's last write left it, is no link; any other is asked. Returns 0
// with the key open; ERROR_INVALID_HANDLE when there is no pass or its
// parent is not open, TVX_ERROR_KEY_IS_LINK for what may be a link, else
// the status of the key's making (ERROR_KEY_DELETED when the parent went
// in the meantime); nothing is then left open.
static LONG OpenRowKeyInPass(uint32_t index, HKEY* key, bool* fresh, KeyFullInfo* info, bool* read) {
  *key = NULL;
  const char* path = KeyTable[index];
  const char* parentPath = KeyTable[kKeyHostComponent];
  size_t parentChars = strlen(parentPath);
  if (!InPass() || strncmp(path, parentPath, parentChars) != 0 || path[parentChars] != '\\')
    return ERROR_INVALID_HANDLE;
  HKEY system = NULL, parent = NULL;
  if (OpenStoreSystemKey(&system) != ERROR_SUCCESS) return ERROR_INVALID_HANDLE;
  if (OpenStoreTreeKey(system, kKeyHostComponent, &parent) != ERROR_SUCCESS || !IsPassHandle(parent)) {
    CloseStoreKey(parent);
    CloseStoreKey(system);
    return ERROR_INVALID_HANDLE;
  }
  DWORD disposition = 0;
  LONG status = g_plat.regCreateKeyEx(parent, path + parentChars + 1, 0, NULL,
                                      REG_OPTION_VOLATILE | REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, NULL, key,
                                      &disposition);
  if (status != ERROR_SUCCESS) {
    *key = NULL;
    return status;
  }
  *fresh = disposition == REG_CREATED_NEW_KEY;
  *read = QueryRowKey(*key, info);
  const RowKeySeen* seen = &s_rowKeySeen[index];
  bool asLeft = *read && seen->known && info->lastWrite.QuadPart == seen->lastWrite && info->values == seen->rows &&
                info->subKeys == 0;
  if (!*fresh && !asLeft && IsRegistryLink(*key)) {
    g_plat.regCloseKey(*key);
    *key = NULL;
    return TVX_ERROR_KEY_IS_LINK;
  }
  return ERROR_SUCCESS;
}

bool QueryStoreKeyState(HKEY key, StoreKeyState* state) {
  KeyFullInfo info;
  bool read = QueryRowKey(key, &info);
  state->lastWrite = read ? info.lastWrite.QuadPart : 0;
  state->values = read ? info.values : 0;
  state->subKeys = read ? info.subKeys : 0;
  return read;
}

LONG BeginRowWrite(uint32_t index, const char* prefix, RowWrite* rows) {
  memset(rows, 0, sizeof *rows);
  rows->prefix = prefix;
  HKEY key = NULL;
  bool fresh = false;
  uint32_t links = 0;
  KeyFullInfo info;
  bool read = false;
  // Below the pass's own parent key in one step; the long way, one level
  // at a time from "SYSTEM", without a pass or where a link may stand.
  LONG status = OpenRowKeyInPass(index, &key, &fresh, &info, &read);
  if (status == ERROR_SUCCESS) {
    ClearFault(&s_keyFaults[index]);
  } else if (status == ERROR_INVALID_HANDLE || status == TVX_ERROR_KEY_IS_LINK || status == ERROR_KEY_DELETED) {
    status = MakeVolatileStoreKey(index, &key, &fresh, &links);
    if (status != ERROR_SUCCESS) return status;
    read = QueryRowKey(key, &info);
  } else {
    ReportFault(&s_keyFaults[index], kEvStoreKeyCreate, KeyTable[index], (uint32_t)status);
    return status;
  }
  rows->write = {index, key, ERROR_SUCCESS};
  rows->fresh = fresh;

  // The key holds what the agent's last write left only when nothing else
  // wrote it since: same last-write time, as many values as rows, no
  // subkey, and neither made anew nor a link removed on the way.
  RowKeySeen* seen = &s_rowKeySeen[index];
  rows->lastWrite = info.lastWrite.QuadPart;
  rows->whole = fresh || links != 0 || !read || !seen->known || info.lastWrite.QuadPart != seen->lastWrite ||
                info.values != seen->rows || info.subKeys != 0;
  rows->keptRows = rows->whole ? 0 : seen->rows;
  seen->known = false;  // until this write ends without failure

  // Keys planted below the row key go, leaf by leaf, a link among them
  // deleted itself; the key itself is kept, so that a reader never finds it
  // short. One that cannot be deleted is reported, and the rows are written.
  if (rows->whole && !fresh && (!read || info.subKeys != 0)) {
    LONG deleted = DeleteKeysBelow(key);
    if (deleted != ERROR_SUCCESS) {
      ReportFaultDebug(&s_rowKeyDeleteFaults[index], kEvRowKeyDelete, KeyTable[index], (uint32_t)deleted);
    } else {
      ClearFault(&s_rowKeyDeleteFaults[index]);
    }
  } else {
    ClearFault(&s_rowKeyDeleteFaults[index]);  // no subkey below it
  }
  return ERROR_SUCCESS;
}

// The bytes of the rows that the agent's writes left in each row key, in a
// fixed table (no heap): a row past a table's end is never compared, and is
// set in every pass.
enum : uint32_t { kCopiedVolumeRows = 64, kCopiedProgramRows = 8192 };
static uint8_t s_volumeRowCopy[kCopiedVolumeRows][sizeof(FileSystemRecord)];
static uint8_t s_programRowCopy[kCopiedProgramRows][sizeof(SoftwareRunningRecord)];

// The copy of row of the key at index, of size bytes; NULL when none is kept.
static uint8_t* RowCopy(uint32_t index, uint32_t row, uint32_t size) {
  if (index == kKeyFileSystem && row < kCopiedVolumeRows && size == sizeof(FileSystemRecord)) {
    return s_volumeRowCopy[row];
  }
  if (index == kKeySoftwareRunning && row < kCopiedProgramRows && size == sizeof(SoftwareRunningRecord)) {
    return s_programRowCopy[row];
  }
  return NULL;
}

void SetRowValue(RowWrite* rows, const void* data, uint32_t size) {
  uint32_t row = rows->rows++;
  char name[64];
  FormatRowValueName(name, sizeof name, rows->prefix, row);
  // The key holds what the agent's last write left: a row with the same
  // bytes as then is not set again.
  uint8_t* copy = RowCopy(rows->write.index, row, size);
  if (!rows->whole && row < rows->keptRows && copy != NULL && memcmp(copy, data, size) == 0) return;
  rows->changed = true;
  if (SetStoreValue(&rows->write, name, REG_BINARY, data, size) == ERROR_SUCCESS && copy != NULL) {
    memcpy(copy, data, size);
  }
}

uint32_t EndRowWrite(RowWrite* rows) {
  StoreWrite* write = &rows->write;
  if (rows->whole) {
    if (!rows->fresh) TrimRowValues(write, rows->prefix, rows->rows);
    rows->changed = true;
  } else {
    // The rows past the new end, which the key held after the last write.
    for (uint32_t row = rows->rows; row < rows->keptRows; row++) {
      char name[64];
      FormatRowValueName(name, sizeof name, rows->prefix, row);
      LONG status = g_plat.regDeleteValue(write->key, name);
      if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && write->status == ERROR_SUCCESS) {
        write->status = status;
      }
      rows->changed = true;
    }
  }
  // What the key holds now is remembered only when it is exactly the rows;
  // otherwise the next write is whole again.
  RowKeySeen* seen = &s_rowKeySeen[write->index];
  if (write->status == ERROR_SUCCESS) {
    KeyFullInfo info;
    if (!rows->changed) {
      *seen = {true, rows->lastWrite, rows->rows};
    } else if (QueryRowKey(write->key, &info) && info.values == rows->rows && info.subKeys == 0) {
      *seen = {true, info.lastWrite.QuadPart, rows->rows};
    }
  }
  g_plat.regCloseKey(write->key);
  write->key = NULL;
  return EndStoreWrite(write);
}

// True when name is the value name of one of the first rows rows of prefix
// ("%s%03X"), without regard to case as the registry compares names.
static bool IsRowValueName(const char* name, const char* prefix, uint32_t rows) {
  uint32_t row = 0;
  if (!ParseRowValueName(name, prefix, &row) || row >= rows) return false;
  char canonical[64];
  FormatRowValueName(canonical, sizeof canonical, prefix, row);
  return _stricmp(canonical, name) == 0;
}

void TrimRowValues(StoreWrite* write, const char* prefix, uint32_t rows) {
  // A value name may hold up to 16383 characters.
  char name[16384];
  DWORD index = 0;
  for (uint32_t step = 0; step < rows + kMaxTrimmedValues; step++) {
    DWORD nameChars = sizeof name;
    LONG status = g_plat.regEnumValue(write->key, index, name, &nameChars, NULL, NULL, NULL, NULL);
    if (status == ERROR_NO_MORE_ITEMS) return;
    if (status != ERROR_SUCCESS) break;  // the key failed: what it holds is not known
    if (IsRowValueName(name, prefix, rows)) {
      index++;
      continue;
    }
    status = g_plat.regDeleteValue(write->key, name);
    if (status != ERROR_SUCCESS) {
      if (write->status == ERROR_SUCCESS) write->status = status;
      index++;
    }
  }
  // Listing failed, or more values came than a trim deletes.
  if (write->status == ERROR_SUCCESS) write->status = ERROR_CANTREAD;
}

uint32_t StoreKeyValue(uint32_t index, const char* valueName, const void* data, uint32_t size) {
  char path[sizeof(TVX_STORE_ROOT) + kKeyTableSlot];
  snprintf(path, sizeof path, "%s\\%s", TVX_STORE_ROOT, KeyTable[index]);
  HKEY key = NULL;
  LONG status = CheckOpenedTreeKey(g_plat.regOpenKey(HKEY_LOCAL_MACHINE, path, &key), &key, KeyTable[index]);
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(kEvStoreKeyOpen, KeyTable[index], (uint32_t)status);
    return (uint32_t)status;
  }
  uint32_t result = StoreOneValue(index, key, valueName, data, size);
  g_plat.regCloseKey(key);
  return result;
}

uint32_t StoreSoftwareRevisions(const SoftwareRevisionsRecord* record) {
  return StoreRecord(kKeyHost, "SoftwareRevisions", record, sizeof *record);
}

uint32_t StoreApplianceSoftwareRevisions(const SoftwareRevisionsRecord* record) {
  return StoreRecord(kKeyAppliance, "SoftwareRevisions", record, sizeof *record);
}

uint32_t StoreMibStats(const MibStatsRecord* record) {
  return StoreRecord(kKeyHost, "MibStats", record, sizeof *record);
}

uint32_t StoreApplianceMibStats(const MibStatsRecord* record) {
  return StoreRecord(kKeyAppliance, "MibStats", record, sizeof *record);
}

uint32_t StoreOsInformation(const OsInformationRecord* record) {
  return StoreRecord(kKeyHostComponent, "OSInformation", record, sizeof *record);
}

uint32_t StoreApliMisc(const ApliMiscRecord* record) {
  // The key is made at start on an appliance and never created here.
  return StoreRecord(kKeyApplianceComponent, "ApliMisc", record, sizeof *record);
}

uint32_t StoreAgentsVersion(void) {
  uint8_t record[kAgentsVerSize];
  memset(record, 0, sizeof record);
  memcpy(record, TVX_AGENTS_VERSION_TEXT, sizeof TVX_AGENTS_VERSION_TEXT - 1);
  return StoreKeyValue(kKeySoftwareVersion, "AgentsVer", record, sizeof record);
}

uint32_t StoreTrapData(const char* text) {
  return StoreKeyValue(kKeyGenericTrap, "TrapData", text, kTrapDataSize);
}

uint32_t StoreCriticalSoftwareUpdate(void) {
  uint8_t zero[kCriticalSoftwareUpdateSize];
  memset(zero, 0, sizeof zero);
  return StoreKeyValue(kKeyCriticalSoftwareUpdate, "CriticalSoftwareUpdateData", zero, sizeof zero);
}

uint32_t StoreAppError(const uint8_t* buffer) {
  return StoreKeyValue(kKeyAppError, "AppError", buffer, kAppErrorSize);
}

// The rows are updated in place, so that a volume that went away leaves no
// stale row behind and a reader never finds the table short.
uint32_t StoreFileSystems(const FileSystemNode* head) {
  RowWrite rows;
  LONG status = BeginRowWrite(kKeyFileSystem, TVX_FILESYSTEM_ROW_PREFIX, &rows);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  for (const FileSystemNode* node = head; node != NULL; node = node->next) {
    SetRowValue(&rows, &node->row, sizeof node->row);
  }
  return EndRowWrite(&rows);
}

uint32_t StoreMibStatusArray(const MibStatusArrayRecord* record) {
  HKEY system = NULL;
  LONG status = OpenStoreSystemKey(&system);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  HKEY key = NULL;
  status = OpenStoreTreeKey(system, kKeyMibStatusArray, &key);
  if (status == ERROR_SUCCESS) {
    NoteStoreKeyWritten(key);
    status = (LONG)StoreOneValue(kKeyMibStatusArray, key, "MibStatusArray", record, sizeof *record);
    CloseStoreKey(key);
  }
  CloseStoreKey(system);
  return (uint32_t)status;
}
