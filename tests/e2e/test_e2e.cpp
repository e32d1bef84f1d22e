// End to end under Wine: this process loads the built tvxmhost.dll and
// drives it through SubServiceControl with a real settings key, as the
// management service does. Second processes (e2e_state_probe.exe, the store
// reader, the agent host) load the same DLL file and see the instance
// through the shared section and the real registry of the Wine prefix.
// No test waits for a timed pass: each stops the agent long before the
// first one, which comes a minute after run.
#include <windows.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "childproc.h"
#include "e2esettings.h"
#include "frame/shared.h"
#include "decoded_value.h"
#include "jsonparse.h"
#include "contract/events.h"
#include "contract/keytable.h"
#include "contract/records.h"
#include "tools/agentdll.h"
#include "tools/storedecode.h"
#include "tools/storeread.h"

namespace {

// A settings key of the test's own; the library gets its handle, as the
// management service hands over its own key.
#define E2E_SETTINGS_PATH "SOFTWARE\\TvxEndToEnd\\Parameters"
#define HOST_SETTINGS_PATH "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost\\Parameters\\TVXMHost"
const DWORD kTestTimeoutMs = 45000;  // interval 45 s in "MibStats"
const DWORD kChildWaitMs = 120000;   // guard against a hung child only

// Waits at most ms for the value to be in the store. Returns true when it is.
bool WaitForStoreValue(uint32_t key, const char* name, DWORD ms) {
  for (ULONGLONG end = GetTickCount64() + ms;; Sleep(200)) {
    StoreValue v;
    if (ReadStoreValue(KeyTable[key], name, &v) == ERROR_SUCCESS) {
      FreeStoreValue(&v);
      return true;
    }
    if (GetTickCount64() >= end) return false;
  }
}

// Deletes a value of the store, so that only a later pass can bring it back.
void DeleteStoreValue(uint32_t key, const char* name) {
  HKEY k;
  std::string path = std::string("SYSTEM\\") + KeyTable[key];
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &k));
  RegDeleteValueA(k, name);
  RegCloseKey(k);
  StoreValue v;
  ASSERT_EQ(ERROR_FILE_NOT_FOUND, ReadStoreValue(KeyTable[key], name, &v));
}

// SharedState as a second process sees it through the shared section.
DWORD StateSeenByAnotherProcess() {
  std::string output;
  return RunProgram("e2e_state_probe.exe", "", &output);
}

// True when the key below HKEY_LOCAL_MACHINE is volatile: Windows refuses a
// non-volatile subkey below a volatile key.
bool IsVolatileKey(const std::string& path) {
  HKEY child;
  DWORD disposition;
  std::string probe = path + "\\E2eVolatileProbe";
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, probe.c_str(), 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                NULL, &child, &disposition);
  if (status == ERROR_SUCCESS) {
    RegCloseKey(child);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, probe.c_str());
    return false;
  }
  return status == ERROR_CHILD_MUST_BE_VOLATILE;
}

// "Timeout" of a settings subkey as a test found it.
struct SavedSetting {
  bool present = false;
  DWORD type = 0;
  std::vector<uint8_t> data;
};

// Saves "Timeout" of the settings subkey path as it stands.
SavedSetting SaveTimeout(const char* path) {
  SavedSetting saved;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return saved;
  DWORD size = 0;
  if (RegQueryValueExA(key, "Timeout", NULL, &saved.type, NULL, &size) == ERROR_SUCCESS) {
    saved.data.resize(size);
    saved.present = RegQueryValueExA(key, "Timeout", NULL, &saved.type, saved.data.data(), &size) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return saved;
}

// Puts "Timeout" back as SaveTimeout found it, deleting it when it was missing.
void RestoreTimeout(const char* path, const SavedSetting& saved) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS) return;
  if (saved.present) RegSetValueExA(key, "Timeout", 0, saved.type, saved.data.data(), (DWORD)saved.data.size());
  else RegDeleteValueA(key, "Timeout");
  RegCloseKey(key);
}

