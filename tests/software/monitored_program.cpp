// A program for the end-to-end test to start and stop under a name of its
// own, which the test lists in "ProcMon". It only waits; the test ends it.
// It ends by itself after three minutes, should the test not get to it.
#include <windows.h>

int main() {
  Sleep(180000);
  return 0;
}
