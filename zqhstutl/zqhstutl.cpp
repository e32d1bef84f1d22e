// zqhstutl.dll: the suite's utility library. Event reporting, global object
// names, the task list, SMBIOS over the firmware table, the local SNMP
// community and lock, and the appliance test. Settings are read from the
// registry where they are used; see zqhstutl.h for each of them.
#include <windows.h>
#include <winternl.h>
#include <snmp.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "contract/eventdetail.h"
#include "contract/settings.h"
#include "zqhstutl/smbios_walk.h"
#include "zqhstutl/tasklist_walk.h"
#include "zqhstutl/zqhstutl.h"

// Settings key of the suite's management service below HKEY_LOCAL_MACHINE.
static const char kParametersKey[] = "System\\CurrentControlSet\\Services\\ZqMgHost\\Parameters";
// The management service's own key, parent of the volatile status key.
static const char kServiceKey[] = "System\\CurrentControlSet\\Services\\ZqMgHost";
// Volatile key of facts the suite's agents record for each other.
static const char kStatusSubkey[] = "Status";
// Communities of the host's SNMP service: value name = community, REG_DWORD
// data = rights.
static const char kValidCommunitiesKey[] =
    "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ValidCommunities";
// Lowest community right that lets GET requests through (READ ONLY); the
// others are NONE 1, NOTIFY 2, READ WRITE 8, READ CREATE 16.
static const DWORD kSnmpRightsReadOnly = 4;

static const char kEventSource[] = TVX_EVENT_SOURCE;
static const char kSnmpMutexBase[] = "TarvexSnmpMutex";
static const char kGlobalPrefix[] = "Global\\";

// The 'RSMB' firmware table provider.
static const DWORD kProviderRsmb = ('R' << 24) | ('S' << 16) | ('M' << 8) | 'B';

// Serialises the event source handle and the SMBIOS state.
static CRITICAL_SECTION g_lock;
static HANDLE g_eventSource;

// Firmware table read by InitSMBIOS: the whole raw block and the bounds of
// its structure table.
static uint8_t* g_smbiosRaw;
static const uint8_t* g_smbiosBegin;
static const uint8_t* g_smbiosEnd;
static int g_smbiosAvailable;

// The suite-wide SNMP lock, opened on first use.
static HANDLE volatile g_snmpMutex;

// ---- Module life ------------------------------------------------------------

// Sets up the lock when the module is mapped and lets go of what it holds
// when it is unloaded by FreeLibrary; at process exit the system cleans up.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    InitializeCriticalSection(&g_lock);
  } else if (reason == DLL_PROCESS_DETACH && reserved == NULL) {
    if (g_eventSource != NULL) DeregisterEventSource(g_eventSource);
    g_eventSource = NULL;
    free(g_smbiosRaw);
    g_smbiosRaw = NULL;
    if (g_snmpMutex != NULL) CloseHandle(g_snmpMutex);
    g_snmpMutex = NULL;
    DeleteCriticalSection(&g_lock);
  }
  return TRUE;
}

// ---- Settings ---------------------------------------------------------------

// Reads a REG_DWORD setting of the Parameters key. Returns 1 and sets *value
// only when the value exists with that type and size.
static int ReadParameterDword(const char* name, DWORD* value) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return 0;
  DWORD type = 0, data = 0, size = sizeof(data);
  LONG status = RegQueryValueExA(key, name, NULL, &type, (LPBYTE)&data, &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(data)) return 0;
  *value = data;
  return 1;
}

// ---- Event reporting --------------------------------------------------------

// The system's text for a Windows error, without its line end and final
// full stop; empty when the system has none.
static void SystemErrorText(uint32_t error, char* out, size_t size) {
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), out, (DWORD)size, NULL);
  if (n >= size) n = 0;
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ' || out[n - 1] == '.')) n--;
  out[n] = 0;
}

