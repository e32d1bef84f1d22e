// The number of handles a process holds, counted by duplicating each handle
// value in turn into this process (Wine's GetProcessHandleCount answers 0).
// The process handle needs PROCESS_DUP_HANDLE; GetCurrentProcess() counts
// this process, less the one copy that the count holds at a time.
#ifndef TVX_TEST_DUP_HANDLES_H
#define TVX_TEST_DUP_HANDLES_H

#include <windows.h>
#include <stdint.h>

// Handle values are multiples of 4; a run of 4096 values without a handle
// ends the count.
inline long CountHandlesByDuplication(HANDLE process) {
  long count = 0;
  int misses = 0;
  for (uintptr_t value = 4; misses < 4096 && value < (1u << 24); value += 4) {
    HANDLE copy = NULL;
    if (DuplicateHandle(process, (HANDLE)value, GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS)) {
      CloseHandle(copy);
      count++;
      misses = 0;
    } else {
      misses++;
    }
  }
  return count;
}

#endif
