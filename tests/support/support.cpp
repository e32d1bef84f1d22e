// Event capture, registry helpers, fault injection and the scenario fixture.
#include "support.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include <mutex>

#include "frame/shared.h"
#include "platform/faultmemory.h"
#include "store/clienttable.h"

// ---- Event capture -------------------------------------------------------

static std::mutex s_reportLock;
// Filled by Capture() and read through copies; each access holds s_reportLock, because reports may
// come from a worker thread while the test thread looks.
static std::vector<CapturedReport> s_reports;

// Shared by both report entries. The text is copied into the record, so the caller's buffer need
// not outlive the call.
static void Capture(uint32_t code, const char* text, uint32_t detail, bool debug) {
  std::lock_guard<std::mutex> hold(s_reportLock);
  // hasText keeps a null text apart from an empty one: NULL is stored as {false, ""} and "" as
  // {true, ""}, which HasReport() and HasReportNoText() rely on.
  s_reports.push_back({code, text != NULL, text ? text : "", detail, debug});
}
static void CaptureError(uint32_t code, const char* text, uint32_t detail) {
  Capture(code, text, detail, false);
}
static void CaptureDebug(uint32_t code, const char* text, uint32_t detail) {
  Capture(code, text, detail, true);
}

// Only redirects the entries; reports already collected stay until ClearReports().
void CaptureReports(void) {
  g_plat.reportError = CaptureError;
  g_plat.reportErrorDebug = CaptureDebug;
}

// Returns a copy taken under the lock, so the look-ups below can walk it unlocked while further
// reports arrive; those show up only in the next copy.
std::vector<CapturedReport> Reports(void) {
  std::lock_guard<std::mutex> hold(s_reportLock);
  return s_reports;
}

void ClearReports(void) {
  std::lock_guard<std::mutex> hold(s_reportLock);
  s_reports.clear();
}

int CountReports(uint32_t code) {
  int n = 0;
  // The comparison adds 0 or 1: codes 5, 7, 5 give 2 for code 5. Error and debug reports count
  // alike.
  for (const CapturedReport& r : Reports()) n += r.code == code;
  return n;
}

// text must not be null, since it is compared with a std::string; use HasReportNoText() for a
// report made without text.
bool HasReport(uint32_t code, const char* text, uint32_t detail) {
  for (const CapturedReport& r : Reports()) {
    if (r.code == code && r.hasText && r.text == text && r.detail == detail) return true;
  }
  return false;
}

bool HasReportNoText(uint32_t code, uint32_t detail) {
  for (const CapturedReport& r : Reports()) {
    if (r.code == code && !r.hasText && r.detail == detail) return true;
  }
  return false;
}

// ---- Registry --------------------------------------------------------------

bool KeyExists(const char* path) {
  HKEY key;
  // The registry helpers call Windows directly and not through g_plat, so looking at or preparing
  // keys neither advances the call count nor uses up an injected failure.
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool IsVolatileKey(const char* path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return false;
  }
  HKEY child;
  LONG status = RegCreateKeyExA(key, "tvx-volatility-probe", 0, NULL, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, NULL, &child, NULL);
  // The probe was accepted, so the key is not volatile; the probe is removed again to leave the
  // key as it was found.
  if (status == ERROR_SUCCESS) {
    RegCloseKey(child);
    RegDeleteKeyA(key, "tvx-volatility-probe");
  }
  RegCloseKey(key);
  // Any other status, such as denied access, also answers false, so false alone does not prove
  // that the key is non-volatile.
  return status == ERROR_CHILD_MUST_BE_VOLATILE;
}

bool ReadValue(const char* path, const char* name, std::vector<uint8_t>* data, DWORD* type) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  DWORD size = 0;
  DWORD valueType = 0;
  // The first query passes no buffer and only learns the size; the second fetches the bytes into a
  // buffer of that size.
  LONG status = RegQueryValueExA(key, name, NULL, &valueType, NULL, &size);
  if (status == ERROR_SUCCESS) {
    data->assign(size, 0);
    status = RegQueryValueExA(key, name, NULL, &valueType, data->data(), &size);
    data->resize(size);
  }
  RegCloseKey(key);
  // Set even when the query failed, but left untouched when the key did not open.
  if (type) *type = valueType;
  return status == ERROR_SUCCESS;
}

