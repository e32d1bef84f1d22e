// End to end under Wine: the agent host runs the built tvxmhost.dll in a
// process of its own, with "ProcMon" naming a program that this test starts
// and stops. This process reads the store as a second process does, and so
// does the store reader: the Wine host's own programs appear after the
// first timed pass (a minute after run), and the monitored program's stop
// at the first look, its start and its stop raise their traps in the next
// timed passes. The agent host's summary says the same.
#include <windows.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "childproc.h"
#include "contract/keytable.h"
#include "contract/settings.h"
#include "contract/software.h"
#include "e2esettings.h"
#include "decoded_value.h"
#include "jsonparse.h"
#include "tools/agentdll.h"
#include "tools/storedecode.h"
#include "tools/storeread.h"

namespace {

#define MONITORED "tvxsw_monitored.exe"
const DWORD kTimeoutMs = 10000;         // timed passes 10 s apart: time to read each
const DWORD kFirstPassWaitMs = 120000;  // the first comes a minute after run
const DWORD kNextPassWaitMs = 30000;
const DWORD kHostExitWaitMs = 60000;

// Collects the agent host's output on a thread of its own while the test
// goes on.
struct OutputReader {
  HANDLE pipe;
  std::string text;
};
DWORD WINAPI ReadOutput(LPVOID p) {
  OutputReader* reader = (OutputReader*)p;
  reader->text = ReadAll(reader->pipe);
  return 0;
}

// A stored row as the store reader decodes it.
struct ProgramRow {
  uint32_t index;
  uint8_t state;
  uint8_t previousState;
  uint8_t monitorFlags;
  std::string name;
};

// The table and the latest process trap, read from the store.
struct TableView {
  std::vector<ProgramRow> rows;
  std::string trap;
};

TableView ReadTable() {
  TableView view;
  HKEY key;
  if (OpenStoreKey(KeyTable[kKeySoftwareRunning], &key) == ERROR_SUCCESS) {
    for (uint32_t i = 0;; i++) {
      char name[32];
      FormatRowValueName(name, sizeof name, TVX_SOFTWARE_ROW_PREFIX, i);
      StoreValue value;
      if (ReadStoreValue(KeyTable[kKeySoftwareRunning], name, &value) != ERROR_SUCCESS) break;
      DecodedRecord r;
      if (DecodeStoreValue(value, &r) && r.desc->fields == kSoftwareRunningFields)
        view.rows.push_back({r.fields[kSoftwareIndex].number, (uint8_t)r.fields[kSoftwareState].number, (uint8_t)r.fields[kSoftwarePrevious].number,
                             (uint8_t)r.fields[kSoftwareFlags].number, FieldString(r, kSoftwareName)});
      FreeStoreValue(&value);
    }
    RegCloseKey(key);
  }
  StoreValue trap;
  if (ReadStoreValue(KeyTable[kKeySoftwareRunningTrap], TVX_PROCESS_TRAP_VALUE, &trap) == ERROR_SUCCESS) {
    view.trap.assign((const char*)trap.data, FieldTextLength(trap.data, trap.size));
    FreeStoreValue(&trap);
  }
  return view;
}

const ProgramRow* FindRow(const TableView& view, const char* name) {
  for (const ProgramRow& r : view.rows) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Polls the store until the monitored row shows the state pair and the
// latest trap is text, or the time is up.
bool WaitForMonitored(uint8_t state, uint8_t previous, const std::string& trap, DWORD waitMs, TableView* seen) {
  ULONGLONG end = GetTickCount64() + waitMs;
  do {
    *seen = ReadTable();
    const ProgramRow* row = FindRow(*seen, MONITORED);
    if (row != nullptr && row->state == state && row->previousState == previous && seen->trap == trap) return true;
    Sleep(200);
  } while (GetTickCount64() < end);
  return false;
}

// What the store reader, a second process, decodes of the monitored row
// and of the latest process trap.
struct ReaderView {
  std::string change;
  std::string trap;
  double flags = -1;
};

ReaderView ReadThroughStoreReader() {
  ReaderView view;
  RunOptions options;
  options.waitMs = 30000;
  std::string output;
  RunProgram("tvxstore.exe", "--json", &output, options);
  JsonValue doc;
  if (!JsonParser::Parse(output, &doc)) return view;
  const JsonValue* keys = doc.Get("keys");
  if (keys == nullptr) return view;
  for (const JsonValue& key : keys->items) {
    const JsonValue* index = key.Get("index");
    const JsonValue* values = key.Get("values");
    if (index == nullptr || values == nullptr) continue;
    for (const JsonValue& value : values->items) {
      const JsonValue* record = value.Get("record");
      if (record == nullptr) continue;
      const JsonValue* name = record->Get("name");
      if (index->number == (double)kKeySoftwareRunning && name != nullptr && name->text == MONITORED) {
        view.change = record->Get("change") != nullptr ? record->Get("change")->text : "";
        view.flags = record->Get("monitorFlags") != nullptr ? record->Get("monitorFlags")->number : -1;
      }
      if (index->number == (double)kKeySoftwareRunningTrap && record->Get("text") != nullptr) {
        view.trap = record->Get("text")->text;
      }
    }
  }
  return view;
}

class SoftwareEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    savedProcMon_ = SaveValue(TVX_PROCMON_KEY, TVX_PROCMON_VALUE);
    savedTimeout_ = SaveValue(TVX_SERVICE_PARAMETERS_KEY "\\" TVX_SETTINGS_SUBKEY, TVX_TIMEOUT_VALUE);
    static const char kProcMon[] = "3" MONITORED "\0";
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, TVX_PROCMON_KEY, 0, NULL, 0, KEY_ALL_ACCESS,
                                             NULL, &key, NULL));
    RegSetValueExA(key, TVX_PROCMON_VALUE, 0, REG_MULTI_SZ, (const BYTE*)kProcMon, sizeof kProcMon);
    RegCloseKey(key);
  }

  void TearDown() override {
    // Children left by a failed assertion are ended here.
    if (monitored_.pi.hProcess != NULL) TerminateProcess(monitored_.pi.hProcess, 0);
    CloseChild(&monitored_);
    if (host_.pi.hProcess != NULL && WaitForSingleObject(host_.pi.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(host_.pi.hProcess, 1);
    }
    // The reader thread ends with the pipe's last writer, before the pipe closes.
    if (readerThread_ != NULL) {
      WaitForSingleObject(readerThread_, 10000);
      CloseHandle(readerThread_);
    }
    CloseChild(&host_);
    RestoreValue(TVX_PROCMON_KEY, TVX_PROCMON_VALUE, savedProcMon_);
    RestoreValue(TVX_SERVICE_PARAMETERS_KEY "\\" TVX_SETTINGS_SUBKEY, TVX_TIMEOUT_VALUE, savedTimeout_);
  }

  SavedValue savedProcMon_, savedTimeout_;
  Child host_, monitored_;
  OutputReader output_ = {};
  HANDLE readerThread_ = NULL;
};

