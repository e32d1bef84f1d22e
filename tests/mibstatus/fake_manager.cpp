// The scripted SNMP manager and the other fakes of the MIB status tests.
#include "fake_manager.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "contract/suitemibs.h"

// Replaces the platform calls of the MIB status collector with fakes that share one global state.
// A test calls UseFakeManager first, since it resets that state, then scripts answers and
// failures, runs the collector and reads back what the fakes recorded. A request travels through
// the faked library load, function lookup and session open to FakeMgrRequest, which looks up the
// answer by dotted identifier. Bindings and strings come from a counted allocator, so a test can
// tell blocks still live from those released.
FakeManagerState g_manager;

// The handles are made-up numbers that the fakes compare but do not dereference. Each differs from
// the others, so a handle passed to the wrong call is noticed.
const HMODULE kFakeManagerModule = (HMODULE)(uintptr_t)0x6D670000;
const SnmpManagerSession kFakeSession = (SnmpManagerSession)(uintptr_t)0x5E55;
static const SC_HANDLE kFakeScm = (SC_HANDLE)(uintptr_t)0x5C30;
static const SC_HANDLE kFakeService = (SC_HANDLE)(uintptr_t)0x5C31;
static const HANDLE kFakeEvent = (HANDLE)(uintptr_t)0x0E70;

// Identifiers 1, 3, 6 become "1.3.6"; a count of 0 gives an empty string. The text is the key of
// the answers map, so scripting and lookup must both go through this function.
std::string DottedOid(const UINT* ids, UINT count) {
  std::string text;
  for (UINT i = 0; i < count; i++) {
    if (i > 0) text += ".";
    text += std::to_string(ids[i]);
  }
  return text;
}

std::string MibOid(uint32_t mib, uint32_t object) {
  uint32_t oid[kMibObjectIdLength];
  FillMibObjectId(oid, mib, object);
  UINT ids[kMibObjectIdLength];
  for (uint32_t i = 0; i < kMibObjectIdLength; i++) ids[i] = oid[i];
  return DottedOid(ids, kMibObjectIdLength);
}

// Assigning through the map means that scripting the same object again replaces its earlier
// answer, whichever of the three functions set it.
void Answer(uint32_t mib, uint32_t object, AsnInteger32 number, BYTE type) {
  ScriptedAnswer a;
  a.kind = ScriptedAnswer::kValue;
  a.type = type;
  a.number = number;
  g_manager.answers[MibOid(mib, object)] = a;
}

void AnswerError(uint32_t mib, uint32_t object, AsnInteger status) {
  ScriptedAnswer a;
  a.kind = ScriptedAnswer::kErrorStatus;
  a.errorStatus = status;
  g_manager.answers[MibOid(mib, object)] = a;
}

void AnswerFails(uint32_t mib, uint32_t object) {
  ScriptedAnswer a;
  a.kind = ScriptedAnswer::kExchangeFails;
  g_manager.answers[MibOid(mib, object)] = a;
}

// At least four bytes are laid out so that the header writes stay in bounds, while byte 1 keeps
// the length asked for, even below 4. Length 11 is the smallest that stores the status and gives
// 13 bytes with the two closing zeros; length 10 gives 12 bytes and drops the status.
std::vector<uint8_t> StatusStructure(uint8_t length, uint8_t status) {
  std::vector<uint8_t> s(length < 4 ? 4 : length, 0);
  s[0] = 198;
  s[1] = length;
  s[2] = 0x42;  // handle
  if (length > 10) s[10] = status;
  s.push_back(0);  // empty string set
  s.push_back(0);
  return s;
}

// ---- SNMP allocator and list release ------------------------------------------

static void* FakeSnmpAlloc(uint32_t size) {
  FakeManagerState& f = g_manager;
  f.allocations++;
  // The failing call is counted too: with failAllocationAt 2, the second call returns NULL and the
  // third succeeds again.
  if (f.failAllocationAt != 0 && f.allocations == f.failAllocationAt) return NULL;
  // A size of 0 still gets one byte, so NULL can only mean a failed allocation.
  void* block = calloc(1, size ? size : 1);
  f.liveBlocks.insert(block);
  return block;
}