// The local time as one number, YYYYMMDDhhmmss, for ordering.
uint64_t TimeNumber(unsigned year, unsigned month, unsigned day, unsigned h, unsigned m, unsigned s) {
  return ((((year * 100ull + month) * 100 + day) * 100 + h) * 100 + m) * 100 + s;
}

// The local time now, as TimeNumber.
uint64_t LocalTimeNow() {
  SYSTEMTIME t;
  GetLocalTime(&t);
  return TimeNumber(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
}

// The library, loaded once for the whole program as the management service
// keeps it loaded; every test starts and stops the agent in it.
class AgentEndToEnd : public ::testing::Test {
 protected:
  static HMODULE module_;
  static SubServiceControlFn control_;
  static volatile uint32_t* state_;

  static void SetUpTestSuite() {
    module_ = LoadAgentDll(ProgramPath(TVX_AGENT_DLL_NAME).c_str());
    if (module_ == NULL) return;
    control_ = (SubServiceControlFn)(void*)GetProcAddress(module_, "SubServiceControl");
    state_ = FindSharedState(module_);
  }

  // Unloading after the last stop closes the host mutex of this load, so
  // that other processes (the agent host below) may start an instance.
  static void TearDownTestSuite() {
    if (module_ == NULL) return;
    if (WaitForModuleThreads(module_, 13000) == 0) FreeLibrary(module_);
    module_ = NULL;
    control_ = nullptr;
    state_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(nullptr, module_) << "tvxmhost.dll does not load from " << ProgramPath("");
    ASSERT_NE(nullptr, control_);
    ASSERT_NE(nullptr, state_);
    ASSERT_NO_FATAL_FAILURE(WriteAgentTimeout(E2E_SETTINGS_PATH, kTestTimeoutMs));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, E2E_SETTINGS_PATH, 0, KEY_ALL_ACCESS, &settings_));
  }

  void TearDown() override {
    if (control_ != nullptr && state_ != nullptr && (*state_ == kStateStarted || *state_ == kStateRunning))
      control_(4, NULL);
    if (module_ != NULL) WaitForModuleThreads(module_, 13000);
    if (settings_ != NULL) RegCloseKey(settings_);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TvxEndToEnd");
  }

  uint32_t Code(uint16_t code, void* arg = NULL) { return control_(code, arg); }
  uint32_t Start() { return control_(1, &settings_); }

  HKEY settings_ = NULL;
};

HMODULE AgentEndToEnd::module_;
SubServiceControlFn AgentEndToEnd::control_;
volatile uint32_t* AgentEndToEnd::state_;

TEST_F(AgentEndToEnd, StartRunAndStopAreSeenByAnotherProcess) {
  ASSERT_EQ(0u, Start());
  EXPECT_EQ(1u, *state_);
  EXPECT_EQ(1u, StateSeenByAnotherProcess());
  ASSERT_EQ(0u, Code(2));
  EXPECT_EQ(2u, StateSeenByAnotherProcess());
  ASSERT_EQ(0u, Code(4));
  EXPECT_EQ(3u, StateSeenByAnotherProcess());
}

