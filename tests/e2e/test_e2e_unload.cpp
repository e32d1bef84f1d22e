// End to end under Wine: this process loads the built tvxmhost.dll as the
// management service does and stops it while a timed pass runs longer than
// the 13000 ms hand-over: "ProcMon" lists programs that this test starts
// after the start pass, and each start trap of the first timed pass pauses
// the pass for a second. The stop then returns 0x102 with the worker still
// in its pass, and the service unloads the library at once. The host process
// must live on, the worker must end when its pass is over and take the
// library with it, and a new load must start an agent again.
//
// The first timed pass comes a minute after run, so this test takes about
// 90 s.
#include <windows.h>
#include <tlhelp32.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "childproc.h"
#include "contract/keytable.h"
#include "contract/settings.h"
#include "contract/software.h"
#include "e2esettings.h"
#include "tools/agentdll.h"
#include "tools/storedecode.h"
#include "tools/storeread.h"

namespace {

#define E2E_SETTINGS_PATH "SOFTWARE\\TvxUnloadEndToEnd\\Parameters"
#define SLEEPER_PROGRAM "tvxsw_monitored.exe"  // waits until it is ended
const int kMonitoredCount = 24;        // one second of pause each: a 24 s pass
const DWORD kFirstPassWaitMs = 120000;  // the first timed pass comes a minute after run
const DWORD kWorkerEndWaitMs = 60000;   // guard only: the pass ends within about 12 s

// The image name of monitored program i.
std::string MonitoredName(int i) {
  char name[32];
  snprintf(name, sizeof name, "tvxlong%02d.exe", i);
  return name;
}

// The text of the latest process trap, empty when there is none.
std::string LatestProcessTrap() {
  StoreValue trap;
  if (ReadStoreValue(KeyTable[kKeySoftwareRunningTrap], TVX_PROCESS_TRAP_VALUE, &trap) != ERROR_SUCCESS) return "";
  std::string text((const char*)trap.data, FieldTextLength(trap.data, trap.size));
  FreeStoreValue(&trap);
  return text;
}

typedef LONG(NTAPI* QueryThreadFn)(HANDLE, int, PVOID, ULONG, PULONG);

// Opens, for waiting, the threads of this process whose start address lies
// in the module: the threads of the library.
std::vector<HANDLE> OpenLibraryThreads(HMODULE module) {
  std::vector<HANDLE> threads;
  const uint8_t* base;
  size_t size;
  QueryThreadFn query =
      (QueryThreadFn)(void*)GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationThread");
  if (query == NULL || !ModuleImage(module, &base, &size)) return threads;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == GetCurrentThreadId()) continue;
    HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
    if (thread == NULL) continue;
    ULONG_PTR start = 0;
    const int kQuerySetWin32StartAddress = 9;
    if (query(thread, kQuerySetWin32StartAddress, &start, sizeof start, NULL) >= 0 &&
        start >= (ULONG_PTR)base && start < (ULONG_PTR)base + size) {
      threads.push_back(thread);
    } else {
      CloseHandle(thread);
    }
  }
  CloseHandle(snapshot);
  return threads;
}

class UnloadEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    savedProcMon_ = SaveValue(TVX_PROCMON_KEY, TVX_PROCMON_VALUE);
    std::string procMon;
    for (int i = 0; i < kMonitoredCount; i++) procMon += "1" + MonitoredName(i) + '\0';
    procMon += '\0';
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, TVX_PROCMON_KEY, 0, NULL, 0, KEY_ALL_ACCESS,
                                             NULL, &key, NULL));
    RegSetValueExA(key, TVX_PROCMON_VALUE, 0, REG_MULTI_SZ, (const BYTE*)procMon.data(), (DWORD)procMon.size());
    RegCloseKey(key);
    // The monitored programs: copies of a program that only waits, each
    // under a name of its own, in a folder of the test's own.
    char temp[MAX_PATH];
    ASSERT_NE(0u, GetTempPathA(sizeof temp, temp));
    folder_ = std::string(temp) + "tvxunload\\";
    CreateDirectoryA(folder_.c_str(), NULL);
    for (int i = 0; i < kMonitoredCount; i++) {
      std::string copy = folder_ + MonitoredName(i);
      ASSERT_TRUE(CopyFileA(ProgramPath(SLEEPER_PROGRAM).c_str(), copy.c_str(), FALSE))
          << copy << ": error " << GetLastError();
    }
    ASSERT_NO_FATAL_FAILURE(WriteAgentTimeout(E2E_SETTINGS_PATH, 1000));
  }

  void TearDown() override {
    EndMonitored();
    RestoreValue(TVX_PROCMON_KEY, TVX_PROCMON_VALUE, savedProcMon_);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TvxUnloadEndToEnd");
    for (int i = 0; i < kMonitoredCount; i++) DeleteFileA((folder_ + MonitoredName(i)).c_str());
    RemoveDirectoryA(folder_.c_str());
  }

  // Starts every monitored program.
  void StartMonitored() {
    for (int i = 0; i < kMonitoredCount; i++) {
      std::string path = folder_ + MonitoredName(i);
      std::vector<char> line(path.begin(), path.end());
      line.push_back(0);
      STARTUPINFOA si = {};
      si.cb = sizeof si;
      PROCESS_INFORMATION pi;
      ASSERT_TRUE(StartChildProcess(path.c_str(), line.data(), FALSE, NULL, &si, &pi))
          << path << ": error " << GetLastError();
      CloseHandle(pi.hThread);
      monitored_.push_back(pi.hProcess);
    }
  }
  // Ends the monitored programs this test started.
  void EndMonitored() {
    for (HANDLE process : monitored_) {
      TerminateProcess(process, 0);
      WaitForSingleObject(process, 10000);
      CloseHandle(process);
    }
    monitored_.clear();
  }

  SavedValue savedProcMon_;
  std::string folder_;
  std::vector<HANDLE> monitored_;
};

