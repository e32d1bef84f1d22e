// The control interface of the library: start, run, pause, stop, and the
// worker thread that owns all gathering once it runs.
#ifndef TVX_CONTROL_H
#define TVX_CONTROL_H

#include <windows.h>
#include <stdint.h>

#include "contract/control_codes.h"
#include "frame/hostctx.h"

enum : uint32_t {
  kMinuteWaitMs = 60000,     // wake-up step of long intervals
  kInitialNextInterval = 120000,
};

// The exported control function. Calls from several threads are served one
// after the other.
extern "C" uint32_t SubServiceControl(uint16_t code, void* arg);

// Reads the settings, claims the host mutex, gathers once, runs the first
// pass and starts the worker. settingsKey points to an open key of the
// management service. Refused while this process's worker exists.
uint32_t StartAgent(HostContext* context, HKEY* settingsKey);
// Hands command 4 to the worker and waits for it to end. When the worker
// does not answer in time (a pass longer than the hand-over), it ends as
// soon as that pass is over.
uint32_t StopAgent(HostContext* context);
// Hands a command to the worker and waits at most 13000 ms for its own
// reply; a late reply to an earlier command is dropped.
uint32_t HandOverCommand(HostContext* context, uint32_t command);
// Entry of the worker thread; parameter is the HostContext.
DWORD WINAPI WorkerThread(LPVOID parameter);
// When the library is unloaded: closes the thread handle and events of an
// ended run, frees its lists and closes the host mutex. With a worker that
// still runs on another thread it leaves everything as it is; on the ending
// worker itself (which gave back the last reference) it releases it all.
// Safe in DllMain: it neither waits nor reports.
void ReleaseAtUnload(HostContext* context);

// The library's own module, set when it is attached to a process; null
// where the code is linked into a program (the tests), so that the worker
// then holds no reference to a library.
extern HMODULE g_libraryModule;

#endif
