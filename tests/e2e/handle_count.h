// The number of handles this process holds, from the system's handle list
// (GetProcessHandleCount answers 0 under Wine). -1 when it cannot be read.
#ifndef TVX_TEST_HANDLE_COUNT_H
#define TVX_TEST_HANDLE_COUNT_H

#include <windows.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

// The layout must match what the system writes field for field, because the returned buffer is
// read through a plain cast.
struct TestHandleEntry {
  ULONG_PTR object;
  ULONG_PTR processId;
  ULONG_PTR handleValue;
  ULONG grantedAccess;
  USHORT creatorBackTraceIndex;
  USHORT objectTypeIndex;
  ULONG attributes;
  ULONG reserved;
};
struct TestHandleList {
  ULONG_PTR count;
  ULONG_PTR reserved;
  // Really holds count entries: the buffer is allocated far larger than this struct, and the array
  // runs on into it.
  TestHandleEntry entries[1];
};

inline long CountProcessHandles(void) {
  typedef LONG(NTAPI * QueryFn)(ULONG, PVOID, ULONG, PULONG);
  QueryFn query = (QueryFn)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"),
                                                 "NtQuerySystemInformation");
  if (query == NULL) return -1;
  const ULONG kSystemExtendedHandleInformation = 64;
  // The needed size isn't known beforehand and the list can grow between calls, so each retry
  // doubles a fresh buffer, from 1 MiB up to 256 MiB, before giving up with -1.
  for (ULONG size = 1u << 20; size <= (1u << 28); size *= 2) {
    TestHandleList* list = (TestHandleList*)malloc(size);
    if (list == NULL) return -1;
    ULONG needed = 0;
    LONG status = query(kSystemExtendedHandleInformation, list, size, &needed);
    if (status == 0) {
      long n = 0;
      ULONG_PTR self = GetCurrentProcessId();
      // Entries that fit in the buffer, which keeps the loop inside it whatever count says: in a
      // 64-bit build 1 MiB gives (1048576 - 16) / 40 = 26214.
      ULONG_PTR max = (size - offsetof(TestHandleList, entries)) / sizeof(TestHandleEntry);
      // The list covers the whole system, so only entries with this process's id add 1.
      for (ULONG_PTR i = 0; i < list->count && i < max; i++) n += list->entries[i].processId == self;
      free(list);
      return n;
    }
    free(list);
    if (status != (LONG)0xC0000004) return -1;  // STATUS_INFO_LENGTH_MISMATCH: try larger
  }
  return -1;
}

#endif
