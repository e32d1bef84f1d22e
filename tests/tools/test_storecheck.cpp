// "tvxstore --check" on hand-built stores in a registry of the test's own
// (HKEY_LOCAL_MACHINE redirected): the facts read from the keys and the
// verdict, as exit code and line, for every status and the boundaries of
// the thresholds the alert rules use.
#include <windows.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "contract/keytable.h"
#include "contract/passstamp.h"
#include "contract/records.h"
#include "contract/shared_section.h"
#include "contract/software.h"
#include "tools/healthcheck.h"
#include "tools/storecheck.h"

namespace {

// A store as the case wants it: each member set to "leave out" writes
// nothing of that record.
struct StoreShape {
  bool store;           // the host key at all
  int mibStatsSize;     // 8, another size, or 0 for none
  uint32_t interval;    // seconds, as "MibStats" holds them
  uint32_t volumeTotalMb, volumeUsedMb;  // C:; a second volume D: is 50 % used
  uint32_t cpu1Busy5;   // processor 1's 5-minute figure (processor 0 has 20)
  uint8_t condition;    // the suite's overall condition
};

const StoreShape kHealthy = {true, 8, 60, 1000, 500, 20, 1};
const StoreShape kNoStore = {false, 0, 0, 0, 0, 0, 0};

class HealthCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    snprintf(path_, sizeof path_, "Software\\tvxmhost-tests\\check-%lu", GetCurrentProcessId());
    RegDeleteTreeA(HKEY_CURRENT_USER, path_);
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, path_, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &root_, NULL));
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_LOCAL_MACHINE, root_));
  }

  void TearDown() override {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, NULL);
    RegCloseKey(root_);
    RegDeleteTreeA(HKEY_CURRENT_USER, path_);
  }

  // Writes one value below SYSTEM\<KeyTable path> of the redirected root.
  void Put(uint32_t index, const char* name, const void* data, DWORD size) {
    char full[16 + kKeyTableSlot];
    snprintf(full, sizeof full, "SYSTEM\\%s", KeyTable[index]);
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, full, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL));
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name, 0, REG_BINARY, (const BYTE*)data, size));
    RegCloseKey(key);
  }

  void Write(const StoreShape& s) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost");
    if (!s.store) return;
    MibStatsRecord stats = {kHostMibNumber, 2, {0, 0}, s.interval};
    uint8_t bytes[16] = {};
    memcpy(bytes, &stats, sizeof stats);
    if (s.mibStatsSize > 0) Put(kKeyHost, "MibStats", bytes, (DWORD)s.mibStatsSize);
    else Put(kKeyHost, "SoftwareRevisions", bytes, 4);  // the key, but no MibStats
    FileSystemRecord c = {0, "C:System [NTFS]", s.volumeTotalMb, s.volumeUsedMb, 0, 0, 0, 0};
    Put(kKeyFileSystem, "FileSystem000", &c, sizeof c);
    FileSystemRecord d = {1, "D:Data [NTFS]", 1000, 500, 0, 50, 0, 0};
    Put(kKeyFileSystem, "FileSystem001", &d, sizeof d);
    CpuUsageRecord cpu0 = {0, {99, 20, 20, 20}};  // a busy minute alone warns of nothing
    Put(kKeyCpuUsage, "CPUUsage000", &cpu0, sizeof cpu0);
    CpuUsageRecord cpu1 = {1, {10, s.cpu1Busy5, 10, 10}};
    Put(kKeyCpuUsage, "CPUUsage001", &cpu1, sizeof cpu1);
    MibStatusArrayRecord array = {};
    array.entries[0].found = 1;
    array.entries[0].condition = s.condition;
    Put(kKeyMibStatusArray, "MibStatusArray", &array, sizeof array);
    SoftwareRunningRecord program = {};
    strcpy(program.name, "a.exe");
    program.state = 1;
    Put(kKeySoftwareRunning, "SoftwareRunning000", &program, sizeof program);
    // The pass stamp of this process, which stands in for the agent: the
    // state word is believed while it runs.
    FILETIME made, exited, kernel, user, now;
    GetProcessTimes(GetCurrentProcess(), &made, &exited, &kernel, &user);
    GetSystemTimeAsFileTime(&now);
    PassStampRecord stamp = {};
    stamp.format = kPassStampFormat;
    stamp.processId = GetCurrentProcessId();
    stamp.processCreated = ((uint64_t)made.dwHighDateTime << 32) | made.dwLowDateTime;
    stamp.sequenceStarted = stamp.processCreated;
    stamp.passCount = stamp.wholeCount = 2;
    stamp.lastKind = kStampPassTimed;
    stamp.lastEnded = stamp.lastWholeEnded = ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
    Put(kKeyHost, TVX_PASS_STAMP_VALUE, &stamp, sizeof stamp);
  }

  // The verdict on the store as written, judged age seconds after its last
  // pass, with the state (null: not known); the line in *text.
  int Judge(volatile uint32_t* state, int64_t age, std::string* text) {
    HealthFacts facts;
    GatherHealthFacts(state, 0, &facts);
    facts.nowSeconds = facts.lastPassSeconds + age;
    char buffer[2048];
    OutText line;
    OutInit(&line, buffer, sizeof buffer);
    int status = JudgeHealth(&facts, &line);
    *text = std::string(line.data, line.length);
    return status;
  }

  char path_[128];
  HKEY root_ = NULL;
};

