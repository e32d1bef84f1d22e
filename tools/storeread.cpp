// Read-only access to the host store for the tools.
#include "tools/storeread.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "contract/keytable.h"
#include "contract/shared_section.h"
#include "tools/stampcheck.h"

// The keys below HKEY_LOCAL_MACHINE\SYSTEM that this agent writes values
// into: host records, OS information, the row tables, versions, traps,
// errors, critical updates, the appliance keys, and the client table.
const uint32_t kAgentStoreKeys[] = {
    kKeyHost, kKeyHostComponent, kKeyCpuUsage, kKeyFileSystem, kKeySoftwareRunning,
    kKeySoftwareVersion, kKeyGenericTrap, kKeyAppError, kKeySoftwareRunningTrap,
    kKeyCriticalSoftwareUpdate, kKeyAppliance, kKeyApplianceComponent,
    kKeyClients, kKeyClientsTable,
};
const size_t kAgentStoreKeyCount = sizeof kAgentStoreKeys / sizeof kAgentStoreKeys[0];

// Opens the store key in one step, read access only, so the reader can run
// beside the agent without disturbing it.
LONG OpenStoreKey(const char* path, HKEY* key) {
  char full[16 + kKeyTableSlot];
  snprintf(full, sizeof full, "SYSTEM\\%s", path);
  return RegOpenKeyExA(HKEY_LOCAL_MACHINE, full, 0, KEY_QUERY_VALUE, key);
}

// Reads one value whole: asks for its size, then reads it, again when it
// grew in between (the agent may be writing it at that moment).
LONG ReadStoreValue(const char* path, const char* name, StoreValue* value) {
  memset(value, 0, sizeof *value);
  snprintf(value->name, sizeof value->name, "%s", name);
  HKEY key;
  LONG status = OpenStoreKey(path, &key);
  if (status != ERROR_SUCCESS) return status;
  for (int attempt = 0; attempt < 4; attempt++) {
    DWORD size = 0;
    status = RegQueryValueExA(key, name, NULL, &value->type, NULL, &size);
    if (status != ERROR_SUCCESS) break;
    free(value->data);
    value->data = size > 0 ? (uint8_t*)malloc(size) : NULL;
    if (size > 0 && value->data == NULL) {
      status = ERROR_NOT_ENOUGH_MEMORY;
      break;
    }
    value->size = size;
    status = RegQueryValueExA(key, name, NULL, &value->type, value->data, &value->size);
    if (status != ERROR_MORE_DATA) break;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) FreeStoreValue(value);
  return status;
}

// Releases the data of a value.
void FreeStoreValue(StoreValue* value) {
  free(value->data);
  value->data = NULL;
  value->size = 0;
}

// Reads the value at index whole, sizing its buffer from the key's largest
// value and growing it when a value grew in between.
LONG ReadValueAt(HKEY key, DWORD index, StoreValue* value) {
  memset(value, 0, sizeof *value);
  DWORD maxData = 0;
  LONG status = RegQueryInfoKeyA(key, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, &maxData, NULL, NULL);
  if (status != ERROR_SUCCESS) return status;
  for (int attempt = 0; attempt < 4; attempt++) {
    DWORD capacity = maxData > 0 ? maxData : 1;
    value->data = (uint8_t*)malloc(capacity);
    if (value->data == NULL) return ERROR_NOT_ENOUGH_MEMORY;
    DWORD nameLength = sizeof value->name;
    value->size = capacity;
    status = RegEnumValueA(key, index, value->name, &nameLength, NULL, &value->type, value->data, &value->size);
    if (status == ERROR_SUCCESS) {
      if (value->size == 0) FreeStoreValue(value);
      return status;
    }
    FreeStoreValue(value);
    if (status != ERROR_MORE_DATA) return status;
    // Either the name is too long or the data grew: retry with more room
    // for the data; a too-long name fails again and is given up.
    DWORD need = 0;
    nameLength = sizeof value->name;
    LONG probe = RegEnumValueA(key, index, value->name, &nameLength, NULL, NULL, NULL, &need);
    if (probe != ERROR_SUCCESS) return status;
    maxData = need;
  }
  return status;
}

