// The control interface under careless and hostile callers: a SharedState
// that other processes write, a second start, the host mutex's name taken,
// two threads calling at once, replies that come after their caller gave
// up, a worker that lingers after the stop, and the unload.
#include <windows.h>
#include <sddl.h>

#include <algorithm>

#include "contract/events.h"
#include "frame/hostmutex.h"
#include "frame_fixture.h"
#include "tests/e2e/handle_count.h"

namespace {

using Times = std::vector<uint64_t>;

// ---- Hooks on the seam ----------------------------------------------------
// Each wraps what the fixture installed (the virtual clock, the write log).

decltype(PlatformTable::createThread) s_clockCreateThread;
decltype(PlatformTable::setEvent) s_clockSetEvent;
decltype(PlatformTable::regSetValueEx) s_loggedSetValue;
volatile LONG s_threadsMade;
// An event that is never set: waiting on it through g_plat holds a thread of
// the virtual clock for a number of virtual milliseconds.
HANDLE s_never;

void HoldThisThread(DWORD ms) {
  if (s_never == NULL) s_never = CreateEventA(NULL, TRUE, FALSE, NULL);
  g_plat.waitForSingleObject(s_never, ms);
}

bool OnWorker(void) {
  return g_HostContext.workerThread != NULL &&
         GetCurrentThreadId() == GetThreadId(g_HostContext.workerThread);
}

HANDLE WINAPI CountedCreateThread(LPSECURITY_ATTRIBUTES s, SIZE_T z, LPTHREAD_START_ROUTINE r,
                                  LPVOID p, DWORD f, LPDWORD id) {
  InterlockedIncrement(&s_threadsMade);
  return s_clockCreateThread(s, z, r, p, f, id);
}

// Another process writes 3 into SharedState right before the worker begins.
HANDLE WINAPI CreateThreadUnderAStoppedWord(LPSECURITY_ATTRIBUTES s, SIZE_T z,
                                            LPTHREAD_START_ROUTINE r, LPVOID p, DWORD f,
                                            LPDWORD id) {
  g_shared.SharedState = kStateStopped;
  return s_clockCreateThread(s, z, r, p, f, id);
}

// Armed delays of the worker, in virtual ms, each taken once.
volatile DWORD s_replyDelayMs;  // before it sets the reply event
volatile DWORD s_lingerMs;      // after its reply to the stop
volatile DWORD s_passStallMs;   // inside a pass, at its "MibStats" write
volatile LONG s_yieldAfterCommand;  // callers pause after setting the command event

BOOL WINAPI DelayingSetEvent(HANDLE event) {
  if (event == g_HostContext.replyEvent && OnWorker()) {
    bool stopReply = g_HostContext.runState == kStateStopped;
    DWORD delay = InterlockedExchange((volatile LONG*)&s_replyDelayMs, 0);
    if (delay != 0) HoldThisThread(delay);
    BOOL ok = s_clockSetEvent(event);
    DWORD linger = stopReply ? InterlockedExchange((volatile LONG*)&s_lingerMs, 0) : 0;
    if (linger != 0) HoldThisThread(linger);
    return ok;
  }
  BOOL ok = s_clockSetEvent(event);
  // Gives another calling thread the moment to come in between.
  if (event == g_HostContext.commandEvent && s_yieldAfterCommand) Sleep(2);
  return ok;
}

LONG WINAPI StallingSetValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                             DWORD size) {
  if (OnWorker() && name != NULL && strcmp(name, "MibStats") == 0) {
    DWORD stall = InterlockedExchange((volatile LONG*)&s_passStallMs, 0);
    if (stall != 0) HoldThisThread(stall);
  }
  return s_loggedSetValue(key, name, reserved, type, data, size);
}

// The worker acting on a pause closes HKEY_PERFORMANCE_DATA: held there, it
// has taken the command and not yet written its result.
volatile DWORD s_pauseHoldMs;
LONG WINAPI HoldingCloseKey(HKEY key) {
  if (key == HKEY_PERFORMANCE_DATA && OnWorker()) {
    DWORD hold = InterlockedExchange((volatile LONG*)&s_pauseHoldMs, 0);
    if (hold != 0) HoldThisThread(hold);
  }
  return PlatDefault()->regCloseKey(key);
}

class CallerTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    s_threadsMade = 0;
    s_replyDelayMs = 0;
    s_lingerMs = 0;
    s_passStallMs = 0;
    s_pauseHoldMs = 0;
    s_yieldAfterCommand = 0;
    s_clockCreateThread = g_plat.createThread;
    s_clockSetEvent = g_plat.setEvent;
    s_loggedSetValue = g_plat.regSetValueEx;
    g_plat.createThread = CountedCreateThread;
    g_plat.setEvent = DelayingSetEvent;
    g_plat.regSetValueEx = StallingSetValue;
    g_plat.regCloseKey = HoldingCloseKey;
  }
};

// Reports of the control frame itself (the collectors report their own
// problems in timed passes, such as Wine's share listing).
int ControlReports(void) {
  int n = 0;
  for (const CapturedReport& r : Reports()) n += r.code >= kEvEventCreate && r.code <= kEvWorkerLingers;
  return n;
}

// Runs SubServiceControl with each code in turn on a thread of its own that
// takes no part in the virtual clock, and keeps the results.
struct CallerLoop {
  std::vector<uint16_t> codes;
  HKEY* settings;
  std::vector<uint32_t> results;
};

DWORD WINAPI RunCalls(LPVOID parameter) {
  CallerLoop* loop = (CallerLoop*)parameter;
  for (uint16_t code : loop->codes) {
    loop->results.push_back(SubServiceControl(code, code == kCodeStart ? loop->settings : NULL));
  }
  return 0;
}

// Runs both loops at once and waits for them.
void RunAtOnce(CallerLoop* a, CallerLoop* b) {
  HANDLE threads[2] = {CreateThread(NULL, 0, RunCalls, a, CREATE_SUSPENDED, NULL),
                       CreateThread(NULL, 0, RunCalls, b, CREATE_SUSPENDED, NULL)};
  ASSERT_NE(threads[0], (HANDLE)NULL);
  ASSERT_NE(threads[1], (HANDLE)NULL);
  ResumeThread(threads[0]);
  ResumeThread(threads[1]);
  EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 300000), WAIT_OBJECT_0);
  CloseHandle(threads[0]);
  CloseHandle(threads[1]);
}

// ---- The worker's own run state -------------------------------------------

TEST_F(CallerTest, SharedStateWrittenByOthersChangesNothingTheWorkerDoes) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ClearWrites();
  uint64_t base = VirtualNow();
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  // Between the wake-ups another process writes the word: a stop, odd
  // values, every other state.
  const uint32_t written[] = {kStateStopped, kStateInitial, kStateStarted, 7, 0xFFFFFFFFu,
                              kStateStopped};
  g_shared.SharedState = kStateStopped;
  RunFor(60000);
  Times expected = {base + 60000};
  for (uint32_t value : written) {
    SCOPED_TRACE(value);
    g_shared.SharedState = value;
    RunFor(30000);
    expected.push_back(expected.back() + 30000);
    // Published again at the wake-up.
    EXPECT_EQ(g_shared.SharedState, kStateRunning);
  }
  EXPECT_EQ(PassTimes(), expected);
  EXPECT_EQ(g_HostContext.runState, kStateRunning);

  // Commands are answered at once, and the stop still ends the worker.
  g_shared.SharedState = kStateStopped;
  uint64_t before = VirtualNow();
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
  EXPECT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  EXPECT_EQ(VirtualNow(), before);
  EXPECT_EQ(WaitForSingleObject(g_HostContext.workerThread, 0), WAIT_OBJECT_0);
  EXPECT_EQ(ControlReports(), 0);
}

