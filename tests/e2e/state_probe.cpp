// A second process for the end-to-end tests: loads tvxmhost.dll from its own
// folder, reads SharedState through the shared section "hostdata" and exits
// with it. Exit codes above 3: 100 the library cannot be loaded, 101 it has
// no shared section.
#include <windows.h>
#include <stdio.h>

#include "tools/agentdll.h"

// Reads SharedState as another process than the agent's sees it.
int main(void) {
  char path[MAX_PATH + 32];
  ProgramDirectory(path, MAX_PATH);
  lstrcatA(path, TVX_AGENT_DLL_NAME);
  HMODULE module = LoadAgentDll(path);
  if (module == NULL) {
    printf("cannot load %s: error %lu\n", path, (unsigned long)GetLastError());
    return 100;
  }
  volatile uint32_t* state = FindSharedState(module);
  if (state == NULL) {
    printf("no shared section in %s\n", path);
    FreeLibrary(module);
    return 101;
  }
  uint32_t value = *state;
  printf("SharedState %u\n", (unsigned)value);
  FreeLibrary(module);
  return (int)value;
}
