// SubServiceControl, the start and stop sequences, the command hand-over and
// the worker thread with its timing rules.
#include "frame/control.h"

#include <string.h>

#include "contract/events.h"
#include "frame/hostmutex.h"
#include "frame/shared.h"
#include "mibstatus/mibstatus.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"

HostContext g_HostContext;
HMODULE g_libraryModule;

// The instance marker and the named mutex. StartAgent claims them once per
// load of the library and keeps them across restarts. The marker, which no
// other process can open, keeps a second instance from starting anywhere on
// the system while this load holds it; the mutex, which other processes
// open and may keep open, tells them that an instance was started. Both are
// closed when the library is unloaded after a stop, and the marker is gone
// with them.
static HANDLE s_instanceMarker;
static HANDLE s_hostMutex;

// One SubServiceControl call at a time, whatever thread makes it: a start,
// a command and its reply, or a stop, each runs whole before the next.
static SRWLOCK s_controlLock = SRWLOCK_INIT;

// Guards the command, its sequence number, the result and the reply's
// sequence number, which the calling thread and the worker both touch. Held
// only to read or write them, never across a wait.
static SRWLOCK s_handOverLock = SRWLOCK_INIT;

// The next sequence number; 0 is never handed out, it means "no command".
static uint32_t NextSequence(HostContext* context) {
  uint32_t sequence;
  do {
    sequence = (uint32_t)InterlockedIncrement((volatile LONG*)&context->lastSequence);
  } while (sequence == 0);
  return sequence;
}

// Puts a command in flight under its sequence number.
static void PostCommand(HostContext* context, uint32_t command, uint32_t sequence) {
  AcquireSRWLockExclusive(&s_handOverLock);
  context->command = command;
  context->commandSequence = sequence;
  ReleaseSRWLockExclusive(&s_handOverLock);
}

// Takes a caller's command back when the worker has not taken it yet, so
// that a worker that wakes late does not act on a command whose caller has
// already been told that it failed.
static void WithdrawCommand(HostContext* context, uint32_t sequence) {
  AcquireSRWLockExclusive(&s_handOverLock);
  if (context->commandSequence == sequence) {
    context->command = 0;
    context->commandSequence = 0;
  }
  ReleaseSRWLockExclusive(&s_handOverLock);
}

// The worker takes the command in flight. False when there is none: its
// caller gave up and withdrew it before the worker woke.
static bool TakeCommand(HostContext* context, uint32_t* command, uint32_t* sequence) {
  AcquireSRWLockExclusive(&s_handOverLock);
  *command = context->command;
  *sequence = context->commandSequence;
  context->command = 0;
  context->commandSequence = 0;
  ReleaseSRWLockExclusive(&s_handOverLock);
  return *sequence != 0;
}

// The worker answers the command with this sequence number.
static void PostReply(HostContext* context, uint32_t sequence, uint32_t result) {
  AcquireSRWLockExclusive(&s_handOverLock);
  context->result = result;
  context->replySequence = sequence;
  ReleaseSRWLockExclusive(&s_handOverLock);
  g_plat.setEvent(context->replyEvent);
}

// True, with the result, when the reply event answered the caller's own
// command; false for the late reply to a command whose caller gave up.
static bool TakeReply(HostContext* context, uint32_t sequence, uint32_t* outcome) {
  AcquireSRWLockShared(&s_handOverLock);
  bool own = context->replySequence == sequence;
  if (own) *outcome = context->result;
  ReleaseSRWLockShared(&s_handOverLock);
  return own;
}

// True while a worker of this process takes commands: its thread runs and
// has neither answered a stop nor been told to end. Read by the calling
// thread; the worker writes the run state, once per command.
static bool WorkerTakesCommands(HostContext* context) {
  if (context->workerThread == NULL || context->runState == kStateStopped || context->stopRequested) {
    return false;
  }
  return g_plat.waitForSingleObject(context->workerThread, 0) == WAIT_TIMEOUT;
}