TEST_F(CallerTest, AStoppedWordWrittenAsTheWorkerBeginsDoesNotEndIt) {
  Settings(30000);
  g_plat.createThread = CreateThreadUnderAStoppedWord;
  for (int round = 0; round < 2; round++) {  // a first start, then a restart
    SCOPED_TRACE(round);
    uint64_t before = VirtualNow();
    ASSERT_EQ(Start(), 0u);
    EXPECT_EQ(VirtualNow(), before);  // no hand-over time-out
    EXPECT_EQ(g_shared.SharedState, kStateStarted);
    ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
    ClearWrites();
    RunFor(60000);
    EXPECT_EQ(PassTimes().size(), 1u);
    ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  }
  EXPECT_EQ(ControlReports(), 0);
}

// ---- A second start ---------------------------------------------------------

TEST_F(CallerTest, SecondStartIsRefusedWhileTheWorkerExists) {
  struct Case {
    const char* what;
    std::vector<uint16_t> codes;  // after the first start
    uint32_t state;
  };
  const Case cases[] = {
      {"started", {}, kStateStarted},
      {"running", {kCodeRun}, kStateRunning},
      {"paused", {kCodeRun, kCodePause}, kStateStarted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Settings(30000);
    ASSERT_EQ(Start(), 0u);
    for (uint16_t code : c.codes) ASSERT_EQ(SubServiceControl(code, NULL), 0u);
    HANDLE thread = g_HostContext.workerThread;
    HANDLE commandEvent = g_HostContext.commandEvent;
    HANDLE replyEvent = g_HostContext.replyEvent;
    // A second start would read the new setting and gather again.
    WriteDword(TEST_SETTINGS_PATH "\\TVXMHost", "Timeout", 1000);
    ClearReports();
    ClearWrites();
    s_threadsMade = 0;

    EXPECT_EQ(Start(), kEvAlreadyStarted);
    EXPECT_TRUE(HasReportNoText(kEvAlreadyStarted, c.state));
    EXPECT_EQ(Reports().size(), 1u);
    EXPECT_EQ(s_threadsMade, 0);
    EXPECT_EQ(g_HostContext.workerThread, thread);
    EXPECT_EQ(g_HostContext.commandEvent, commandEvent);
    EXPECT_EQ(g_HostContext.replyEvent, replyEvent);
    EXPECT_EQ(g_HostContext.Timeout, 30000u);
    EXPECT_TRUE(Writes().empty());
    EXPECT_EQ(g_HostContext.runState, c.state);
    EXPECT_EQ(g_shared.SharedState, c.state);

    // The live worker goes on as before and stops as usual.
    EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
    ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
    EXPECT_EQ(WaitForSingleObject(thread, 0), WAIT_OBJECT_0);
    RegCloseKey(settings_);
    settings_ = NULL;
  }
}

// ---- One instance per system ------------------------------------------------

HANDLE MakeMutex(const char* name) { return CreateMutexA(NULL, FALSE, name); }
HANDLE MakeEvent(const char* name) { return CreateEventA(NULL, TRUE, FALSE, name); }
HANDLE MakeSemaphore(const char* name) { return CreateSemaphoreA(NULL, 1, 1, name); }
// A mutex that grants nobody any right, as an instance marker is made.
HANDLE MakeClosedMutex(const char* name) {
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:P", SDDL_REVISION_1, &descriptor,
                                                            NULL)) {
    return NULL;
  }
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor, FALSE};
  HANDLE made = CreateMutexA(&security, FALSE, name);
  LocalFree(descriptor);
  return made;
}