// The entry type of the event log for a report of code.
static WORD EntryType(uint32_t code, int debugLevel) {
  if (debugLevel) return EVENTLOG_INFORMATION_TYPE;
  switch (EventEntryTypeOf(code)) {
    case kEventEntryWarning: return EVENTLOG_WARNING_TYPE;
    case kEventEntryInformation: return EVENTLOG_INFORMATION_TYPE;
    case kEventEntryError: break;
  }
  return EVENTLOG_ERROR_TYPE;
}

// Hands one report to the event log, unless it is a debug report that the
// "DebugEvents" setting does not ask for. The code is
// the entry's event id and its list entry gives the entry's type; the
// strings are the code, the text and the detail (with the system's text of
// a Windows error, or the name of a registry type, where the list says the
// detail is one); the data is the code and the detail as two little-endian
// 32-bit words.
static void Report(uint32_t code, const char* text, uint32_t detail, int debugLevel) {
  EnterCriticalSection(&g_lock);
  int log = 1;
  if (debugLevel) {
    DWORD wanted = 0;
    log = ReadParameterDword("DebugEvents", &wanted) && wanted != 0;
  }
  if (log) {
    if (g_eventSource == NULL) g_eventSource = RegisterEventSourceA(NULL, kEventSource);
    if (g_eventSource != NULL) {
      char codeText[16], systemText[256], detailText[320];
      snprintf(codeText, sizeof(codeText), "0x%08X", (unsigned)code);
      systemText[0] = 0;
      if (EventDetailIsSystemError(code, detail)) SystemErrorText(detail, systemText, sizeof systemText);
      FormatEventDetail(code, detail, systemText, detailText, sizeof detailText);
      const char* strings[3] = {codeText, text != NULL ? text : "", detailText};
      uint32_t data[2] = {code, detail};
      ReportEventA(g_eventSource, EntryType(code, debugLevel), 0, code, NULL, 3, sizeof(data), strings, data);
    }
  }
  LeaveCriticalSection(&g_lock);
}

// Logs an error entry for a failure the caller detected.
extern "C" ZQAPI void TvxMgmtReportError(uint32_t code, const char* text, uint32_t detail) {
  Report(code, text, detail, 0);
}

// Logs an informational entry for a failure worth a trace only.
extern "C" ZQAPI void TvxMgmtReportErrorDebug(uint32_t code, const char* text, uint32_t detail) {
  Report(code, text, detail, 1);
}

// ---- Names and editions -----------------------------------------------------

// Tells whether Terminal Services are present, the documented way: ask
// VerifyVersionInfo whether the suite mask holds VER_SUITE_TERMINAL. Named
// objects shared by all sessions then need the global namespace.
extern "C" ZQAPI int IsTerminalServicesEnabled(void) {
  OSVERSIONINFOEXA info;
  memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  info.wSuiteMask = VER_SUITE_TERMINAL;
  DWORDLONG mask = 0;
  VER_SET_CONDITION(mask, VER_SUITENAME, VER_AND);
  return VerifyVersionInfoA(&info, VER_SUITENAME, mask) ? 1 : 0;
}

// Writes "Global\" followed by baseName into buffer, cutting the base name so
// that the whole name with its NUL fits in ZQ_MUTEX_NAME_MAX bytes.
extern "C" ZQAPI void MakeGlobalMutex(const char* baseName, char* buffer) {
  if (buffer == NULL) return;
  if (baseName == NULL) baseName = "";
  snprintf(buffer, ZQ_MUTEX_NAME_MAX, "%s%s", kGlobalPrefix, baseName);
}

// Non-zero when the setting "Appliance" (REG_DWORD) is present and non-zero.
extern "C" ZQAPI int IsAppliance(void) {
  DWORD value = 0;
  return ReadParameterDword("Appliance", &value) && value != 0 ? 1 : 0;
}

// ---- Task list --------------------------------------------------------------

// Size of the first process query's buffer: the size the last successful
// query needed, with room for processes started since. Shared by all
// threads; a stale value only costs one more query.
static volatile LONG g_taskQueryBytes = 64 * 1024;
// Largest answer the task list accepts. A host flooded with processes
// beyond it gets no task list in that call rather than an unbounded buffer.
static const ULONG kTaskQueryMaxBytes = 256u * 1024 * 1024;
static const int kTaskQueryAttempts = 8;
static const NTSTATUS kStatusInfoLengthMismatch = (NTSTATUS)0xC0000004;

