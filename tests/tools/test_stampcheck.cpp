// The tools' reading of the pass stamp: which values a reader trusts (the
// agent's record, consistent, not in the future, never behind the stamp
// seen before), how many passes lie between two stamps, and the state word
// believed only while the stamp's process runs. The registry reads go to a
// private HKEY_LOCAL_MACHINE of the test's own.
#include <windows.h>
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "contract/keytable.h"
#include "contract/shared_section.h"
#include "tools/stampcheck.h"
#include "tools/storeread.h"

namespace {

constexpr uint64_t kNow = 133500000000000000ull;  // the reader's clock
constexpr uint64_t kSecond = kFileTimePerSecond;

// A stamp as the agent writes it: five passes, the last one timed and
// whole, ended a minute before kNow.
PassStampRecord GoodStamp() {
  PassStampRecord s = {};
  s.format = kPassStampFormat;
  s.processId = 100;
  s.processCreated = kNow - 3600 * kSecond;
  s.sequenceStarted = kNow - 600 * kSecond;
  s.passCount = 5;
  s.wholeCount = 4;
  s.lastKind = kStampPassTimed;
  s.lastResult = 0;
  s.lastEnded = kNow - 60 * kSecond;
  s.lastWholeEnded = s.lastEnded;
  return s;
}

int Check(const PassStampRecord& s, const PassStampRecord* previous = nullptr, uint32_t type = REG_BINARY,
          size_t size = sizeof(PassStampRecord)) {
  PassStampRecord out;
  return CheckPassStamp(type, (const uint8_t*)&s, size, kNow, previous, &out);
}

TEST(PassStampCheck, OnlyTheAgentsRecordIsTrusted) {
  EXPECT_EQ(Check(GoodStamp()), kStampTrusted);
  const struct {
    const char* what;
    void (*change)(PassStampRecord*);
    int verdict;
  } cases[] = {
      {"another format", [](PassStampRecord* s) { s->format = 2; }, kStampBadFormat},
      {"no pass counted", [](PassStampRecord* s) { s->passCount = 0; }, kStampInconsistent},
      {"no kind of pass", [](PassStampRecord* s) { s->lastKind = 3; }, kStampInconsistent},
      {"no end", [](PassStampRecord* s) { s->lastEnded = s->lastWholeEnded = 0; }, kStampInconsistent},
      {"ends before its count began",
       [](PassStampRecord* s) { s->sequenceStarted = s->lastEnded + kSecond; }, kStampInconsistent},
      {"a count begun before its process",
       [](PassStampRecord* s) { s->processCreated = s->sequenceStarted + kSecond; }, kStampInconsistent},
      {"a whole last pass at another time",
       [](PassStampRecord* s) { s->lastWholeEnded -= kSecond; }, kStampInconsistent},
      {"whole passes without a time", [](PassStampRecord* s) { s->lastWholeEnded = 0; }, kStampInconsistent},
      {"the last whole pass after the last pass",
       [](PassStampRecord* s) {
         s->lastResult = 5;
         s->lastWholeEnded = s->lastEnded + kSecond;
       },
       kStampInconsistent},
      {"ends in the future", [](PassStampRecord* s) { s->lastEnded = s->lastWholeEnded = kNow + 600 * kSecond; },
       kStampFuture},
  };
  for (const auto& c : cases) {
    PassStampRecord s = GoodStamp();
    c.change(&s);
    EXPECT_EQ(Check(s), c.verdict) << c.what;
  }
  // Within the slack, a clock a little behind the writer's.
  PassStampRecord ahead = GoodStamp();
  ahead.lastEnded = ahead.lastWholeEnded = kNow + kStampFutureSlack;
  EXPECT_EQ(Check(ahead), kStampTrusted);
  // A pass that ended early keeps the whole pass before it.
  PassStampRecord early = GoodStamp();
  early.lastResult = 0x84350832;
  early.lastWholeEnded -= 60 * kSecond;
  EXPECT_EQ(Check(early), kStampTrusted);
}

TEST(PassStampCheck, TypeAndSizeAreTheRecords) {
  PassStampRecord s = GoodStamp();
  EXPECT_EQ(Check(s, nullptr, REG_DWORD), kStampNotBinary);
  EXPECT_EQ(Check(s, nullptr, REG_BINARY, sizeof s - 1), kStampBadSize);
  uint8_t longer[sizeof s + 1] = {};
  memcpy(longer, &s, sizeof s);
  PassStampRecord out;
  EXPECT_EQ(CheckPassStamp(REG_BINARY, longer, sizeof longer, kNow, nullptr, &out), kStampBadSize);
  EXPECT_EQ(CheckPassStamp(REG_BINARY, nullptr, 0, kNow, nullptr, &out), kStampBadSize);
}

// Within one count a stamp only grows; another count (the library loaded
// again, another process) starts from its own.
TEST(PassStampCheck, AStampBehindTheOneSeenIsNotTheAgents) {
  PassStampRecord seen = GoodStamp();
  PassStampRecord next = seen;
  next.passCount = 7;
  next.wholeCount = 6;
  next.lastEnded = next.lastWholeEnded = seen.lastEnded + 10 * kSecond;
  EXPECT_EQ(Check(next, &seen), kStampTrusted);
  EXPECT_EQ(PassesSince(&seen, &next), 2u);
  EXPECT_EQ(Check(seen, &seen), kStampTrusted);
  EXPECT_EQ(PassesSince(&seen, &seen), 0u);

  PassStampRecord lower = seen;
  lower.passCount = 4;
  lower.wholeCount = 4;
  EXPECT_EQ(Check(lower, &seen), kStampBackwards) << "a lower count";
  PassStampRecord fresher = seen;
  fresher.lastEnded = fresher.lastWholeEnded = seen.lastEnded + 30 * kSecond;
  EXPECT_EQ(Check(fresher, &seen), kStampBackwards) << "the same count, a later time";
  PassStampRecord fewerWhole = next;
  fewerWhole.wholeCount = 3;
  EXPECT_EQ(Check(fewerWhole, &seen), kStampBackwards) << "fewer whole passes";
  PassStampRecord moreWhole = next;
  moreWhole.wholeCount = seen.wholeCount + 3;
  EXPECT_EQ(Check(moreWhole, &seen), kStampBackwards) << "more whole passes than passes since";

  PassStampRecord reloaded = GoodStamp();
  reloaded.sequenceStarted = seen.lastEnded + kSecond;
  reloaded.passCount = reloaded.wholeCount = 1;
  reloaded.lastEnded = reloaded.lastWholeEnded = seen.lastEnded + kSecond;
  EXPECT_EQ(Check(reloaded, &seen), kStampTrusted);
  EXPECT_EQ(PassesSince(&seen, &reloaded), 1u);
  // Round past 2^32: still ahead.
  PassStampRecord high = seen, wrapped = seen;
  high.passCount = 0xFFFFFFFEu;
  wrapped.passCount = 1;
  wrapped.wholeCount = seen.wholeCount + 1;
  wrapped.lastEnded = wrapped.lastWholeEnded = seen.lastEnded + kSecond;
  EXPECT_EQ(Check(wrapped, &high), kStampTrusted);
  EXPECT_EQ(PassesSince(&high, &wrapped), 3u);
}

// ReadPassStamp and the state on a private HKEY_LOCAL_MACHINE.
class PassStampRead : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeA(HKEY_CURRENT_USER, kRoot);
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kRoot, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &root_, NULL),
              ERROR_SUCCESS);
    ASSERT_EQ(RegOverridePredefKey(HKEY_LOCAL_MACHINE, root_), ERROR_SUCCESS);
    HKEY host;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host", 0, NULL, 0, KEY_ALL_ACCESS, NULL,
                              &host, NULL),
              ERROR_SUCCESS);
    RegCloseKey(host);
  }
  void TearDown() override {
    RegOverridePredefKey(HKEY_LOCAL_MACHINE, NULL);
    RegCloseKey(root_);
    RegDeleteTreeA(HKEY_CURRENT_USER, kRoot);
  }
  void Write(DWORD type, const void* data, DWORD size) {
    ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host", TVX_PASS_STAMP_VALUE, type, data,
                              size),
              ERROR_SUCCESS);
  }
  // A stamp of this process, ended now.
  static PassStampRecord OwnStamp() {
    PassStampRecord s = {};
    FILETIME made, exited, kernel, user;
    EXPECT_TRUE(GetProcessTimes(GetCurrentProcess(), &made, &exited, &kernel, &user));
    s.format = kPassStampFormat;
    s.processId = GetCurrentProcessId();
    s.processCreated = ((uint64_t)made.dwHighDateTime << 32) | made.dwLowDateTime;
    s.lastEnded = s.lastWholeEnded = FileTimeNow();
    s.sequenceStarted = s.lastEnded;
    s.passCount = s.wholeCount = 1;
    s.lastKind = kStampPassStart;
    return s;
  }
  static constexpr const char* kRoot = "Software\\TvxToolsTest\\StampRoot";
  HKEY root_ = NULL;
};