TEST_F(CallerTest, StartFailsAndChangesNothingWhileAnotherInstanceIsLiveOrANameIsTaken) {
  char marker[ZQ_MUTEX_NAME_MAX], mutex[ZQ_MUTEX_NAME_MAX];
  FormInstanceMarkerName(marker);
  FormHostMutexName(mutex);
  ASSERT_STRNE(marker, mutex);
  struct Case {
    const char* what;
    const char* name;
    HANDLE (*make)(const char* name);
    uint32_t detail;
  };
  const Case cases[] = {
      // The marker of a live instance in another process: nobody may open it.
      {"the marker of a live instance", marker, MakeClosedMutex, ERROR_ACCESS_DENIED},
      // A process made the marker's name first: whatever it grants, it is
      // not this load's, and the start is refused as it always was when a
      // name of the agent was taken.
      {"a mutex made first under the marker's name", marker, MakeMutex, ERROR_ALREADY_EXISTS},
      {"an event under the marker's name", marker, MakeEvent, ERROR_INVALID_HANDLE},
      {"an event under the mutex's name", mutex, MakeEvent, ERROR_INVALID_HANDLE},
      {"a semaphore under the mutex's name", mutex, MakeSemaphore, ERROR_INVALID_HANDLE},
      {"a mutex under the mutex's name that denies the agent", mutex, MakeClosedMutex,
       ERROR_ACCESS_DENIED},
  };
  Settings(30000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearReports();
    HANDLE squatter = c.make(c.name);
    ASSERT_NE(squatter, (HANDLE)NULL);
    g_shared.SharedState = kStateRunning;  // as the other instance published it
    EXPECT_EQ(Start(), kEvHostMutexTaken);
    EXPECT_TRUE(HasReport(kEvHostMutexTaken, c.name, c.detail));
    EXPECT_EQ(Reports().size(), 1u);
    EXPECT_FALSE(KeyExists("SYSTEM\\TarvexHost"));
    EXPECT_EQ(s_threadsMade, 0);
    EXPECT_EQ(g_HostContext.commandEvent, (HANDLE)NULL);
    EXPECT_EQ(g_shared.SharedState, kStateRunning);
    CloseHandle(squatter);
  }

  // A mutex or marker that cannot be made at all fails the start too.
  for (const char* name : {marker, mutex}) {
    SCOPED_TRACE(name);
    ClearReports();
    static const char* failing;
    failing = name;
    g_plat.createMutex = [](LPSECURITY_ATTRIBUTES s, BOOL o, LPCSTR n) -> HANDLE {
      if (strcmp(n, failing) != 0) return PlatDefault()->createMutex(s, o, n);
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return NULL;
    };
    EXPECT_EQ(Start(), kEvHostMutexCreate);
    EXPECT_TRUE(HasReport(kEvHostMutexCreate, name, ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(Reports().size(), 1u);
    EXPECT_FALSE(KeyExists("SYSTEM\\TarvexHost"));
  }

  // Once the names are free, the start claims both (a marker left behind by
  // a refused start would refuse it now) and keeps them across a stop and a
  // restart.
  g_plat.createMutex = PlatDefault()->createMutex;
  ClearReports();
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  for (const char* name : {marker, mutex}) {
    HANDLE other = CreateMutexA(NULL, FALSE, name);
    EXPECT_TRUE(other == NULL || GetLastError() == ERROR_ALREADY_EXISTS) << name;  // still there
    if (other != NULL) CloseHandle(other);
  }
  // (The first start reported the missing client settings key; the restart
  // only is looked at here.)
  ClearReports();
  EXPECT_EQ(Start(), 0u);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(CallerTest, StartAdoptsTheMutexThatAnotherProcessKeepsOpen) {
  // A set-request or user-trap sender, or any program, has the mutex of an
  // instance that is gone open: the object lives on under the name, and
  // the start takes it for its own.
  char mutex[ZQ_MUTEX_NAME_MAX];
  FormHostMutexName(mutex);
  Settings(30000);
  HANDLE holder = MakeMutex(mutex);
  ASSERT_NE(holder, (HANDLE)NULL);
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(CountReports(kEvHostMutexTaken), 0);
  // The holder lets go; the mutex stays the agent's, and a second start in
  // this process while the first runs is still refused.
  CloseHandle(holder);
  HANDLE again = OpenMutexA(SYNCHRONIZE, FALSE, mutex);
  EXPECT_NE(again, (HANDLE)NULL);
  if (again != NULL) CloseHandle(again);
  EXPECT_EQ(Start(), kEvAlreadyStarted);
  ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
}

// ---- Several threads ----------------------------------------------------------

TEST_F(CallerTest, TwoThreadsCallingAtOnceEachGetTheirOwnReply) {
  Settings(30000);
  // Two starts at once: one worker, and the other start is refused.
  CallerLoop a = {{kCodeStart}, &settings_, {}};
  CallerLoop b = {{kCodeStart}, &settings_, {}};
  RunAtOnce(&a, &b);
  std::vector<uint32_t> starts = {a.results.at(0), b.results.at(0)};
  std::sort(starts.begin(), starts.end());
  EXPECT_EQ(starts, std::vector<uint32_t>({0u, kEvAlreadyStarted}));
  EXPECT_EQ(s_threadsMade, 1);

  // Then commands from both threads at once, each pausing right after it
  // handed its command over, so that the other one comes in between.
  ClearReports();
  s_yieldAfterCommand = 1;
  CallerLoop answers = {std::vector<uint16_t>(20, kCodeAnswer), NULL, {}};
  CallerLoop runPause = {{}, NULL, {}};
  for (int i = 0; i < 10; i++) {
    runPause.codes.push_back(kCodeRun);
    runPause.codes.push_back(kCodePause);
  }
  RunAtOnce(&answers, &runPause);
  EXPECT_EQ(answers.results, std::vector<uint32_t>(20, 0u));
  EXPECT_EQ(runPause.results, std::vector<uint32_t>(20, 0u));
  EXPECT_EQ(CountReports(kEvReplyTimeout), 0);
  EXPECT_EQ(CountReports(kEvUnknownCommand), 0);
  EXPECT_EQ(g_HostContext.runState, kStateStarted);  // the last command was a pause
  EXPECT_EQ(s_threadsMade, 1);
}

// ---- Late replies -------------------------------------------------------------

TEST_F(CallerTest, CommandDuringAPassLongerThanTheWaitIsWithdrawnNotAnsweredLate) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  s_passStallMs = 20000;  // the first timed pass, at 60000, takes 20000 ms
  RunFor(60000);
  uint64_t passBegan = VirtualNow();
  ClearReports();
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), (uint32_t)WAIT_TIMEOUT);
  EXPECT_EQ(VirtualNow(), passBegan + 13000);
  EXPECT_TRUE(HasReportNoText(kEvReplyTimeout, WAIT_TIMEOUT));

  // The pass ends and the worker wakes to the command that was given up.
  RunFor(10000);
  ClearReports();
  uint64_t before = VirtualNow();
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
  EXPECT_EQ(SubServiceControl(kCodePause, NULL), 0u);
  EXPECT_EQ(VirtualNow(), before);
  EXPECT_EQ(g_HostContext.runState, kStateStarted);
  EXPECT_EQ(ControlReports(), 0);  // no unrecognised command, no time-out
}