uint32_t HandOverCommand(HostContext* context, uint32_t command) {
  // After a stop no worker will ever answer: the command fails at once, as
  // before the first start, instead of holding the caller (and the control
  // lock) for the whole hand-over wait.
  if (context->commandEvent != NULL && !WorkerTakesCommands(context)) {
    g_plat.reportErrorDebug(kEvCommandSignal, NULL, ERROR_SERVICE_NOT_ACTIVE);
    return kEvCommandSignal;
  }
  uint32_t outcome;
  uint32_t sequence = NextSequence(context);
  PostCommand(context, command, sequence);
  if (!g_plat.setEvent(context->commandEvent)) {
    g_plat.reportErrorDebug(kEvCommandSignal, NULL, g_plat.getLastError());
    outcome = kEvCommandSignal;
  } else {
    // A late reply to an earlier command may be pending or may come while
    // we wait: it is dropped, and the wait goes on for what is left of the
    // 13000 ms.
    DWORD began = g_plat.getTickCount();
    DWORD waitMs = kHandOverWaitMs;
    for (;;) {
      DWORD wait = g_plat.waitForSingleObject(context->replyEvent, waitMs);
      if (wait == WAIT_OBJECT_0) {
        if (TakeReply(context, sequence, &outcome)) break;
        DWORD spent = g_plat.getTickCount() - began;
        waitMs = spent < kHandOverWaitMs ? kHandOverWaitMs - spent : 0;
        continue;
      }
      g_plat.reportErrorDebug(kEvReplyTimeout, NULL, wait);
      outcome = wait;
      break;
    }
  }
  WithdrawCommand(context, sequence);
  return outcome;
}

// Reads "Timeout" from the open settings subkey. A value of another type is
// reported as such whatever its length; the member changes only on success.
static uint32_t ReadTimeoutSetting(HostContext* context, HKEY subKey) {
  DWORD type = REG_NONE;
  DWORD value = 0;
  DWORD size = sizeof value;
  LONG status = g_plat.regQueryValueEx(subKey, "Timeout", NULL, &type, (LPBYTE)&value, &size);
  if (status == ERROR_MORE_DATA && type != REG_DWORD) status = ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(kEvTimeoutRead, "Timeout", (uint32_t)status);
    return (uint32_t)status;
  }
  if (type != REG_DWORD) {
    g_plat.reportError(kEvTimeoutType, "Timeout", type);
    return kEvTimeoutType;
  }
  context->Timeout = value;
  return 0;
}

// True while the worker thread of this process's last start still runs.
static bool WorkerIsLive(HostContext* context) {
  return context->workerThread != NULL &&
         g_plat.waitForSingleObject(context->workerThread, 0) == WAIT_TIMEOUT;
}

// Closes the thread handle and the events of the last run and frees its
// lists. Only for a run whose worker has ended, or that has none.
static void ReleaseRun(HostContext* context) {
  if (context->workerThread != NULL) g_plat.closeHandle(context->workerThread);
  if (context->commandEvent != NULL) g_plat.closeHandle(context->commandEvent);
  if (context->replyEvent != NULL) g_plat.closeHandle(context->replyEvent);
  context->workerThread = NULL;
  context->commandEvent = NULL;
  context->replyEvent = NULL;
  FreeHostLists(&context->data);
}

// Before a new start: the worker of the last run has replied to command 4
// and leaves its loop; once it has ended, its thread, events and lists are
// released. A worker that has not ended within 13000 ms may still use them,
// so they are all kept, the start fails, and a later start tries again.
static uint32_t ReleaseStoppedRun(HostContext* context) {
  if (context->workerThread != NULL) {
    DWORD wait = g_plat.waitForSingleObject(context->workerThread, kHandOverWaitMs);
    if (wait != WAIT_OBJECT_0) {
      g_plat.reportError(kEvWorkerLingers, NULL, wait);
      return kEvWorkerLingers;
    }
  }
  ReleaseRun(context);
  return 0;
}

// Claims the system's agent instance for this load, once: a start that
// finds another instance live, or a name taken, changes nothing and fails.
static uint32_t ClaimHostMutex(void) {
  if (s_instanceMarker != NULL && s_hostMutex != NULL) return 0;
  return ClaimHostInstance(&s_instanceMarker, &s_hostMutex);
}

// A reference of the worker's own to the library: an unload while the
// worker still runs (after a stop that was not answered in time) then
// leaves the code mapped until the worker gives the reference back as it
// ends. Null where the code is linked into the program itself, which no
// unload can pull away, or when the reference cannot be had.
static HMODULE TakeLibraryReference(void) {
  if (g_libraryModule == NULL) return NULL;
  HMODULE module = NULL;
  if (!g_plat.getModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                (LPCSTR)(void*)WorkerThread, &module)) {
    return NULL;
  }
  return module;
}

// Hands command 4 to the worker. When it is not answered in time, the
// worker is told to end as soon as it gets back to its loop: the caller
// (and an unload after it) takes the agent for stopped.
static uint32_t RequestStop(HostContext* context) {
  uint32_t outcome = HandOverCommand(context, kCodeStop);
  if (outcome != 0) context->stopRequested = 1;
  return outcome;
}