// Walks the values by index until the key has no more. Only "more data" (a
// name too long to read) lets the walk go on past a failed read; every
// other error ends it, so a deleted key cannot hold it for 2^32 indices.
LONG ForEachStoreValue(HKEY key, StoreValueVisit visit, void* context) {
  for (DWORD i = 0; i < 0xFFFFFFFFu; i++) {
    StoreValue value;
    LONG read = ReadValueAt(key, i, &value);
    if (read == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (read == ERROR_MORE_DATA) continue;
    if (read != ERROR_SUCCESS) return read;
    visit(&value, context);
    FreeStoreValue(&value);
  }
  return ERROR_SUCCESS;
}

// Counts the values of a store key.
LONG CountStoreValues(const char* path, DWORD* count) {
  HKEY key;
  *count = 0;
  LONG status = OpenStoreKey(path, &key);
  if (status != ERROR_SUCCESS) return status;
  status = RegQueryInfoKeyA(key, NULL, NULL, NULL, NULL, NULL, NULL, count, NULL, NULL, NULL, NULL);
  RegCloseKey(key);
  return status;
}

// The key's last-write time from RegQueryInfoKey, from 100 ns units since
// 1601 to seconds since 1970.
LONG StoreKeyLastWrite(const char* path, int64_t* unixSeconds) {
  HKEY key;
  LONG status = OpenStoreKey(path, &key);
  if (status != ERROR_SUCCESS) return status;
  FILETIME written = {};
  status = RegQueryInfoKeyA(key, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, &written);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return status;
  const uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
  uint64_t t = ((uint64_t)written.dwHighDateTime << 32) | written.dwLowDateTime;
  *unixSeconds = t > kUnixEpoch ? (int64_t)((t - kUnixEpoch) / 10000000ull) : 0;
  return ERROR_SUCCESS;
}

// The system clock as a FILETIME.
uint64_t FileTimeNow(void) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
}

// Reads the value whole and checks it.
int ReadPassStamp(const PassStampRecord* previous, PassStampRecord* stamp, LONG* status) {
  StoreValue value;
  *status = ReadStoreValue(KeyTable[kKeyHost], TVX_PASS_STAMP_VALUE, &value);
  if (*status != ERROR_SUCCESS) {
    memset(stamp, 0, sizeof *stamp);
    return *status == ERROR_FILE_NOT_FOUND ? kStampMissing : kStampUnreadable;
  }
  int verdict = CheckPassStamp(value.type, value.data, value.size, FileTimeNow(), previous, stamp);
  FreeStoreValue(&value);
  return verdict;
}

// Opens the process for a limited query: one that ended, or whose id now
// names a process made at another time, is gone; one that refuses the
// query exists.
int StampProcessState(const PassStampRecord* stamp) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, stamp->processId);
  if (process == NULL) return GetLastError() == ERROR_ACCESS_DENIED ? kStampProcessUnverified : kStampProcessGone;
  DWORD exitCode = 0;
  FILETIME created, exited, kernel, user;
  int state = kStampProcessAlive;
  if (GetExitCodeProcess(process, &exitCode) && exitCode != STILL_ACTIVE) {
    state = kStampProcessGone;
  } else if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    state = kStampProcessUnverified;
  } else if (stamp->processCreated != 0 &&
             (((uint64_t)created.dwHighDateTime << 32) | created.dwLowDateTime) != stamp->processCreated) {
    state = kStampProcessGone;
  }
  CloseHandle(process);
  return state;
}

// The words the tools show for the stamp's process.
const char* StampProcessMeaning(int process) {
  switch (process) {
    case kStampProcessAlive: return "runs";
    case kStampProcessGone: return "has ended";
    default: return "runs (not looked into: access denied)";
  }
}

// The word as it stands, but "started" and "running" of a process that is gone.
uint32_t CheckedAgentState(uint32_t sharedState, int verdict, const PassStampRecord* stamp, int* process) {
  *process = verdict == kStampTrusted ? StampProcessState(stamp) : kStampProcessGone;
  if (sharedState != kStateStarted && sharedState != kStateRunning) return sharedState;
  return *process == kStampProcessGone ? kStateStopped : sharedState;
}
