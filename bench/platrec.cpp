// The platform-call recorder and its bare replay.
#include "bench/platrec.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <tuple>
#include <type_traits>
#include <unordered_map>

#include "tests/support/importpatch.h"

namespace {

// Every entry of the platform table, in the table's order. The size check
// below fails the build when an entry is added to the table but not here.
#define TVX_PLATFORM_ENTRIES(X) \
  X(regOpenKey) X(regOpenKeyEx) X(regCreateKeyEx) X(regQueryValueEx) X(regSetValueEx) \
  X(regDeleteKey) X(regDeleteValue) X(regEnumKeyEx) X(regCloseKey) X(createEvent) X(setEvent) \
  X(waitForSingleObject) X(getTickCount) X(createThread) X(createMutex) X(openMutex) \
  X(releaseMutex) X(closeHandle) X(getLastError) X(getVersionEx) X(globalMemoryStatusEx) \
  X(getLocalTime) X(getSystemTime) X(getPrivateProfileString) X(getPrivateProfileInt) \
  X(uuidCreate) X(netShareEnum) X(netApiBufferFree) X(wsaStartup) X(socketCreate) X(socketBind) \
  X(socketClose) X(memAlloc) X(memFree) X(reportError) X(reportErrorDebug) \
  X(isTerminalServicesEnabled) X(makeGlobalMutex) X(isAppliance) X(getTaskList) \
  X(setRemoveableDrivePresent) X(initSmbios) X(isSmbiosAvailable) X(smbGetRecordByType) \
  X(deinitSmbios) X(getCommunityString) X(snmpMutexWait) X(snmpMutexRelease) X(tvxSnmpAlloc) \
  X(ntOpenFile) X(ntQuerySystemInformation) X(regEnumValue) X(getLogicalDriveStrings) \
  X(getDriveType) X(getVolumeInformation) X(getDiskFreeSpace) X(getDiskFreeSpaceEx) \
  X(getSystemDirectory) X(loadLibraryEx) \
  X(getProcAddress) X(freeLibrary) X(openSCManager) X(openService) X(queryServiceStatus) \
  X(closeServiceHandle) X(openEvent) X(snmpUtilVarBindListFree) X(netShareGetInfo) \
  X(multiByteToWideChar) X(wideCharToMultiByte) X(expandEnvironmentStrings) X(findFirstFile) \
  X(findNextFile) X(findClose) X(deleteFile) X(inetAddr) X(createFile) X(readFile) \
  X(getModuleHandleEx) X(findResourceEx) \
  X(loadResource) X(lockResource) X(sizeofResource) X(getCurrentProcess) \
  X(freeLibraryAndExitThread) X(ntQueryKey) X(getSystemTimeAsFileTime) X(getCurrentProcessId) \
  X(getProcessTimes) X(getCurrentThreadId)

// The list expands to k_ names counted from 0, and the library's own calls follow on. One number
// therefore serves as the template argument of a wrapper, the case label in the replay and the
// index into kKindNames.
enum Kind : int {
#define TVX_KIND(name) k_##name,
  TVX_PLATFORM_ENTRIES(TVX_KIND)
#undef TVX_KIND
  kEntryCount,
  // The utility library's own registry calls.
  kZqOpenKeyEx = kEntryCount,
  kZqQueryValueEx,
  kZqEnumValue,
  kZqCreateKeyEx,
  kZqSetValueEx,
  kZqCloseKey,
  kKindCount
};
// This compares the count alone, as each entry is one pointer wide. A misspelt name fails
// elsewhere, where TVX_WRAP takes the member's address.
static_assert(sizeof(PlatformTable) == kEntryCount * sizeof(void*),
              "every entry of the platform table is listed in TVX_PLATFORM_ENTRIES");

// Indexed by Kind, so the six names at the end must stand in the same order as the kZq values in
// the enum.
const char* const kKindNames[kKindCount] = {
#define TVX_NAME(name) #name,
    TVX_PLATFORM_ENTRIES(TVX_NAME)
#undef TVX_NAME
    "zqhstutl.regOpenKeyEx", "zqhstutl.regQueryValueEx", "zqhstutl.regEnumValue",
    "zqhstutl.regCreateKeyEx", "zqhstutl.regSetValueEx", "zqhstutl.regCloseKey",
};

// ---- Recording -----------------------------------------------------------------

Recording* s_rec;                 // the recording under way, or null
PlatformTable s_under;            // the entries the recorded calls go on to
int s_depth;                      // recorded calls under way on this thread
// The system may give out a closed handle's value again, so a value alone does not identify a
// handle. The map holds the newest number for each value, while Recording keeps them all.
std::unordered_map<uintptr_t, int> s_numbers;  // value -> latest handle number

// The number of a handle used as an argument: the one it was last given,
// or a new number that stands for the value itself.
int HandleNumber(uintptr_t raw) {
  // Null has no number; Live turns -1 back into 0.
  if (raw == 0) return -1;
  auto found = s_numbers.find(raw);
  if (found != s_numbers.end()) return found->second;
  s_rec->raw.push_back(raw);
  // Not obtained means that the work had this value from elsewhere, such as a predefined registry
  // key. ReplayPrepare then lets it stand for itself.
  s_rec->obtained.push_back(false);
  int number = (int)s_rec->raw.size() - 1;
  s_numbers[raw] = number;
  return number;
}

// A new number for a handle a recorded call handed back.
int NewHandle(uintptr_t raw) {
  // Both values are the usual signs of failure, so no number is given and the replay keeps nothing
  // for this call.
  if (raw == 0 || raw == (uintptr_t)INVALID_HANDLE_VALUE) return -1;
  s_rec->raw.push_back(raw);
  s_rec->obtained.push_back(true);
  int number = (int)s_rec->raw.size() - 1;
  // This overwrites an older number on purpose. If value 0x54 was number 3, was closed and comes
  // back as number 7, later arguments of 0x54 mean 7.
  s_numbers[raw] = number;
  return number;
}

// HANDLE is void*, and so is a heap block passed as void*, which means blocks are numbered and
// tracked in the same way as handles. SOCKET is an integer type and is not matched here; Call and
// FixUp deal with it.
template <typename T>
constexpr bool kIsHandle = std::is_same_v<T, void*> || std::is_same_v<T, const void*> ||
                           std::is_same_v<T, HKEY> || std::is_same_v<T, SC_HANDLE> ||
                           std::is_same_v<T, HMODULE> || std::is_same_v<T, HRSRC>;

// Text of a narrow string argument; a value below 0x10000 is a resource or
// ordinal number, kept as a number.
void CaptureText(RecArg& arg, const char* text) {
  arg.present = text != NULL;
  // Null falls in this range too and is kept as 0. A resource number such as 16 arrives as the
  // pointer 0x10, and reading from it as text would crash.
  if ((uintptr_t)text < 0x10000) {
    arg.value = (uintptr_t)text;
    return;
  }
  arg.isText = true;
  // The text is copied, since the caller's buffer may be gone by the time of the replay. Anything
  // past 4096 characters is cut off.
  arg.text.assign(text, strnlen(text, 4096));
}

// What a call's argument is worth keeping for the replay, by its type.
template <typename T>
void CaptureArg(RecArg& arg, T value) {
  // The branches go from particular types to the general pointer case, so a new pointer type that
  // needs more than a presence flag must be placed above that last pointer branch.
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    arg.value = (uint64_t)value;
  } else if constexpr (std::is_same_v<T, const char*>) {
    CaptureText(arg, value);
  } else if constexpr (std::is_same_v<T, const wchar_t*>) {
    arg.present = value != NULL;
    if (value != NULL) arg.wide.assign(value, wcsnlen(value, 4096));
  } else if constexpr (kIsHandle<T>) {
    arg.present = value != NULL;
    arg.handle = HandleNumber((uintptr_t)value);
  } else if constexpr (std::is_same_v<T, DWORD*> || std::is_same_v<T, ULONG*> ||
                       std::is_same_v<T, uint32_t*> || std::is_same_v<T, int*>) {
    // In-out sizes and counts: the value going in.
    arg.present = value != NULL;
    // This has to be read before the call, because the entry may overwrite it with the size or
    // count it returns.
    if (value != NULL) arg.value = (uint64_t)*value;
  } else if constexpr (std::is_same_v<T, LPOSVERSIONINFOA>) {
    arg.present = value != NULL;
    // The caller's size field tells the plain structure from the extended one, and the replay asks
    // for the same form.
    if (value != NULL) arg.value = value->dwOSVersionInfoSize;
  } else if constexpr (std::is_same_v<T, POBJECT_ATTRIBUTES>) {
    arg.present = value != NULL;
    if (value != NULL && value->ObjectName != NULL && value->ObjectName->Buffer != NULL) {
      // Length counts bytes and the buffer need not end in a zero, so the character count comes
      // from the division: 20 bytes are 10 characters.
      arg.wide.assign(value->ObjectName->Buffer, value->ObjectName->Length / sizeof(WCHAR));
      arg.value = value->Attributes;
    }
  } else if constexpr (std::is_pointer_v<T>) {
    // For other buffers and structures it matters only whether one was given; the replay puts its
    // own memory in their place.
    arg.present = value != NULL;
  } else {
    // The condition depends on T, so it is checked only when an argument type reaches this branch,
    // and there it is false. A new entry with an unknown type thus stops the build.
    static_assert(std::is_pointer_v<T>, "an argument type the recorder does not know");
  }
}

