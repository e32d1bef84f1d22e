// A caller of the load, in a process of its own that loads tvxmhost.dll as
// every program that sends set requests or user traps does:
//
//   tvxload_client call C N TAG   waits for the event "tvxload-go-TAG", then
//       makes N set requests 1120 and N user traps, alternating, each with a
//       text of its own (load_texts.h). Until the event "tvxload-passes-TAG"
//       is set it makes one pair every 150 ms, at most N/2 pairs; then the
//       rest with 10 ms between pairs (nearly 100 pairs a second), so that
//       they span several passes of a 1000 ms interval. Prints one line per call, "T kind phase
//       microseconds result", then "handles BEFORE AFTER" (its own handles,
//       counted after the first ten pairs and after the last) and
//       "undocumented COUNT" (results that the exports do not document).
//   tvxload_client read TAG       until the event "tvxload-stop-TAG" is set,
//       reads the shared trap text (holding the host mutex, as a writer does)
//       and the stored "TrapData"; prints "reads N torn M" and the first torn
//       read.
//
// Exit code 0 when it could do what it was asked, 1 when not.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "contract/setdata.h"
#include "contract/shared_section.h"
#include "dup_handles.h"
#include "load_texts.h"
#include "tools/agentdll.h"
#include "zqhstutl/zqhstutl.h"

namespace {

// One of the test's named events: base followed by the test's tag.
HANDLE OpenNamedEvent(const char* base, const char* tag) {
  std::string name = std::string(base) + tag;
  return OpenEventA(SYNCHRONIZE, FALSE, name.c_str());
}

// The time between two counter readings.
double Microseconds(LARGE_INTEGER from, LARGE_INTEGER to, LARGE_INTEGER frequency) {
  return (double)(to.QuadPart - from.QuadPart) * 1e6 / (double)frequency.QuadPart;
}

// The caller's part of the load.
int Call(int caller, int n, const char* tag) {
  HMODULE module = LoadAgentDll(NULL);
  if (module == NULL) {
    printf("cannot load %s: error %lu\n", TVX_AGENT_DLL_NAME, (unsigned long)GetLastError());
    return 1;
  }
  SendTvxUserTrapFn trap = (SendTvxUserTrapFn)(void*)GetProcAddress(module, TVX_USERTRAP_EXPORT);
  SubServiceSetDataFn set = (SubServiceSetDataFn)(void*)GetProcAddress(module, TVX_SETDATA_EXPORT);
  HANDLE go = OpenNamedEvent("tvxload-go-", tag);
  HANDLE passes = OpenNamedEvent("tvxload-passes-", tag);
  if (trap == NULL || set == NULL || go == NULL || passes == NULL) {
    printf("exports or events missing\n");
    return 1;
  }
  WaitForSingleObject(go, 120000);
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  long handlesBefore = -1;
  int undocumented = 0;
  int paced = 0;
  std::string lines;
  for (int i = 0; i < n; i++) {
    bool passesRun = WaitForSingleObject(passes, 0) == WAIT_OBJECT_0;
    if (!passesRun && paced < n / 2) {
      paced++;
      Sleep(150);
    } else if (i > 0) {
      Sleep(10);
    }
    char phase = WaitForSingleObject(passes, 0) == WAIT_OBJECT_0 ? 'B' : 'A';
    std::string text = LoadText('S', caller, i);
    SetRequestValue value;
    memset(&value, 0, sizeof value);
    value.asnType = kAsnOctetString;
    value.stream = (const uint8_t*)text.data();
    value.length = (uint32_t)text.size();
    LARGE_INTEGER t0, t1, t2;
    QueryPerformanceCounter(&t0);
    uint32_t setResult = set(kSetGenericTrapText, NULL, &value);
    QueryPerformanceCounter(&t1);
    std::string userText = LoadText('U', caller, i);
    uint32_t trapResult = trap(userText.c_str());
    QueryPerformanceCounter(&t2);
    // Set requests answer 0, 2 or 3; a user trap 0 or a Windows error.
    if (setResult != kSetResultDone && setResult != kSetResultFailed &&
        setResult != kSetResultNoAgent)
      undocumented++;
    char line[96];
    snprintf(line, sizeof line, "T set %c %.1f %u\nT trap %c %.1f %u\n", phase,
             Microseconds(t0, t1, frequency), setResult, phase, Microseconds(t1, t2, frequency),
             trapResult);
    lines += line;
    if (i == 9) handlesBefore = CountHandlesByDuplication(GetCurrentProcess());
  }
  long handlesAfter = CountHandlesByDuplication(GetCurrentProcess());
  fputs(lines.c_str(), stdout);
  printf("handles %ld %ld\nundocumented %d\n", handlesBefore, handlesAfter, undocumented);
  return 0;
}

// The reader's part of the load.
int Read(const char* tag) {
  HMODULE module = LoadAgentDll(NULL);
  volatile uint32_t* state = module ? FindSharedState(module) : NULL;
  HANDLE stop = OpenNamedEvent("tvxload-stop-", tag);
  if (state == NULL || stop == NULL) {
    printf("library, shared section or event missing\n");
    return 1;
  }
  const volatile unsigned char* trapText =
      (const volatile unsigned char*)state - offsetof(SharedSection, SharedState);
  char mutexName[ZQ_MUTEX_NAME_MAX];
  if (IsTerminalServicesEnabled()) MakeGlobalMutex("TarvexHostMutex", mutexName);
  else snprintf(mutexName, sizeof mutexName, "TarvexHostMutex");
  HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, mutexName);
  if (mutex == NULL) {
    printf("host mutex does not open: %lu\n", GetLastError());
    return 1;
  }
  long reads = 0, torn = 0, sharedWhole = 0, storedWhole = 0;
  std::string firstTorn;
  while (WaitForSingleObject(stop, 0) != WAIT_OBJECT_0) {
    unsigned char shared[256];
    DWORD wait = WaitForSingleObject(mutex, 13000);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
      for (int k = 0; k < 256; k++) shared[k] = trapText[k];
      ReleaseMutex(mutex);
      std::string what;
      if (IsWholeLoadText(shared, 256, &what)) {
        sharedWhole++;
      } else {
        torn++;
        if (firstTorn.empty()) firstTorn = "shared: " + std::string((const char*)shared, strnlen((const char*)shared, 256));
      }
    }
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap", 0, KEY_READ,
                      &key) == ERROR_SUCCESS) {
      unsigned char stored[255];
      DWORD size = sizeof stored;
      DWORD type = 0;
      if (RegQueryValueExA(key, "TrapData", NULL, &type, stored, &size) == ERROR_SUCCESS) {
        std::string what;
        if (size == sizeof stored && IsWholeLoadText(stored, size, &what)) {
          storedWhole++;
        } else {
          torn++;
          if (firstTorn.empty())
            firstTorn = "TrapData: " + std::string((const char*)stored, strnlen((const char*)stored, size));
        }
      }
      RegCloseKey(key);
    }
    reads++;
  }
  printf("reads %ld torn %ld shared %ld stored %ld\n", reads, torn, sharedWhole, storedWhole);
  if (!firstTorn.empty()) printf("first torn %s\n", firstTorn.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && strcmp(argv[1], "call") == 0) return Call(atoi(argv[2]), atoi(argv[3]), argv[4]);
  if (argc == 3 && strcmp(argv[1], "read") == 0) return Read(argv[2]);
  fprintf(stderr, "usage: tvxload_client call C N TAG | read TAG\n");
  return 1;
}
