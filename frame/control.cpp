// SubServiceControl, the start and stop sequences, the command hand-over and
// the worker thread with its timing rules.
#include "frame/control.h"

#include <string.h>

#include "contract/events.h"
#include "frame/hostmutex.h"
#include "frame/shared.h"
#include "platform/platform.h"

HostContext g_HostContext;

// The named mutex. The worker creates it once per load of the library and
// never closes it: its existence tells other processes that an instance was
// started.
static HANDLE s_hostMutex;

uint32_t HandOverCommand(HostContext* context, uint32_t command) {
  uint32_t outcome;
  context->command = command;
  if (!g_plat.setEvent(context->commandEvent)) {
    g_plat.reportErrorDebug(kEvCommandSignal, NULL, g_plat.getLastError());
    outcome = kEvCommandSignal;
  } else {
    DWORD wait = g_plat.waitForSingleObject(context->replyEvent, kHandOverWaitMs);
    if (wait != WAIT_OBJECT_0) {
      g_plat.reportErrorDebug(kEvReplyTimeout, NULL, wait);
      outcome = wait;
    } else {
      outcome = context->result;
    }
  }
  context->command = 0;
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

// After a stop the worker has replied to command 4 and leaves its loop at
// once; its thread, events and lists are released before a new start.
static void ReleaseStoppedRun(HostContext* context) {
  if (g_shared.SharedState != kStateStopped) return;
  if (context->workerThread != NULL) {
    g_plat.waitForSingleObject(context->workerThread, kHandOverWaitMs);
    g_plat.closeHandle(context->workerThread);
    context->workerThread = NULL;
  }
  if (context->commandEvent != NULL) g_plat.closeHandle(context->commandEvent);
  if (context->replyEvent != NULL) g_plat.closeHandle(context->replyEvent);
  context->commandEvent = NULL;
  context->replyEvent = NULL;
  FreeHostLists(&context->data);
}

uint32_t StartAgent(HostContext* context, HKEY* settingsKey) {
  HKEY subKey = NULL;
  LONG status = g_plat.regOpenKey(*settingsKey, "TVXMHost", &subKey);
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(kEvStoreKeyOpen, "TVXMHost", (uint32_t)status);
    return (uint32_t)status;
  }
  uint32_t result = ReadTimeoutSetting(context, subKey);
  g_plat.regCloseKey(subKey);
  if (result != 0) return result;

  ReleaseStoppedRun(context);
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

  // A worker that found the word at 3 would end without answering, so a
  // start after a stop puts it back to its initial value first.
  if (g_shared.SharedState == kStateStopped) g_shared.SharedState = kStateInitial;

  context->workerThread = g_plat.createThread(NULL, 0, WorkerThread, context, 0, NULL);
  if (context->workerThread == NULL) {
    g_plat.reportErrorDebug(kEvThreadCreate, NULL, g_plat.getLastError());
    return kEvThreadCreate;
  }

  uint32_t outcome = HandOverCommand(context, kCodeStart);
  if (outcome == 0) return 0;
  uint32_t stopOutcome = HandOverCommand(context, kCodeStop);
  if (stopOutcome != 0) g_plat.reportErrorDebug(kEvStopFailed, NULL, stopOutcome);
  return outcome;
}

uint32_t StopAgent(HostContext* context) {
  uint32_t outcome = HandOverCommand(context, kCodeStop);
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

// Worker loop state.
struct WorkerTiming {
  DWORD current;       // the interval in force; INFINITE while paused
  DWORD next;          // the interval that command 2 puts in force
  bool firstTimeout;   // set by the first time-out, which loads "Timeout"
  bool takeTickBase;   // take the tick base at the next minute wait
  DWORD tickBase;
};

// Acts on the command member; the reply follows.
static void HandleCommand(HostContext* context, WorkerTiming* timing) {
  uint32_t command = context->command;
  context->result = 0;
  switch (command) {
    case kCodeStart:
      g_shared.SharedState = kStateStarted;
      break;
    case kCodeRun:
      g_shared.SharedState = kStateRunning;
      timing->current = timing->next;
      break;
    case kCodePause:
      g_shared.SharedState = kStateStarted;
      timing->current = INFINITE;
      g_plat.regCloseKey(HKEY_PERFORMANCE_DATA);
      break;
    case kCodeStop:
      g_shared.SharedState = kStateStopped;
      timing->current = 0;
      break;
    case kCodeAnswer:
      break;
    default:
      context->result = kEvUnknownCommand;
      g_plat.reportErrorDebug(kEvUnknownCommand, NULL, command);
      break;
  }
}

DWORD WINAPI WorkerThread(LPVOID parameter) {
  HostContext* context = (HostContext*)parameter;
  if (s_hostMutex == NULL) s_hostMutex = CreateHostMutex();

  WorkerTiming timing = {INFINITE, kInitialNextInterval, false, true, 0};
  while (g_shared.SharedState != kStateStopped) {
    DWORD waitMs = timing.current;
    bool minuteWait = false;
    if (g_shared.SharedState == kStateRunning && timing.current > kMinuteWaitMs &&
        timing.current != INFINITE) {
      waitMs = kMinuteWaitMs;
      minuteWait = true;
      if (timing.takeTickBase) {
        timing.takeTickBase = false;
        timing.tickBase = g_plat.getTickCount();
      }
    }

    DWORD wait = g_plat.waitForSingleObject(context->commandEvent, waitMs);
    if (wait == WAIT_OBJECT_0) {
      HandleCommand(context, &timing);
      timing.takeTickBase = true;
      g_plat.setEvent(context->replyEvent);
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
      g_plat.reportErrorDebug(kEvWorkerWait, NULL, wait);
    }
    if (g_shared.SharedState == kStateRunning) {
      RefreshHostData(&context->data, timing.firstTimeout ? kPassTimed : kPassUntimed);
    }
  }
  return 0;
}

extern "C" uint32_t SubServiceControl(uint16_t code, void* arg) {
  switch (code) {
    case kCodeStart:
      if (arg == NULL) return ERROR_INVALID_PARAMETER;
      return StartAgent(&g_HostContext, (HKEY*)arg);
    case kCodeRun:
    case kCodePause:
    case kCodeAnswer:
      return HandOverCommand(&g_HostContext, code);
    case kCodeStop:
      return StopAgent(&g_HostContext);
    default:
      return ERROR_INVALID_PARAMETER;
  }
}
