// A virtual clock for the worker's waits and tick counts. Time stands still
// while any taking-part thread runs; when every one of them waits, it jumps
// to the earliest deadline. Events stay real: a waiter checks its handle
// without blocking, and every event set through g_plat wakes all waiters to
// check again. Waiters of RunFor wake last, after every other thread due at
// the same moment has run and waits again, so that a test sees the state of
// a settled moment.
#include <stdint.h>

#include <vector>

#include "support.h"

namespace {

struct Waiter {
  uint64_t deadline;  // UINT64_MAX: no deadline
  bool blocked;       // counted as waiting; cleared by whoever wakes it
  bool runFor;        // a test thread letting time run
};

CRITICAL_SECTION s_lock;
CONDITION_VARIABLE s_changed;
bool s_lockReady;
bool s_installed;
uint64_t s_now;
DWORD s_tickBase;
int s_running;  // taking-part threads that are not blocked
std::vector<Waiter*> s_waiters;
std::vector<WaitRecord> s_log;
std::vector<DWORD> s_finishing;  // taking-part threads whose routine returned
DWORD s_tlsRole = TLS_OUT_OF_INDEXES;  // 1: test thread, 2: worker

enum : uintptr_t { kRoleNone = 0, kRoleTest = 1, kRoleWorker = 2 };

uintptr_t Role(void) { return (uintptr_t)TlsGetValue(s_tlsRole); }

void Wake(Waiter* w) {
  if (!w->blocked) return;
  w->blocked = false;
  s_running++;
}

// Wakes every waiter but those of RunFor to check its handle again: an event
// was set, or a thread is ending.
void WakeHandleWaiters(void) {
  for (Waiter* w : s_waiters) {
    if (!w->runFor) Wake(w);
  }
}

// Called with the lock held whenever no taking-part thread runs: wakes the
// threads due now, the RunFor waiters only when no other thread is due, and
// otherwise moves time to the next deadline.
void Settle(void) {
  while (s_running == 0) {
    bool woke = false;
    for (Waiter* w : s_waiters) {
      if (w->blocked && !w->runFor && w->deadline <= s_now) {
        Wake(w);
        woke = true;
      }
    }
    if (woke) break;
    for (Waiter* w : s_waiters) {
      if (w->blocked && w->runFor && w->deadline <= s_now) {
        Wake(w);
        woke = true;
      }
    }
    if (woke) break;
    uint64_t next = UINT64_MAX;
    for (Waiter* w : s_waiters) {
      if (w->blocked && w->deadline < next) next = w->deadline;
    }
    if (next == UINT64_MAX) break;  // everyone waits for an event only
    s_now = next;
  }
  WakeAllConditionVariable(&s_changed);
}

bool IsFinishingThread(HANDLE handle) {
  DWORD id = GetThreadId(handle);
  if (id == 0) return false;
  for (DWORD f : s_finishing) {
    if (f == id) return true;
  }
  return false;
}

// Blocks the calling thread until its handle is signalled (when given) or
// virtual time reaches the deadline. Lock held on entry and exit.
DWORD BlockUntil(HANDLE handle, uint64_t deadline, bool runFor) {
  bool woken = false;
  for (;;) {
    if (handle != NULL && IsFinishingThread(handle)) {
      // The thread only has to leave the clock and end: wait for it in real
      // time, without the lock that it needs on its way out.
      LeaveCriticalSection(&s_lock);
      DWORD r = WaitForSingleObject(handle, 30000);
      EnterCriticalSection(&s_lock);
      return r;
    }
    if (handle != NULL) {
      DWORD r = WaitForSingleObject(handle, 0);
      if (r != WAIT_TIMEOUT) return r;
    }
    if (s_now >= deadline) {
      // A RunFor returns only when Settle chose it, once no other thread
      // was due at this moment.
      if (!runFor || woken) return WAIT_TIMEOUT;
    }
    Waiter self = {deadline, true, runFor};
    s_waiters.push_back(&self);
    s_running--;
    Settle();
    while (self.blocked) {
      SleepConditionVariableCS(&s_changed, &s_lock, 20);
      if (!self.blocked) break;
      // Woken by the real time-out: an event may have been set outside
      // g_plat; check it while still counted as blocked.
      if (handle != NULL && WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) {
        Wake(&self);
        for (size_t i = 0; i < s_waiters.size(); i++) {
          if (s_waiters[i] == &self) s_waiters.erase(s_waiters.begin() + i);
        }
        return WAIT_OBJECT_0;
      }
    }
    for (size_t i = 0; i < s_waiters.size(); i++) {
      if (s_waiters[i] == &self) {
        s_waiters.erase(s_waiters.begin() + i);
        break;
      }
    }
    woken = true;
  }
}

DWORD WINAPI VirtualWait(HANDLE handle, DWORD milliseconds) {
  if (Role() == kRoleNone) return PlatDefault()->waitForSingleObject(handle, milliseconds);
  EnterCriticalSection(&s_lock);
  uint64_t began = s_now;
  uint64_t deadline = milliseconds == INFINITE ? UINT64_MAX : s_now + milliseconds;
  DWORD result;
  if (milliseconds == 0) {
    result = WaitForSingleObject(handle, 0);
    // A zero wait lets a due RunFor go on beside a worker that never blocks.
    for (Waiter* w : s_waiters) {
      if (w->blocked && w->runFor && w->deadline <= s_now) Wake(w);
    }
    WakeAllConditionVariable(&s_changed);
  } else {
    result = BlockUntil(handle, deadline, false);
  }
  s_log.push_back({began, milliseconds, result, Role() == kRoleWorker});
  LeaveCriticalSection(&s_lock);
  return result;
}

BOOL WINAPI VirtualSetEvent(HANDLE event) {
  EnterCriticalSection(&s_lock);
  BOOL ok = PlatDefault()->setEvent(event);
  if (ok) {
    WakeHandleWaiters();
    WakeAllConditionVariable(&s_changed);
  }
  LeaveCriticalSection(&s_lock);
  return ok;
}

DWORD WINAPI VirtualTickCount(void) {
  EnterCriticalSection(&s_lock);
  DWORD ticks = s_tickBase + (DWORD)s_now;
  LeaveCriticalSection(&s_lock);
  return ticks;
}

struct Trampoline {
  LPTHREAD_START_ROUTINE start;
  LPVOID parameter;
};

DWORD WINAPI RunTakingPart(LPVOID p) {
  Trampoline t = *(Trampoline*)p;
  delete (Trampoline*)p;
  TlsSetValue(s_tlsRole, (LPVOID)kRoleWorker);
  DWORD code = t.start(t.parameter);
  EnterCriticalSection(&s_lock);
  // Whoever waits for this thread must see it end before time moves on.
  s_finishing.push_back(GetCurrentThreadId());
  WakeHandleWaiters();
  s_running--;
  Settle();
  LeaveCriticalSection(&s_lock);
  return code;
}

HANDLE WINAPI VirtualCreateThread(LPSECURITY_ATTRIBUTES security, SIZE_T stack,
                                  LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                  LPDWORD id) {
  EnterCriticalSection(&s_lock);
  s_running++;
  LeaveCriticalSection(&s_lock);
  Trampoline* t = new Trampoline{start, parameter};
  HANDLE thread = PlatDefault()->createThread(security, stack, RunTakingPart, t, flags, id);
  if (thread == NULL) {
    DWORD error = GetLastError();
    delete t;
    EnterCriticalSection(&s_lock);
    s_running--;
    Settle();
    LeaveCriticalSection(&s_lock);
    SetLastError(error);
  }
  return thread;
}

}  // namespace