uint32_t StartAgent(HostContext* context, HKEY* settingsKey) {
  // A second start over a live worker would leave it orphaned, running code
  // that the unload pulls away. Refused before anything is read or changed;
  // a worker told to stop is waited for below instead.
  if (WorkerIsLive(context) && context->runState != kStateStopped && !context->stopRequested) {
    g_plat.reportError(kEvAlreadyStarted, NULL, context->runState);
    return kEvAlreadyStarted;
  }

  HKEY subKey = NULL;
  LONG status = g_plat.regOpenKey(*settingsKey, "TVXMHost", &subKey);
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(kEvStoreKeyOpen, "TVXMHost", (uint32_t)status);
    return (uint32_t)status;
  }
  uint32_t result = ReadTimeoutSetting(context, subKey);
  g_plat.regCloseKey(subKey);
  if (result != 0) return result;

  result = ClaimHostMutex();
  if (result != 0) return result;
  result = ReleaseStoppedRun(context);
  if (result != 0) return result;
  memset(&context->data, 0, sizeof context->data);
  SetFixedRecordBytes(&context->data, context->Timeout);

  result = InitHostData(context);
  if (result != 0) {
    FreeHostLists(&context->data);
    return result;
  }
  result = RefreshHostData(&context->data, kPassStart);
  if (result != 0) {
    FreeHostLists(&context->data);
    return result;
  }

  context->commandEvent = g_plat.createEvent(NULL, FALSE, FALSE, NULL);
  if (context->commandEvent != NULL) {
    context->replyEvent = g_plat.createEvent(NULL, FALSE, FALSE, NULL);
  }
  if (context->commandEvent == NULL || context->replyEvent == NULL) {
    g_plat.reportErrorDebug(kEvEventCreate, NULL, g_plat.getLastError());
    return kEvEventCreate;
  }

  // The new worker starts from a state of its own, whatever the shared word
  // says.
  context->runState = kStateInitial;
  context->stopRequested = 0;
  context->workerModule = TakeLibraryReference();
  context->workerThreadId = 0;
  context->workerThread =
      g_plat.createThread(NULL, 0, WorkerThread, context, 0, &context->workerThreadId);
  if (context->workerThread == NULL) {
    uint32_t error = g_plat.getLastError();
    if (context->workerModule != NULL) g_plat.freeLibrary(context->workerModule);
    context->workerModule = NULL;
    g_plat.reportErrorDebug(kEvThreadCreate, NULL, error);
    return kEvThreadCreate;
  }

  uint32_t outcome = HandOverCommand(context, kCodeStart);
  if (outcome == 0) return 0;
  uint32_t stopOutcome = RequestStop(context);
  if (stopOutcome != 0) g_plat.reportErrorDebug(kEvStopFailed, NULL, stopOutcome);
  return outcome;
}

uint32_t StopAgent(HostContext* context) {
  uint32_t outcome = RequestStop(context);
  if (outcome != 0) {
    g_plat.reportErrorDebug(kEvStopFailed, NULL, outcome);
    return outcome;
  }
  // The worker leaves its loop right after the reply. Waiting for that lets
  // the management service unload the library as soon as the stop returns,
  // without pulling the code out from under the ending thread.
  if (context->workerThread != NULL) {
    g_plat.waitForSingleObject(context->workerThread, kHandOverWaitMs);
  }
  return outcome;
}

// A worker wait that fails keeps failing in every turn of the loop: it is
// reported once per change, again after a wait that worked.
static FaultMemory s_workerWaitFault;

// Worker loop state.
struct WorkerTiming {
  DWORD current;       // the interval in force; INFINITE while paused
  DWORD next;          // the interval that command 2 puts in force
  bool firstTimeout;   // set by the first time-out, which loads "Timeout"
  bool takeTickBase;   // take the tick base at the next minute wait
  DWORD tickBase;
};

// The worker's run state changes, and is published for other processes.
static void SetRunState(HostContext* context, uint32_t state) {
  context->runState = state;
  g_shared.SharedState = state;
}

// Acts on a command taken from the caller; returns the result of its reply.
static uint32_t HandleCommand(HostContext* context, WorkerTiming* timing, uint32_t command) {
  uint32_t result = 0;
  switch (command) {
    case kCodeStart:
      SetRunState(context, kStateStarted);
      break;
    case kCodeRun:
      SetRunState(context, kStateRunning);
      timing->current = timing->next;
      break;
    case kCodePause:
      SetRunState(context, kStateStarted);
      timing->current = INFINITE;
      g_plat.regCloseKey(HKEY_PERFORMANCE_DATA);
      break;
    case kCodeStop:
      SetRunState(context, kStateStopped);
      timing->current = 0;
      break;
    case kCodeAnswer:
      break;
    default:
      result = kEvUnknownCommand;
      g_plat.reportErrorDebug(kEvUnknownCommand, NULL, command);
      break;
  }
  return result;
}

