// The control interface: start and its settings, the command hand-over, the
// worker's states and every timing rule, on the virtual clock.
#include <aclapi.h>
#include <sddl.h>

#include "childproc.h"
#include "contract/events.h"
#include "frame/hostmutex.h"
#include "frame_fixture.h"
#include "mibstatus/mibstatus.h"

namespace {

using Times = std::vector<uint64_t>;

TEST_F(FrameTest, StartFailsOnBadSettingsAndGathersNothing) {
  struct Case {
    const char* what;
    DWORD type;      // REG_NONE: no "Timeout" value at all
    std::vector<uint8_t> data;
    uint32_t result;
    uint32_t event;
    uint32_t detail;
  };
  const Case cases[] = {
      {"missing", REG_NONE, {}, ERROR_FILE_NOT_FOUND, kEvTimeoutRead, ERROR_FILE_NOT_FOUND},
      {"REG_SZ", REG_SZ, {'6', '0', '0', '0', '0', 0}, kEvTimeoutType, kEvTimeoutType, REG_SZ},
      {"short REG_SZ", REG_SZ, {'1', 0}, kEvTimeoutType, kEvTimeoutType, REG_SZ},
      {"REG_BINARY", REG_BINARY, {0x60, 0xEA, 0, 0}, kEvTimeoutType, kEvTimeoutType, REG_BINARY},
      {"8-byte REG_DWORD", REG_DWORD, {1, 2, 3, 4, 5, 6, 7, 8}, ERROR_MORE_DATA, kEvTimeoutRead,
       ERROR_MORE_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClearReports();
    DeleteKeyTree("SYSTEM\\CurrentControlSet");
    CreateKey(TEST_SETTINGS_PATH "\\TVXMHost");
    if (c.type != REG_NONE) {
      WriteValue(TEST_SETTINGS_PATH "\\TVXMHost", "Timeout", c.type, c.data.data(),
                 (DWORD)c.data.size());
    }
    OpenSettings();
    EXPECT_EQ(Start(), c.result);
    EXPECT_TRUE(HasReport(c.event, "Timeout", c.detail));
    EXPECT_EQ(Reports().size(), 1u);
    EXPECT_FALSE(KeyExists("SYSTEM\\TarvexHost"));
    EXPECT_EQ(g_HostContext.workerThread, (HANDLE)NULL);
    RegCloseKey(settings_);
    settings_ = NULL;
  }
}

TEST_F(FrameTest, StartWithoutSettingsSubkeyReportsIt) {
  CreateKey(TEST_SETTINGS_PATH);
  OpenSettings();
  EXPECT_EQ(Start(), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TVXMHost", ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(SubServiceControl(kCodeStart, NULL), (uint32_t)ERROR_INVALID_PARAMETER);
}

TEST_F(FrameTest, StartRunsTheFirstPassAndLeavesTheWorkerStarted) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(g_shared.SharedState, kStateStarted);
  EXPECT_EQ(g_HostContext.Timeout, 30000u);
  // The start pass ran before the worker existed, at virtual time 0.
  EXPECT_EQ(PassTimes(), Times({0}));
  // Nothing more happens without code 2, however long we wait.
  RunFor(3600000);
  EXPECT_EQ(PassTimes(), Times({0}));
}

TEST_F(FrameTest, FirstTimedPassComesAMinuteAfterRunWhateverTheTimeout) {
  // Pass times after code 2 at virtual time 0, for each "Timeout".
  struct Case {
    DWORD timeout;
    uint64_t runFor;
    Times passes;
  };
  const Case cases[] = {
      {30000, 150000, {60000, 90000, 120000, 150000}},
      {60000, 240000, {60000, 120000, 180000, 240000}},
      // Above a minute the interval counts in whole minutes: 61 s gives 2.
      {61000, 300000, {60000, 180000, 300000}},
      {150000, 420000, {60000, 240000, 420000}},
      {INFINITE, 7200000, {60000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    Settings(c.timeout);
    ASSERT_EQ(Start(), 0u);
    ClearWrites();
    uint64_t base = VirtualNow();
    ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
    EXPECT_EQ(g_shared.SharedState, kStateRunning);
    RunFor(c.runFor);
    Times relative;
    for (uint64_t t : PassTimes()) relative.push_back(t - base);
    EXPECT_EQ(relative, c.passes);
    ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
    WaitForSingleObject(g_HostContext.workerThread, 20000);
    RegCloseKey(settings_);
    settings_ = NULL;
  }
}

TEST_F(FrameTest, LongIntervalWakesEveryMinuteBetweenPasses) {
  Settings(150000);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  RunFor(420000);
  // Every wait of the running worker is a one-minute wait.
  std::vector<uint64_t> timeouts;
  for (const WaitRecord& w : WaitLog()) {
    if (!w.onWorker || w.result != WAIT_TIMEOUT) continue;
    EXPECT_EQ(w.milliseconds, 60000u);
    timeouts.push_back(w.at + w.milliseconds);
  }
  EXPECT_EQ(timeouts, Times({60000, 120000, 180000, 240000, 300000, 360000, 420000}));
}

TEST_F(FrameTest, TickCountWrapDoesNotStopTheCount) {
  RemoveVirtualClock();
  InstallVirtualClock(0xFFFFFFFFu - 100000);  // wraps between the passes
  Settings(150000);
  ASSERT_EQ(Start(), 0u);
  ClearWrites();
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  RunFor(420000);
  EXPECT_EQ(PassTimes(), Times({60000, 240000, 420000}));
}

TEST_F(FrameTest, ZeroTimeoutRunsPassesBackToBackAndStillAnswers) {
  Settings(0);
  ASSERT_EQ(Start(), 0u);
  ClearWrites();
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  RunFor(60000);
  // After the first timed pass the waits are zero-length; let a few passes
  // run in real time, then check that commands are still answered.
  for (int i = 0; i < 500 && PassTimes().size() < 5; i++) Sleep(10);
  EXPECT_GE(PassTimes().size(), 5u);
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
  EXPECT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  EXPECT_EQ(WaitForSingleObject(g_HostContext.workerThread, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(g_shared.SharedState, kStateStopped);
}

// The worker's own waits on the command event, answered from a script: a
// result to give at once, or 0 for a real wait on the virtual clock. Once the
// script is used up every wait is real.
std::mutex s_waitScriptLock;
std::vector<DWORD> s_waitScript;
decltype(g_plat.waitForSingleObject) s_clockWait;
DWORD WINAPI ScriptedWorkerWait(HANDLE handle, DWORD ms) {
  if (handle == g_HostContext.commandEvent) {
    std::lock_guard<std::mutex> hold(s_waitScriptLock);
    if (!s_waitScript.empty()) {
      DWORD result = s_waitScript.front();
      s_waitScript.erase(s_waitScript.begin());
      if (result != 0) return result;
    }
  }
  return s_clockWait(handle, ms);
}

// A wait that keeps failing fails in every turn of the loop (each followed
// by a pass): it is reported once while it lasts, again after a wait that
// worked, and again when its result changes; the worker goes on throughout.
TEST_F(FrameTest, AFailingWorkerWaitIsReportedOncePerChange) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  // The worker's answer to the start comes before it waits again: let it
  // reach that wait before the script takes its waits over, so that none
  // of the scripted results goes to the wait for the run command (which
  // leads to no pass) however the threads are scheduled.
  RunFor(0);
  ClearReports();
  ClearWrites();
  {
    std::lock_guard<std::mutex> hold(s_waitScriptLock);
    s_waitScript = {WAIT_FAILED, WAIT_FAILED, WAIT_FAILED, 0,
                    WAIT_FAILED, WAIT_FAILED, WAIT_ABANDONED, WAIT_ABANDONED};
  }
  s_clockWait = g_plat.waitForSingleObject;
  g_plat.waitForSingleObject = ScriptedWorkerWait;
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  RunFor(200000);
  {
    std::lock_guard<std::mutex> hold(s_waitScriptLock);
    EXPECT_TRUE(s_waitScript.empty()) << s_waitScript.size() << " waits not made";
  }
  std::vector<uint32_t> details;
  for (const CapturedReport& r : Reports()) {
    if (r.code != kEvWorkerWait) continue;
    EXPECT_TRUE(r.debug);
    EXPECT_FALSE(r.hasText);
    details.push_back(r.detail);
  }
  EXPECT_EQ(details, std::vector<uint32_t>({WAIT_FAILED, WAIT_FAILED, WAIT_ABANDONED}));
  // Every failed wait still led to a pass, and the timed passes go on.
  EXPECT_GE(PassTimes().size(), 7u + 4u);
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
  EXPECT_EQ(g_shared.SharedState, kStateRunning);
}

TEST_F(FrameTest, PauseStopsGatheringAndRunResumesWithTheIntervalInForce) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ClearWrites();
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  RunFor(70000);  // first pass at 60000
  ASSERT_EQ(SubServiceControl(kCodePause, NULL), 0u);
  EXPECT_EQ(g_shared.SharedState, kStateStarted);
  RunFor(3600000);
  EXPECT_EQ(PassTimes(), Times({60000}));
  uint64_t resumed = VirtualNow();
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  RunFor(60000);
  EXPECT_EQ(PassTimes(), Times({60000, resumed + 30000, resumed + 60000}));
}

TEST_F(FrameTest, AnswerCommandRestartsTheCountOfALongInterval) {
  Settings(150000);
  ASSERT_EQ(Start(), 0u);
  ClearWrites();
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  RunFor(100000);  // first pass at 60000, tick base taken again at 60000
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
  EXPECT_EQ(g_shared.SharedState, kStateRunning);
  RunFor(200000);
  // Without code 5 the second pass would come at 240000.
  EXPECT_EQ(PassTimes(), Times({60000, 280000}));
}

TEST_F(FrameTest, CommandsBeforeAnyStartFailAtTheHandOver) {
  for (uint16_t code : {kCodeRun, kCodePause, kCodeAnswer, kCodeStop}) {
    SCOPED_TRACE(code);
    ClearReports();
    EXPECT_EQ(SubServiceControl(code, NULL), kEvCommandSignal);
    EXPECT_EQ(CountReports(kEvCommandSignal), 1);
    EXPECT_TRUE(HasReportNoText(kEvCommandSignal, ERROR_INVALID_HANDLE));
  }
  EXPECT_EQ(g_shared.SharedState, kStateInitial);
}

TEST_F(FrameTest, UnknownCodesChangeNothing) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ClearReports();
  ClearWrites();
  size_t waits = WaitLog().size();
  for (uint16_t code : {0, 6, 7, 0xFFFF}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(SubServiceControl(code, NULL), (uint32_t)ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(g_shared.SharedState, kStateStarted);
  EXPECT_TRUE(Reports().empty());
  EXPECT_EQ(WaitLog().size(), waits);  // the worker was not woken
}

TEST_F(FrameTest, WorkerRejectsAnUnrecognisedCommand) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ClearReports();
  EXPECT_EQ(HandOverCommand(&g_HostContext, 9), kEvUnknownCommand);
  EXPECT_TRUE(HasReportNoText(kEvUnknownCommand, 9));
  EXPECT_EQ(g_shared.SharedState, kStateStarted);
  EXPECT_EQ(g_HostContext.command, 0u);
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
}

// A worker thread that takes no command and never answers: it waits, with
// no deadline, until the test lets it end. (A worker thread that has ended
// fails commands at once instead, so it must still run here.)
HANDLE s_silentWorkerRelease;
DWORD WINAPI SilentWorker(LPVOID) {
  g_plat.waitForSingleObject(s_silentWorkerRelease, INFINITE);
  return 0;
}
HANDLE WINAPI CreateSilentWorker(LPSECURITY_ATTRIBUTES s, SIZE_T z, LPTHREAD_START_ROUTINE,
                                 LPVOID p, DWORD f, LPDWORD id);
decltype(PlatformTable::createThread) s_clockCreateThread;
HANDLE WINAPI CreateSilentWorker(LPSECURITY_ATTRIBUTES s, SIZE_T z, LPTHREAD_START_ROUTINE,
                                 LPVOID p, DWORD f, LPDWORD id) {
  return s_clockCreateThread(s, z, SilentWorker, p, f, id);
}

TEST_F(FrameTest, StartFailsAfterBothHandOverTimeoutsWhenTheWorkerNeverAnswers) {
  Settings(30000);
  s_silentWorkerRelease = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(s_silentWorkerRelease, (HANDLE)NULL);
  s_clockCreateThread = g_plat.createThread;
  g_plat.createThread = CreateSilentWorker;
  uint64_t before = VirtualNow();
  EXPECT_EQ(Start(), (uint32_t)WAIT_TIMEOUT);
  EXPECT_EQ(VirtualNow() - before, 26000u);
  EXPECT_EQ(CountReports(kEvReplyTimeout), 2);
  EXPECT_TRUE(HasReportNoText(kEvReplyTimeout, WAIT_TIMEOUT));
  EXPECT_TRUE(HasReportNoText(kEvStopFailed, WAIT_TIMEOUT));
  g_plat.setEvent(s_silentWorkerRelease);
  EXPECT_EQ(g_plat.waitForSingleObject(g_HostContext.workerThread, INFINITE), (DWORD)WAIT_OBJECT_0);
  CloseHandle(s_silentWorkerRelease);
}

TEST_F(FrameTest, StartFailsCleanlyWhenTheThreadOrEventsCannotBeMade) {
  Settings(30000);
  g_plat.createThread = [](LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                           LPDWORD) -> HANDLE {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  };
  EXPECT_EQ(Start(), kEvThreadCreate);
  EXPECT_TRUE(HasReportNoText(kEvThreadCreate, ERROR_NOT_ENOUGH_MEMORY));

  ClearReports();
  g_plat.createEvent = [](LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCSTR) -> HANDLE {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return NULL;
  };
  EXPECT_EQ(Start(), kEvEventCreate);
  EXPECT_TRUE(HasReportNoText(kEvEventCreate, ERROR_NO_SYSTEM_RESOURCES));
}

// The worker's reply event, set through the clock; the reply to a stop is
// followed by a slow exit of the worker.
decltype(PlatformTable::setEvent) s_clockSetEvent;
BOOL WINAPI SetEventThenLinger(HANDLE event) {
  bool stopReply = event == g_HostContext.replyEvent && g_HostContext.runState == kStateStopped;
  BOOL ok = s_clockSetEvent(event);
  if (stopReply) Sleep(200);
  return ok;
}

TEST_F(FrameTest, StopEndsTheWorkerAndLeavesStateStopped) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  s_clockSetEvent = g_plat.setEvent;
  g_plat.setEvent = SetEventThenLinger;
  EXPECT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  // The stop returns only once the worker has ended, so that the library
  // can be unloaded right after it.
  EXPECT_EQ(WaitForSingleObject(g_HostContext.workerThread, 0), WAIT_OBJECT_0);
  DWORD code = 1;
  GetExitCodeThread(g_HostContext.workerThread, &code);
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(g_shared.SharedState, kStateStopped);
}

// After a stop no worker runs: every command fails at once, as before the
// first start, without a hand-over wait (no virtual time passes, no wait on
// the reply event is made), and the state stays stopped.
TEST_F(FrameTest, CommandsAfterAStopAnswerAtOnce) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  for (uint16_t code : {kCodeRun, kCodePause, kCodeStop, kCodeAnswer}) {
    SCOPED_TRACE(code);
    ClearReports();
    size_t waitsBefore = WaitLog().size();
    uint64_t before = VirtualNow();
    EXPECT_EQ(SubServiceControl(code, NULL), kEvCommandSignal);
    EXPECT_EQ(VirtualNow(), before);
    const std::vector<WaitRecord> waits = WaitLog();
    for (size_t i = waitsBefore; i < waits.size(); i++) {
      const WaitRecord& w = waits[i];
      EXPECT_TRUE(w.onWorker || w.milliseconds == 0) << "a wait of " << w.milliseconds << " ms";
    }
    EXPECT_TRUE(HasReportNoText(kEvCommandSignal, ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_EQ(CountReports(kEvReplyTimeout), 0);
    EXPECT_EQ(g_shared.SharedState, kStateStopped);
  }
  // A new start still works, and its worker answers again.
  ClearReports();
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(FrameTest, StopThenStartAgainInTheSameProcess) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  DWORD firstThread = GetThreadId(g_HostContext.workerThread);
  ClearReports();
  ClearWrites();
  uint64_t before = VirtualNow();
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(VirtualNow(), before);  // no hand-over time-out
  EXPECT_TRUE(Reports().empty());
  EXPECT_NE(GetThreadId(g_HostContext.workerThread), firstThread);
  EXPECT_EQ(g_shared.SharedState, kStateStarted);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  EXPECT_EQ(g_shared.SharedState, kStateRunning);
  RunFor(60000);
  EXPECT_EQ(PassTimes(), Times({before, before + 60000}));
}

TEST_F(FrameTest, HostMutexLetsEveryoneWaitAndReleaseOnly) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  char name[ZQ_MUTEX_NAME_MAX];
  FormHostMutexName(name);
  HANDLE user = OpenMutexA(TVX_HOST_MUTEX_CLIENT_ACCESS, FALSE, name);
  ASSERT_NE(user, (HANDLE)NULL) << name;
  EXPECT_EQ(WaitForSingleObject(user, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(user));
  CloseHandle(user);

  HANDLE mutex = OpenMutexA(READ_CONTROL, FALSE, name);
  ASSERT_NE(mutex, (HANDLE)NULL);
  PACL dacl = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  ASSERT_EQ(GetSecurityInfo(mutex, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl,
                            NULL, &descriptor),
            ERROR_SUCCESS);
  ASSERT_NE(dacl, (PACL)NULL);  // an explicit DACL, not none
  ACL_SIZE_INFORMATION info;
  ASSERT_TRUE(GetAclInformation(dacl, &info, sizeof info, AclSizeInformation));
  ASSERT_EQ(info.AceCount, 3u);
  struct Expected {
    WELL_KNOWN_SID_TYPE sid;
    DWORD mask;
  };
  const Expected expected[] = {{WinLocalSystemSid, MUTEX_ALL_ACCESS},
                               {WinBuiltinAdministratorsSid, MUTEX_ALL_ACCESS},
                               {WinWorldSid, SYNCHRONIZE | MUTEX_MODIFY_STATE}};
  for (DWORD i = 0; i < info.AceCount; i++) {
    ACCESS_ALLOWED_ACE* ace = NULL;
    ASSERT_TRUE(GetAce(dacl, i, (void**)&ace));
    EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    ASSERT_TRUE(CreateWellKnownSid(expected[i].sid, NULL, sid, &size));
    EXPECT_TRUE(EqualSid(&ace->SidStart, sid)) << "ACE " << i;
    // Generic rights are mapped when the mutex is made.
    DWORD mask = ace->Mask;
    if (mask & GENERIC_ALL) mask = (mask & ~GENERIC_ALL) | MUTEX_ALL_ACCESS;
    EXPECT_EQ(mask, expected[i].mask) << "ACE " << i;
  }
  LocalFree(descriptor);
  CloseHandle(mutex);
}

// ---- The worker's end and the library it runs in -------------------------------

// A stand-in for tvxmhost.dll's module in the test program, which has the
// library's code linked in: the worker's reference to it and its release
// are recorded, not made.
const HMODULE kFakeLibrary = (HMODULE)(uintptr_t)0x7A5E0000;

struct LibraryLog {
  int references = 0;           // GetModuleHandleEx calls that take a reference
  int frees = 0;                // FreeLibrary of the fake library
  int exits = 0;                // FreeLibraryAndExitThread calls
  HMODULE exitModule = NULL;
  DWORD exitCode = 0xFFFFFFFF;
  DWORD exitThread = 0;
  bool lastReference = false;   // the host has unloaded: the worker's is the last
  bool releasedAtExit = false;  // the unload at the worker's end closed the run's handles
};
LibraryLog s_library;

// The worker's reference is taken from the address of its entry; every
// other look-up (the trap texts' module) is the real one.
BOOL WINAPI FakeGetModuleHandleEx(DWORD flags, LPCSTR name, HMODULE* module) {
  if (flags == GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS && name == (LPCSTR)(void*)WorkerThread) {
    s_library.references++;
    *module = kFakeLibrary;
    return TRUE;
  }
  return PlatDefault()->getModuleHandleEx(flags, name, module);
}
// A reference given back without the thread's end.
BOOL WINAPI FakeFreeLibrary(HMODULE module) {
  if (module != kFakeLibrary) return PlatDefault()->freeLibrary(module);
  s_library.frees++;
  return TRUE;
}
// The real call gives the reference back and ends the thread; once the
// host has unloaded, the loader then detaches the library on this very
// thread. Here the thread returns from the worker's entry instead.
void WINAPI FakeFreeLibraryAndExitThread(HMODULE module, DWORD code) {
  s_library.exits++;
  s_library.exitModule = module;
  s_library.exitCode = code;
  s_library.exitThread = GetCurrentThreadId();
  if (s_library.lastReference) {
    ReleaseAtUnload(&g_HostContext);
    s_library.releasedAtExit = g_HostContext.workerThread == NULL &&
                               g_HostContext.commandEvent == NULL &&
                               g_HostContext.replyEvent == NULL;
  }
}

// The frame with the library's module noted, as when it runs in the DLL.
class WorkerEndTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    s_library = LibraryLog();
    g_libraryModule = kFakeLibrary;
    g_plat.getModuleHandleEx = FakeGetModuleHandleEx;
    g_plat.freeLibrary = FakeFreeLibrary;
    g_plat.freeLibraryAndExitThread = FakeFreeLibraryAndExitThread;
  }
  void TearDown() override {
    FrameTest::TearDown();
    g_libraryModule = NULL;
  }
  // A handle of the worker thread of our own, which outlives the run's.
  HANDLE OwnWorkerHandle() {
    HANDLE copy = NULL;
    DuplicateHandle(GetCurrentProcess(), g_HostContext.workerThread, GetCurrentProcess(), &copy,
                    SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0);
    return copy;
  }
};

// Pauses the worker's pass on the virtual clock when it writes "MibStats",
// as a trap pauses it, for s_passPauseMs.
DWORD s_passPauseMs;
LONG WINAPI SlowPassSetValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                             DWORD size) {
  LONG status = PlatDefault()->regSetValueEx(key, name, reserved, type, data, size);
  if (s_passPauseMs != 0 && name != NULL && strcmp(name, "MibStats") == 0 &&
      GetCurrentThreadId() == g_HostContext.workerThreadId) {
    g_plat.waitForSingleObject(GetCurrentProcess(), s_passPauseMs);
  }
  return status;
}

// The worker holds a reference to the library from the start and gives it
// back in the call that ends the thread; a start whose thread cannot be
// made gives it back at once. Without the module (the test programs) no
// reference is taken and the worker simply returns.
TEST_F(WorkerEndTest, WorkerHoldsTheLibraryUntilItEnds) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(s_library.references, 1);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  RunFor(60000);
  EXPECT_EQ(s_library.exits, 0);
  DWORD worker = g_HostContext.workerThreadId;
  ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  EXPECT_EQ(WaitForSingleObject(g_HostContext.workerThread, 0), WAIT_OBJECT_0);
  EXPECT_EQ(s_library.exits, 1);
  EXPECT_EQ(s_library.exitModule, kFakeLibrary);
  EXPECT_EQ(s_library.exitCode, 0u);
  EXPECT_EQ(s_library.exitThread, worker);
  EXPECT_EQ(s_library.frees, 0);

