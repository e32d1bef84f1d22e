// A program that only waits, for the benchmark to run many of under names
// of their own: a real process in the task list that costs nothing while
// it runs. Its command line holds two handles it inherited from the
// benchmark: the benchmark's process and a semaphore. It releases the
// semaphore once it runs and ends when the benchmark ends (or is ended by
// it), at the latest after an hour. It uses no C runtime, so that hundreds
// of them start quickly.
#include <windows.h>

// The last two decimal numbers of the command line.
static void LastTwoNumbers(const char* text, unsigned long long* first, unsigned long long* second) {
  unsigned long long values[2] = {0, 0};
  unsigned long long current = 0;
  int inNumber = 0;
  for (const char* p = text;; p++) {
    if (*p >= '0' && *p <= '9') {
      current = current * 10 + (unsigned)(*p - '0');
      inNumber = 1;
    } else {
      if (inNumber) {
        values[0] = values[1];
        values[1] = current;
      }
      current = 0;
      inNumber = 0;
      if (*p == '\0') break;
    }
  }
  *first = values[0];
  *second = values[1];
}

// The entry point: tell the benchmark, then wait for it.
extern "C" void __stdcall SleeperMain(void) {
  unsigned long long parent = 0, ready = 0;
  LastTwoNumbers(GetCommandLineA(), &parent, &ready);
  if (ready != 0) ReleaseSemaphore((HANDLE)(ULONG_PTR)ready, 1, NULL);
  if (parent != 0)
    WaitForSingleObject((HANDLE)(ULONG_PTR)parent, 3600000);
  else
    Sleep(3600000);
  ExitProcess(0);
}