DWORD WINAPI WorkerThread(LPVOID parameter) {
  HostContext* context = (HostContext*)parameter;
  HMODULE module = context->workerModule;

  WorkerTiming timing = {INFINITE, kInitialNextInterval, false, true, 0};
  while (context->runState != kStateStopped && !context->stopRequested) {
    // Published again at every turn, so that a word written by another
    // process is put right at the next wake-up.
    g_shared.SharedState = context->runState;
    DWORD waitMs = timing.current;
    bool minuteWait = false;
    if (context->runState == kStateRunning && timing.current > kMinuteWaitMs &&
        timing.current != INFINITE) {
      waitMs = kMinuteWaitMs;
      minuteWait = true;
      if (timing.takeTickBase) {
        timing.takeTickBase = false;
        timing.tickBase = g_plat.getTickCount();
      }
    }

    DWORD wait = g_plat.waitForSingleObject(context->commandEvent, waitMs);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_TIMEOUT) ClearFault(&s_workerWaitFault);
    if (wait == WAIT_OBJECT_0) {
      uint32_t command, sequence;
      if (!TakeCommand(context, &command, &sequence)) continue;  // withdrawn by its caller
      uint32_t result = HandleCommand(context, &timing, command);
      timing.takeTickBase = true;
      PostReply(context, sequence, result);
      continue;  // a command never triggers a pass
    }
    if (wait == WAIT_TIMEOUT) {
      if (!timing.firstTimeout) {
        timing.firstTimeout = true;
        timing.next = context->Timeout;
        timing.current = context->Timeout;
        timing.takeTickBase = true;
      } else if (minuteWait && (DWORD)(g_plat.getTickCount() - timing.tickBase) < timing.current) {
        SampleBetweenPasses(&context->data);
        continue;  // an intermediate wake-up of a long interval
      } else {
        timing.takeTickBase = true;
      }
    } else {
      ReportFaultDebug(&s_workerWaitFault, kEvWorkerWait, NULL, wait);
    }
    if (context->runState == kStateRunning) {
      RefreshHostData(&context->data, timing.firstTimeout ? kPassTimed : kPassUntimed);
    }
  }
  // Left on a stop that came while a pass ran past the hand-over: stopped
  // all the same, for the other processes too.
  if (context->runState != kStateStopped) SetRunState(context, kStateStopped);
  // The passes' kept service handles end with the run: the library may be
  // unloaded next, and a later start opens them again.
  CloseSnmpServiceHandles();
  // The library may have been unloaded by its host meanwhile: the reference
  // is given back and the thread ends in one call that never returns here.
  if (module != NULL) g_plat.freeLibraryAndExitThread(module, 0);
  return 0;
}

extern "C" uint32_t SubServiceControl(uint16_t code, void* arg) {
  uint32_t result;
  AcquireSRWLockExclusive(&s_controlLock);
  switch (code) {
    case kCodeStart:
      result = arg == NULL ? (uint32_t)ERROR_INVALID_PARAMETER : StartAgent(&g_HostContext, (HKEY*)arg);
      break;
    case kCodeRun:
    case kCodePause:
    case kCodeAnswer:
      result = HandOverCommand(&g_HostContext, code);
      break;
    case kCodeStop:
      result = StopAgent(&g_HostContext);
      break;
    default:
      result = ERROR_INVALID_PARAMETER;
      break;
  }
  ReleaseSRWLockExclusive(&s_controlLock);
  return result;
}

void ReleaseAtUnload(HostContext* context) {
  // A worker that still runs may use every one of them, unless this unload
  // runs on the worker itself: it gave back the last reference to the
  // library as it ends, and touches none of them any more.
  if (context->workerThread != NULL && GetCurrentThreadId() != context->workerThreadId &&
      WaitForSingleObject(context->workerThread, 0) != WAIT_OBJECT_0) {
    return;
  }
  ReleaseRun(context);
  if (s_hostMutex != NULL) g_plat.closeHandle(s_hostMutex);
  s_hostMutex = NULL;
  if (s_instanceMarker != NULL) g_plat.closeHandle(s_instanceMarker);
  s_instanceMarker = NULL;
}