TEST_F(AgentEndToEnd, StartPassStoresRecordsInVolatileKeys) {
  // Only this start can have made what the test finds.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host");
  HKEY gone;
  ASSERT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host", 0, KEY_READ, &gone));
  uint64_t before = LocalTimeNow();
  ASSERT_EQ(0u, Start());
  uint64_t after = LocalTimeNow();

  struct Expected {
    uint32_t key;
    const char* name;
    DWORD size;
  } records[] = {
      {kKeyHost, "SoftwareRevisions", 3984}, {kKeyHost, "MibStats", 8},
      {kKeyGenericTrap, "TrapData", 255},    {kKeyAppError, "AppError", 255},
      {kKeyCriticalSoftwareUpdate, "CriticalSoftwareUpdateData", 513},
      {kKeyHostComponent, "OSInformation", 824}, {kKeySoftwareVersion, "AgentsVer", 50},
  };
  for (const Expected& e : records) {
    StoreValue v;
    ASSERT_EQ(ERROR_SUCCESS, ReadStoreValue(KeyTable[e.key], e.name, &v)) << e.name;
    EXPECT_EQ((DWORD)REG_BINARY, v.type) << e.name;
    EXPECT_EQ(e.size, v.size) << e.name;
    FreeStoreValue(&v);
  }

  StoreValue v;
  ASSERT_EQ(ERROR_SUCCESS, ReadStoreValue(KeyTable[kKeyHost], "MibStats", &v));
  DecodedRecord mib;
  ASSERT_TRUE(DecodeStoreValue(v, &mib));
  EXPECT_EQ(11u, mib.fields[kMibStatsNumber].number);
  EXPECT_EQ(kTestTimeoutMs / 1000, mib.fields[kMibStatsInterval].number);  // the settings key was read
  FreeStoreValue(&v);

  ASSERT_EQ(ERROR_SUCCESS, ReadStoreValue(KeyTable[kKeyHost], "SoftwareRevisions", &v));
  DecodedRecord rev;
  ASSERT_TRUE(DecodeStoreValue(v, &rev));
  EXPECT_EQ("TVXMHOST.DLL", FieldString(rev, kRevisionsFile));
  EXPECT_EQ(" 7.40", FieldString(rev, kRevisionsVersion));
  EXPECT_EQ(22u, rev.fields[kRevisionsMinor].number);
  FreeStoreValue(&v);

  ASSERT_EQ(ERROR_SUCCESS, ReadStoreValue(KeyTable[kKeyHostComponent], "OSInformation", &v));
  DecodedRecord os;
  ASSERT_TRUE(DecodeStoreValue(v, &os));
  EXPECT_NE("", FieldString(os, kOsName));
  EXPECT_EQ(1, v.data[800]);
  // From version 6 on the name is the system's own product name: the
  // prefix's, then a blank and the service-pack text.
  OSVERSIONINFOA version;
  memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_TRUE(GetVersionExA(&version));
  ASSERT_GE(version.dwMajorVersion, 6u) << "the prefix is meant to be a version from 6 on";
  char product[128] = "";
  DWORD productSize = sizeof product;
  ASSERT_EQ(ERROR_SUCCESS, RegGetValueA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                        "ProductName", RRF_RT_REG_SZ, NULL, product, &productSize));
  std::string storedName((const char*)v.data, strnlen((const char*)v.data, 256));
  EXPECT_EQ(0u, storedName.rfind(std::string(product) + " " + version.szCSDVersion + " (64-bit)", 0))
      << storedName << " / " << product;
  EXPECT_EQ(version.dwMinorVersion != 0 ? 17 : 15, v.data[768]);
  const uint8_t* t = v.data + 786;
  uint64_t started = TimeNumber(((unsigned)t[0] << 8) | t[1], t[2], t[3], t[4], t[5], t[6]);
  EXPECT_LE(before, started);
  EXPECT_GE(after, started);
  FreeStoreValue(&v);

  const uint32_t created[] = {kKeyHost, kKeyCpuUsage, kKeyFileSystem, kKeySoftwareRunning, kKeySoftwareRunningTrap,
                              kKeyGenericTrap, kKeyCriticalSoftwareUpdate, kKeySoftwareVersion, kKeyAppError};
  for (uint32_t index : created)
    EXPECT_TRUE(IsVolatileKey(std::string("SYSTEM\\") + KeyTable[index])) << KeyTable[index];
  ASSERT_EQ(0u, Code(4));
}

TEST_F(AgentEndToEnd, StopThenStartAgainInTheSameProcess) {
  ASSERT_EQ(0u, Start());
  ASSERT_EQ(0u, Code(2));
  ASSERT_EQ(0u, Code(4));
  EXPECT_EQ(3u, StateSeenByAnotherProcess());
  ASSERT_EQ(0u, Start());
  EXPECT_EQ(1u, StateSeenByAnotherProcess());
  ASSERT_EQ(0u, Code(2));
  EXPECT_EQ(2u, StateSeenByAnotherProcess());
  ASSERT_EQ(0u, Code(4));
  EXPECT_EQ(3u, StateSeenByAnotherProcess());
}