void InstallVirtualClock(uint32_t tickBase) {
  if (!s_lockReady) {
    InitializeCriticalSection(&s_lock);
    InitializeConditionVariable(&s_changed);
    s_tlsRole = TlsAlloc();
    s_lockReady = true;
  }
  EnterCriticalSection(&s_lock);
  s_installed = true;
  s_now = 0;
  s_tickBase = tickBase;
  s_running = 1;  // the installing thread
  s_waiters.clear();
  s_log.clear();
  s_finishing.clear();
  LeaveCriticalSection(&s_lock);
  TlsSetValue(s_tlsRole, (LPVOID)kRoleTest);
  g_plat.waitForSingleObject = VirtualWait;
  g_plat.setEvent = VirtualSetEvent;
  g_plat.getTickCount = VirtualTickCount;
  g_plat.createThread = VirtualCreateThread;
}

void RemoveVirtualClock(void) {
  if (!s_installed) return;
  g_plat.waitForSingleObject = PlatDefault()->waitForSingleObject;
  g_plat.setEvent = PlatDefault()->setEvent;
  g_plat.getTickCount = PlatDefault()->getTickCount;
  g_plat.createThread = PlatDefault()->createThread;
  TlsSetValue(s_tlsRole, (LPVOID)kRoleNone);
  s_installed = false;
}

uint64_t VirtualNow(void) {
  EnterCriticalSection(&s_lock);
  uint64_t now = s_now;
  LeaveCriticalSection(&s_lock);
  return now;
}

void RunFor(uint64_t ms) {
  EnterCriticalSection(&s_lock);
  BlockUntil(NULL, s_now + ms, true);
  LeaveCriticalSection(&s_lock);
}

std::vector<WaitRecord> WaitLog(void) {
  EnterCriticalSection(&s_lock);
  std::vector<WaitRecord> log = s_log;
  LeaveCriticalSection(&s_lock);
  return log;
}
