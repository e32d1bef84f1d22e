// Fixture of the frame tests: a private HKEY_LOCAL_MACHINE with a settings
// key for the agent, the virtual clock, and a log of every value written.
#ifndef TVX_FRAME_FIXTURE_H
#define TVX_FRAME_FIXTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "frame/control.h"
#include "frame/shared.h"
#include "support.h"

#define TEST_SETTINGS_PATH "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost\\Parameters"

struct ValueWrite {
  uint64_t at;  // virtual time
  std::string name;
  DWORD size;
};

class FrameTest : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    memset(&g_HostContext, 0, sizeof g_HostContext);
    InstallVirtualClock(0);
    {
      std::lock_guard<std::mutex> hold(writesLock());
      writes().clear();
    }
    g_plat.regSetValueEx = LoggedSetValue;
  }

  // Stops a worker that still runs and releases everything as an unload
  // would, the host mutex included, so that each test starts afresh.
  void TearDown() override {
    if (g_HostContext.workerThread != NULL) {
      if (g_HostContext.runState != kStateStopped &&
          WaitForSingleObject(g_HostContext.workerThread, 0) == WAIT_TIMEOUT) {
        SubServiceControl(kCodeStop, NULL);
      }
      WaitForSingleObject(g_HostContext.workerThread, 20000);
    }
    ReleaseAtUnload(&g_HostContext);
    if (settings_) RegCloseKey(settings_);
    settings_ = NULL;
    memset(&g_HostContext, 0, sizeof g_HostContext);
    ScenarioTest::TearDown();
  }

  // Writes the "Timeout" setting and opens the settings key.
  void Settings(DWORD timeoutMs) {
    WriteDword(TEST_SETTINGS_PATH "\\TVXMHost", "Timeout", timeoutMs);
    OpenSettings();
  }
  void OpenSettings() {
    ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, TEST_SETTINGS_PATH, &settings_), ERROR_SUCCESS);
  }
  uint32_t Start() { return SubServiceControl(kCodeStart, &settings_); }

  // Virtual times of the passes since the log was cleared: every pass that
  // runs to its end writes "MibStats".
  static std::vector<uint64_t> PassTimes() {
    std::vector<uint64_t> times;
    std::lock_guard<std::mutex> hold(writesLock());
    for (const ValueWrite& w : writes()) {
      if (w.name == "MibStats") times.push_back(w.at);
    }
    return times;
  }
  static std::vector<ValueWrite> Writes() {
    std::lock_guard<std::mutex> hold(writesLock());
    return writes();
  }
  static void ClearWrites() {
    std::lock_guard<std::mutex> hold(writesLock());
    writes().clear();
  }

  HKEY settings_ = NULL;

 private:
  static std::mutex& writesLock() {
    static std::mutex m;
    return m;
  }
  static std::vector<ValueWrite>& writes() {
    static std::vector<ValueWrite> w;
    return w;
  }
  static LONG WINAPI LoggedSetValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type,
                                    const BYTE* data, DWORD size) {
    {
      std::lock_guard<std::mutex> hold(writesLock());
      writes().push_back({VirtualNow(), name ? name : "", size});
    }
    return PlatDefault()->regSetValueEx(key, name, reserved, type, data, size);
  }
};

#endif
