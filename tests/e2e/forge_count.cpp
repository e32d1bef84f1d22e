// A hostile neighbour for the end-to-end tests: loads tvxmhost.dll from its
// own folder, as any program on the system may, and writes the client count
// of the shared section "hostdata":
//
//   e2e_forge_count VALUE        writes VALUE (decimal or 0x hex) once
//   e2e_forge_count VALUE MS     writes it again every 5 ms for MS
//                                milliseconds, so that it stands while the
//                                agent's side reads it
//
// Prints what the word held before. Exit code 0 when it wrote, 1 when the
// library or its shared section is missing, 2 on bad arguments.
#include <windows.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>

#include "contract/shared_section.h"
#include "tools/agentdll.h"

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc != 2 && argc != 3) {
    printf("usage: e2e_forge_count VALUE [MS]\n");
    return 2;
  }
  uint32_t value = (uint32_t)strtoul(argv[1], NULL, 0);
  DWORD ms = argc == 3 ? (DWORD)strtoul(argv[2], NULL, 10) : 0;
  HMODULE module = LoadAgentDll(NULL);
  volatile uint32_t* state = module != NULL ? FindSharedState(module) : NULL;
  if (state == NULL) {
    printf("cannot reach the shared section of %s: error %lu\n", TVX_AGENT_DLL_NAME,
           (unsigned long)GetLastError());
    return 1;
  }
  volatile SharedSection* shared =
      (volatile SharedSection*)((volatile uint8_t*)state - offsetof(SharedSection, SharedState));
  printf("client count was %u\n", (unsigned)shared->clientCount);
  ULONGLONG end = GetTickCount64() + ms;
  do {
    shared->clientCount = value;
    if (ms > 0) Sleep(5);
  } while (GetTickCount64() < end);
  FreeLibrary(module);
  return 0;
}
