// A second process for the end-to-end tests: loads tvxmhost.dll from its own
// folder, as any program that sends set requests or user traps does, makes
// one request and exits with its result (printed too). Requests:
//   trap TEXT               sendTvxUserTrap(TEXT)
//   trapn CHAR N            sendTvxUserTrap of N times CHAR
//   set ID TYPE TEXT        SubServiceSetData(ID) with TEXT, type byte TYPE
//   setn ID TYPE CHAR N     the same with N times CHAR
//   setnull ID              SubServiceSetData(ID) with no value at all
// Exit codes above the results: 100 the library or an export is missing,
// 101 bad arguments.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "contract/setdata.h"
#include "tools/agentdll.h"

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