// The worker is a thread of the library: found while it runs, and gone by
// the time the stop returns, so that the library may be unloaded at once.
TEST_F(AgentEndToEnd, WorkerThreadIsFoundAndEndsAfterStop) {
  ASSERT_EQ(0u, Start());
  EXPECT_EQ(1, WaitForModuleThreads(module_, 0));
  ASSERT_EQ(0u, Code(4));
  // The stop returns once the worker has ended.
  EXPECT_EQ(0, WaitForModuleThreads(module_, 0));
}

// One instance per system: another program's start is refused while this
// one runs, and so is a second start in this process; the running agent
// goes on as before.
TEST_F(AgentEndToEnd, SecondAgentIsRefusedWhileTheFirstRuns) {
  ASSERT_EQ(0u, Start());
  ASSERT_EQ(0u, Code(2));
  std::string output;
  ASSERT_EQ(0u, RunProgram("e2e_second_process.exe", "start " E2E_SETTINGS_PATH, &output)) << output;
  EXPECT_NE(std::string::npos, output.find("start 0x8435080D")) << output;
  EXPECT_EQ(std::string::npos, output.find("stop")) << output;

  SavedSetting saved = SaveTimeout(HOST_SETTINGS_PATH);
  EXPECT_EQ(1u, RunProgram("tvxagenthost.exe", "--passes 0", &output)) << output;
  RestoreTimeout(HOST_SETTINGS_PATH, saved);
  EXPECT_NE(std::string::npos, output.find("Start (code 1) FAILED: result 0x8435080D (another instance")) << output;

  EXPECT_EQ(kEvAlreadyStarted, Start());
  EXPECT_EQ(2u, *state_);
  EXPECT_EQ(2u, StateSeenByAnotherProcess());
  EXPECT_EQ(1, WaitForModuleThreads(module_, 0));  // still the one worker
  EXPECT_EQ(0u, Code(5));
  ASSERT_EQ(0u, Code(4));
  EXPECT_EQ(3u, StateSeenByAnotherProcess());
}

// Another program writes SharedState, a stop (3) among odd values, all the
// while the agent runs: the timed passes go on and commands are answered.
// The first timed pass comes a minute after run, so this test takes that
// long; with "Timeout" at 1000 ms the next one follows within seconds.
TEST_F(AgentEndToEnd, SharedStateWrittenByAnotherProcessLeavesTheTimedPassesGoingOn) {
  ASSERT_NO_FATAL_FAILURE(WriteAgentTimeout(E2E_SETTINGS_PATH, 1000));
  ASSERT_EQ(0u, Start());
  ASSERT_EQ(0u, Code(2));
  Child writer;
  ASSERT_TRUE(StartProgram("e2e_second_process.exe", "write-state 75000", ChildOutput::kNowhere, &writer));
  DeleteStoreValue(kKeyHost, "MibStats");
  EXPECT_TRUE(WaitForStoreValue(kKeyHost, "MibStats", 90000)) << "no timed pass";
  DeleteStoreValue(kKeyHost, "MibStats");
  EXPECT_TRUE(WaitForStoreValue(kKeyHost, "MibStats", 15000)) << "the timed passes stopped";
  ULONGLONG before = GetTickCount64();
  EXPECT_EQ(0u, Code(5));
  EXPECT_LT(GetTickCount64() - before, 5000u);
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(writer.pi.hProcess, kChildWaitMs));
  DWORD exitCode = 1;
  GetExitCodeProcess(writer.pi.hProcess, &exitCode);
  CloseChild(&writer);
  EXPECT_EQ(0u, exitCode);
  // Published again at the next wake-up of the worker.
  for (int i = 0; i < 50 && *state_ != kStateRunning; i++) Sleep(100);
  EXPECT_EQ(2u, StateSeenByAnotherProcess());
  ASSERT_EQ(0u, Code(4));
}