TEST_F(SoftwareEndToEnd, HostProgramsAppearAndMonitoredProgramRaisesItsTraps) {
  char args[64];
  snprintf(args, sizeof args, "--passes 3 --timeout %lu", (unsigned long)kTimeoutMs);
  ASSERT_TRUE(StartProgram("tvxagenthost.exe", args, ChildOutput::kPipe, &host_));
  output_.pipe = host_.output;
  readerThread_ = CreateThread(NULL, 0, ReadOutput, &output_, 0, NULL);
  ASSERT_NE(readerThread_, (HANDLE)NULL);

  // First timed pass: the monitored program does not run.
  TableView view;
  const std::string stopped = "Process " MONITORED " has stopped.";
  const std::string started = "Process " MONITORED " has started.";
  ASSERT_TRUE(WaitForMonitored(kSoftwareNotRunning, kSoftwareNotSeen, stopped + " ", kFirstPassWaitMs, &view))
      << "rows " << view.rows.size() << ", trap \"" << view.trap << "\"";
  // The rows after the trap's come a second later.
  Sleep(1500);
  view = ReadTable();
  ASSERT_GE(view.rows.size(), 3u);
  for (uint32_t i = 0; i < view.rows.size(); i++) {
    EXPECT_EQ(view.rows[i].index, i);
    if (i > 0) {
      EXPECT_LT(view.rows[i - 1].name, view.rows[i].name);
    }
  }
  for (const char* own : {"tvxagenthost.exe", "test_software_e2e.exe", "services.exe"}) {
    const ProgramRow* row = FindRow(view, own);
    ASSERT_NE(row, nullptr) << own;
    EXPECT_EQ(row->state, kSoftwareRunning) << own;
    EXPECT_EQ(row->monitorFlags, 0) << own;
  }
  ReaderView reader = ReadThroughStoreReader();
  EXPECT_EQ(reader.change, "not running, first seen");
  EXPECT_EQ(reader.flags, '3');
  EXPECT_EQ(reader.trap, stopped + " ");

  // The program starts: the next timed pass raises its start trap.
  ASSERT_TRUE(StartProgram(MONITORED, "", ChildOutput::kConsole, &monitored_));
  ASSERT_TRUE(WaitForMonitored(kSoftwareRunning, kSoftwareNotRunning, started, kNextPassWaitMs, &view))
      << "trap \"" << view.trap << "\"";
  reader = ReadThroughStoreReader();
  EXPECT_EQ(reader.change, "started");
  EXPECT_EQ(reader.trap, started);

  // It stops: the stop trap follows, with the trailing space again.
  TerminateProcess(monitored_.pi.hProcess, 0);
  WaitForSingleObject(monitored_.pi.hProcess, 10000);
  ASSERT_TRUE(WaitForMonitored(kSoftwareNotRunning, kSoftwareRunning, stopped + " ", kNextPassWaitMs, &view))
      << "trap \"" << view.trap << "\"";
  reader = ReadThroughStoreReader();
  EXPECT_EQ(reader.change, "stopped");
  EXPECT_EQ(reader.trap, stopped + " ");

  // The agent host stops after its third timed pass and told the same.
  ASSERT_EQ(WaitForSingleObject(host_.pi.hProcess, kHostExitWaitMs), (DWORD)WAIT_OBJECT_0);
  DWORD exitCode = 1;
  GetExitCodeProcess(host_.pi.hProcess, &exitCode);
  WaitForSingleObject(readerThread_, 10000);
  const std::string& out = output_.text;
  EXPECT_EQ(exitCode, 0u) << out;
  size_t pass1 = out.find("--- Store after timed pass 1");
  size_t pass2 = out.find("--- Store after timed pass 2");
  size_t pass3 = out.find("--- Store after timed pass 3");
  ASSERT_NE(pass1, std::string::npos) << out;
  ASSERT_NE(pass2, std::string::npos) << out;
  ASSERT_NE(pass3, std::string::npos) << out;
  std::string first = out.substr(pass1, pass2 - pass1);
  std::string second = out.substr(pass2, pass3 - pass2);
  std::string third = out.substr(pass3);
  EXPECT_NE(first.find("Changed       " MONITORED ": not running, first seen"), std::string::npos) << first;
  EXPECT_NE(first.find("Process trap  \"" + stopped + " \""), std::string::npos) << first;
  EXPECT_NE(second.find("Changed       " MONITORED ": started"), std::string::npos) << second;
  EXPECT_NE(second.find("Process trap  \"" + started + "\""), std::string::npos) << second;
  EXPECT_NE(third.find("Changed       " MONITORED ": stopped"), std::string::npos) << third;
  EXPECT_NE(third.find(" monitored"), std::string::npos) << third;
}

}  // namespace
