// The suite's SNMP lock under its two names: "Global\TarvexSnmpMutex" where
// Terminal Services are present, "TarvexSnmpMutex" elsewhere. The library
// asks VerifyVersionInfoA itself, past the agent's platform table, so each
// case loads a private copy of zqhstutl.dll (a lock state of its own) and
// points that copy's kernel32.dll import slots of VerifyVersionInfoA and
// CreateMutexA at the test's: the first answers for the host, the second
// records the name and makes the mutex.
#include <windows.h>

#include <gtest/gtest.h>

#include "importpatch.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

bool s_terminal;                       // what the host says of Terminal Services
std::vector<DWORD> s_suiteAsked;       // the suite mask of each VerifyVersionInfoA
std::vector<std::string> s_mutexNames; // the name of each CreateMutexA

BOOL WINAPI HostVerifyVersionInfoA(LPOSVERSIONINFOEXA info, DWORD type, DWORDLONG) {
  s_suiteAsked.push_back((type & VER_SUITENAME) != 0 ? info->wSuiteMask : 0);
  if (s_terminal) return TRUE;
  SetLastError(ERROR_OLD_WIN_VERSION);
  return FALSE;
}

HANDLE WINAPI RecordedCreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL owned, LPCSTR name) {
  s_mutexNames.push_back(name != nullptr ? name : "<none>");
  return CreateMutexA(security, owned, name);
}

typedef uint32_t (*WaitTimedFn)(uint32_t);
typedef void (*ReleaseFn)(void);
typedef int (*TerminalFn)(void);

// Each case's own copy of the linked zqhstutl.dll, loaded by its path.
class SnmpLockNames : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(LoadCopy()); }
  void TearDown() override { UnloadCopy(); }
  // Copies the linked library to a file of its own and loads it, with its
  // two import slots pointed at the test's calls.
  void LoadCopy() {
    char linked[MAX_PATH] = "";
    ASSERT_NE(GetModuleFileNameA(GetModuleHandleA("zqhstutl.dll"), linked, sizeof linked), 0u);
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    static int s_serial;
    copy_ = std::string(temp) + "zqhstutl-lock-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++s_serial) + ".dll";
    ASSERT_TRUE(CopyFileA(linked, copy_.c_str(), FALSE)) << GetLastError();
    module_ = LoadLibraryA(copy_.c_str());
    ASSERT_NE(module_, nullptr) << GetLastError();
    ASSERT_NE(module_, GetModuleHandleA("zqhstutl.dll")) << "the copy is the linked module";
    ASSERT_NE(PatchImport(module_, "kernel32.dll", "VerifyVersionInfoA", (void*)HostVerifyVersionInfoA), nullptr);
    ASSERT_NE(PatchImport(module_, "kernel32.dll", "CreateMutexA", (void*)RecordedCreateMutexA), nullptr);
    s_suiteAsked.clear();
    s_mutexNames.clear();
  }
  void UnloadCopy() {
    if (module_ != nullptr) FreeLibrary(module_);
    module_ = nullptr;
    DeleteFileA(copy_.c_str());
  }
  template <typename F>
  F Export(const char* name) {
    return (F)(void*)GetProcAddress(module_, name);
  }
  std::string copy_;
  HMODULE module_ = nullptr;
};

// With Terminal Services the lock is the global name, without them the
// plain one; the library asks for the terminal suite, takes and gives back
// the lock under that name, and keeps the one mutex for later waits.
TEST_F(SnmpLockNames, TheLockIsGlobalExactlyWhenTerminalServicesArePresent) {
  struct Case {
    bool terminal;
    const char* name;
  } const kCases[] = {{true, "Global\\TarvexSnmpMutex"}, {false, "TarvexSnmpMutex"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    UnloadCopy();
    ASSERT_NO_FATAL_FAILURE(LoadCopy());
    s_terminal = c.terminal;
    TerminalFn terminal = Export<TerminalFn>("IsTerminalServicesEnabled");
    WaitTimedFn wait = Export<WaitTimedFn>("SnmpMutexWaitTimed");
    ReleaseFn release = Export<ReleaseFn>("SnmpMutexRelease");
    ASSERT_TRUE(terminal && wait && release);
    EXPECT_EQ(terminal() != 0, c.terminal);
    for (int round = 0; round < 2; round++) {
      ASSERT_EQ(wait(10000), 0u);
      release();
    }
    EXPECT_EQ(s_mutexNames, std::vector<std::string>{c.name});
    ASSERT_FALSE(s_suiteAsked.empty());
    for (DWORD mask : s_suiteAsked) EXPECT_EQ(mask, (DWORD)VER_SUITE_TERMINAL);
    // The mutex goes by that name: it can be opened under it.
    HANDLE named = OpenMutexA(SYNCHRONIZE, FALSE, c.name);
    EXPECT_NE(named, nullptr) << GetLastError();
    if (named != nullptr) CloseHandle(named);
  }
}

}  // namespace
