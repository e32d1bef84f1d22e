// A second process that takes the suite's SNMP lock, "TarvexSnmpMutex",
// through the utility library as any program on the system may, and keeps
// it: the hostile or stuck neighbour of the agent's SNMP step.
//
//   e2e_lock_holder MS   takes the lock, prints "held", keeps it for MS
//                        milliseconds, gives it back and ends
//
// Exit code 0 when it held the lock, 1 when it could not take it within
// 10 s, 2 on bad arguments.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "zqhstutl/zqhstutl.h"

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc != 2) {
    printf("usage: e2e_lock_holder MS\n");
    return 2;
  }
  DWORD ms = (DWORD)strtoul(argv[1], NULL, 10);
  uint32_t status = SnmpMutexWaitTimed(10000);
  if (status != 0) {
    printf("not held: %u\n", (unsigned)status);
    return 1;
  }
  printf("held\n");
  Sleep(ms);
  SnmpMutexRelease();
  return 0;
}