// After the call: a handle returned through a pointer argument gets a
// number, when the call succeeded.
template <typename T>
void CaptureOut(RecArg& arg, T value, bool succeeded) {
  if constexpr (std::is_pointer_v<T>) {
    using Pointee = std::remove_pointer_t<T>;
    // LPBYTE covers the buffers that the network share calls allocate and return through a
    // pointer; they need releasing just as handles do.
    if constexpr (kIsHandle<Pointee> || std::is_same_v<Pointee, LPBYTE>) {
      // After a failure the pointed-to variable may hold nothing useful, so it is not read.
      if (succeeded && value != NULL) arg.out = NewHandle((uintptr_t)*value);
    }
  }
  (void)arg;
  (void)value;
  (void)succeeded;
}

// Whether a call's result says that it handed back what it was asked for.
template <typename R>
bool Succeeded(R result) {
  // Registry and network calls return 0 for success. ERROR_MORE_DATA counts as well, because a
  // share listing hands back a buffer with it that must be freed.
  if constexpr (std::is_same_v<R, LONG> || std::is_same_v<R, DWORD>)
    return result == 0 || result == ERROR_MORE_DATA;
  else if constexpr (std::is_same_v<R, BOOL>)
    return result != 0;
  else
    return true;
}

// Kind and Member are template arguments because a table entry is a plain function pointer with no
// room for context. Each entry so gets its own static Call with exactly the signature the table
// expects.
template <typename F, F PlatformTable::*Member, int kind>
struct Wrapper;

template <typename R, typename... A, R (*PlatformTable::*Member)(A...), int kind>
struct Wrapper<R (*)(A...), Member, kind> {
  // Records the call, makes it through the entry below, and numbers what
  // it handed back.
  static R Call(A... args) {
    // An index and not a reference: the entry below may record nested calls, which append to the
    // vector and can move its elements.
    size_t index = s_rec->calls.size();
    {
      RecCall call;
      call.kind = kind;
      // A call made while another wrapper is still in its entry belongs to that outer call, and
      // the replay gets it by making the outer one.
      call.nested = s_depth > 0;
      call.args.resize(sizeof...(A));
      // The fold over the comma operator runs from left to right, so i follows the order of the
      // arguments.
      size_t i = 0;
      (CaptureArg(call.args[i++], args), ...);
      FixUp(call, args...);
      // Stored before the call is made, so an outer call comes ahead of its nested calls in the
      // recording.
      s_rec->calls.push_back(std::move(call));
    }
    // Raised only round the entry itself, so the recorder's own work before and after does not
    // count as depth.
    s_depth++;
    if constexpr (std::is_void_v<R>) {
      (s_under.*Member)(args...);
      s_depth--;
      size_t i = 0;
      (CaptureOut(s_rec->calls[index].args[i++], args, true), ...);
    } else {
      R result = (s_under.*Member)(args...);
      s_depth--;
      // Looked up again by index, since nested calls may have moved the vector's contents.
      RecCall& call = s_rec->calls[index];
      size_t i = 0;
      bool ok = Succeeded(result);
      (CaptureOut(call.args[i++], args, ok), ...);
      if constexpr (std::is_pointer_v<R>) {
        call.result = NewHandle((uintptr_t)result);
      } else if constexpr (kind == k_socketCreate) {
        // A socket is an integer and misses the pointer branch above. It is numbered here, so that
        // a later bind or close can find the replay's own socket.
        if (result != INVALID_SOCKET) call.result = NewHandle((uintptr_t)result);
      }
      return result;
    }
  }