TEST_F(HealthCheck, EachStatusFromTheStore) {
  struct Case {
    const char* what;
    StoreShape shape;
    int state;  // -1: not known
    int64_t age;
    int status;
    const char* says;     // in the line
    const char* notSays;  // not in the line, or null
  } cases[] = {
      {"healthy", kHealthy, kStateRunning, 10, kHealthOk, "TVXMHOST OK - running, last pass 10 s ago |", "WARNING"},
      {"no store", kNoStore, kStateInitial, 0, kHealthCritical, "CRITICAL - no store", "last_pass_age"},
      {"stopped", kHealthy, kStateStopped, 10, kHealthCritical, "not running (state: stopped)", nullptr},
      {"paused", kHealthy, kStateStarted, 10, kHealthCritical, "not running (state: started or paused)", nullptr},
      {"state not known", kHealthy, -1, 10, kHealthUnknown, "UNKNOWN - the agent's state cannot be read", nullptr},
      {"volume 95 %", {true, 8, 60, 1000, 950, 20, 1}, kStateRunning, 10, kHealthWarning,
       "WARNING - volume C: is 95 % used", nullptr},
      {"volume at 90 % exactly", {true, 8, 60, 1000, 900, 20, 1}, kStateRunning, 10, kHealthOk, "volume_used_max=90%;90",
       "WARNING"},
      {"processor 91 % over 5 minutes", {true, 8, 60, 1000, 500, 91, 1}, kStateRunning, 10, kHealthWarning,
       "processor 1 is 91 % busy over 5 minutes", nullptr},
      {"processor at 90 % exactly", {true, 8, 60, 1000, 500, 90, 1}, kStateRunning, 10, kHealthOk,
       "cpu_busy_5m_max=90%;90", "WARNING"},
      {"condition 3", {true, 8, 60, 1000, 500, 20, 3}, kStateRunning, 10, kHealthWarning,
       "the suite's condition is 3, worse than OK (1)", nullptr},
      {"three intervals old", kHealthy, kStateRunning, 180, kHealthOk, "last_pass_age=180s;;180", nullptr},
      {"older than three intervals", kHealthy, kStateRunning, 181, kHealthCritical,
       "no refresh pass for 181 s (three intervals: 180 s)", nullptr},
      {"a short interval counts as a minute", {true, 8, 10, 1000, 500, 20, 1}, kStateRunning, 179, kHealthOk,
       "interval=10s", nullptr},
      {"a stale host with a full volume: only the stale finding", {true, 8, 60, 1000, 990, 95, 3}, kStateRunning,
       600, kHealthCritical, "CRITICAL - no refresh pass for 600 s", "volume C:"},
      {"endless interval", {true, 8, 4294967, 1000, 500, 20, 1}, kStateRunning, 10, kHealthCritical,
       "Timeout is endless", nullptr},
      {"no MibStats", {true, 0, 60, 1000, 500, 20, 1}, kStateRunning, 10, kHealthUnknown,
       "UNKNOWN - the store holds no readable MibStats", nullptr},
      {"MibStats of another size", {true, 12, 60, 1000, 500, 20, 1}, kStateRunning, 10, kHealthUnknown,
       "no readable MibStats", nullptr},
      {"stopped outranks a full volume", {true, 8, 60, 1000, 990, 20, 1}, kStateStopped, 10, kHealthCritical,
       "CRITICAL - the agent is not running", nullptr},
  };
  for (const Case& c : cases) {
    Write(c.shape);
    volatile uint32_t word = c.state < 0 ? 0 : (uint32_t)c.state;
    std::string line;
    EXPECT_EQ(Judge(c.state < 0 ? nullptr : &word, c.age, &line), c.status) << c.what << ": " << line;
    EXPECT_NE(line.find(c.says), std::string::npos) << c.what << ": " << line;
    if (c.notSays != nullptr) {
      EXPECT_EQ(line.find(c.notSays), std::string::npos) << c.what << ": " << line;
    }
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line.find('\n'), line.size() - 1) << c.what << ": one line";
  }
}

// A host key that opens with another error than "not there" cannot be
// judged: UNKNOWN, with the error, and no verdict on the state.
TEST(HealthVerdict, AnUnreadableStoreIsUnknown) {
  HealthFacts facts = {};
  facts.store = kStoreUnreadable;
  facts.storeError = ERROR_ACCESS_DENIED;
  facts.stateKnown = 1;
  facts.state = kStateStopped;
  char buffer[512];
  OutText line;
  OutInit(&line, buffer, sizeof buffer);
  EXPECT_EQ(JudgeHealth(&facts, &line), kHealthUnknown);
  EXPECT_STREQ(line.data, "TVXMHOST UNKNOWN - the store cannot be read (registry error 5) | state=3\n");
}

}  // namespace