std::vector<uint8_t> ReadBinaryValue(const char* path, const char* name) {
  std::vector<uint8_t> value;
  DWORD type = 0;
  if (!ReadValue(path, name, &value, &type)) return {};
  // A non-fatal check: a wrong type marks the test as failed, yet the bytes are still returned.
  EXPECT_EQ(type, (DWORD)REG_BINARY) << name;
  return value;
}

int ValueCount(const char* path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return -1;
  DWORD count = 0;
  RegQueryInfoKeyA(key, NULL, NULL, NULL, NULL, NULL, NULL, &count, NULL, NULL, NULL, NULL);
  RegCloseKey(key);
  return (int)count;
}

std::vector<std::string> ValueNames(const char* path) {
  std::vector<std::string> names;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; i++) {
    char name[256];
    // Reset on each pass, because the call overwrites it with the length of the name found;
    // otherwise a short name would shrink the room for the next one.
    DWORD length = sizeof name;
    if (RegEnumValueA(key, i, name, &length, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
    names.push_back(name);
  }
  RegCloseKey(key);
  return names;
}

void CreateKey(const char* path) {
  HKEY key;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, NULL, &key, NULL);
  // A failed ASSERT leaves only this function, so the calling test goes on unless it checks for
  // fatal failures itself.
  ASSERT_EQ(status, ERROR_SUCCESS) << path;
  RegCloseKey(key);
}

extern "C" NTSYSAPI NTSTATUS NTAPI NtQueryKey(HANDLE key, ULONG infoClass, PVOID info, ULONG length,
                                              PULONG resultLength);

// The full registry name of HKEY_LOCAL_MACHINE as the fixture points it:
// the name of its "SYSTEM" key without that last part.
static std::wstring MachineRootName(void) {
  HKEY system;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, KEY_READ, &system) != ERROR_SUCCESS) return L"";
  struct {
    ULONG length;
    WCHAR name[2048];
  } info;
  ULONG got = 0;
  NTSTATUS status = NtQueryKey(system, 3 /* KeyNameInformation */, &info, sizeof info, &got);
  RegCloseKey(system);
  if (status < 0) return L"";
  std::wstring name(info.name, info.length / sizeof(WCHAR));
  return name.substr(0, name.size() - wcslen(L"\\SYSTEM"));
}

void CreateLink(const char* path, const char* target) {
  HKEY key;
  LONG status = ERROR_SUCCESS;
  for (DWORD options : {(DWORD)REG_OPTION_NON_VOLATILE, (DWORD)REG_OPTION_VOLATILE}) {
    status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_CREATE_LINK | options,
                             KEY_ALL_ACCESS | KEY_CREATE_LINK, NULL, &key, NULL);
    if (status != ERROR_CHILD_MUST_BE_VOLATILE) break;
  }
  ASSERT_EQ(status, ERROR_SUCCESS) << path;
  std::wstring name = MachineRootName() + L"\\";
  for (const char* p = target; *p != 0; p++) name += (wchar_t)(unsigned char)*p;
  status = RegSetValueExW(key, L"SymbolicLinkValue", 0, REG_LINK, (const BYTE*)name.c_str(),
                          (DWORD)(name.size() * sizeof(wchar_t)));
  RegCloseKey(key);
  ASSERT_EQ(status, ERROR_SUCCESS) << path;
}

bool IsLink(const char* path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, REG_OPTION_OPEN_LINK, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type = REG_NONE;
  LONG status = RegQueryValueExA(key, "SymbolicLinkValue", NULL, &type, NULL, NULL);
  RegCloseKey(key);
  return status == ERROR_SUCCESS && type == REG_LINK;
}

void DeleteLink(const char* path) {
  HKEY key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, &key),
            ERROR_SUCCESS)
      << path;
  LONG status = RegDeleteKeyA(key, "");
  RegCloseKey(key);
  ASSERT_EQ(status, ERROR_SUCCESS) << path;
}

// Creates the key when it is absent, so a test need not call CreateKey() first.
void WriteValue(const char* path, const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, NULL, &key, NULL);
  ASSERT_EQ(status, ERROR_SUCCESS) << path;
  status = RegSetValueExA(key, name, 0, type, (const BYTE*)data, size);
  // Closed before the status is checked, since a failed ASSERT returns at once and would leak the
  // key.
  RegCloseKey(key);
  ASSERT_EQ(status, ERROR_SUCCESS) << path << " " << name;
}

void WriteDword(const char* path, const char* name, DWORD value) {
  WriteValue(path, name, REG_DWORD, &value, sizeof value);
}