  // Arguments whose worth depends on the entry, not on their type alone.
  static void FixUp(RecCall& call, A... args) {
    // Arguments are picked by position. The branches of other entries are discarded at compile
    // time, so a position or type need only fit the entry named in its condition.
    auto all = std::forward_as_tuple(args...);
    // CaptureArg kept the socket as a plain integer; the number is what leads the replay to its
    // own socket in place of the recorded one.
    if constexpr (kind == k_socketBind || kind == k_socketClose) {
      call.args[0].handle = HandleNumber((uintptr_t)std::get<0>(all));
    }
    if constexpr (kind == k_socketBind) {
      const sockaddr* address = std::get<1>(all);
      int length = std::get<2>(all);
      // The address is kept as raw bytes with their length, as it can hold zero bytes. The
      // string's size later serves as the address length.
      if (address != NULL && length > 0) call.args[1].text.assign((const char*)address, length);
    }
    // The names are passed as pointers to non-const wide characters, for which CaptureArg noted
    // only that they were present. Their text is copied here.
    if constexpr (kind == k_netShareEnum || kind == k_netShareGetInfo) {
      const wchar_t* server = std::get<0>(all);
      if (server != NULL) call.args[0].wide.assign(server, wcsnlen(server, 4096));
    }
    if constexpr (kind == k_netShareGetInfo) {
      const wchar_t* name = std::get<1>(all);
      if (name != NULL) call.args[1].wide.assign(name, wcsnlen(name, 4096));
    }
    if constexpr (kind == k_multiByteToWideChar) {
      const char* text = std::get<2>(all);
      int length = std::get<3>(all);
      // With a length given, the text may lack a terminator or contain zeros, so exactly that many
      // bytes are kept. A negative length means terminated text, and the copy CaptureText made
      // will do.
      if (text != NULL && length >= 0) call.args[2].text.assign(text, length);
    }
    if constexpr (kind == k_wideCharToMultiByte) {
      const wchar_t* wide = std::get<2>(all);
      int length = std::get<3>(all);
      // As above, a negative length leaves the terminated copy from CaptureArg in place.
      if (wide != NULL && length >= 0) call.args[2].wide.assign(wide, length);
      const char* defaultChar = std::get<6>(all);
      call.args[6].isText = false;
      // The argument points at one character that need not be followed by a zero, so just that one
      // is kept.
      call.args[6].text.assign(defaultChar != NULL ? defaultChar : "", defaultChar != NULL ? 1 : 0);
    }
    if constexpr (kind == k_getModuleHandleEx) {
      // With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS the name is an address.
      if (std::get<0>(all) & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        call.args[1].isText = false;
        // CaptureText has taken the bytes at that address for text. Clearing isText and keeping
        // the pointer makes Text return the same address, which is what the call looks up.
        call.args[1].value = (uintptr_t)std::get<1>(all);
      }
    }
    (void)all;
    (void)call;
  }
};

// The utility library's registry calls, recorded as nested calls (their
// entry is replayed whole) and passed on to the registry.
template <int kind, typename... A>
void RecordNested(A... args) {
  RecCall call;
  call.kind = kind;
  call.nested = true;
  call.args.resize(sizeof...(A));
  size_t i = 0;
  (CaptureArg(call.args[i++], args), ...);
  s_rec->calls.push_back(std::move(call));
}
// Each records the utility library's call and makes it.
LONG WINAPI ZqOpen(HKEY k, LPCSTR s, DWORD o, REGSAM a, PHKEY r) {
  RecordNested<kZqOpenKeyEx>(k, s, o, (DWORD)a);
  return RegOpenKeyExA(k, s, o, a, r);
}
LONG WINAPI ZqQuery(HKEY k, LPCSTR n, LPDWORD z, LPDWORD t, LPBYTE d, LPDWORD s) {
  RecordNested<kZqQueryValueEx>(k, n);
  return RegQueryValueExA(k, n, z, t, d, s);
}
LONG WINAPI ZqEnum(HKEY k, DWORD i, LPSTR n, LPDWORD ns, LPDWORD z, LPDWORD t, LPBYTE d,
                   LPDWORD ds) {
  RecordNested<kZqEnumValue>(k, i);
  return RegEnumValueA(k, i, n, ns, z, t, d, ds);
}
LONG WINAPI ZqCreate(HKEY k, LPCSTR s, DWORD z, LPSTR c, DWORD o, REGSAM a,
                     LPSECURITY_ATTRIBUTES sa, PHKEY r, LPDWORD d) {
  RecordNested<kZqCreateKeyEx>(k, s);
  return RegCreateKeyExA(k, s, z, c, o, a, sa, r, d);
}
LONG WINAPI ZqSet(HKEY k, LPCSTR n, DWORD z, DWORD t, const BYTE* d, DWORD s) {
  RecordNested<kZqSetValueEx>(k, n);
  return RegSetValueExA(k, n, z, t, d, s);
}
LONG WINAPI ZqClose(HKEY k) {
  RecordNested<kZqCloseKey>(k);
  return RegCloseKey(k);
}
const RegistryImports kZqRecorder = {ZqOpen, ZqQuery, ZqEnum, ZqCreate, ZqSet, ZqClose};