TEST_F(UnloadEndToEnd, UnloadAfterAStopDuringALongPassLeavesTheHostAlive) {
  HMODULE module = LoadAgentDll(ProgramPath(TVX_AGENT_DLL_NAME).c_str());
  ASSERT_NE(module, (HMODULE)NULL) << "tvxmhost.dll does not load: error " << GetLastError();
  SubServiceControlFn control = (SubServiceControlFn)(void*)GetProcAddress(module, TVX_CONTROL_EXPORT);
  ASSERT_NE(control, nullptr);
  HKEY settings;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, E2E_SETTINGS_PATH, 0, KEY_ALL_ACCESS, &settings));

  ASSERT_EQ(0u, control(kCodeStart, &settings));  // the start pass sees none of them running
  ASSERT_EQ(0u, control(kCodeRun, NULL));
  std::string trapBefore = LatestProcessTrap();
  ASSERT_NO_FATAL_FAILURE(StartMonitored());

  // The first timed pass raises a start trap for each: it runs for about
  // 24 s from its first trap on.
  bool trapped = false;
  for (ULONGLONG end = GetTickCount64() + kFirstPassWaitMs; !trapped && GetTickCount64() < end; Sleep(100)) {
    std::string trap = LatestProcessTrap();
    trapped = trap != trapBefore && trap.find("tvxlong") != std::string::npos;
  }
  ASSERT_TRUE(trapped) << "no start trap came";
  ULONGLONG stopAt = GetTickCount64();
  EXPECT_EQ((uint32_t)WAIT_TIMEOUT, control(kCodeStop, NULL));
  ASSERT_LT(GetTickCount64() - stopAt, 20000u) << "the stop waited longer than the hand-over";

  // The management service unloads the library as soon as the stop returns,
  // whatever it returned, with the worker still in its pass.
  std::vector<HANDLE> threads = OpenLibraryThreads(module);
  ASSERT_EQ(threads.size(), 1u) << "the worker is not in its pass any more";
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects((DWORD)threads.size(), threads.data(), TRUE, kWorkerEndWaitMs))
      << "a thread of the library is left";
  for (HANDLE thread : threads) {
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
  }
  // The last reference went with the worker: the library is gone.
  EXPECT_EQ(GetModuleHandleA(TVX_AGENT_DLL_NAME), (HMODULE)NULL);

  // What the unload on the ending worker released lets a new load start an
  // agent in this process again (the host mutex among it).
  EndMonitored();
  module = LoadAgentDll(ProgramPath(TVX_AGENT_DLL_NAME).c_str());
  ASSERT_NE(module, (HMODULE)NULL);
  control = (SubServiceControlFn)(void*)GetProcAddress(module, TVX_CONTROL_EXPORT);
  EXPECT_EQ(0u, control(kCodeStart, &settings));
  EXPECT_EQ(0u, control(kCodeStop, NULL));
  EXPECT_EQ(0, WaitForModuleThreads(module, 13000));
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_EQ(GetModuleHandleA(TVX_AGENT_DLL_NAME), (HMODULE)NULL);
  RegCloseKey(settings);
}

}  // namespace