TEST_F(AgentEndToEnd, StoreReaderJsonShowsTheRunningAgent) {
  ASSERT_EQ(0u, Start());
  ASSERT_EQ(0u, Code(2));
  std::string output;
  ASSERT_EQ(0u, RunProgram("tvxstore.exe", "--json", &output)) << output;
  JsonValue doc;
  size_t at = 0;
  ASSERT_TRUE(JsonParser::Parse(output, &doc, &at)) << "at " << at << ": " << output;

  const JsonValue* osRecord = nullptr;
  const JsonValue* mibRecord = nullptr;
  const JsonValue* keys = doc.Get("keys");
  ASSERT_TRUE(keys != nullptr && keys->kind == JsonValue::kArray);
  EXPECT_EQ(kAgentStoreKeyCount, keys->items.size());
  for (const JsonValue& key : keys->items) {
    const JsonValue* values = key.Get("values");
    if (values == nullptr) continue;
    for (const JsonValue& value : values->items) {
      const JsonValue* name = value.Get("name");
      if (name == nullptr) continue;
      if (name->text == "OSInformation") osRecord = value.Get("record");
      if (name->text == "MibStats" && key.Get("index")->number == (double)kKeyHost) mibRecord = value.Get("record");
    }
  }
  ASSERT_NE(nullptr, osRecord) << output;
  EXPECT_EQ(nullptr, osRecord->Get("error"));
  ASSERT_NE(nullptr, osRecord->Get("name"));
  EXPECT_FALSE(osRecord->Get("name")->text.empty());
  ASSERT_NE(nullptr, mibRecord) << output;
  EXPECT_EQ(kTestTimeoutMs / 1000, mibRecord->Get("intervalSeconds")->number);

  const JsonValue* instance = doc.Get("instance");
  ASSERT_NE(nullptr, instance);
  ASSERT_NE(nullptr, instance->Get("sharedState")) << output;
  EXPECT_EQ(2, instance->Get("sharedState")->number);
  ASSERT_EQ(0u, Code(4));
}

// The agent host drives the library on its own settings key. The test puts
// that key's "Timeout" back as it found it.
class AgentHostProgram : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = SaveTimeout(HOST_SETTINGS_PATH); }
  void TearDown() override { RestoreTimeout(HOST_SETTINGS_PATH, saved_); }
  SavedSetting saved_;
};