// Points every entry of g_plat at its recording wrapper.
void InstallRecorder(void) {
// The member's type, its address and its kind all come from the one name, so an entry cannot be
// paired with the wrong wrapper.
#define TVX_WRAP(name) \
  g_plat.name = Wrapper<decltype(PlatformTable::name), &PlatformTable::name, k_##name>::Call;
  TVX_PLATFORM_ENTRIES(TVX_WRAP)
#undef TVX_WRAP
}

// ---- Replay ----------------------------------------------------------------------

std::map<std::string, int> s_skippedKinds;
// Shared by the replayed calls, which overwrite each other's output in it, so nothing there may be
// relied on after a call. It starts at 65536 bytes and grows only in ReplayPrepare.
std::vector<uint8_t> s_scratch(1 << 16);

// The replay's value of a handle argument.
uintptr_t Live(Replayer* r, const RecArg& arg) {
  // An obtained handle reads as 0 until the call that makes it has been replayed successfully.
  return arg.handle < 0 ? 0 : r->live[arg.handle];
}
// A narrow text argument again (or the resource number it was).
const char* Text(const RecArg& arg) {
  if (!arg.present) return NULL;
  // Gives back the resource number or address in pointer form; it must not be read as text.
  if (!arg.isText) return (const char*)(uintptr_t)arg.value;
  return arg.text.c_str();
}
// A wide text argument again.
const wchar_t* Wide(const RecArg& arg) { return arg.present ? arg.wide.c_str() : NULL; }
// An in-out size argument with the value it went in with, bounded by the
// scratch buffer.
DWORD* Size(const RecArg& arg, DWORD* holder) {
  // A null pointer stays null, since many calls act differently without a size. Otherwise the cap
  // keeps the callee from being told of more room than there is: 100000 becomes 65536 with the
  // initial buffer. The holder is the caller's local and must live until the call returns.
  if (!arg.present) return NULL;
  *holder = (DWORD)std::min<uint64_t>(arg.value, s_scratch.size());
  return holder;
}
// The scratch buffer in place of a buffer argument that was given.
void* Buffer(const RecArg& arg) { return arg.present ? s_scratch.data() : NULL; }
// Keeps a handle that the replayed call handed back through an argument
// or as its result, with the kind that releases it.
void SetOut(Replayer* r, const RecArg& arg, uintptr_t value, int kind) {
  // The recorded call gave no number here, so no later call can refer to this handle.
  if (arg.out < 0) return;
  r->live[arg.out] = value;
  // The kind tells ReplayFinish which function releases the value if the work never did so.
  r->liveKind[arg.out] = kind;
}
void SetResult(Replayer* r, const RecCall& c, uintptr_t value) {
  if (c.result < 0) return;
  r->live[c.result] = value;
  // Kept for each numbered result, even those that need no release; Release ignores their kinds.
  r->liveKind[c.result] = c.kind;
}
// A handle closed in the replay is no longer the replay's to release.
void Closed(Replayer* r, const RecArg& arg) {
  // Only the kind is cleared, which is enough to make ReplayFinish pass over the handle.
  if (arg.handle >= 0) r->liveKind[arg.handle] = -1;
}
// Whether the replay may close this handle: only one it made itself.
bool Ours(Replayer* r, const RecArg& arg) {
  // A handle the work did not obtain is the process's real one, still in use elsewhere, and
  // closing it would break its owner. A live value of 0 means that the replay failed to make its
  // own.
  return arg.handle >= 0 && r->recording->obtained[arg.handle] && r->live[arg.handle] != 0;
}

// Releases what a replay made and did not release itself.
void Release(int kind, uintptr_t value) {
  switch (kind) {
    case k_regOpenKey: case k_regOpenKeyEx: case k_regCreateKeyEx:
      RegCloseKey((HKEY)value);
      break;
    case k_createEvent: case k_createMutex: case k_openMutex: case k_openEvent: case k_ntOpenFile:
    case k_createFile:
      CloseHandle((HANDLE)value);
      break;
    case k_memAlloc:
      s_under.memFree((void*)value);
      break;
    case k_tvxSnmpAlloc:
      SnmpUtilMemFree((void*)value);
      break;
    case k_netShareEnum: case k_netShareGetInfo:
      NetApiBufferFree((void*)value);
      break;
    case k_loadLibraryEx:
      FreeLibrary((HMODULE)value);
      break;
    case k_openSCManager: case k_openService:
      CloseServiceHandle((SC_HANDLE)value);
      break;
    case k_findFirstFile:
      FindClose((HANDLE)value);
      break;
    case k_socketCreate:
      closesocket((SOCKET)value);
      break;
    default:
      break;
  }
}

// The one native process query that stands for a real task list.
std::vector<uint8_t> s_processAnswer;

// Reads the processes once into a buffer that ReplayPrepare sized.
void NativeProcessQuery(void) {
  // Required by the call but not used afterwards; neither are the status and the process list, as
  // only making the query matters.
  ULONG length = 0;
  s_under.ntQuerySystemInformation(SystemProcessInformation, s_processAnswer.data(),
                                   (ULONG)s_processAnswer.size(), &length);
}

