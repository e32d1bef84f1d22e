// The counting, tracing and failing hooks over every entry of g_plat, and
// the census of what the calls hand out and take back.
#include "platcalls.h"

#include <string.h>

#include <mutex>
#include <tuple>
#include <type_traits>

namespace {

// Every entry of the table, and whether it has a failure of its own.
#define TVX_PLAT_ENTRIES(X)                                                                     \
  X(regOpenKey, 1) X(regOpenKeyEx, 1) X(regCreateKeyEx, 1) X(regQueryValueEx, 1)                \
  X(regSetValueEx, 1) X(regDeleteKey, 1) X(regDeleteValue, 1) X(regEnumKeyEx, 1)                \
  X(regCloseKey, 1) X(createEvent, 1) X(setEvent, 1) X(waitForSingleObject, 1)                  \
  X(getTickCount, 0) X(createThread, 1) X(createMutex, 1) X(openMutex, 1) X(releaseMutex, 1)    \
  X(closeHandle, 1) X(getLastError, 0) X(getVersionEx, 1) X(globalMemoryStatusEx, 1)            \
  X(getLocalTime, 0) X(getSystemTime, 0) X(getPrivateProfileString, 0)                         \
  X(getPrivateProfileInt, 0) X(uuidCreate, 1) X(netShareEnum, 1) X(netApiBufferFree, 1)         \
  X(wsaStartup, 1) X(socketCreate, 1) X(socketBind, 1) X(socketClose, 1) X(memAlloc, 1)         \
  X(memFree, 0) X(reportError, 0) X(reportErrorDebug, 0) X(isTerminalServicesEnabled, 0)        \
  X(makeGlobalMutex, 0) X(isAppliance, 0) X(getTaskList, 1) X(setRemoveableDrivePresent, 0)     \
  X(initSmbios, 1) X(isSmbiosAvailable, 1) X(smbGetRecordByType, 1) X(deinitSmbios, 0)          \
  X(getCommunityString, 0) X(snmpMutexWait, 1) X(snmpMutexRelease, 0) X(tvxSnmpAlloc, 1)        \
  X(ntOpenFile, 1) X(ntQuerySystemInformation, 1) X(regEnumValue, 1)                            \
  X(getLogicalDriveStrings, 1) X(getDriveType, 0) X(getVolumeInformation, 1)                    \
  X(getDiskFreeSpace, 1) X(getDiskFreeSpaceEx, 1) X(getSystemDirectory, 1) X(loadLibraryEx, 1) X(getProcAddress, 1) X(freeLibrary, 1)             \
  X(openSCManager, 1) X(openService, 1) X(queryServiceStatus, 1) X(closeServiceHandle, 1)       \
  X(openEvent, 1) X(snmpUtilVarBindListFree, 0) X(netShareGetInfo, 1)                           \
  X(multiByteToWideChar, 1) X(wideCharToMultiByte, 1) X(expandEnvironmentStrings, 1)            \
  X(findFirstFile, 1) X(findNextFile, 1) X(findClose, 1) X(deleteFile, 1) X(inetAddr, 0)        \
  X(createFile, 1) X(readFile, 1)                                                               \
  X(getModuleHandleEx, 1) X(findResourceEx, 1) X(loadResource, 1) X(lockResource, 1)            \
  X(sizeofResource, 1) X(getCurrentProcess, 0) X(freeLibraryAndExitThread, 0) X(ntQueryKey, 0) \
  X(getSystemTimeAsFileTime, 0) X(getCurrentProcessId, 0) X(getProcessTimes, 1) X(getCurrentThreadId, 0)

enum Entry : int {
#define X(name, failable) E_##name,
  TVX_PLAT_ENTRIES(X)
#undef X
  kEntryCount
};

const char* const kEntryNames[] = {
#define X(name, failable) #name,
    TVX_PLAT_ENTRIES(X)
#undef X
};
const bool kEntryFailable[] = {
#define X(name, failable) failable != 0,
    TVX_PLAT_ENTRIES(X)
#undef X
};

PlatformTable s_wrapped;  // what the hooks call through
bool s_hooked;
int s_calls;
int s_failAt;
std::vector<PlatCall> s_trace;
std::map<std::string, std::map<uintptr_t, int>> s_live;
std::map<HKEY, std::string> s_keyPaths;
// The thread whose calls are counted, traced and failed: the one that hooked
// the table or chose the failing call last. Another thread's calls (a worker
// that a start made) go straight through and only take the census, under
// the lock that keeps the census whole between the two.
DWORD s_ownerThread;
std::recursive_mutex s_censusLock;

// The census: a resource handed out, and one taken back.
void Give(const char* kind, uintptr_t what) { s_live[kind][what]++; }
void Take(const char* kind, uintptr_t what) {
  auto& m = s_live[kind];
  auto it = m.find(what);
  if (it == m.end()) return;  // handed out before the census began
  if (--it->second == 0) m.erase(it);
}

// The path of an open key as the census knows it, from HKLM.
std::string KeyPath(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return "HKLM";
  if (key == HKEY_PERFORMANCE_DATA) return "HKPD";
  auto it = s_keyPaths.find(key);
  return it == s_keyPaths.end() ? std::string("?") : it->second;
}
// The path of a subkey of an open key.
std::string Join(HKEY key, const char* sub) {
  std::string path = KeyPath(key);
  if (sub != NULL && sub[0] != 0) path += std::string("\\") + sub;
  return path;
}
// A text argument that may be null.
std::string Text(const char* s) { return s ? s : "(null)"; }

// Counts and traces one call; true when it is the one to fail.
bool Enter(int entry, std::string arg) {
  int n = ++s_calls;
  bool fail = kEntryFailable[entry] && s_failAt != 0 && n == s_failAt;
  s_trace.push_back({entry, std::move(arg), fail});
  return fail;
}

#define ARG(i) std::get<i>(std::tie(a...))

// A short detail of a call for the trace: key paths and value names, file
// names, drive roots.
template <int E, typename... A>
std::string Describe(A... a) {
  if constexpr (E == E_regOpenKey || E == E_regOpenKeyEx || E == E_regCreateKeyEx ||
                E == E_regDeleteKey) {
    return Join(ARG(0), ARG(1));
  } else if constexpr (E == E_regQueryValueEx || E == E_regSetValueEx || E == E_regDeleteValue) {
    return KeyPath(ARG(0)) + ":" + Text(ARG(1));
  } else if constexpr (E == E_regEnumKeyEx || E == E_regEnumValue) {
    return KeyPath(ARG(0)) + "#" + std::to_string(ARG(1));
  } else if constexpr (E == E_regCloseKey) {
    return KeyPath(ARG(0));
  } else if constexpr (E == E_ntQueryKey) {
    return KeyPath((HKEY)ARG(0)) + " class " + std::to_string(ARG(1));
  } else if constexpr (E == E_getPrivateProfileString || E == E_getPrivateProfileInt) {
    return Text(ARG(0)) + "/" + Text(ARG(1));
  } else if constexpr (E == E_getVolumeInformation || E == E_getDiskFreeSpace ||
                       E == E_getDiskFreeSpaceEx ||
                       E == E_getDriveType || E == E_findFirstFile || E == E_deleteFile ||
                       E == E_createFile || E == E_loadLibraryEx) {
    return Text(ARG(0));
  } else if constexpr (E == E_createMutex || E == E_openMutex) {
    return Text(ARG(2));
  } else if constexpr (E == E_getProcAddress) {
    return Text(ARG(1));
  } else if constexpr (E == E_memAlloc) {
    return std::to_string(ARG(0));
  } else if constexpr (E == E_waitForSingleObject) {
    return std::to_string(ARG(1)) + " ms";
  } else if constexpr (E == E_ntQuerySystemInformation) {
    return "class " + std::to_string((int)ARG(0));
  } else {
    return std::string();
  }
}

// The last error beside a failed call.
void Fails(DWORD error) { SetLastError(error); }

// The documented failure of an entry, returned in place of the call. Calls
// that take something back are made all the same, then report failure, so
// that the census sees only what the code under test does.
template <int E, typename R, auto M, typename... A>
R FailValue(A... a) {
  if constexpr (E == E_regCloseKey) {
    (s_wrapped.*M)(a...);
    Take("key", (uintptr_t)ARG(0));
    return kInjectedRegistryError;
  } else if constexpr (E <= E_regCloseKey || E == E_regEnumValue) {
    return kInjectedRegistryError;
  } else if constexpr (E == E_closeHandle) {
    (s_wrapped.*M)(a...);
    Take("handle", (uintptr_t)ARG(0));
    Fails(kInjectedLastError);
    return FALSE;
  } else if constexpr (E == E_findClose) {
    (s_wrapped.*M)(a...);
    Take("search", (uintptr_t)ARG(0));
    Fails(kInjectedLastError);
    return FALSE;
  } else if constexpr (E == E_freeLibrary) {
    (s_wrapped.*M)(a...);
    Take("library", (uintptr_t)ARG(0));
    Fails(kInjectedLastError);
    return FALSE;
  } else if constexpr (E == E_closeServiceHandle) {
    (s_wrapped.*M)(a...);
    Take("service", (uintptr_t)ARG(0));
    Fails(kInjectedLastError);
    return FALSE;
  } else if constexpr (E == E_socketClose) {
    (s_wrapped.*M)(a...);
    Take("socket", (uintptr_t)ARG(0));
    return SOCKET_ERROR;
  } else if constexpr (E == E_netApiBufferFree) {
    (s_wrapped.*M)(a...);
    Take("netbuffer", (uintptr_t)ARG(0));
    return kInjectedNetStatus;
  } else if constexpr (E == E_waitForSingleObject) {
    Fails(kInjectedLastError);
    return WAIT_FAILED;
  } else if constexpr (E == E_snmpMutexWait) {
    // Another process keeps the suite's SNMP lock past the time limit.
    return WAIT_TIMEOUT;
  } else if constexpr (E == E_getPrivateProfileString) {
    // As for a file or key that is not there: the default text.
    LPCSTR fallback = ARG(2) ? ARG(2) : "";
    DWORD size = ARG(4);
    if (size == 0) return 0;
    DWORD n = (DWORD)strnlen(fallback, size - 1);
    memcpy(ARG(3), fallback, n);
    ARG(3)[n] = 0;
    return n;
  } else if constexpr (E == E_getPrivateProfileInt) {
    return (UINT)ARG(2);
  } else if constexpr (E == E_uuidCreate) {
    return kInjectedRpcStatus;
  } else if constexpr (E == E_netShareEnum) {
    *ARG(2) = NULL;
    *ARG(4) = 0;
    *ARG(5) = 0;
    return kInjectedNetStatus;
  } else if constexpr (E == E_netShareGetInfo) {
    *ARG(3) = NULL;
    return kInjectedNetStatus;
  } else if constexpr (E == E_wsaStartup) {
    return WSASYSNOTREADY;
  } else if constexpr (E == E_socketCreate) {
    return INVALID_SOCKET;
  } else if constexpr (E == E_socketBind) {
    return SOCKET_ERROR;
  } else if constexpr (E == E_getTaskList) {
    *ARG(0) = 0;
    return NULL;
  } else if constexpr (E == E_smbGetRecordByType) {
    *ARG(2) = NULL;
    return 0;
  } else if constexpr (E == E_ntOpenFile || E == E_ntQuerySystemInformation || E == E_ntQueryKey) {
    return kInjectedNtStatus;
  } else if constexpr (E == E_findFirstFile) {
    Fails(kInjectedLastError);
    return INVALID_HANDLE_VALUE;
  } else if constexpr (E == E_inetAddr) {
    return INADDR_NONE;
  } else if constexpr (E == E_createFile) {
    Fails(kInjectedLastError);
    return INVALID_HANDLE_VALUE;
  } else if constexpr (E == E_getModuleHandleEx) {
    *ARG(2) = NULL;
    Fails(kInjectedLastError);
    return FALSE;
  } else {
    // Null handles and pointers, FALSE, zero counts: with a last error.
    Fails(kInjectedLastError);
    return R{};
  }
}

// What a successful call handed out or took back.
template <int E, typename R, typename... A>
void Census(R r, A... a) {
  if constexpr (E == E_regOpenKey || E == E_regOpenKeyEx || E == E_regCreateKeyEx) {
    constexpr int out = E == E_regOpenKey ? 2 : E == E_regOpenKeyEx ? 4 : 7;
    if (r != ERROR_SUCCESS) return;
    HKEY key = *ARG(out);
    if (key == ARG(0)) return;  // an empty subkey opens the key itself again
    s_keyPaths[key] = Join(ARG(0), ARG(1));
    Give("key", (uintptr_t)key);
  } else if constexpr (E == E_regCloseKey) {
    Take("key", (uintptr_t)ARG(0));
  } else if constexpr (E == E_createEvent || E == E_createThread || E == E_createMutex ||
                       E == E_openMutex || E == E_openEvent) {
    if (r != NULL) Give("handle", (uintptr_t)r);
  } else if constexpr (E == E_ntOpenFile) {
    if (r >= 0) Give("handle", (uintptr_t)*ARG(0));
  } else if constexpr (E == E_createFile) {
    if (r != INVALID_HANDLE_VALUE) Give("handle", (uintptr_t)r);
  } else if constexpr (E == E_closeHandle) {
    Take("handle", (uintptr_t)ARG(0));
  } else if constexpr (E == E_findFirstFile) {
    if (r != INVALID_HANDLE_VALUE) Give("search", (uintptr_t)r);
  } else if constexpr (E == E_findClose) {
    Take("search", (uintptr_t)ARG(0));
  } else if constexpr (E == E_socketCreate) {
    if (r != INVALID_SOCKET) Give("socket", (uintptr_t)r);
  } else if constexpr (E == E_socketClose) {
    Take("socket", (uintptr_t)ARG(0));
  } else if constexpr (E == E_openSCManager || E == E_openService) {
    if (r != NULL) Give("service", (uintptr_t)r);
  } else if constexpr (E == E_closeServiceHandle) {
    Take("service", (uintptr_t)ARG(0));
  } else if constexpr (E == E_loadLibraryEx) {
    if (r != NULL) Give("library", (uintptr_t)r);
  } else if constexpr (E == E_getModuleHandleEx) {
    // A reference of its own, unless the caller asked for none.
    if (r && (ARG(0) & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0)
      Give("library", (uintptr_t)*ARG(2));
  } else if constexpr (E == E_freeLibrary) {
    Take("library", (uintptr_t)ARG(0));
  } else if constexpr (E == E_netShareEnum) {
    if (*ARG(2) != NULL) Give("netbuffer", (uintptr_t)*ARG(2));
  } else if constexpr (E == E_netShareGetInfo) {
    if (*ARG(3) != NULL) Give("netbuffer", (uintptr_t)*ARG(3));
  } else if constexpr (E == E_netApiBufferFree) {
    Take("netbuffer", (uintptr_t)ARG(0));
  } else if constexpr (E == E_initSmbios) {
    if (r != 0) Give("smbios", 1);
  } else if constexpr (E == E_memAlloc) {
    if (r != NULL) Give("heap", (uintptr_t)r);
  }
}

// What a call without a result took back.
template <int E, typename R, typename... A>
void CensusVoid(A... a) {
  if constexpr (E == E_memFree) {
    if (ARG(0) != NULL) Take("heap", (uintptr_t)ARG(0));
  } else if constexpr (E == E_deinitSmbios) {
    Take("smbios", 1);
  }
}

// The hook of one entry: counts and traces the call, fails it when chosen,
// else makes it through the wrapped table and takes the census.
template <int E, typename T, T M>
struct Hook;

template <int E, typename R, typename... A, R (*PlatformTable::*M)(A...)>
struct Hook<E, R (*PlatformTable::*)(A...), M> {
  static R Call(A... a) {
    bool fail = false;
    if (GetCurrentThreadId() == s_ownerThread) {
      std::lock_guard<std::recursive_mutex> hold(s_censusLock);
      fail = Enter(E, Describe<E>(a...));
    }
    if constexpr (E == E_freeLibraryAndExitThread) {
      // It never returns: the reference goes back before the call.
      {
        std::lock_guard<std::recursive_mutex> hold(s_censusLock);
        Take("library", (uintptr_t)ARG(0));
      }
      (s_wrapped.*M)(a...);
    } else if constexpr (std::is_void_v<R>) {
      (s_wrapped.*M)(a...);
      std::lock_guard<std::recursive_mutex> hold(s_censusLock);
      CensusVoid<E, R>(a...);
    } else {
      if (fail) {
        std::lock_guard<std::recursive_mutex> hold(s_censusLock);
        return FailValue<E, R, M>(a...);
      }
      R r = (s_wrapped.*M)(a...);
      std::lock_guard<std::recursive_mutex> hold(s_censusLock);
      Census<E>(r, a...);
      return r;
    }
  }
};

}  // namespace

void HookPlatform(void) {
  if (s_hooked) UnhookPlatform();
  s_wrapped = g_plat;
  s_hooked = true;
#define X(name, failable) \
  g_plat.name = &Hook<E_##name, decltype(&PlatformTable::name), &PlatformTable::name>::Call;
  TVX_PLAT_ENTRIES(X)
#undef X
  PlatFailAt(0);
}

void UnhookPlatform(void) {
  if (!s_hooked) return;
  g_plat = s_wrapped;
  s_hooked = false;
}

void PlatFailAt(int n) {
  std::lock_guard<std::recursive_mutex> hold(s_censusLock);
  s_ownerThread = GetCurrentThreadId();
  s_calls = 0;
  s_failAt = n;
  s_trace.clear();
}

int PlatCallCount(void) { return s_calls; }
std::vector<PlatCall> PlatTrace(void) { return s_trace; }
const char* PlatEntryName(int entry) {
  return entry >= 0 && entry < kEntryCount ? kEntryNames[entry] : "?";
}
bool PlatEntryFailable(int entry) { return entry >= 0 && entry < kEntryCount && kEntryFailable[entry]; }

std::vector<int> FailablePositions(const std::vector<PlatCall>& trace) {
  std::vector<int> positions;
  for (size_t i = 0; i < trace.size(); i++) {
    if (PlatEntryFailable(trace[i].entry)) positions.push_back((int)i + 1);
  }
  return positions;
}

std::map<std::string, int> PlatLive(void) {
  std::lock_guard<std::recursive_mutex> hold(s_censusLock);
  std::map<std::string, int> live;
  for (const auto& [kind, items] : s_live) {
    int n = 0;
    for (const auto& [what, count] : items) n += count;
    if (n != 0) live[kind] = n;
  }
  return live;
}

void PlatForgetLive(void) {
  std::lock_guard<std::recursive_mutex> hold(s_censusLock);
  s_live.clear();
  s_keyPaths.clear();
}