static void FakeSnmpFree(void* block) {
  if (block == NULL) return;
  // The block leaves the set before it is freed, so a second release of it is not found. It then
  // only sets the flag and does not reach free(), which would corrupt the test's own heap.
  if (g_manager.liveBlocks.erase(block) == 0) {
    g_manager.freedUnknownBlock = true;
    return;
  }
  free(block);
}

static VOID SNMP_FUNC_TYPE FakeVarBindListFree(SnmpVarBindList* list) {
  g_manager.listFrees++;
  for (UINT i = 0; list->list != NULL && i < list->len; i++) {
    SnmpVarBind* b = &list->list[i];
    FakeSnmpFree(b->name.ids);
    // The value is a union: for an integer tag the bytes of stream hold a number, so the tag must
    // be checked before the pointer is used.
    if (b->value.asnType == ASN_OCTETSTRING && b->value.asnValue.string.dynamic) {
      FakeSnmpFree(b->value.asnValue.string.stream);
    }
  }
  FakeSnmpFree(list->list);
  // With the list emptied, a second release walks no bindings and frees nothing.
  list->list = NULL;
  list->len = 0;
}

// ---- The manager's three functions ------------------------------------------------

static SnmpManagerSession SNMP_FUNC_TYPE FakeMgrOpen(LPSTR agent, LPSTR community, INT timeoutMs,
                                                     INT retries) {
  FakeManagerState& f = g_manager;
  f.openCalls++;
  f.agent = agent ? agent : "(null)";
  f.community = community ? community : "(null)";
  f.timeoutMs = timeoutMs;
  f.retries = retries;
  // The lock state is copied at the moment of the call, because a later release clears lockHeld.
  f.lockHeldAtOpen = f.lockHeld;
  if (f.openFails) {
    SetLastError(f.openError);
    return NULL;
  }
  return kFakeSession;
}

static BOOL SNMP_FUNC_TYPE FakeMgrClose(SnmpManagerSession session) {
  g_manager.closeCalls++;
  g_manager.closedOpenSession = session == kFakeSession;
  g_manager.lockHeldAtClose = g_manager.lockHeld;
  return TRUE;
}

static SNMPAPI SNMP_FUNC_TYPE FakeMgrRequest(SnmpManagerSession session, BYTE pduType,
                                             SnmpVarBindList* list, AsnInteger* errorStatus,
                                             AsnInteger* errorIndex) {
  FakeManagerState& f = g_manager;
  // The request is recorded before the session check and the scripted outcome, so failed exchanges
  // appear in requests as well. Only the first binding is described; without one, the identifier
  // stays empty.
  SeenRequest seen = {};
  seen.pduType = pduType;
  seen.bindings = list->len;
  seen.lockHeld = f.lockHeld;
  if (list->len >= 1 && list->list != NULL) {
    SnmpVarBind* b = &list->list[0];
    seen.oid = DottedOid(b->name.ids, b->name.idLength);
    seen.valueType = b->value.asnType;
    seen.fromAllocator = f.liveBlocks.count(list->list) == 1 && f.liveBlocks.count(b->name.ids) == 1;
  }
  f.requests.push_back(seen);
  if (session != kFakeSession) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto it = f.answers.find(seen.oid);
  // With the default of unscripted, an identifier that no test scripted fails with a time-out.
  const ScriptedAnswer& a = it != f.answers.end() ? it->second : f.unscripted;
  switch (a.kind) {
    case ScriptedAnswer::kExchangeFails:
      SetLastError(ERROR_TIMEOUT);
      return 0;
    case ScriptedAnswer::kErrorStatus:
      *errorStatus = a.errorStatus;
      *errorIndex = 1;
      // The exchange itself succeeded, so the return value is 1 and the agent's refusal shows only
      // in errorStatus and errorIndex.
      return 1;
    case ScriptedAnswer::kNoBinding:
      // The caller gets success and error status 0 with a NULL list of length 0, so it must check
      // the list before reading a binding.
      FakeVarBindListFree(list);
      g_manager.listFrees--;  // the manager's own release, not the caller's
      *errorStatus = 0;
      *errorIndex = 0;
      return 1;
    case ScriptedAnswer::kValue:
      break;
  }
  AsnAny* value = &list->list[0].value;
  value->asnType = a.type;
  if (a.type == ASN_OCTETSTRING) {
    // The string comes from the same allocator and is marked dynamic, so the list release frees
    // it; it also counts as an allocation. It has four bytes and no closing NUL.
    BYTE* stream = (BYTE*)FakeSnmpAlloc(4);
    memcpy(stream, "text", 4);
    value->asnValue.string.stream = stream;
    value->asnValue.string.length = 4;
    value->asnValue.string.dynamic = TRUE;
  } else {
    value->asnValue.number = a.number;
  }
  *errorStatus = 0;
  *errorIndex = 0;
  return 1;
}

