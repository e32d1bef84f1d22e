// A second process for the end-to-end tests: loads tvxmhost.dll from its own
// folder, as any program that sends set requests or user traps does, makes
// one request and exits with its result (printed too). Requests:
//   trap TEXT               sendTvxUserTrap(TEXT)
//   trapn CHAR N            sendTvxUserTrap of N times CHAR
//   set ID TYPE TEXT        SubServiceSetData(ID) with TEXT, type byte TYPE
//   setn ID TYPE CHAR N     the same with N times CHAR
//   setnull ID              SubServiceSetData(ID) with no value at all
//   hold EVENT MS           opens the host mutex with the rights every
//                           client gets and keeps it open for MS
//                           milliseconds (or until ended), as a sender that
//                           waits does; sets the named event EVENT once it
//                           holds the handle; result 0, or the open's error
// Exit codes above the results: 100 the library or an export is missing,
// 101 bad arguments.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "contract/setdata.h"
#include "contract/shared_section.h"
#include "tools/agentdll.h"

// Opens the host mutex by the name the library uses (the global form under
// Terminal Services, as the utility library makes it) with the clients'
// rights, keeps it for ms, and returns 0 or the open's error.
static uint32_t HoldHostMutex(const char* eventName, DWORD ms) {
  typedef int (*IsTerminalServicesFn)(void);
  typedef void (*MakeGlobalFn)(const char*, char*);
  HMODULE util = GetModuleHandleA("zqhstutl.dll");
  IsTerminalServicesFn terminal =
      util ? (IsTerminalServicesFn)(void*)GetProcAddress(util, "IsTerminalServicesEnabled") : NULL;
  MakeGlobalFn makeGlobal = util ? (MakeGlobalFn)(void*)GetProcAddress(util, "MakeGlobalMutex") : NULL;
  char name[MAX_PATH] = TVX_HOST_MUTEX_BASE_NAME;
  if (terminal != NULL && makeGlobal != NULL && terminal()) makeGlobal(TVX_HOST_MUTEX_BASE_NAME, name);
  HANDLE mutex = OpenMutexA(TVX_HOST_MUTEX_CLIENT_ACCESS, FALSE, name);
  if (mutex == NULL) return GetLastError();
  HANDLE held = OpenEventA(EVENT_MODIFY_STATE, FALSE, eventName);
  if (held != NULL) {
    SetEvent(held);
    CloseHandle(held);
  }
  Sleep(ms);
  CloseHandle(mutex);
  return 0;
}

int main(int argc, char** argv) {
  char path[MAX_PATH + 32];
  ProgramDirectory(path, MAX_PATH);
  lstrcatA(path, TVX_AGENT_DLL_NAME);
  HMODULE module = LoadAgentDll(path);
  if (module == NULL) {
    printf("cannot load %s: error %lu\n", path, (unsigned long)GetLastError());
    return 100;
  }
  SendTvxUserTrapFn trap = (SendTvxUserTrapFn)(void*)GetProcAddress(module, TVX_USERTRAP_EXPORT);
  SubServiceSetDataFn set = (SubServiceSetDataFn)(void*)GetProcAddress(module, TVX_SETDATA_EXPORT);
  if (trap == NULL || set == NULL) {
    printf("exports missing\n");
    return 100;
  }
  if (argc < 3) return 101;
  std::string request = argv[1];
  uint32_t result;
  if (request == "trap") {
    result = trap(argv[2]);
  } else if (request == "trapn" && argc == 4) {
    result = trap(std::string((size_t)atoi(argv[3]), argv[2][0]).c_str());
  } else if (request == "hold" && argc == 4) {
    result = HoldHostMutex(argv[2], (DWORD)strtoul(argv[3], NULL, 10));
  } else if (request == "setnull") {
    result = set((uint32_t)strtoul(argv[2], NULL, 10), NULL, NULL);
  } else if ((request == "set" && argc == 5) || (request == "setn" && argc == 6)) {
    std::string text = request == "set" ? argv[4] : std::string((size_t)atoi(argv[5]), argv[4][0]);
    SetRequestValue value;
    memset(&value, 0, sizeof value);
    value.asnType = (uint8_t)atoi(argv[3]);
    value.stream = (const uint8_t*)text.data();
    value.length = (uint32_t)text.size();
    result = set((uint32_t)strtoul(argv[2], NULL, 10), NULL, &value);
  } else {
    return 101;
  }
  printf("result %u\n", (unsigned)result);
  FreeLibrary(module);
  return (int)result;
}