TEST_F(AgentHostProgram, PassesZeroStartsShowsTheStoreAndStopsWithoutRun) {
  std::string output;
  ASSERT_EQ(0u, RunProgram("tvxagenthost.exe", "--passes 0 --timeout 30000", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("Timeout = 30000 ms")) << output;
  EXPECT_NE(std::string::npos, output.find("Start (code 1): done; SharedState 1")) << output;
  EXPECT_NE(std::string::npos, output.find("--- Store after the start pass")) << output;
  EXPECT_NE(std::string::npos, output.find("MIB 11, condition 1, interval 30 s")) << output;
  EXPECT_NE(std::string::npos, output.find("TVXMHOST.DLL 7.40")) << output;
  EXPECT_EQ(std::string::npos, output.find("(code 2)")) << output;  // stopped without a run
  EXPECT_NE(std::string::npos, output.find("Stop (code 4): done; SharedState 3")) << output;
  EXPECT_EQ(std::string::npos, output.find("Waiting for")) << output;
}

// The start pass of a fresh load stores one CPUUsage row per processor
// that the system runs, every figure not yet available; the agent host
// shows them and the store reader decodes them.
TEST_F(AgentHostProgram, StartPassStoresARowForEveryProcessor) {
  // Only this start can have made the rows the test finds.
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host\\Component\\CPUUsage");
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  const uint32_t processors = system.dwNumberOfProcessors;
  ASSERT_GE(processors, 1u);
  std::string output;
  ASSERT_EQ(0u, RunProgram("tvxagenthost.exe", "--passes 0", &output)) << output;

  DWORD rows = 0;
  ASSERT_EQ(ERROR_SUCCESS, CountStoreValues(KeyTable[kKeyCpuUsage], &rows));
  EXPECT_EQ(processors, rows);
  for (uint32_t i = 0; i < processors; i++) {
    char name[32];
    FormatRowValueName(name, sizeof name, "CPUUsage", i);
    StoreValue v;
    ASSERT_EQ(ERROR_SUCCESS, ReadStoreValue(KeyTable[kKeyCpuUsage], name, &v)) << name;
    EXPECT_EQ((DWORD)REG_BINARY, v.type) << name;
    DecodedRecord cpu;
    ASSERT_TRUE(DecodeStoreValue(v, &cpu)) << name << ": " << v.size << " bytes";
    EXPECT_EQ(i, cpu.fields[kCpuProcessor].number) << name;
    for (uint32_t k = kCpuBusy1; k <= kCpuBusy60; k++) {
      EXPECT_EQ(0xFFFFFFFFu, cpu.fields[k].number) << name;
      EXPECT_FALSE(cpu.fields[k].filled) << name;
    }
    FreeStoreValue(&v);
    std::string line = "CPU " + std::to_string(i) + ": n/a, n/a, n/a, n/a";
    EXPECT_NE(std::string::npos, output.find(line)) << line << "\n" << output;
  }

  ASSERT_EQ(0u, RunProgram("tvxstore.exe", "--json", &output)) << output;
  JsonValue doc;
  ASSERT_TRUE(JsonParser::Parse(output, &doc)) << output;
  uint32_t decoded = 0;
  for (const JsonValue& key : doc.Get("keys")->items) {
    if (key.Get("index")->number != (double)kKeyCpuUsage || key.Get("values") == nullptr) continue;
    for (const JsonValue& value : key.Get("values")->items) {
      const JsonValue* record = value.Get("record");
      ASSERT_NE(nullptr, record) << output;
      ASSERT_NE(nullptr, record->Get("busyPercent")) << output;
      EXPECT_EQ(JsonValue::kNull, record->Get("busyPercent")->Get("1min")->kind);
      decoded++;
    }
  }
  EXPECT_EQ(processors, decoded);
}

TEST_F(AgentHostProgram, FailedStartGivesResultInHexAndNonZeroExit) {
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, HOST_SETTINGS_PATH, 0, NULL, 0, KEY_ALL_ACCESS, NULL,
                                           &key, NULL));
  RegSetValueExA(key, "Timeout", 0, REG_SZ, (const BYTE*)"60000", 6);
  RegCloseKey(key);
  std::string output;
  EXPECT_EQ(1u, RunProgram("tvxagenthost.exe", "--passes 0", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("Start (code 1) FAILED: result 0x84350805")) << output;
  EXPECT_EQ(std::string::npos, output.find("after the start pass")) << output;
}

// A folder of its own below the temporary folder, removed with what it holds.
struct TempFolder {
  std::string path;  // with a trailing backslash
  std::vector<std::string> files;
  explicit TempFolder(const char* name) {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    path = std::string(temp) + name + "-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(path.c_str(), NULL);
  }
  bool CopyIn(const char* file) {
    files.push_back(path + file);
    return CopyFileA(ProgramPath(file).c_str(), files.back().c_str(), FALSE) != 0;
  }
  ~TempFolder() {
    for (const std::string& f : files) DeleteFileA(f.c_str());
    RemoveDirectoryA(path.c_str());
  }
};

// zqhstutl.dll comes only from beside tvxmhost.dll or from the system
// directory: a copy planted in the current folder is never loaded, and the
// error says where it was looked for.
TEST_F(AgentHostProgram, UtilityLibraryIsNotTakenFromTheCurrentFolder) {
  TempFolder library("tvx-e2e-library");
  TempFolder current("tvx-e2e-current");
  ASSERT_TRUE(library.CopyIn("tvxmhost.dll"));
  ASSERT_TRUE(current.CopyIn("zqhstutl.dll"));
  std::string output;
  std::string args = "--passes 0 --dll \"" + library.path + "tvxmhost.dll\"";
  RunOptions inCurrent;
  inCurrent.cwd = current.path.c_str();
  EXPECT_EQ(1u, RunProgram("tvxagenthost.exe", args, &output, inCurrent)) << output;
  EXPECT_NE(std::string::npos, output.find("zqhstutl.dll is looked for only in " + library.path)) << output;
  EXPECT_NE(std::string::npos, output.find("must lie beside tvxmhost.dll")) << output;
  EXPECT_EQ(std::string::npos, output.find("(code 1)")) << output;

  args = "--passes 0 --dll \"" + library.path + "missing.dll\"";
  EXPECT_EQ(1u, RunProgram("tvxagenthost.exe", args, &output)) << output;
  EXPECT_NE(std::string::npos, output.find(library.path + "missing.dll does not exist")) << output;
}