// ---- Loading the library -------------------------------------------------------------

// GetSystemDirectoryA as Windows answers it: the length without the NUL, or
// the size needed with it when the buffer is too small.
static UINT WINAPI FakeGetSystemDirectory(LPSTR buffer, UINT size) {
  FakeManagerState& f = g_manager;
  f.systemDirectoryCalls++;
  if (f.systemDirectoryFails) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
  }
  UINT length = (UINT)f.systemDirectory.size();
  // The default directory has 19 characters: a buffer of 19 returns 20 and stays untouched, a
  // buffer of 20 is filled and returns 19.
  if (length + 1 > size) return length + 1;
  memcpy(buffer, f.systemDirectory.c_str(), length + 1);
  return length;
}

static HMODULE WINAPI FakeLoadLibraryEx(LPCSTR name, HANDLE file, DWORD flags) {
  FakeManagerState& f = g_manager;
  f.loadCalls++;
  f.loadedName = name ? name : "(null)";
  f.loadFile = file;
  f.loadFlags = flags;
  // The hook runs before loadFails is read, so it can still decide how this load ends.
  if (f.duringLoad) f.duringLoad();
  if (f.loadFails) {
    SetLastError(f.loadError);
    return NULL;
  }
  return kFakeManagerModule;
}

static FARPROC WINAPI FakeGetProcAddress(HMODULE module, LPCSTR name) {
  FakeManagerState& f = g_manager;
  f.functionsAsked.push_back(name);
  if (module != kFakeManagerModule || f.missingFunctions.count(name)) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return NULL;
  }
  if (strcmp(name, "SnmpMgrOpen") == 0) return (FARPROC)(void*)FakeMgrOpen;
  if (strcmp(name, "SnmpMgrClose") == 0) return (FARPROC)(void*)FakeMgrClose;
  if (strcmp(name, "SnmpMgrRequest") == 0) return (FARPROC)(void*)FakeMgrRequest;
  SetLastError(ERROR_PROC_NOT_FOUND);
  return NULL;
}

static BOOL WINAPI FakeFreeLibrary(HMODULE module) {
  g_manager.freeLibraryCalls++;
  g_manager.freedModule = module;
  return TRUE;
}

// ---- Service control manager -------------------------------------------------------

static SC_HANDLE WINAPI FakeOpenScm(LPCSTR machine, LPCSTR database, DWORD access) {
  FakeManagerState& f = g_manager;
  f.scmMachine = machine ? machine : "(null)";
  f.scmDatabase = database ? database : "(null)";
  f.scmAccess = access;
  f.scmOpenCalls++;
  if (!f.scmOpens) {
    SetLastError(ERROR_ACCESS_DENIED);
    return NULL;
  }
  f.serviceHandlesOpen++;
  return kFakeScm;
}

static SC_HANDLE WINAPI FakeOpenService(SC_HANDLE manager, LPCSTR name, DWORD access) {
  FakeManagerState& f = g_manager;
  f.serviceName = name ? name : "(null)";
  f.serviceAccess = access;
  f.serviceOpenCalls++;
  if (manager != kFakeScm || !f.serviceInstalled) {
    SetLastError(f.serviceOpenError);
    return NULL;
  }
  f.serviceHandlesOpen++;
  return kFakeService;
}