// Makes one recorded call again, straight against the entry below the
// recorder. Returns false for a call that cannot be made bare.
bool ReplayCall(Replayer* r, const RecCall& c) {
  const std::vector<RecArg>& a = c.args;
  DWORD s1 = 0, s2 = 0, s3 = 0;
  HKEY key = NULL;
  switch (c.kind) {
    // Registry.
    case k_regOpenKey:
      if (s_under.regOpenKey((HKEY)Live(r, a[0]), Text(a[1]), &key) == 0) SetOut(r, a[2], (uintptr_t)key, c.kind);
      return true;
    case k_regOpenKeyEx:
      if (s_under.regOpenKeyEx((HKEY)Live(r, a[0]), Text(a[1]), (DWORD)a[2].value, (REGSAM)a[3].value, &key) == 0)
        SetOut(r, a[4], (uintptr_t)key, c.kind);
      return true;
    case k_regCreateKeyEx:
      if (s_under.regCreateKeyEx((HKEY)Live(r, a[0]), Text(a[1]), 0, NULL, (DWORD)a[4].value,
                                 (REGSAM)a[5].value, NULL, &key, a[8].present ? &s1 : NULL) == 0)
        SetOut(r, a[7], (uintptr_t)key, c.kind);
      return true;
    case k_regQueryValueEx:
      s_under.regQueryValueEx((HKEY)Live(r, a[0]), Text(a[1]), NULL, a[3].present ? &s1 : NULL,
                              (LPBYTE)Buffer(a[4]), Size(a[5], &s2));
      return true;
    case k_regSetValueEx:
      s_under.regSetValueEx((HKEY)Live(r, a[0]), Text(a[1]), 0, (DWORD)a[3].value, s_scratch.data(),
                            (DWORD)std::min<uint64_t>(a[5].value, s_scratch.size()));
      return true;
    case k_regDeleteKey:
      s_under.regDeleteKey((HKEY)Live(r, a[0]), Text(a[1]));
      return true;
    case k_regDeleteValue:
      s_under.regDeleteValue((HKEY)Live(r, a[0]), Text(a[1]));
      return true;
    case k_regEnumKeyEx:
      s_under.regEnumKeyEx((HKEY)Live(r, a[0]), (DWORD)a[1].value, (LPSTR)Buffer(a[2]), Size(a[3], &s1),
                           NULL, NULL, NULL, a[7].present ? (PFILETIME)&s_scratch[32768] : NULL);
      return true;
    case k_regEnumValue:
      s_under.regEnumValue((HKEY)Live(r, a[0]), (DWORD)a[1].value,
                           a[2].present ? (LPSTR)&s_scratch[32768] : NULL, Size(a[3], &s1), NULL,
                           a[5].present ? &s3 : NULL, (LPBYTE)Buffer(a[6]), Size(a[7], &s2));
      return true;
    case k_regCloseKey:
      if (!Ours(r, a[0])) return false;
      s_under.regCloseKey((HKEY)Live(r, a[0]));
      Closed(r, a[0]);
      return true;

    // Kernel objects and time.
    case k_createEvent:
      SetResult(r, c, (uintptr_t)s_under.createEvent(NULL, (BOOL)a[1].value, (BOOL)a[2].value, Text(a[3])));
      return true;
    case k_setEvent:
      s_under.setEvent((HANDLE)Live(r, a[0]));
      return true;
    case k_waitForSingleObject:
      s_under.waitForSingleObject((HANDLE)Live(r, a[0]), (DWORD)a[1].value);
      return true;
    case k_getTickCount:
      s_under.getTickCount();
      return true;
    case k_createMutex:
      SetResult(r, c, (uintptr_t)s_under.createMutex(NULL, (BOOL)a[1].value, Text(a[2])));
      return true;
    case k_openMutex:
      SetResult(r, c, (uintptr_t)s_under.openMutex((DWORD)a[0].value, (BOOL)a[1].value, Text(a[2])));
      return true;
    case k_releaseMutex:
      s_under.releaseMutex((HANDLE)Live(r, a[0]));
      return true;
    case k_closeHandle:
      if (!Ours(r, a[0])) return false;
      s_under.closeHandle((HANDLE)Live(r, a[0]));
      Closed(r, a[0]);
      return true;
    case k_getLastError:
      s_under.getLastError();
      return true;

    // System information.
    case k_getVersionEx: {
      OSVERSIONINFOEXA info;
      memset(&info, 0, sizeof info);
      info.dwOSVersionInfoSize = (DWORD)std::min<uint64_t>(a[0].value, sizeof info);
      s_under.getVersionEx((LPOSVERSIONINFOA)&info);
      return true;
    }
    case k_globalMemoryStatusEx: {
      MEMORYSTATUSEX status;
      memset(&status, 0, sizeof status);
      status.dwLength = sizeof status;
      s_under.globalMemoryStatusEx(&status);
      return true;
    }
    case k_getLocalTime: case k_getSystemTime: {
      SYSTEMTIME time;
      (c.kind == k_getLocalTime ? s_under.getLocalTime : s_under.getSystemTime)(&time);
      return true;
    }
    case k_getPrivateProfileString:
      s_under.getPrivateProfileString(Text(a[0]), Text(a[1]), Text(a[2]), (LPSTR)s_scratch.data(),
                                      (DWORD)std::min<uint64_t>(a[4].value, s_scratch.size()), Text(a[5]));
      return true;
    case k_getPrivateProfileInt:
      s_under.getPrivateProfileInt(Text(a[0]), Text(a[1]), (INT)a[2].value, Text(a[3]));
      return true;
    case k_uuidCreate: {
      UUID uuid;
      s_under.uuidCreate(&uuid);
      return true;
    }
    case k_netShareEnum: {
      LPBYTE buffer = NULL;
      DWORD read = 0, total = 0, resume = 0;
      NET_API_STATUS status = s_under.netShareEnum((LMSTR)Wide(a[0]), (DWORD)a[1].value, &buffer,
                                                   (DWORD)a[3].value, &read, &total, a[6].present ? &resume : NULL);
      if (status == 0 || status == ERROR_MORE_DATA) SetOut(r, a[2], (uintptr_t)buffer, c.kind);
      return true;
    }
    case k_netApiBufferFree:
      if (!Ours(r, a[0])) return false;
      s_under.netApiBufferFree((LPVOID)Live(r, a[0]));
      Closed(r, a[0]);
      return true;
    case k_netShareGetInfo: {
      LPBYTE buffer = NULL;
      if (s_under.netShareGetInfo((LMSTR)Wide(a[0]), (LMSTR)Wide(a[1]), (DWORD)a[2].value, &buffer) == 0)
        SetOut(r, a[3], (uintptr_t)buffer, c.kind);
      return true;
    }

    // Windows Sockets.
    case k_wsaStartup: {
      WSADATA data;
      s_under.wsaStartup((WORD)a[0].value, &data);
      return true;
    }
    case k_socketCreate:
      SetResult(r, c, (uintptr_t)s_under.socketCreate((int)a[0].value, (int)a[1].value, (int)a[2].value));
      return true;
    case k_socketBind:
      s_under.socketBind((SOCKET)Live(r, a[0]), (const sockaddr*)a[1].text.data(), (int)a[1].text.size());
      return true;
    case k_socketClose:
      if (!Ours(r, a[0])) return false;
      s_under.socketClose((SOCKET)Live(r, a[0]));
      Closed(r, a[0]);
      return true;

    // Heap.
    case k_memAlloc:
      SetResult(r, c, (uintptr_t)s_under.memAlloc((size_t)a[0].value));
      return true;
    case k_memFree:
      if (Ours(r, a[0])) {
        s_under.memFree((void*)Live(r, a[0]));
        Closed(r, a[0]);
      } else if (a[0].present) {
        // A block of an earlier run: free one made for it beforehand.
        if (r->nextSpare < r->spareBlocks.size()) s_under.memFree(r->spareBlocks[r->nextSpare++]);
      } else {
        s_under.memFree(NULL);
      }
      return true;

    // The utility library: its entries are the platform calls, made whole.
    case k_reportError:
      s_under.reportError((uint32_t)a[0].value, Text(a[1]), (uint32_t)a[2].value);
      return true;
    case k_reportErrorDebug:
      s_under.reportErrorDebug((uint32_t)a[0].value, Text(a[1]), (uint32_t)a[2].value);
      return true;
    case k_isTerminalServicesEnabled:
      s_under.isTerminalServicesEnabled();
      return true;
    case k_makeGlobalMutex:
      s_under.makeGlobalMutex(Text(a[0]), (char*)s_scratch.data());
      return true;
    case k_isAppliance:
      s_under.isAppliance();
      return true;
    case k_getTaskList:
      if (s_under.getTaskList == PlatDefault()->getTaskList) {
        NativeProcessQuery();
      } else {
        uint32_t count = 0;
        free(s_under.getTaskList(&count));
      }
      return true;
    case k_setRemoveableDrivePresent:
      s_under.setRemoveableDrivePresent();
      return true;
    case k_initSmbios:
      s_under.initSmbios();
      return true;
    case k_isSmbiosAvailable:
      s_under.isSmbiosAvailable();
      return true;
    case k_smbGetRecordByType: {
      const uint8_t* record = NULL;
      s_under.smbGetRecordByType((uint8_t)a[0].value, (int)a[1].value, &record);
      return true;
    }
    case k_deinitSmbios:
      s_under.deinitSmbios();
      return true;
    case k_getCommunityString: {
      uint32_t flags = 0;
      s_under.getCommunityString((char*)s_scratch.data(), (uint32_t)std::min<uint64_t>(a[1].value, 80), &flags);
      return true;
    }
    case k_snmpMutexWait:
      s_under.snmpMutexWait((uint32_t)a[0].value);
      return true;
    case k_snmpMutexRelease:
      s_under.snmpMutexRelease();
      return true;
    case k_tvxSnmpAlloc:
      SetResult(r, c, (uintptr_t)s_under.tvxSnmpAlloc((uint32_t)a[0].value));
      return true;

    // Processor utilisation.
    case k_ntOpenFile: {
      UNICODE_STRING name;
      name.Buffer = (PWSTR)a[2].wide.c_str();
      name.Length = (USHORT)(a[2].wide.size() * sizeof(WCHAR));
      name.MaximumLength = name.Length;
      OBJECT_ATTRIBUTES attributes;
      InitializeObjectAttributes(&attributes, &name, (ULONG)a[2].value, NULL, NULL);
      IO_STATUS_BLOCK io;
      HANDLE handle = NULL;
      if (s_under.ntOpenFile(&handle, (ACCESS_MASK)a[1].value, &attributes, &io, (ULONG)a[4].value,
                             (ULONG)a[5].value) == 0)
        SetOut(r, a[0], (uintptr_t)handle, c.kind);
      return true;
    }
    case k_ntQuerySystemInformation: {
      ULONG length = 0;
      s_under.ntQuerySystemInformation((SYSTEM_INFORMATION_CLASS)a[0].value, a[1].present ? s_scratch.data() : NULL,
                                       (ULONG)std::min<uint64_t>(a[2].value, s_scratch.size()),
                                       a[3].present ? &length : NULL);
      return true;
    }

    // Volumes.
    case k_getLogicalDriveStrings:
      s_under.getLogicalDriveStrings((DWORD)std::min<uint64_t>(a[0].value, s_scratch.size()), (LPSTR)Buffer(a[1]));
      return true;
    case k_getDriveType:
      s_under.getDriveType(Text(a[0]));
      return true;
    case k_getVolumeInformation: {
      char label[MAX_PATH + 1], system[MAX_PATH + 1];
      DWORD serial, component, flags;
      s_under.getVolumeInformation(Text(a[0]), a[1].present ? label : NULL,
                                   (DWORD)std::min<uint64_t>(a[2].value, sizeof label),
                                   a[3].present ? &serial : NULL, a[4].present ? &component : NULL,
                                   a[5].present ? &flags : NULL, a[6].present ? system : NULL,
                                   (DWORD)std::min<uint64_t>(a[7].value, sizeof system));
      return true;
    }
    case k_getDiskFreeSpace: {
      DWORD v[4];
      s_under.getDiskFreeSpace(Text(a[0]), &v[0], &v[1], &v[2], &v[3]);
      return true;
    }
    case k_getDiskFreeSpaceEx: {
      ULARGE_INTEGER v[3];
      s_under.getDiskFreeSpaceEx(Text(a[0]), &v[0], &v[1], &v[2]);
      return true;
    }

    // The manager library, the service state, the web agent's event.
    case k_getSystemDirectory:
      s_under.getSystemDirectory((LPSTR)s_scratch.data(), (UINT)std::min<uint64_t>(a[1].value, s_scratch.size()));
      return true;
    case k_loadLibraryEx:
      SetResult(r, c, (uintptr_t)s_under.loadLibraryEx(Text(a[0]), NULL, (DWORD)a[2].value));
      return true;
    case k_getProcAddress:
      s_under.getProcAddress((HMODULE)Live(r, a[0]), Text(a[1]));
      return true;
    case k_freeLibrary:
      if (!Ours(r, a[0])) return false;
      s_under.freeLibrary((HMODULE)Live(r, a[0]));
      Closed(r, a[0]);
      return true;
    case k_openSCManager:
      SetResult(r, c, (uintptr_t)s_under.openSCManager(Text(a[0]), Text(a[1]), (DWORD)a[2].value));
      return true;
    case k_openService:
      SetResult(r, c, (uintptr_t)s_under.openService((SC_HANDLE)Live(r, a[0]), Text(a[1]), (DWORD)a[2].value));
      return true;
    case k_queryServiceStatus: {
      SERVICE_STATUS status;
      s_under.queryServiceStatus((SC_HANDLE)Live(r, a[0]), &status);
      return true;
    }
    case k_closeServiceHandle:
      if (!Ours(r, a[0])) return false;
      s_under.closeServiceHandle((SC_HANDLE)Live(r, a[0]));
      Closed(r, a[0]);
      return true;
    case k_openEvent:
      SetResult(r, c, (uintptr_t)s_under.openEvent((DWORD)a[0].value, (BOOL)a[1].value, Text(a[2])));
      return true;

    // Client inventory.
    case k_multiByteToWideChar:
      s_under.multiByteToWideChar((UINT)a[0].value, (DWORD)a[1].value, a[2].text.data(), (int)a[3].value,
                                  (LPWSTR)Buffer(a[4]),
                                  (int)std::min<uint64_t>(a[5].value, s_scratch.size() / 2));
      return true;
    case k_wideCharToMultiByte: {
      BOOL used = FALSE;
      s_under.wideCharToMultiByte((UINT)a[0].value, (DWORD)a[1].value, a[2].wide.data(), (int)a[3].value,
                                  (LPSTR)Buffer(a[4]), (int)std::min<uint64_t>(a[5].value, s_scratch.size()),
                                  a[6].present ? a[6].text.data() : NULL, a[7].present ? &used : NULL);
      return true;
    }
    case k_expandEnvironmentStrings:
      s_under.expandEnvironmentStrings(Text(a[0]), (LPSTR)Buffer(a[1]),
                                       (DWORD)std::min<uint64_t>(a[2].value, s_scratch.size()));
      return true;
    case k_findFirstFile: {
      WIN32_FIND_DATAA found;
      SetResult(r, c, (uintptr_t)s_under.findFirstFile(Text(a[0]), &found));
      return true;
    }
    case k_findNextFile: {
      WIN32_FIND_DATAA found;
      s_under.findNextFile((HANDLE)Live(r, a[0]), &found);
      return true;
    }
    case k_findClose:
      if (!Ours(r, a[0])) return false;
      s_under.findClose((HANDLE)Live(r, a[0]));
      Closed(r, a[0]);
      return true;
    case k_deleteFile:
      s_under.deleteFile(Text(a[0]));
      return true;
    case k_inetAddr:
      s_under.inetAddr(Text(a[0]));
      return true;
    case k_createFile:
      SetResult(r, c, (uintptr_t)s_under.createFile(Text(a[0]), (DWORD)a[1].value, (DWORD)a[2].value, NULL,
                                                    (DWORD)a[4].value, (DWORD)a[5].value, NULL));
      return true;
    case k_readFile: {
      DWORD got = 0;
      s_under.readFile((HANDLE)Live(r, a[0]), Buffer(a[1]),
                       (DWORD)std::min<uint64_t>(a[2].value, s_scratch.size()), &got, NULL);
      return true;
    }

    // The process trap texts and pause.
    case k_getModuleHandleEx: {
      HMODULE module = NULL;
      DWORD flags = (DWORD)a[0].value;
      if (s_under.getModuleHandleEx(flags, Text(a[1]), &module))
        SetOut(r, a[2], (uintptr_t)module,
               flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT ? -1 : k_loadLibraryEx);
      return true;
    }
    case k_findResourceEx:
      SetResult(r, c, (uintptr_t)s_under.findResourceEx((HMODULE)Live(r, a[0]), Text(a[1]), Text(a[2]),
                                                        (WORD)a[3].value));
      return true;
    case k_loadResource:
      SetResult(r, c, (uintptr_t)s_under.loadResource((HMODULE)Live(r, a[0]), (HRSRC)Live(r, a[1])));
      return true;
    case k_lockResource:
      SetResult(r, c, (uintptr_t)s_under.lockResource((HGLOBAL)Live(r, a[0])));
      return true;
    case k_sizeofResource:
      s_under.sizeofResource((HMODULE)Live(r, a[0]), (HRSRC)Live(r, a[1]));
      return true;
    case k_getCurrentProcess:
      SetResult(r, c, (uintptr_t)s_under.getCurrentProcess());
      return true;
    case k_ntQueryKey: {
      ULONG length = 0;
      s_under.ntQueryKey((HANDLE)Live(r, a[0]), (ULONG)a[1].value, a[2].present ? s_scratch.data() : NULL,
                         (ULONG)std::min<uint64_t>(a[3].value, s_scratch.size()), a[4].present ? &length : NULL);
      return true;
    }

    // Not made bare: a thread start and a list the caller built.
    default:
      return false;
  }
}

}  // namespace