TEST_F(CallerTest, LateReplyIsDroppedAndTheNextCommandGetsItsOwn) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  // The worker takes command 9 at once but answers it 20000 ms later, long
  // after its caller gave up.
  s_replyDelayMs = 20000;
  uint64_t sent = VirtualNow();
  EXPECT_EQ(HandOverCommand(&g_HostContext, 9), (uint32_t)WAIT_TIMEOUT);
  EXPECT_EQ(VirtualNow(), sent + 13000);

  // The next caller sees the late reply (0x8435080c) come at 20000, drops
  // it, and gets the answer to its own command, which the worker writes
  // 1000 ms later.
  s_pauseHoldMs = 1000;
  EXPECT_EQ(SubServiceControl(kCodePause, NULL), 0u);
  EXPECT_EQ(VirtualNow(), sent + 21000);
  EXPECT_EQ(g_HostContext.runState, kStateStarted);
  uint64_t before = VirtualNow();
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
  EXPECT_EQ(VirtualNow(), before);
  EXPECT_EQ(CountReports(kEvReplyTimeout), 1);
}

// ---- The restart after a stop ---------------------------------------------

TEST_F(CallerTest, WorkerThatLingersAfterTheStopKeepsItsRunUntilItEnds) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  s_lingerMs = 30000;  // after its reply to the stop, the worker takes 30 s to leave
  uint64_t stopped = VirtualNow();
  EXPECT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  EXPECT_EQ(VirtualNow(), stopped + 13000);  // the stop waited for it
  HANDLE thread = g_HostContext.workerThread;
  HANDLE commandEvent = g_HostContext.commandEvent;
  HANDLE replyEvent = g_HostContext.replyEvent;

  ClearReports();
  ClearWrites();
  EXPECT_EQ(Start(), kEvWorkerLingers);
  EXPECT_EQ(VirtualNow(), stopped + 26000);
  EXPECT_TRUE(HasReportNoText(kEvWorkerLingers, WAIT_TIMEOUT));
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(Writes().empty());
  // Nothing that the worker may still use was released.
  EXPECT_EQ(g_HostContext.workerThread, thread);
  EXPECT_EQ(g_HostContext.commandEvent, commandEvent);
  EXPECT_EQ(g_HostContext.replyEvent, replyEvent);
  DWORD flags;
  for (HANDLE h : {thread, commandEvent, replyEvent}) EXPECT_TRUE(GetHandleInformation(h, &flags));
  EXPECT_EQ(WaitForSingleObject(thread, 0), (DWORD)WAIT_TIMEOUT);

  // Once it has ended, a later start releases its run and starts afresh.
  RunFor(10000);
  ClearReports();
  DWORD oldId = GetThreadId(thread);
  ASSERT_EQ(Start(), 0u);
  EXPECT_TRUE(Reports().empty());
  EXPECT_NE(GetThreadId(g_HostContext.workerThread), oldId);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  ClearWrites();
  RunFor(60000);
  EXPECT_EQ(PassTimes().size(), 1u);
}

