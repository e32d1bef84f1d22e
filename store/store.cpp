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

FaultMemory* StoreSystemKeyFault(void) { return &s_systemFault; }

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

uint32_t HealStoreKeys(volatile uint32_t* clientCount) {
  HKEY system = NULL;
  if (g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, &system) != ERROR_SUCCESS) return 0;
  uint32_t made = 0;
  uint32_t first = 0;
  LONG failed = ERROR_SUCCESS;
  uint32_t failedIndex = 0;
  uint32_t volatileKeys[sizeof kStartKeys / sizeof kStartKeys[0] + 2];
  uint32_t n = 0;
  for (uint32_t index : kStartKeys) volatileKeys[n++] = index;
  if (g_plat.isAppliance()) {
    volatileKeys[n++] = kKeyAppliance;
    volatileKeys[n++] = kKeyApplianceComponent;
  }
  for (uint32_t i = 0; i < n && failed == ERROR_SUCCESS; i++) {
    uint32_t index = volatileKeys[i];
    if (!StoreKeyGone(system, index)) continue;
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
  if (failed == ERROR_SUCCESS &&
      (StoreKeyGone(system, kKeyClients) || StoreKeyGone(system, kKeyClientsTable))) {
    if (CreateClientKeys(clientCount) == 0 && made++ == 0) first = kKeyClientsTable;
  }
  g_plat.regCloseKey(system);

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
}

LONG OpenStoreRecordKey(uint32_t index, HKEY* system, HKEY* key) {
  *system = NULL;
  *key = NULL;
  LONG status = g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, system);
  if (status != ERROR_SUCCESS) {
    ReportFault(&s_systemFault, kEvSystemKeyOpen, NULL, (uint32_t)status);
    return status;
  }
  ClearFault(&s_systemFault);
  // A key reached through a registry link is another program's: refused.
  status = CheckOpenedTreeKey(g_plat.regOpenKey(*system, KeyTable[index], key), key, KeyTable[index]);
  if (status != ERROR_SUCCESS) {
    ReportFault(&s_keyFaults[index], kEvStoreKeyOpen, KeyTable[index], (uint32_t)status);
    g_plat.regCloseKey(*system);
    *system = NULL;
    return status;
  }
  ClearFault(&s_keyFaults[index]);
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
  g_plat.regCloseKey(key);
  g_plat.regCloseKey(system);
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

// True when the open key's last-write time and its numbers of values and
// subkeys could be read into *info.
static bool QueryRowKey(HKEY key, KeyFullInfo* info) {
  ULONG got = 0;
  memset(info, 0, sizeof *info);
  NTSTATUS status = g_plat.ntQueryKey(key, kKeyFullInformation, info, sizeof *info, &got);
  return status >= 0 && got >= offsetof(KeyFullInfo, className);
}

LONG BeginRowWrite(uint32_t index, const char* prefix, RowWrite* rows) {
  memset(rows, 0, sizeof *rows);
  rows->prefix = prefix;
  HKEY key = NULL;
  bool fresh = false;
  uint32_t links = 0;
  LONG status = MakeVolatileStoreKey(index, &key, &fresh, &links);
  if (status != ERROR_SUCCESS) return status;
  rows->write = {index, key, ERROR_SUCCESS};
  rows->fresh = fresh;

  // The key holds what the agent's last write left only when nothing else
  // wrote it since: same last-write time, as many values as rows, no
  // subkey, and neither made anew nor a link removed on the way.
  KeyFullInfo info;
  bool read = QueryRowKey(key, &info);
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
  LONG status = g_plat.regOpenKeyEx(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, 0, KEY_READ, &system);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  HKEY key = NULL;
  status = CheckOpenedTreeKey(g_plat.regOpenKeyEx(system, KeyTable[kKeyMibStatusArray], 0, KEY_WRITE, &key), &key,
                              KeyTable[kKeyMibStatusArray]);
  if (status == ERROR_SUCCESS) {
    status = (LONG)StoreOneValue(kKeyMibStatusArray, key, "MibStatusArray", record, sizeof *record);
    g_plat.regCloseKey(key);
  }
  g_plat.regCloseKey(system);
  return (uint32_t)status;
}