// The entry's name, or the utility library's call's.
const char* RecKindName(int kind) {
  // The range check keeps a number from outside the enum from reading past the name table.
  return kind >= 0 && kind < kKindCount ? kKindNames[kind] : "?";
}

// Counts the calls by kind name.
std::map<std::string, int> RecCounts(const Recording& recording) {
  std::map<std::string, int> counts;
  // Nested calls are counted too, so one utility call shows up along with the platform calls it
  // made.
  for (const RecCall& c : recording.calls) counts[RecKindName(c.kind)]++;
  return counts;
}

void RecTrace(const Recording& recording, FILE* out) {
  for (const RecCall& c : recording.calls) {
    fprintf(out, "%s%s(", c.nested ? "  " : "", RecKindName(c.kind));
    const char* comma = "";
    for (const RecArg& a : c.args) {
      if (a.handle >= 0)
        fprintf(out, "%s#%d", comma, a.handle);
      else if (a.isText)
        fprintf(out, "%s\"%s\"", comma, a.text.c_str());
      else if (!a.wide.empty())
        fprintf(out, "%sL\"%ls\"", comma, a.wide.c_str());
      else
        fprintf(out, "%s%llu", comma, (unsigned long long)a.value);
      if (a.out >= 0) fprintf(out, "->#%d", a.out);
      comma = ", ";
    }
    fprintf(out, ")");
    if (c.result >= 0) fprintf(out, " = #%d", c.result);
    fprintf(out, "\n");
  }
}