// Reads the running processes with one native process query and returns
// them as a malloc'd block of *count entries (process id, image name in the
// ANSI code page), one per process, the idle and System processes included,
// named as the Toolhelp process walk names them. A buffer that proves too
// small is grown to the size the query asks for, with room for processes
// started meanwhile, and the query is made again. Returns null with *count
// 0 when the query fails or finds nothing.
extern "C" ZQAPI void* GetTaskList(uint32_t* count) {
  if (count == NULL) return NULL;
  *count = 0;
  ULONG size = (ULONG)g_taskQueryBytes;
  void* answer = NULL;
  ULONG length = 0;
  NTSTATUS status = kStatusInfoLengthMismatch;
  for (int attempt = 0; attempt < kTaskQueryAttempts && status == kStatusInfoLengthMismatch;
       attempt++) {
    free(answer);
    answer = malloc(size);
    if (answer == NULL) return NULL;
    length = 0;
    status = NtQuerySystemInformation(SystemProcessInformation, answer, size, &length);
    if (status == kStatusInfoLengthMismatch) {
      ULONG wanted = length > size ? length : size;
      if (wanted > kTaskQueryMaxBytes) break;
      size = wanted + wanted / 4 + 16384;
    }
  }
  if (!NT_SUCCESS(status) || length > size) {
    free(answer);
    return NULL;
  }
  if (length <= kTaskQueryMaxBytes)
    InterlockedExchange(&g_taskQueryBytes, (LONG)(length + length / 4 + 16384));

  uint32_t found = TaskEntriesFromProcessInformation(answer, length, NULL, 0);
  ZqTaskEntry* block = found > 0 ? (ZqTaskEntry*)malloc((size_t)found * sizeof(ZqTaskEntry)) : NULL;
  if (block != NULL) TaskEntriesFromProcessInformation(answer, length, block, found);
  free(answer);
  if (block == NULL) return NULL;
  *count = found;
  return block;
}

// ---- Removable drives -------------------------------------------------------

// Records that a removable drive was seen: REG_DWORD "RemoveableDrivePresent"
// = 1 under the volatile key ZqMgHost\Status, so the fact lasts until the
// next boot. The service key itself is opened (or made) non-volatile first:
// letting the volatile create make it would leave no room for its
// non-volatile settings keys until the next boot.
extern "C" ZQAPI void SetRemoveableDrivePresent(void) {
  HKEY service, status;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, NULL, REG_OPTION_NON_VOLATILE,
                      KEY_CREATE_SUB_KEY, NULL, &service, NULL) != ERROR_SUCCESS)
    return;
  LONG result = RegCreateKeyExA(service, kStatusSubkey, 0, NULL, REG_OPTION_VOLATILE, KEY_SET_VALUE,
                                NULL, &status, NULL);
  RegCloseKey(service);
  if (result != ERROR_SUCCESS) return;
  DWORD one = 1;
  RegSetValueExA(status, "RemoveableDrivePresent", 0, REG_DWORD, (const BYTE*)&one, sizeof(one));
  RegCloseKey(status);
}

// ---- SMBIOS -----------------------------------------------------------------

// Reads the SMBIOS table from the 'RSMB' firmware table into the heap. A
// table already read stays as it is, so records handed out before remain
// valid until DeinitSMBIOS. Returns non-zero when a table is held.
extern "C" ZQAPI int InitSMBIOS(void) {
  EnterCriticalSection(&g_lock);
  if (g_smbiosRaw == NULL) {
    // The table can change size between the two calls only by growing; try
    // once more with the larger size before giving up.
    for (int attempt = 0; attempt < 2 && g_smbiosRaw == NULL; attempt++) {
      UINT size = GetSystemFirmwareTable(kProviderRsmb, 0, NULL, 0);
      if (size == 0) break;
      uint8_t* raw = (uint8_t*)malloc(size);
      if (raw == NULL) break;
      UINT got = GetSystemFirmwareTable(kProviderRsmb, 0, raw, size);
      if (got == 0 || got > size) {
        free(raw);
        continue;
      }
      if (!SmbiosTableBounds(raw, got, &g_smbiosBegin, &g_smbiosEnd)) {
        free(raw);
        break;
      }
      g_smbiosRaw = raw;
      g_smbiosAvailable = SmbiosCountStructures(g_smbiosBegin, g_smbiosEnd) > 0;
    }
  }
  int ok = g_smbiosRaw != NULL;
  LeaveCriticalSection(&g_lock);
  return ok;
}