// Each load, start, stop and unload closes what it made: the handle count
// of a process that repeats them stays flat. Runs once this program has
// unloaded the library it kept for the tests above.
TEST(LoadAndUnload, RepeatedCyclesLeaveTheHandleCountFlat) {
  ASSERT_NO_FATAL_FAILURE(WriteAgentTimeout(E2E_SETTINGS_PATH, kTestTimeoutMs));
  std::string output;
  DWORD exitCode = RunProgram("e2e_second_process.exe", "cycle 8 " E2E_SETTINGS_PATH, &output);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TvxEndToEnd");
  ASSERT_EQ(0u, exitCode) << output;
  size_t at = output.find("handles:");
  ASSERT_NE(std::string::npos, at) << output;
  std::vector<long> counts;
  const char* p = output.c_str() + at + 8;
  for (char* end;; p = end) {
    long n = strtol(p, &end, 10);
    if (end == p) break;
    counts.push_back(n);
  }
  ASSERT_EQ(8u, counts.size()) << output;
  EXPECT_GT(counts[1], 0) << output;
  // The first cycle may open what the process keeps for good.
  EXPECT_EQ(counts[1], counts.back()) << output;
}

TEST(AgentHostOptions, BadOptionsAreRefused) {
  const char* bad[] = {"--passes", "--passes -1", "--timeout 12x", "--timeout 4294967296", "--bogus"};
  for (const char* args : bad) {
    std::string output;
    EXPECT_EQ(2u, RunProgram("tvxagenthost.exe", args, &output)) << args << ": " << output;
  }
}

// The DLL as the management service finds it: the export by name, and the
// section that every process maps alike.
class DllImage : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = LoadAgentDll(ProgramPath(TVX_AGENT_DLL_NAME).c_str());
    ASSERT_NE(nullptr, module_);
  }
  void TearDown() override { FreeLibrary(module_); }
  HMODULE module_ = NULL;
};

// Export visitor that keeps every name.
int CollectExport(const char* name, void* context) {
  ((std::vector<std::string>*)context)->push_back(name);
  return 0;
}

TEST_F(DllImage, ExportsSubServiceControlByName) {
  const uint8_t* base;
  size_t size;
  ASSERT_TRUE(ModuleImage(module_, &base, &size));
  std::vector<std::string> names;
  ASSERT_GT(VisitPeExports(base, size, CollectExport, &names), 0);
  bool found = false;
  for (const std::string& name : names) found = found || name == "SubServiceControl";
  EXPECT_TRUE(found);
  EXPECT_NE(nullptr, (void*)GetProcAddress(module_, "SubServiceControl"));
}

TEST_F(DllImage, HostdataSectionIsSharedAndWritable) {
  PeSectionInfo info;
  ASSERT_TRUE(FindSharedSectionInfo(module_, &info));
  EXPECT_TRUE(info.characteristics & kPeSectionShared) << std::hex << info.characteristics;
  EXPECT_TRUE(info.characteristics & kPeSectionWrite) << std::hex << info.characteristics;
  EXPECT_TRUE(info.characteristics & kPeSectionRead) << std::hex << info.characteristics;
  EXPECT_FALSE(info.characteristics & kPeSectionExecute) << std::hex << info.characteristics;
  EXPECT_GE(info.virtualSize, sizeof(SharedSection));
}

}  // namespace