// ---- Unload -------------------------------------------------------------------

TEST_F(CallerTest, UnloadAfterAStopClosesTheRunAndTheMutex) {
  char name[ZQ_MUTEX_NAME_MAX], marker[ZQ_MUTEX_NAME_MAX];
  FormHostMutexName(name);
  FormInstanceMarkerName(marker);
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  HANDLE handles[3] = {g_HostContext.workerThread, g_HostContext.commandEvent,
                       g_HostContext.replyEvent};
  ReleaseAtUnload(&g_HostContext);
  EXPECT_EQ(g_HostContext.workerThread, (HANDLE)NULL);
  EXPECT_EQ(g_HostContext.commandEvent, (HANDLE)NULL);
  EXPECT_EQ(g_HostContext.replyEvent, (HANDLE)NULL);
  DWORD flags;
  for (HANDLE h : handles) EXPECT_FALSE(GetHandleInformation(h, &flags));
  // This load's mutex was the last handle to the name, and its marker is
  // gone: another load may start.
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, name), (HANDLE)NULL);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, marker), (HANDLE)NULL);
  EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(CallerTest, UnloadWithALiveWorkerLeavesEverything) {
  char name[ZQ_MUTEX_NAME_MAX];
  FormHostMutexName(name);
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  HANDLE thread = g_HostContext.workerThread;
  ReleaseAtUnload(&g_HostContext);
  EXPECT_EQ(g_HostContext.workerThread, thread);
  DWORD flags;
  EXPECT_TRUE(GetHandleInformation(thread, &flags));
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, name);
  EXPECT_NE(mutex, (HANDLE)NULL);
  if (mutex != NULL) CloseHandle(mutex);
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
}

TEST_F(CallerTest, StartStopAndUnloadRepeatedLeaveTheHandleCountFlat) {
  Settings(30000);
  std::vector<long> counts;
  for (int cycle = 0; cycle < 6; cycle++) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(Start(), 0u);
    ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
    RunFor(60000);  // one timed pass
    ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
    ReleaseAtUnload(&g_HostContext);
    counts.push_back(CountProcessHandles());
  }
  ASSERT_GT(counts[1], 0);
  // The first cycle may open what the process keeps (the registry's own).
  EXPECT_EQ(counts.back(), counts[1]) << counts[1] << " .. " << counts.back();
}

}  // namespace