// Non-zero when the table read holds at least one whole structure.
extern "C" ZQAPI int IsSMBIOSAvailable(void) {
  EnterCriticalSection(&g_lock);
  int available = g_smbiosRaw != NULL && g_smbiosAvailable;
  LeaveCriticalSection(&g_lock);
  return available;
}

// Finds the instance-th (0 = first) structure of the given type. On success
// *record addresses its formatted area, whose length byte bytes and string
// set lie inside the table; the record stays valid until DeinitSMBIOS.
extern "C" ZQAPI int SmbGetRecordByType(uint8_t type, int instance, const uint8_t** record) {
  if (record == NULL) return 0;
  EnterCriticalSection(&g_lock);
  const uint8_t* found = NULL;
  if (g_smbiosRaw != NULL) found = SmbiosFindStructure(g_smbiosBegin, g_smbiosEnd, type, instance);
  LeaveCriticalSection(&g_lock);
  if (found == NULL) return 0;
  *record = found;
  return 1;
}

// Releases the table. Harmless without a table (after a failed InitSMBIOS,
// or twice).
extern "C" ZQAPI void DeinitSMBIOS(void) {
  EnterCriticalSection(&g_lock);
  free(g_smbiosRaw);
  g_smbiosRaw = NULL;
  g_smbiosBegin = g_smbiosEnd = NULL;
  g_smbiosAvailable = 0;
  LeaveCriticalSection(&g_lock);
}

// ---- SNMP -------------------------------------------------------------------

// Copies text into buffer when it fits whole with its NUL. A community cut
// short would be refused by the agent, so a name too long is not used.
static int CopyWhole(const char* text, size_t length, char* buffer, uint32_t size) {
  if (length >= size) return 0;
  memcpy(buffer, text, length);
  buffer[length] = '\0';
  return 1;
}

// Picks a community from the SNMP service's ValidCommunities key. With
// readable set, only a community whose REG_DWORD rights are READ ONLY or
// more qualifies; otherwise the first name that fits does. Returns 1 when
// one was copied into buffer.
static int PickValidCommunity(char* buffer, uint32_t size, int readable) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kValidCommunitiesKey, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return 0;
  int found = 0;
  for (DWORD index = 0; !found; index++) {
    char name[256];
    DWORD data[64];  // rights are one REG_DWORD; room for odd entries too
    DWORD nameLength = sizeof(name), type = 0, dataSize = sizeof(data);
    LONG status = RegEnumValueA(key, index, name, &nameLength, NULL, &type, (LPBYTE)data, &dataSize);
    if (status == ERROR_MORE_DATA) continue;  // name or data too long for a community entry
    if (status != ERROR_SUCCESS) break;       // ERROR_NO_MORE_ITEMS or a real failure
    if (nameLength == 0) continue;            // the default value names no community
    if (readable && (type != REG_DWORD || dataSize != sizeof(DWORD) || data[0] < kSnmpRightsReadOnly))
      continue;
    found = CopyWhole(name, nameLength, buffer, size);
  }
  RegCloseKey(key);
  return found;
}

// Copies our own setting "Community" (REG_SZ) into buffer. Returns 1 when it
// exists, is not empty and fits.
static int PickConfiguredCommunity(char* buffer, uint32_t size) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kParametersKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return 0;
  char text[256];
  DWORD type = 0, bytes = sizeof(text);
  LONG status = RegQueryValueExA(key, "Community", NULL, &type, (LPBYTE)text, &bytes);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || type != REG_SZ) return 0;
  // The stored string need not carry its NUL.
  size_t length = strnlen(text, bytes);
  if (length == 0) return 0;
  return CopyWhole(text, length, buffer, size);
}

