// Prints the live handles and the private memory of a running process found
// by its image name (the oldest of that name): "handles N private BYTES". Handles are counted by
// duplicating every handle value of the process in turn (Wine's
// GetProcessHandleCount answers 0), so the count holds for the Windows
// objects the process keeps open. Exit status 1 when no such process runs.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <string.h>

#include "dup_handles.h"

// The id of the oldest process with this image name, or 0: the agent host
// that runs the agent, not the short-lived ones that send it requests.
static DWORD FindProcess(const char* image) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  DWORD pid = 0;
  ULONGLONG oldest = ~0ull;
  for (BOOL ok = Process32First(snapshot, &entry); ok; ok = Process32Next(snapshot, &entry)) {
    if (_stricmp(entry.szExeFile, image) != 0) continue;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID);
    if (process == NULL) continue;
    FILETIME created, exited, kernel, user;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
      ULONGLONG at = ((ULONGLONG)created.dwHighDateTime << 32) | created.dwLowDateTime;
      if (at < oldest) {
        oldest = at;
        pid = entry.th32ProcessID;
      }
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  return pid;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: proc_probe IMAGE-NAME\n");
    return 2;
  }
  DWORD pid = FindProcess(argv[1]);
  if (pid == 0) {
    fprintf(stderr, "proc_probe: no process %s\n", argv[1]);
    return 1;
  }
  HANDLE process = OpenProcess(PROCESS_DUP_HANDLE | PROCESS_QUERY_INFORMATION | PROCESS_VM_READ,
                               FALSE, pid);
  if (process == NULL) {
    fprintf(stderr, "proc_probe: process %lu does not open (%lu)\n", pid, GetLastError());
    return 1;
  }
  PROCESS_MEMORY_COUNTERS_EX memory;
  memset(&memory, 0, sizeof memory);
  memory.cb = sizeof memory;
  GetProcessMemoryInfo(process, (PROCESS_MEMORY_COUNTERS*)&memory, sizeof memory);
  printf("handles %ld private %llu\n", CountHandlesByDuplication(process),
         (unsigned long long)memory.PrivateUsage);
  CloseHandle(process);
  return 0;
}
