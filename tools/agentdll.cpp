// Loading tvxmhost.dll and looking into its loaded image.
#include "tools/agentdll.h"

#include <string.h>
#include <tlhelp32.h>
#include <winver.h>

#include "contract/shared_section.h"

#include <stdio.h>
#include <stdlib.h>

// The library's import, which must lie beside it.
#define TVX_UTILITY_DLL_NAME "zqhstutl.dll"

// Turns a library name into a full path, loads the library from it, and inspects the mapped image
// for a shared word and for threads that began in it. The loader and the failure description both
// resolve the name through AgentDllPath, so the message speaks of the same path that was tried.
// The caller passes in the error code from the failed load. The section lookups and the thread
// wait all start from ModuleImage, whose base and size bound what they accept, so the module must
// stay loaded while they run.
int AgentDllPath(const char* path, char* out, size_t size) {
  if (size == 0) return 0;
  out[0] = 0;
  if (path == NULL) path = TVX_AGENT_DLL_NAME;
  if (strchr(path, '\\') == NULL && strchr(path, '/') == NULL && strchr(path, ':') == NULL) {
    char dir[MAX_PATH];
    ProgramDirectory(dir, sizeof dir);
    if (dir[0] == 0) return 0;
    // dir already ends in its separator. snprintf returns the length it needed, so with size 260 a
    // path of 259 characters passes and one of 260 fails.
    int n = snprintf(out, size, "%s%s", dir, path);
    return n > 0 && (size_t)n < size;
  }
  // When the buffer is too small the return value is the size required, so n < size holds only for
  // a complete path.
  DWORD n = GetFullPathNameA(path, (DWORD)size, out, NULL);
  return n > 0 && n < size;
}

HMODULE LoadAgentDll(const char* path) {
  char full[MAX_PATH];
  if (!AgentDllPath(path, full, sizeof full)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return NULL;
  }
  // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR requires a fully qualified path, which is why the name is
  // resolved first.
  return LoadLibraryExA(full, NULL, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

void DescribeAgentDllLoadFailure(const char* path, DWORD error, char* out, size_t size) {
  char full[MAX_PATH];
  if (!AgentDllPath(path, full, sizeof full)) {
    snprintf(out, size, "the path of %s is too long", path != NULL ? path : TVX_AGENT_DLL_NAME);
    return;
  }
  // Must come before the test of error: a missing library also gives ERROR_MOD_NOT_FOUND, which
  // below is taken to mean a missing import.
  if (GetFileAttributesA(full) == INVALID_FILE_ATTRIBUTES) {
    snprintf(out, size, "%s does not exist", full);
    return;
  }
  if (error == ERROR_MOD_NOT_FOUND) {
    char dir[MAX_PATH];
    snprintf(dir, sizeof dir, "%s", full);
    char* slash = strrchr(dir, '\\');
    if (slash == NULL) slash = strrchr(dir, '/');
    if (slash != NULL) slash[1] = 0;
    char system[MAX_PATH];
    if (GetSystemDirectoryA(system, sizeof system) == 0) snprintf(system, sizeof system, "%s", "(unknown)");
    snprintf(out, size,
             "a DLL that %s imports was not found (error %lu): " TVX_UTILITY_DLL_NAME
             " is looked for only in %s, the folder of the library, and in the system directory %s;"
             " " TVX_UTILITY_DLL_NAME " must lie beside " TVX_AGENT_DLL_NAME,
             full, (unsigned long)error, dir, system);
    return;
  }
  char text[256];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, text,
                           sizeof text, NULL);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == ' ' || text[n - 1] == '.')) text[--n] = 0;
  // FormatMessageA leaves no usable text when it returns 0, and trimming can also bring n down to
  // 0.
  if (n == 0) snprintf(text, sizeof text, "no text for this error");
  snprintf(out, size, "%s cannot be loaded: error %lu (%s)", full, (unsigned long)error, text);
}

// The headers of a loaded image lie in its first page; SizeOfImage from
// them bounds every later read.
int ModuleImage(HMODULE module, const uint8_t** base, size_t* size) {
  if (module == NULL) return 0;
  const uint8_t* image = (const uint8_t*)module;
  uint32_t imageSize = PeImageSize(image, 4096);
  // base and size are written only on success, so callers must check the result before using them.
  if (imageSize < 4096) return 0;
  *base = image;
  *size = imageSize;
  return 1;
}

// The section header of "hostdata" in the loaded image.
int FindSharedSectionInfo(HMODULE module, PeSectionInfo* info) {
  const uint8_t* base;
  size_t size;
  if (!ModuleImage(module, &base, &size)) return 0;
  return FindPeSection(base, size, TVX_SHARED_SECTION_NAME, info);
}

