// A second process for the end-to-end tests, loading tvxmhost.dll from its
// own folder as another program on the system would:
//
//   e2e_second_process start PATH       starts an agent with the settings key
//                                       HKEY_LOCAL_MACHINE\PATH, prints
//                                       "start 0x........", and stops and
//                                       unloads it again when it started
//   e2e_second_process write-state MS   writes odd values into SharedState
//                                       for MS milliseconds, as a careless or
//                                       hostile program may
//   e2e_second_process cycle N PATH     loads, starts, stops and unloads the
//                                       library N times and prints the
//                                       process's handle count after each
//
// Exit code 0 when it could do what it was asked, 1 when not, 2 on bad
// arguments.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "handle_count.h"
#include "tools/agentdll.h"

namespace {

struct Agent {
  HMODULE module;
  SubServiceControlFn control;
  volatile uint32_t* state;
};

bool LoadAgent(Agent* agent) {
  agent->module = LoadAgentDll(NULL);
  if (agent->module == NULL) {
    printf("cannot load %s: error %lu\n", TVX_AGENT_DLL_NAME, (unsigned long)GetLastError());
    return false;
  }
  agent->control = (SubServiceControlFn)(void*)GetProcAddress(agent->module, TVX_CONTROL_EXPORT);
  agent->state = FindSharedState(agent->module);
  if (agent->control == NULL || agent->state == NULL) {
    printf("%s lacks its export or its shared section\n", TVX_AGENT_DLL_NAME);
    FreeLibrary(agent->module);
    return false;
  }
  return true;
}

// Unloads once no thread of the library runs any more.
void UnloadAgent(Agent* agent) {
  if (WaitForModuleThreads(agent->module, 20000) == 0) FreeLibrary(agent->module);
  agent->module = NULL;
}

int Start(const char* path) {
  HKEY settings;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &settings) != ERROR_SUCCESS) {
    printf("cannot open HKEY_LOCAL_MACHINE\\%s\n", path);
    return 1;
  }
  Agent agent;
  if (!LoadAgent(&agent)) return 1;
  uint32_t result = agent.control(kCodeStart, &settings);
  printf("start 0x%08X\n", (unsigned)result);
  if (result == 0) printf("stop 0x%08X\n", (unsigned)agent.control(kCodeStop, NULL));
  UnloadAgent(&agent);
  RegCloseKey(settings);
  return 0;
}

int WriteState(DWORD ms) {
  Agent agent;
  if (!LoadAgent(&agent)) return 1;
  static const uint32_t kOdd[] = {3, 0, 7, 0xFFFFFFFFu, 1, 3};
  unsigned long writes = 0;
  for (ULONGLONG end = GetTickCount64() + ms; GetTickCount64() < end; writes++) {
    *agent.state = kOdd[writes % (sizeof kOdd / sizeof kOdd[0])];
    Sleep(5);
  }
  printf("wrote SharedState %lu times\n", writes);
  FreeLibrary(agent.module);
  return 0;
}

int Cycle(int cycles, const char* path) {
  HKEY settings;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, &settings) != ERROR_SUCCESS) {
    printf("cannot open HKEY_LOCAL_MACHINE\\%s\n", path);
    return 1;
  }
  printf("handles:");
  for (int i = 0; i < cycles; i++) {
    Agent agent;
    if (!LoadAgent(&agent)) return 1;
    uint32_t start = agent.control(kCodeStart, &settings);
    uint32_t stop = start == 0 ? agent.control(kCodeStop, NULL) : 0;
    if (start != 0 || stop != 0) {
      printf("\ncycle %d: start 0x%08X, stop 0x%08X\n", i, (unsigned)start, (unsigned)stop);
      return 1;
    }
    UnloadAgent(&agent);
    if (GetModuleHandleA(TVX_AGENT_DLL_NAME) != NULL) {
      printf("\ncycle %d: the library stayed loaded\n", i);
      return 1;
    }
    printf(" %ld", CountProcessHandles());
  }
  printf("\n");
  RegCloseKey(settings);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 3 && strcmp(argv[1], "start") == 0) return Start(argv[2]);
  if (argc == 3 && strcmp(argv[1], "write-state") == 0) return WriteState((DWORD)atol(argv[2]));
  if (argc == 4 && strcmp(argv[1], "cycle") == 0) return Cycle(atoi(argv[2]), argv[3]);
  printf("usage: e2e_second_process start PATH | write-state MS | cycle N PATH\n");
  return 2;
}