  g_plat.createThread = [](LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                           LPDWORD) -> HANDLE {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return NULL;
  };
  EXPECT_EQ(Start(), kEvThreadCreate);
  EXPECT_TRUE(HasReportNoText(kEvThreadCreate, ERROR_NOT_ENOUGH_MEMORY));
  EXPECT_EQ(s_library.references, 2);
  EXPECT_EQ(s_library.frees, 1);
  EXPECT_EQ(g_HostContext.workerModule, (HMODULE)NULL);
}

TEST_F(FrameTest, WorkerLinkedIntoAProgramTakesNoReference) {
  ASSERT_EQ(g_libraryModule, (HMODULE)NULL);
  bool called = false;
  static bool* s_called;
  s_called = &called;
  g_plat.freeLibraryAndExitThread = [](HMODULE, DWORD) { *s_called = true; };
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(g_HostContext.workerModule, (HMODULE)NULL);
  ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeThread(g_HostContext.workerThread, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_FALSE(called);
}

// A stop that comes while a pass runs longer than the hand-over is not
// answered (0x102), but the worker ends as soon as that pass is over, stopped
// for every process, and gives back its reference. When the host unloaded
// the library meanwhile, the worker's reference is the last: the unload then
// runs on the ending worker and releases the run's handles.
TEST_F(WorkerEndTest, StopDuringALongPassEndsTheWorkerAfterThePass) {
  Settings(30000);
  g_plat.regSetValueEx = SlowPassSetValue;
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  HANDLE worker = OwnWorkerHandle();
  ASSERT_NE(worker, (HANDLE)NULL);
  s_passPauseMs = 20000;
  RunFor(60000);  // the first timed pass begins, and pauses until 80000
  uint64_t stopAt = VirtualNow();
  EXPECT_EQ(SubServiceControl(kCodeStop, NULL), (uint32_t)WAIT_TIMEOUT);
  EXPECT_EQ(VirtualNow() - stopAt, 13000u);
  EXPECT_TRUE(HasReportNoText(kEvStopFailed, WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(worker, 0), (DWORD)WAIT_TIMEOUT);  // still in its pass
  // The worker is told to end and will answer nothing more: a command meanwhile
  // fails at once instead of waiting out the hand-over.
  uint64_t askedAt = VirtualNow();
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), kEvCommandSignal);
  EXPECT_EQ(VirtualNow(), askedAt);
  s_library.lastReference = true;  // the host's FreeLibrary after the failed stop
  RunFor(10000);
  s_passPauseMs = 0;
  EXPECT_EQ(WaitForSingleObject(worker, 20000), WAIT_OBJECT_0);
  EXPECT_EQ(g_shared.SharedState, kStateStopped);
  EXPECT_EQ(s_library.exits, 1);
  EXPECT_EQ(s_library.exitModule, kFakeLibrary);
  EXPECT_TRUE(s_library.releasedAtExit);
  CloseHandle(worker);
}

