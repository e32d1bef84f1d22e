// End to end under Wine: the agent host runs the built tvxmhost.dll with a
// Timeout of 150000 ms, so its worker wakes up every minute between passes
// to store the processor rows. A user trap and a set request from other
// processes, and the wake-up, write the store between the first and the
// second timed pass; none of them is a pass, so the host shows one timed
// pass and, asked for two, goes on waiting.
#include <windows.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "childproc.h"
#include "contract/keytable.h"
#include "contract/settings.h"
#include "tools/storedecode.h"
#include "tools/storeread.h"

namespace {

const DWORD kFirstPassWaitMs = 120000;  // the first timed pass comes a minute after run

// The agent host's output as far as it came, read on a thread of its own.
struct LiveOutput {
  HANDLE pipe;
  CRITICAL_SECTION lock;
  std::string text;
};

DWORD WINAPI ReadLive(LPVOID p) {
  LiveOutput* out = (LiveOutput*)p;
  char buffer[4096];
  DWORD n;
  while (ReadFile(out->pipe, buffer, sizeof buffer, &n, NULL) && n > 0) {
    EnterCriticalSection(&out->lock);
    out->text.append(buffer, n);
    LeaveCriticalSection(&out->lock);
  }
  return 0;
}

std::string Snapshot(LiveOutput* out) {
  EnterCriticalSection(&out->lock);
  std::string copy = out->text;
  LeaveCriticalSection(&out->lock);
  return copy;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The generic trap text of the store, up to its first NUL.
std::string GenericTrapText() {
  StoreValue value;
  if (ReadStoreValue(KeyTable[kKeyGenericTrap], "TrapData", &value) != ERROR_SUCCESS) return "<unreadable>";
  std::string text((const char*)value.data, FieldTextLength(value.data, value.size));
  FreeStoreValue(&value);
  return text;
}

class AgentHostPasses : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeCriticalSection(&output_.lock);
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubkey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
      DWORD size = sizeof savedTimeout_;
      hadTimeout_ = RegQueryValueExA(key, TVX_TIMEOUT_VALUE, NULL, NULL, (BYTE*)&savedTimeout_, &size) == ERROR_SUCCESS;
      RegCloseKey(key);
    }
  }

  void TearDown() override {
    if (host_.pi.hProcess != NULL && WaitForSingleObject(host_.pi.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(host_.pi.hProcess, 1);
      WaitForSingleObject(host_.pi.hProcess, 10000);
    }
    if (readerThread_ != NULL) {
      WaitForSingleObject(readerThread_, 10000);
      CloseHandle(readerThread_);
    }
    CloseChild(&host_);
    DeleteCriticalSection(&output_.lock);
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSubkey, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
      if (hadTimeout_) RegSetValueExA(key, TVX_TIMEOUT_VALUE, 0, REG_DWORD, (const BYTE*)&savedTimeout_, sizeof savedTimeout_);
      else RegDeleteValueA(key, TVX_TIMEOUT_VALUE);
      RegCloseKey(key);
    }
  }

  // Waits until the output holds what, or the time is up.
  bool WaitForOutput(const std::string& what, DWORD waitMs) {
    ULONGLONG end = GetTickCount64() + waitMs;
    do {
      if (Snapshot(&output_).find(what) != std::string::npos) return true;
      Sleep(200);
    } while (GetTickCount64() < end);
    return false;
  }

  static constexpr const char* kSubkey = TVX_SERVICE_PARAMETERS_KEY "\\" TVX_SETTINGS_SUBKEY;
  bool hadTimeout_ = false;
  DWORD savedTimeout_ = 0;
  Child host_;
  LiveOutput output_ = {};
  HANDLE readerThread_ = NULL;
};

TEST_F(AgentHostPasses, WritesBetweenPassesAreNeitherShownNorCounted) {
  ASSERT_TRUE(StartProgram("tvxagenthost.exe", "--passes 2 --timeout 150000", ChildOutput::kPipe, &host_));
  output_.pipe = host_.output;
  readerThread_ = CreateThread(NULL, 0, ReadLive, &output_, 0, NULL);
  ASSERT_NE(readerThread_, (HANDLE)NULL);

  ASSERT_TRUE(WaitForOutput("--- Store after timed pass 1", kFirstPassWaitMs)) << Snapshot(&output_);
  ULONGLONG firstPassSeen = GetTickCount64();
  ASSERT_TRUE(WaitForOutput("Waiting for timed pass 2", 10000)) << Snapshot(&output_);
  // A real timed pass: it stored the running programs, which the start
  // pass never collects.
  std::string first = Snapshot(&output_);
  first = first.substr(first.find("--- Store after timed pass 1"));
  EXPECT_EQ(std::string::npos, first.find("Programs      0 running")) << first;
  EXPECT_NE(std::string::npos, first.find(" running (")) << first;

  // A user trap at once, a set request once the first pass's late writes
  // no longer count as its own (30 s), then the processor rows of the
  // one-minute wake-up, about a minute after the pass.
  std::string out;
  EXPECT_EQ(0u, RunProgram("tvxagenthost.exe", "--user-trap \"between the passes\"", &out)) << out;
  ULONGLONG setAt = firstPassSeen + 35000, now = GetTickCount64();
  if (now < setAt) Sleep((DWORD)(setAt - now));
  EXPECT_EQ(0u, RunProgram("tvxagenthost.exe", "--set 1120 \"set between the passes\"", &out)) << out;
  EXPECT_EQ("set between the passes", GenericTrapText());
  ULONGLONG wakeUpOver = firstPassSeen + 72000;
  while (GetTickCount64() < wakeUpOver && WaitForSingleObject(host_.pi.hProcess, 500) == WAIT_TIMEOUT) {
  }

  // The second timed pass is due three minutes after the first: the host
  // has shown and counted one, and still waits for the second.
  std::string shown = Snapshot(&output_);
  EXPECT_EQ(1u, Count(shown, "--- Store after timed pass")) << shown;
  EXPECT_EQ((DWORD)WAIT_TIMEOUT, WaitForSingleObject(host_.pi.hProcess, 0)) << shown;
}

}  // namespace