// Writes a community that the local SNMP agent accepts for GET requests:
// the first of ValidCommunities with READ ONLY rights or more, else our
// setting "Community", else the first name in ValidCommunities whatever its
// rights, else the empty string. The buffer is NUL-terminated within size;
// *flags is set to 0.
extern "C" ZQAPI void GetCommunityString(char* buffer, uint32_t size, uint32_t* flags) {
  if (flags != NULL) *flags = 0;
  if (buffer == NULL || size == 0) return;
  buffer[0] = '\0';
  if (PickValidCommunity(buffer, size, 1)) return;
  if (PickConfiguredCommunity(buffer, size)) return;
  if (PickValidCommunity(buffer, size, 0)) return;
  buffer[0] = '\0';
}

// Opens the suite-wide SNMP mutex on first use: "TarvexSnmpMutex", in the
// global namespace when Terminal Services are present. Two threads racing
// here keep the first handle stored. Null, with the reason in *error, when
// the lock cannot be had at all: the name is taken by an object of another
// type (ERROR_INVALID_HANDLE), or by a mutex this account may not use.
static HANDLE SnmpMutex(DWORD* error) {
  HANDLE mutex = g_snmpMutex;
  if (mutex != NULL) return mutex;
  char name[ZQ_MUTEX_NAME_MAX];
  if (IsTerminalServicesEnabled())
    MakeGlobalMutex(kSnmpMutexBase, name);
  else
    snprintf(name, sizeof(name), "%s", kSnmpMutexBase);
  mutex = CreateMutexA(NULL, FALSE, name);
  *error = GetLastError();
  // Made by an agent running under another account: open it instead.
  if (mutex == NULL) {
    mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    if (mutex == NULL) {
      if (*error == ERROR_SUCCESS || *error == ERROR_ALREADY_EXISTS) *error = GetLastError();
      if (*error == ERROR_SUCCESS) *error = ERROR_INVALID_HANDLE;
      return NULL;
    }
  }
  HANDLE prior = InterlockedCompareExchangePointer((PVOID volatile*)&g_snmpMutex, mutex, NULL);
  if (prior != NULL) {
    CloseHandle(mutex);
    return prior;
  }
  return mutex;
}

// Takes the suite's lock on the local SNMP agent, waiting at most timeoutMs
// (INFINITE: without a limit). Any process may create or hold the name, so
// a caller that must go on bounds the wait and does without the agent when
// this fails. A holder that dies abandons the lock, which hands it on.
extern "C" ZQAPI uint32_t SnmpMutexWaitTimed(uint32_t timeoutMs) {
  DWORD error = ERROR_SUCCESS;
  HANDLE mutex = SnmpMutex(&error);
  if (mutex == NULL) return error;
  DWORD wait = WaitForSingleObject(mutex, timeoutMs);
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return 0;
  if (wait == WAIT_FAILED) {
    DWORD failure = GetLastError();
    return failure != ERROR_SUCCESS ? failure : WAIT_FAILED;
  }
  return wait;
}

// Takes the lock without a time limit, as the suite's other agents expect:
// the holder keeps it only for one request. Returns at once when the lock
// cannot be made.
extern "C" ZQAPI void SnmpMutexWait(void) { SnmpMutexWaitTimed(INFINITE); }

// Gives the lock back. Harmless when the calling thread does not hold it:
// ReleaseMutex then fails with ERROR_NOT_OWNER and changes nothing.
extern "C" ZQAPI void SnmpMutexRelease(void) {
  HANDLE mutex = g_snmpMutex;
  if (mutex != NULL) ReleaseMutex(mutex);
}

// Memory from the SNMP utility allocator, so that SnmpUtilVarBindListFree
// and SnmpUtilMemFree can release it. Null only when that allocator fails.
extern "C" ZQAPI void* TvxSnmpAlloc(uint32_t size) { return SnmpUtilMemAlloc(size); }
