// A stand-in for tvxmhost.dll whose worker crashes: SubServiceControl(1)
// starts a thread that writes through a null pointer, and waits for it. The
// agent host loaded with it (--dll) must end with a failure status that
// names the exception, as it does when the real agent's worker crashes.
#include <windows.h>
#include <stdint.h>

// The worker: an access violation at once.
static DWORD WINAPI CrashingWorker(LPVOID) {
  volatile uint32_t* nowhere = NULL;
  *nowhere = 1;
  return 0;
}

// Code 1 starts the crashing worker and waits for it; the process is gone
// before the wait ends. Every other code answers 0.
extern "C" __declspec(dllexport) uint32_t SubServiceControl(uint32_t code, void*) {
  if (code != 1) return 0;
  HANDLE worker = CreateThread(NULL, 0, CrashingWorker, NULL, 0, NULL);
  if (worker == NULL) return GetLastError();
  WaitForSingleObject(worker, 30000);
  CloseHandle(worker);
  return 0;
}
