// Volatile key tree and fixed-size value writers of the registry store.
#include "store/store.h"

#include <stdio.h>
#include <string.h>

#include "contract/events.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"
#include "store/clienttable.h"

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

FaultMemory* StoreSystemKeyFault(void) { return &s_systemFault; }

// Keys that CreateStoreKeys makes at every start, in this order. Missing
// parents ("TarvexHost", "TarvexHost\Host\Component") come with them.
static const uint32_t kStartKeys[] = {
    kKeyHost,         kKeyCpuUsage,     kKeyFileSystem,
    kKeySoftwareRunning, kKeySoftwareRunningTrap, kKeyGenericTrap,
    kKeyCriticalSoftwareUpdate, kKeySoftwareVersion, kKeyAppError,
};

// Creates one KeyTable path volatile below root; reports a failure with the
// path.
static uint32_t CreateVolatileKey(HKEY root, uint32_t index) {
  HKEY key = NULL;
  LONG status = g_plat.regCreateKeyEx(root, KeyTable[index], 0, NULL, REG_OPTION_VOLATILE,
                                      KEY_ALL_ACCESS, NULL, &key, NULL);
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

// True when KeyTable[index] below "SYSTEM" is gone (does not exist); a key
// that exists, or that fails to open for another reason, is not made again.
static bool StoreKeyGone(HKEY system, uint32_t index) {
  HKEY key = NULL;
  LONG status = g_plat.regOpenKey(system, KeyTable[index], &key);
  if (status == ERROR_SUCCESS) g_plat.regCloseKey(key);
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
    failed = g_plat.regCreateKeyEx(system, KeyTable[index], 0, NULL, REG_OPTION_VOLATILE,
                                   KEY_ALL_ACCESS, NULL, &key, NULL);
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
  status = g_plat.regOpenKey(*system, KeyTable[index], key);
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

// "SYSTEM\<KeyTable path>", the full path of a store key below
// HKEY_LOCAL_MACHINE.
static void StoreKeyPath(char* out, size_t size, uint32_t index) {
  snprintf(out, size, "%s\\%s", TVX_STORE_ROOT, KeyTable[index]);
}

LONG CreateVolatileStoreKey(uint32_t index, HKEY* key) {
  char path[sizeof(TVX_STORE_ROOT) + kKeyTableSlot];
  StoreKeyPath(path, sizeof path, index);
  LONG status = g_plat.regCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_VOLATILE,
                                      KEY_ALL_ACCESS, NULL, key, NULL);
  if (status != ERROR_SUCCESS) {
    ReportFault(&s_keyFaults[index], kEvStoreKeyCreate, KeyTable[index], (uint32_t)status);
  } else {
    ClearFault(&s_keyFaults[index]);
  }
  return status;
}

// Deleting the key drops the rows of entries that left the list; a key that
// cannot be deleted keeps its higher rows, and the rewrite goes on.
LONG RecreateRowKey(uint32_t index, HKEY* key) {
  char path[sizeof(TVX_STORE_ROOT) + kKeyTableSlot];
  StoreKeyPath(path, sizeof path, index);
  LONG status = g_plat.regDeleteKey(HKEY_LOCAL_MACHINE, path);
  if (status != ERROR_SUCCESS) {
    ReportFaultDebug(&s_rowKeyDeleteFaults[index], kEvRowKeyDelete, KeyTable[index], (uint32_t)status);
  } else {
    ClearFault(&s_rowKeyDeleteFaults[index]);
  }
  return CreateVolatileStoreKey(index, key);
}

uint32_t StoreKeyValue(uint32_t index, const char* valueName, const void* data, uint32_t size) {
  char path[sizeof(TVX_STORE_ROOT) + kKeyTableSlot];
  snprintf(path, sizeof path, "%s\\%s", TVX_STORE_ROOT, KeyTable[index]);
  HKEY key = NULL;
  LONG status = g_plat.regOpenKey(HKEY_LOCAL_MACHINE, path, &key);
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

// The row key is deleted and made again before every rewrite, so that a
// volume that went away leaves no stale row behind.
uint32_t StoreFileSystems(const FileSystemNode* head) {
  HKEY key = NULL;
  LONG status = RecreateRowKey(kKeyFileSystem, &key);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  StoreWrite rows = {kKeyFileSystem, key, ERROR_SUCCESS};
  uint32_t row = 0;
  for (const FileSystemNode* node = head; node != NULL; node = node->next, row++) {
    char name[sizeof TVX_FILESYSTEM_ROW_PREFIX + 8];
    FormatRowValueName(name, sizeof name, TVX_FILESYSTEM_ROW_PREFIX, row);
    SetStoreValue(&rows, name, REG_BINARY, &node->row, sizeof node->row);
  }
  g_plat.regCloseKey(key);
  return EndStoreWrite(&rows);
}

uint32_t StoreMibStatusArray(const MibStatusArrayRecord* record) {
  HKEY system = NULL;
  LONG status = g_plat.regOpenKeyEx(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, 0, KEY_READ, &system);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  HKEY key = NULL;
  status = g_plat.regOpenKeyEx(system, KeyTable[kKeyMibStatusArray], 0, KEY_WRITE, &key);
  if (status == ERROR_SUCCESS) {
    status = (LONG)StoreOneValue(kKeyMibStatusArray, key, "MibStatusArray", record, sizeof *record);
    g_plat.regCloseKey(key);
  }
  g_plat.regCloseKey(system);
  return (uint32_t)status;
}