static BOOL WINAPI FakeQueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status) {
  g_manager.statusQueries++;
  if (service != kFakeService || g_manager.queryFails) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  memset(status, 0, sizeof *status);
  status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status->dwCurrentState = g_manager.serviceState;
  return TRUE;
}

static BOOL WINAPI FakeCloseServiceHandle(SC_HANDLE handle) {
  // Only the two fake handles lower the count, so 0 after a run means that each successful open
  // was matched by a close.
  if (handle == kFakeScm || handle == kFakeService) g_manager.serviceHandlesOpen--;
  return TRUE;
}

// ---- Event, lock, SMBIOS, community ---------------------------------------------------

static HANDLE WINAPI FakeOpenEvent(DWORD access, BOOL inherit, LPCSTR name) {
  FakeManagerState& f = g_manager;
  f.eventName = name ? name : "(null)";
  f.eventAccess = access;
  f.eventInherit = inherit;
  if (!f.webAgentRunning || strcmp(f.eventName.c_str(), "TvxWebAgent running") != 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return NULL;
  }
  return kFakeEvent;
}

static BOOL WINAPI FakeCloseHandle(HANDLE handle) {
  if (handle == kFakeEvent) {
    g_manager.eventCloses++;
    return TRUE;
  }
  // Other handles are real ones and go to the default platform entry; calling through g_plat would
  // come back to this function.
  return PlatDefault()->closeHandle(handle);
}

void UseFakeManager(void) {
  // Blocks handed out before this reset are forgotten too, and releasing one afterwards counts as
  // an unknown block.
  g_manager = FakeManagerState();
  g_plat.getSystemDirectory = FakeGetSystemDirectory;
  g_plat.loadLibraryEx = FakeLoadLibraryEx;
  g_plat.getProcAddress = FakeGetProcAddress;
  g_plat.freeLibrary = FakeFreeLibrary;
  g_plat.openSCManager = FakeOpenScm;
  g_plat.openService = FakeOpenService;
  g_plat.queryServiceStatus = FakeQueryServiceStatus;
  g_plat.closeServiceHandle = FakeCloseServiceHandle;
  g_plat.openEvent = FakeOpenEvent;
  g_plat.closeHandle = FakeCloseHandle;
  g_plat.snmpUtilVarBindListFree = FakeVarBindListFree;
  g_plat.tvxSnmpAlloc = FakeSnmpAlloc;
  g_plat.snmpMutexWait = [](uint32_t timeoutMs) -> uint32_t {
    g_manager.lockWaits++;
    g_manager.lockWaitMs = timeoutMs;
    // A wait that returns anything but 0 leaves lockHeld as it was, so requests sent after a
    // failed wait are recorded as made without the lock.
    if (g_manager.lockStatus == 0) g_manager.lockHeld = true;
    return g_manager.lockStatus;
  };
  g_plat.snmpMutexRelease = []() {
    g_manager.lockReleases++;
    g_manager.lockHeld = false;
  };
  g_plat.getCommunityString = [](char* buffer, uint32_t size, uint32_t* flags) {
    // A longer community is cut to fit with its NUL: "tvx-test" in a buffer of 5 becomes "tvx-".
    snprintf(buffer, size, "%s", g_manager.communityString.c_str());
    *flags = 0;
  };
  g_plat.initSmbios = []() { return g_manager.smbiosInitOk ? 1 : 0; };
  g_plat.isSmbiosAvailable = []() { return g_manager.smbiosAvailable ? 1 : 0; };
  g_plat.smbGetRecordByType = [](uint8_t type, int instance, const uint8_t** record) {
    g_manager.smbiosTypeAsked = type;
    // Only instance 0 exists, and an empty statusStructure stands for a machine without this
    // structure.
    if (type != 198 || instance != 0 || g_manager.statusStructure.empty()) return 0;
    *record = g_manager.statusStructure.data();
    return 1;
  };
  g_plat.deinitSmbios = []() { g_manager.smbiosDeinits++; };
}