TEST_F(PassStampRead, MissingWrongTypeAndTrusted) {
  PassStampRecord stamp;
  LONG status;
  EXPECT_EQ(ReadPassStamp(nullptr, &stamp, &status), kStampMissing);
  DWORD word = 1;
  Write(REG_DWORD, &word, sizeof word);
  EXPECT_EQ(ReadPassStamp(nullptr, &stamp, &status), kStampNotBinary);
  PassStampRecord own = OwnStamp();
  Write(REG_BINARY, &own, sizeof own - 8);
  EXPECT_EQ(ReadPassStamp(nullptr, &stamp, &status), kStampBadSize);
  Write(REG_BINARY, &own, sizeof own);
  EXPECT_EQ(ReadPassStamp(nullptr, &stamp, &status), kStampTrusted);
  EXPECT_EQ(stamp.passCount, 1u);
  PassStampRecord seen = own;
  seen.passCount = seen.wholeCount = 2;
  EXPECT_EQ(ReadPassStamp(&seen, &stamp, &status), kStampBackwards);
}

// "started" and "running" stand only while the stamp's process runs and was
// made when the stamp says; the other words pass as they are.
TEST_F(PassStampRead, TheStateWordStandsOnlyWhileTheStampsProcessRuns) {
  PassStampRecord own = OwnStamp();
  int process;
  EXPECT_EQ(CheckedAgentState(kStateRunning, kStampTrusted, &own, &process), (uint32_t)kStateRunning);
  EXPECT_EQ(process, kStampProcessAlive);
  EXPECT_EQ(CheckedAgentState(kStateStarted, kStampTrusted, &own, &process), (uint32_t)kStateStarted);

  PassStampRecord reused = own;  // this process's id, made at another time
  reused.processCreated -= kSecond;
  EXPECT_EQ(CheckedAgentState(kStateRunning, kStampTrusted, &reused, &process), (uint32_t)kStateStopped);
  EXPECT_EQ(process, kStampProcessGone);

  // A process that ended: a child that is waited for.
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  char command[] = "cmd.exe /c exit 0";
  ASSERT_TRUE(CreateProcessA(NULL, command, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi));
  WaitForSingleObject(pi.hProcess, 30000);
  PassStampRecord ended = own;
  ended.processId = pi.dwProcessId;
  ended.processCreated = 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  EXPECT_EQ(CheckedAgentState(kStateRunning, kStampTrusted, &ended, &process), (uint32_t)kStateStopped);

  EXPECT_EQ(CheckedAgentState(kStateRunning, kStampMissing, &own, &process), (uint32_t)kStateStopped);
  EXPECT_EQ(CheckedAgentState(kStateRunning, kStampBackwards, &own, &process), (uint32_t)kStateStopped);
  EXPECT_EQ(CheckedAgentState(kStateInitial, kStampMissing, &own, &process), (uint32_t)kStateInitial);
  EXPECT_EQ(CheckedAgentState(kStateStopped, kStampTrusted, &own, &process), (uint32_t)kStateStopped);
}

}  // namespace