// After a stop that was not answered, a new start waits for the ending
// worker instead of refusing as if the agent still ran, and starts afresh.
TEST_F(WorkerEndTest, StartAfterAStopNotAnsweredWaitsForTheEndingWorker) {
  Settings(30000);
  g_plat.regSetValueEx = SlowPassSetValue;
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  s_passPauseMs = 20000;
  RunFor(60000);
  ASSERT_EQ(SubServiceControl(kCodeStop, NULL), (uint32_t)WAIT_TIMEOUT);
  s_passPauseMs = 0;
  ClearReports();
  EXPECT_EQ(Start(), 0u);  // the old worker ends at 80000, within the start's wait
  EXPECT_EQ(CountReports(kEvAlreadyStarted), 0);
  EXPECT_EQ(CountReports(kEvWorkerLingers), 0);
  EXPECT_EQ(s_library.exits, 1);
  EXPECT_EQ(s_library.references, 2);
  EXPECT_EQ(g_shared.SharedState, kStateStarted);
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  EXPECT_EQ(g_shared.SharedState, kStateRunning);
}

// ---- The suite's SNMP lock held by another process -------------------------------

// The worker's passes with the SNMP step reached: the service control
// manager cannot be opened (the service is then taken to run) and a
// scripted manager API counts the sessions it is asked to open. The lock is
// the real one, held by e2e_lock_holder.exe.
int s_sessionsOpened;
// Counts a session asked for and fails it, as a silent agent's would.
SnmpManagerSession SNMP_FUNC_TYPE CountedOpen(LPSTR, LPSTR, INT, INT) {
  s_sessionsOpened++;
  SetLastError(ERROR_TIMEOUT);
  return NULL;
}
// Never reached: no session opens.
BOOL SNMP_FUNC_TYPE NoClose(SnmpManagerSession) { return TRUE; }
SNMPAPI SNMP_FUNC_TYPE NoRequest(SnmpManagerSession, BYTE, SnmpVarBindList*, AsnInteger*,
                                 AsnInteger*) {
  return 0;
}

class SnmpLockHeldTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    ResetMibStatusState();  // the start pass leaves out the SNMP step, as after a load
    s_sessionsOpened = 0;
    g_snmpManager.module = (HMODULE)(uintptr_t)0x7B000000;
    g_snmpManager.open = CountedOpen;
    g_snmpManager.close = NoClose;
    g_snmpManager.request = NoRequest;
    g_plat.openSCManager = [](LPCSTR, LPCSTR, DWORD) -> SC_HANDLE {
      SetLastError(ERROR_ACCESS_DENIED);
      return NULL;
    };
  }
  void TearDown() override {
    FrameTest::TearDown();
    if (holder_.pi.hProcess != NULL) {
      TerminateProcess(holder_.pi.hProcess, 0);
      WaitForSingleObject(holder_.pi.hProcess, 10000);
    }
    CloseChild(&holder_);
    ResetMibStatusState();
  }
  // Starts the holder and waits until it says it holds the lock.
  void HoldLockInAnotherProcess() {
    ASSERT_TRUE(StartProgram("e2e_lock_holder.exe", "600000", ChildOutput::kPipe, &holder_));
    std::string line;
    char c = 0;
    DWORD got = 0;
    while (line.size() < 64 && ReadFile(holder_.output, &c, 1, &got, NULL) && got == 1 && c != '\n') {
      if (c == '\r') continue;
      line += c;
    }
    ASSERT_EQ(line, "held") << "the lock holder did not take the lock";
  }
  Child holder_;
};

// Another process holds the lock for good: every pass runs to its end
// without the SNMP requests, commands and the stop are answered, and the
// debug report comes once.
TEST_F(SnmpLockHeldTest, PassesAnswersAndStopGoOn) {
  ASSERT_NO_FATAL_FAILURE(HoldLockInAnotherProcess());
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(PassTimes(), Times({0}));
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  RunFor(90000);
  EXPECT_EQ(PassTimes(), Times({0, 60000, 90000}));
  EXPECT_EQ(SubServiceControl(kCodeAnswer, NULL), 0u);
  EXPECT_EQ(s_sessionsOpened, 0);
  EXPECT_EQ(CountReports(kEvSnmpLockBusy), 1);
  EXPECT_TRUE(HasReport(kEvSnmpLockBusy, "TarvexSnmpMutex", WAIT_TIMEOUT));
  EXPECT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  EXPECT_EQ(g_shared.SharedState, kStateStopped);

  // Given back: the next start's pass asks the agent again.
  TerminateProcess(holder_.pi.hProcess, 0);
  WaitForSingleObject(holder_.pi.hProcess, 10000);
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(s_sessionsOpened, 1);
}

}  // namespace