// SharedState lies at its fixed offset from the start of the section; the
// section must be mapped inside the image and hold the whole word.
volatile uint32_t* FindSharedState(HMODULE module) {
  const uint8_t* base;
  size_t size;
  PeSectionInfo info;
  if (!ModuleImage(module, &base, &size)) return NULL;
  if (!FindPeSection(base, size, TVX_SHARED_SECTION_NAME, &info)) return NULL;
  // Added up in 64 bits so that a high virtualAddress cannot wrap round and pass the check against
  // size.
  uint64_t end = (uint64_t)info.virtualAddress + offsetof(SharedSection, SharedState) + sizeof(uint32_t);
  if (info.virtualSize < offsetof(SharedSection, SharedState) + sizeof(uint32_t) || end > size) return NULL;
  return (volatile uint32_t*)(base + info.virtualAddress + offsetof(SharedSection, SharedState));
}

typedef LONG(NTAPI* NtQueryInformationThreadFn)(HANDLE, int, PVOID, ULONG, PULONG);
enum { kThreadQuerySetWin32StartAddress = 9 };

// Opens, for waiting, the threads of this process (the calling one excepted)
// whose start address lies inside the module. Returns how many it opened.
static int OpenModuleThreads(const uint8_t* base, size_t size, HANDLE* handles, int capacity) {
  NtQueryInformationThreadFn query = (NtQueryInformationThreadFn)(void*)GetProcAddress(
      GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread");
  if (query == NULL) return 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  int count = 0;
  THREADENTRY32 entry;
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentThreadId(), process = GetCurrentProcessId();
  for (BOOL more = Thread32First(snapshot, &entry); more && count < capacity;
       more = Thread32Next(snapshot, &entry)) {
    // The snapshot covers the threads of every process, whatever process id it was given.
    if (entry.th32OwnerProcessID != process || entry.th32ThreadID == self) continue;
    // SYNCHRONIZE is for the caller's wait, THREAD_QUERY_INFORMATION for the query below. A thread
    // may have ended since the snapshot, so a failed open is skipped.
    HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == NULL) continue;
    ULONG_PTR start = 0;
    LONG status = query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof start, NULL);
    // The end is exclusive: with base 0x10000000 and size 0x5000, 0x10004FFF counts and 0x10005000
    // does not.
    if (status >= 0 && start >= (ULONG_PTR)base && start < (ULONG_PTR)base + size) {
      // The caller now owns this handle and must close it.
      handles[count++] = thread;
    } else {
      CloseHandle(thread);
    }
  }
  CloseHandle(snapshot);
  return count;
}

// Waits for the module's threads to end, at most timeoutMs in all.
int WaitForModuleThreads(HMODULE module, DWORD timeoutMs) {
  const uint8_t* base;
  size_t size;
  if (!ModuleImage(module, &base, &size)) return 0;
  // WaitForMultipleObjects accepts no more handles than this.
  HANDLE threads[MAXIMUM_WAIT_OBJECTS];
  int count = OpenModuleThreads(base, size, threads, MAXIMUM_WAIT_OBJECTS);
  if (count == 0) return 0;
  WaitForMultipleObjects((DWORD)count, threads, TRUE, timeoutMs);
  int running = 0;
  for (int i = 0; i < count; i++) {
    // A zero timeout only polls. If two of three threads have ended, the result is 1.
    if (WaitForSingleObject(threads[i], 0) != WAIT_OBJECT_0) running++;
    CloseHandle(threads[i]);
  }
  return running;
}

// Reads the fixed part of the module's version resource through the
// version API: the file's path, its resource, the root block.
int ModuleFileVersion(HMODULE module, char* out, size_t size) {
  if (size > 0) out[0] = 0;
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(module, path, sizeof path);
  if (n == 0 || n >= sizeof path) return 0;
  DWORD handle = 0;
  DWORD length = GetFileVersionInfoSizeA(path, &handle);
  if (length == 0) return 0;
  void* block = malloc(length);
  if (block == NULL) return 0;
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixedLength = 0;
  int found = GetFileVersionInfoA(path, 0, length, block) && VerQueryValueA(block, "\\", (void**)&fixed, &fixedLength) &&
              fixed != NULL && fixedLength >= sizeof *fixed && fixed->dwSignature == 0xFEEF04BDu;
  if (found)
    snprintf(out, size, "%u.%u.%u.%u", (unsigned)HIWORD(fixed->dwFileVersionMS), (unsigned)LOWORD(fixed->dwFileVersionMS),
             (unsigned)HIWORD(fixed->dwFileVersionLS), (unsigned)LOWORD(fixed->dwFileVersionLS));
  free(block);
  return found;
}

// The folder of the running program, from its module file name.
void ProgramDirectory(char* out, size_t size) {
  DWORD n = GetModuleFileNameA(NULL, out, (DWORD)size);
  // A truncated name returns size itself. The empty string left here makes AgentDllPath fail.
  if (n == 0 || n >= size) {
    if (size > 0) out[0] = 0;
    return;
  }
  char* slash = strrchr(out, '\\');
  if (slash == NULL) slash = strrchr(out, '/');
  // Keeps the separator: "C:\a\host.exe" becomes "C:\a\".
  if (slash != NULL) slash[1] = 0;
  else out[0] = 0;
}