void WriteString(const char* path, const char* name, const char* text) {
  // The stored size includes the terminating NUL: "abc" is written as 4 bytes.
  WriteValue(path, name, REG_SZ, text, (DWORD)strlen(text) + 1);
}

void DeleteValue(const char* path, const char* name) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, name);
  RegCloseKey(key);
}

// Deletes the key sub below parent and everything below it, a registry link
// deleted itself and never entered (RegDeleteTree follows links, and would
// leave both the link and a tree below its target behind).
static void DeleteTreeKeepingLinks(HKEY parent, const char* sub) {
  HKEY key;
  if (RegOpenKeyExA(parent, sub, REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
  DWORD type = REG_NONE;
  bool link = RegQueryValueExA(key, "SymbolicLinkValue", NULL, &type, NULL, NULL) == ERROR_SUCCESS &&
              type == REG_LINK;
  if (!link) {
    char name[256];
    for (;;) {
      DWORD chars = sizeof name;
      if (RegEnumKeyExA(key, 0, name, &chars, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
      DeleteTreeKeepingLinks(key, name);
      chars = sizeof name;
      char again[256];
      if (RegEnumKeyExA(key, 0, again, &chars, NULL, NULL, NULL, NULL) == ERROR_SUCCESS &&
          strcmp(again, name) == 0) {
        break;  // it would not go
      }
    }
  }
  RegDeleteKeyA(key, "");
  RegCloseKey(key);
}

void DeleteKeyTree(const char* path) { DeleteTreeKeepingLinks(HKEY_LOCAL_MACHINE, path); }

// ---- Fault injection -------------------------------------------------------

static bool s_registryWrapped;  // the counting wrappers are in g_plat
static PlatformTable s_saved;    // what they call through
static volatile LONG s_registryCalls;
static volatile LONG s_registryFailAt;
static LONG s_registryError;
static volatile LONG s_allocations;
static volatile LONG s_allocationFailAt;
static volatile LONG s_liveAllocations;

// True when this registry call is the one chosen to fail.
static bool RegistryCallFails(void) {
  // The interlocked result is unique to this call, so with several threads still only one of them
  // sees the chosen number.
  LONG n = InterlockedIncrement(&s_registryCalls);
  return s_registryFailAt != 0 && n == s_registryFailAt;
}

// This and the wrappers below share one count across all entries. A failed call returns the error
// as its result and leaves the output parameters untouched.
static LONG WINAPI FaultOpenKey(HKEY k, LPCSTR s, PHKEY r) {
  return RegistryCallFails() ? s_registryError : s_saved.regOpenKey(k, s, r);
}
static LONG WINAPI FaultOpenKeyEx(HKEY k, LPCSTR s, DWORD o, REGSAM a, PHKEY r) {
  return RegistryCallFails() ? s_registryError : s_saved.regOpenKeyEx(k, s, o, a, r);
}
static LONG WINAPI FaultCreateKeyEx(HKEY k, LPCSTR s, DWORD z, LPSTR c, DWORD o, REGSAM a,
                                    LPSECURITY_ATTRIBUTES sa, PHKEY r, LPDWORD d) {
  return RegistryCallFails() ? s_registryError : s_saved.regCreateKeyEx(k, s, z, c, o, a, sa, r, d);
}
static LONG WINAPI FaultQueryValueEx(HKEY k, LPCSTR n, LPDWORD z, LPDWORD t, LPBYTE d, LPDWORD s) {
  return RegistryCallFails() ? s_registryError : s_saved.regQueryValueEx(k, n, z, t, d, s);
}
static LONG WINAPI FaultSetValueEx(HKEY k, LPCSTR n, DWORD z, DWORD t, const BYTE* d, DWORD s) {
  return RegistryCallFails() ? s_registryError : s_saved.regSetValueEx(k, n, z, t, d, s);
}
static LONG WINAPI FaultDeleteKey(HKEY k, LPCSTR s) {
  return RegistryCallFails() ? s_registryError : s_saved.regDeleteKey(k, s);
}
static LONG WINAPI FaultDeleteValue(HKEY k, LPCSTR n) {
  return RegistryCallFails() ? s_registryError : s_saved.regDeleteValue(k, n);
}
static LONG WINAPI FaultEnumKeyEx(HKEY k, DWORD i, LPSTR n, LPDWORD ns, LPDWORD z, LPSTR c,
                                  LPDWORD cs, PFILETIME t) {
  return RegistryCallFails() ? s_registryError : s_saved.regEnumKeyEx(k, i, n, ns, z, c, cs, t);
}

static LONG WINAPI FaultEnumValue(HKEY k, DWORD i, LPSTR n, LPDWORD ns, LPDWORD z, LPDWORD t, LPBYTE d,
                                  LPDWORD ds) {
  return RegistryCallFails() ? s_registryError : s_saved.regEnumValue(k, i, n, ns, z, t, d, ds);
}

// Restarts the count, so a test can call it again for each n. With n = 3, calls 1 and 2 go
// through, call 3 returns error, and call 4 goes through again.
void FailRegistryCallAt(int n, LONG error) {
  if (!s_registryWrapped) {
    // Saved only the first time: saving again would store the wrappers themselves, which would
    // then call themselves without end. Fakes for these entries must therefore be in place before
    // the first call.
    s_saved = g_plat;
    s_registryWrapped = true;
  }
  s_registryCalls = 0;
  s_registryFailAt = n;
  s_registryError = error;
  g_plat.regOpenKey = FaultOpenKey;
  g_plat.regOpenKeyEx = FaultOpenKeyEx;
  g_plat.regCreateKeyEx = FaultCreateKeyEx;
  g_plat.regQueryValueEx = FaultQueryValueEx;
  g_plat.regSetValueEx = FaultSetValueEx;
  g_plat.regDeleteKey = FaultDeleteKey;
  g_plat.regDeleteValue = FaultDeleteValue;
  g_plat.regEnumKeyEx = FaultEnumKeyEx;
  g_plat.regEnumValue = FaultEnumValue;
}

int RegistryCallCount(void) { return (int)s_registryCalls; }

static void* FaultAlloc(size_t size) {
  LONG n = InterlockedIncrement(&s_allocations);
  // A refused allocation counts as a call but not as a live block.
  if (s_allocationFailAt != 0 && n == s_allocationFailAt) return NULL;
  void* block = PlatDefault()->memAlloc(size);
  if (block) InterlockedIncrement(&s_liveAllocations);
  return block;
}

static void CountedFree(void* block) {
  // Freeing null is passed on but not counted, matching FaultAlloc(), which counts only blocks it
  // really handed out.
  if (block) InterlockedDecrement(&s_liveAllocations);
  PlatDefault()->memFree(block);
}

// Restarts the call count but not the live count, which SetUp() zeroes. Call it before the code
// under test allocates, so that each counted free has its counted allocation.
void FailAllocationAt(int n) {
  s_allocations = 0;
  s_allocationFailAt = n;
  g_plat.memAlloc = FaultAlloc;
  g_plat.memFree = CountedFree;
}

int AllocationCount(void) { return (int)s_allocations; }
int LiveAllocations(void) { return (int)s_liveAllocations; }

// ---- Fixture ---------------------------------------------------------------

static LONG s_fixtureCounter;

void ScenarioTest::SetUp() {
  PlatReset();
  // Each test sees its faults reported as a freshly loaded library would.
  ForgetStandingFaults();
  // Nor do they see the client table's rows that a test before kept.
  ReleaseClientTableRows();
  s_registryWrapped = false;
  s_liveAllocations = 0;
  CaptureReports();
  ClearReports();
  // The scenario tests never reach the host's SNMP agent, whatever services
  // the prefix runs: the SNMP service reads as not installed, unless a test
  // points the entry elsewhere.
  g_plat.openService = [](SC_HANDLE, LPCSTR, DWORD) -> SC_HANDLE {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return NULL;
  };
  memset(&g_shared, 0, sizeof g_shared);

  char path[128];
  snprintf(path, sizeof path, "Software\\tvxmhost-tests\\%lu-%ld", GetCurrentProcessId(),
           (long)InterlockedIncrement(&s_fixtureCounter));
  privatePath_ = path;
  DeleteTreeKeepingLinks(HKEY_CURRENT_USER, path);
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, NULL, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, NULL, &privateRoot_, NULL),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, privateRoot_), ERROR_SUCCESS);
  CreateKey("SYSTEM");
}

void ScenarioTest::TearDown() {
  RemoveVirtualClock();
  PlatReset();
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, NULL);
  if (privateRoot_) RegCloseKey(privateRoot_);
  privateRoot_ = NULL;
  DeleteTreeKeepingLinks(HKEY_CURRENT_USER, privatePath_.c_str());
}