// Counts the calls that are not nested in another.
int RecReplayedCount(const Recording& recording) {
  int count = 0;
  // Uses the same test as ReplayRun, so the figure includes calls that the replay then has to
  // skip.
  for (const RecCall& c : recording.calls) count += c.nested ? 0 : 1;
  return count;
}

// Records one run of work through every entry and the utility library's
// registry calls, then puts the table back as it was.
Recording RecordRun(void (*work)(void)) {
  Recording recording;
  s_rec = &recording;
  s_numbers.clear();
  s_depth = 0;
  s_under = g_plat;
  InstallRecorder();
  // The utility library's registry calls, through its imports of
  // advapi32.dll; a library that lacked one would make calls unseen.
  if (RouteZqRegistryImports(&kZqRecorder) != 6)
    fprintf(stderr, "bench_pass: not every registry import of zqhstutl.dll can be recorded\n");
  work();
  RouteZqRegistryImports(NULL);
  g_plat = s_under;
  s_rec = nullptr;
  return recording;
}

// Maps the handles the work did not obtain to themselves, makes the blocks
// that stand for frees of older blocks, and sizes the buffers.
void ReplayPrepare(Replayer* replay, const Recording* recording) {
  // Only the pointer is kept, so the recording must outlive the replay and stay unchanged.
  replay->recording = recording;
  replay->live.assign(recording->raw.size(), 0);
  replay->liveKind.assign(recording->raw.size(), -1);
  for (size_t i = 0; i < recording->raw.size(); i++) {
    // A predefined key, for example, is used again with its own value. Obtained handles stay 0
    // until the replayed call fills them in.
    if (!recording->obtained[i]) replay->live[i] = recording->raw[i];
  }
  replay->spareBlocks.clear();
  replay->nextSpare = 0;
  replay->skipped = 0;
  size_t scratch = s_scratch.size();
  for (const RecCall& c : recording->calls) {
    if (c.nested) continue;
    // The test for presence must come first, as a null argument has handle -1, which is no index.
    // This condition picks out the frees that ReplayCall will serve from spareBlocks.
    if (c.kind == k_memFree && c.args[0].present && !recording->obtained[c.args[0].handle])
      replay->spareBlocks.push_back(s_under.memAlloc(64));
    if (c.kind == k_ntQuerySystemInformation) scratch = std::max<size_t>(scratch, c.args[2].value);
    if (c.kind == k_getTaskList) {
      // Room for the processes of now, so that the one query succeeds.
      ULONG length = 0;
      // With no buffer, the query reports only how much room it would need.
      s_under.ntQuerySystemInformation(SystemProcessInformation, NULL, 0, &length);
      // Processes may start before the replay runs, so slack is required. For a length of 200000
      // the least accepted is 200000 + 50000 + 65536 = 315536 bytes, and a smaller buffer is made
      // 465536.
      if (s_processAnswer.size() < (size_t)length + length / 4 + 65536)
        s_processAnswer.resize((size_t)length * 2 + 65536);
    }
  }
  // Growing happens here, ahead of the run, so that no allocation of the replay's own falls among
  // the replayed calls. The buffer never shrinks between replays.
  if (scratch > s_scratch.size()) s_scratch.resize(scratch);
}

// Makes every call that is not nested, counting those that cannot be made.
void ReplayRun(Replayer* replay) {
  // The recorded order has to be kept, since a call can use a handle only after the call that
  // makes it.
  for (const RecCall& c : replay->recording->calls) {
    // Their outer entry makes them again; replaying them here would make them twice.
    if (c.nested) continue;
    if (!ReplayCall(replay, c)) {
      replay->skipped++;
      // Adds up over all replays of the process, whereas skipped starts from 0 in each
      // ReplayPrepare.
      s_skippedKinds[RecKindName(c.kind)]++;
    }
  }
}

// The performance counter in microseconds.
static double CounterUs(void) {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return (double)t.QuadPart * 1e6 / (double)f.QuadPart;
}

// Makes the calls as ReplayRun does, each timed on its own, and adds the
// time of each kind to usByKind. Slower than ReplayRun by the clock reads,
// so it is never the floor.
void ReplayRunTimed(Replayer* replay, std::map<std::string, double>* usByKind) {
  for (const RecCall& c : replay->recording->calls) {
    if (c.nested) continue;
    double t0 = CounterUs();
    bool made = ReplayCall(replay, c);
    (*usByKind)[RecKindName(c.kind)] += CounterUs() - t0;
    if (!made) replay->skipped++;
  }
}

// Releases the handles and blocks the replay made and kept.
void ReplayFinish(Replayer* replay) {
  for (size_t i = 0; i < replay->live.size(); i++) {
    // A kind of -1 marks handles that were closed during the replay, never made, or not the
    // replay's own, and these are left alone.
    if (replay->liveKind[i] >= 0 && replay->live[i] != 0) Release(replay->liveKind[i], replay->live[i]);
    // Makes a second call to ReplayFinish harmless, as nothing is left to release.
    replay->liveKind[i] = -1;
  }
  // Spares before nextSpare were already freed by the replayed calls; only the rest remain, for
  // instance all of them if no run took place.
  for (size_t i = replay->nextSpare; i < replay->spareBlocks.size(); i++)
    s_under.memFree(replay->spareBlocks[i]);
  replay->spareBlocks.clear();
  replay->nextSpare = 0;
}

// The kinds that could not be made bare, by name.
std::map<std::string, int> ReplaySkippedKinds(void) { return s_skippedKinds; }
