// Process start and stop traps through the platform table: the monitored
// entries of "ProcMon", the trap texts from the string resources linked
// into this program, the alternating trailing space, the trap key and the
// one-second pause on the virtual clock.
#include <string.h>

#include "contract/events.h"
#include "software_fixture.h"

namespace {

using Names = std::vector<std::string>;

const char kStarted[] = "Process notepad.exe has started.";
const char kStopped[] = "Process notepad.exe has stopped.";

// The pauses of one second that the trap writes took.
int TrapPauses() {
  int n = 0;
  for (const WaitRecord& w : WaitLog()) n += w.milliseconds == kProcessTrapPauseMs;
  return n;
}

struct MonitoredEntry {
  uint8_t flags;
  std::string name;
  uint8_t state;
};

std::vector<MonitoredEntry> Entries(SoftwareNode* list) {
  std::vector<MonitoredEntry> entries;
  for (SoftwareNode* n = list; n != NULL; n = n->next) {
    EXPECT_EQ(n->row.index, kSoftwareRowUnnumbered);
    EXPECT_EQ(n->row.previousState, 0);
    entries.push_back({n->row.monitorFlags, n->row.name, n->row.state});
  }
  return entries;
}

bool operator==(const MonitoredEntry& a, const MonitoredEntry& b) {
  return a.flags == b.flags && a.name == b.name && a.state == b.state;
}

class TrapTest : public SoftwareTest {};

TEST_F(TrapTest, FirstTrapAfterLoadEndsInOneSpace) {
  SetProcMon({"1notepad.exe"});
  Load();
  Running({"notepad.exe", "explorer.exe"});
  ASSERT_EQ(Pass(), 0u);
  ASSERT_EQ(traps_.size(), 1u);
  EXPECT_EQ(traps_[0].bytes, TrapImage(std::string(kStarted) + " "));
  std::vector<uint8_t> stored;
  DWORD type = 0;
  ASSERT_TRUE(ReadValue(TRAP_PATH, "TrapData", &stored, &type));
  EXPECT_EQ(type, (DWORD)REG_BINARY);
  EXPECT_EQ(std::string(stored.begin(), stored.end()), TrapImage(std::string(kStarted) + " "));
  EXPECT_EQ(TrapPauses(), 1);
  traps_.clear();
  // Flags 1 ask for the start only.
  Running({"explorer.exe"});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_TRUE(TakeTraps().empty());
  EXPECT_EQ(TrapPauses(), 1);
  EXPECT_EQ(Row("notepad.exe").state, kSoftwareNotRunning);
}

// Which traps each flag raises over passes: running, gone, gone, back,
// back. The texts alternate their trailing space from the first one on.
struct FlagCase {
  const char* entry;
  Names traps;
  bool rowWhileGone;
};

TEST_F(TrapTest, FlagsChooseTheTraps) {
  const FlagCase cases[] = {
      {"1notepad.exe", {"Process notepad.exe has started. ", "Process notepad.exe has started."}, true},
      {"2notepad.exe", {"Process notepad.exe has stopped. "}, true},
      {"3notepad.exe",
       {"Process notepad.exe has started. ", "Process notepad.exe has stopped.",
        "Process notepad.exe has started. "},
       true},
      {"0notepad.exe", {}, false},
      {"4notepad.exe", {}, true},
      {"9notepad.exe", {}, true},
      // Only the low four bits choose the traps: 'A' (0x41) asks for the start.
      {"Anotepad.exe", {"Process notepad.exe has started. ", "Process notepad.exe has started."}, true},
  };
  const bool runs[] = {true, false, false, true, true};
  for (const FlagCase& c : cases) {
    FreeSoftwareList(&list_);
    ResetProcessTrapState();
    traps_.clear();
    SetProcMon({c.entry});
    Load();
    bool sawRowWhileGone = false;
    for (bool running : runs) {
      Running(running ? Names{"notepad.exe", "x.exe"} : Names{"x.exe"});
      ASSERT_EQ(Pass(), 0u) << c.entry;
      if (!running) sawRowWhileGone = !Row("notepad.exe").name.empty();
    }
    EXPECT_EQ(TakeTraps(), c.traps) << c.entry;
    EXPECT_EQ(sawRowWhileGone, c.rowWhileGone) << c.entry;
  }
}

TEST_F(TrapTest, StopAtTheFirstPassAndChangesBetweenPasses) {
  SetProcMon({"3notepad.exe"});
  Load();
  Running({"x.exe"});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(TakeTraps(), (Names{std::string(kStopped) + " "}));
  EXPECT_EQ(Row("notepad.exe").previousState, kSoftwareNotSeen);
  // A start and a stop between two passes are not seen.
  ASSERT_EQ(Pass(), 0u);
  EXPECT_TRUE(TakeTraps().empty());
  Running({"notepad.exe", "x.exe"});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(TakeTraps(), (Names{kStarted}));
  ASSERT_EQ(Pass(), 0u);
  EXPECT_TRUE(TakeTraps().empty());
  EXPECT_EQ(TrapPauses(), 2);
}

TEST_F(TrapTest, TwoTrapsInOnePassOneSecondApartOneWithTheSpace) {
  SetProcMon({"3beta.exe", "3alpha.exe"});
  Load();
  Running({"alpha.exe"});
  ASSERT_EQ(Pass(), 0u);
  traps_.clear();
  Running({"beta.exe"});
  uint64_t began = VirtualNow();
  ASSERT_EQ(Pass(), 0u);
  ASSERT_EQ(traps_.size(), 2u);
  // Rows in name order: alpha's stop, then beta's start a second later;
  // the two traps of the first pass used up one turn of the space each.
  EXPECT_EQ(traps_[0].text, "Process alpha.exe has stopped. ");
  EXPECT_EQ(traps_[1].text, "Process beta.exe has started.");
  EXPECT_EQ(traps_[0].at, began);
  EXPECT_EQ(traps_[1].at, began + kProcessTrapPauseMs);
  EXPECT_EQ(VirtualNow(), began + 2 * kProcessTrapPauseMs);
  // The last trap stays in the store.
  std::vector<uint8_t> stored;
  ASSERT_TRUE(ReadValue(TRAP_PATH, "TrapData", &stored, NULL));
  EXPECT_EQ(std::string(stored.begin(), stored.end()), TrapImage("Process beta.exe has started."));
}

// The administrator's case and order do not matter: names are lower-cased
// and ordered, and duplicates become one entry that asks for the traps of
// all of them.
TEST_F(TrapTest, SettingInAnyCaseAndOrderMatchesItsPrograms) {
  SetProcMon({"1zeta.exe", "3Notepad.exe", "3alpha.exe", "2ZETA.EXE", "1Zeta.exe"});
  Load();
  // The start of the one and the stop of the other make '3'.
  std::vector<MonitoredEntry> expected = {
      {'3', "alpha.exe", 0}, {'3', "notepad.exe", 0}, {'3', "zeta.exe", 0}};
  EXPECT_EQ(Entries(list_), expected);

  Running({"zeta.exe", "notepad.exe", "alpha.exe"});
  ASSERT_EQ(Pass(), 0u);
  std::vector<StoredRow> rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  for (const StoredRow& r : rows) {
    EXPECT_EQ(r.state, kSoftwareRunning) << r.name;
    EXPECT_EQ(r.previousState, kSoftwareNotSeen) << r.name;
  }
  EXPECT_EQ(TakeTraps(), (Names{"Process alpha.exe has started. ", "Process notepad.exe has started.",
                                "Process zeta.exe has started. "}));
  Running({"notepad.exe"});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(TakeTraps(),
            (Names{"Process alpha.exe has stopped.", "Process zeta.exe has stopped. "}));
  EXPECT_EQ(StoredValueCount(), 3);
}

// A name listed twice raises every trap that one of its entries asks for,
// over passes running, gone, back; and keeps its row while gone when one
// of them keeps it.
TEST_F(TrapTest, NameListedTwiceRaisesTheTrapsOfEither) {
  struct PairCase {
    const char* first;
    const char* second;
    Names traps;
    bool rowWhileGone;
  };
  const PairCase cases[] = {
      {"1eps.exe", "4eps.exe",
       {"Process eps.exe has started. ", "Process eps.exe has started."}, true},
      {"4EPS.exe", "1eps.exe",
       {"Process eps.exe has started. ", "Process eps.exe has started."}, true},
      {"2eps.exe", "5eps.exe", {"Process eps.exe has stopped. "}, true},
      {"1eps.exe", "2eps.exe",
       {"Process eps.exe has started. ", "Process eps.exe has stopped.",
        "Process eps.exe has started. "},
       true},
      {"1eps.exe", "6eps.exe",
       {"Process eps.exe has started. ", "Process eps.exe has started."}, true},
      {"0eps.exe", "4eps.exe", {}, true},
      {"0eps.exe", "0eps.exe", {}, false},
  };
  const bool runs[] = {true, false, true};
  for (const PairCase& c : cases) {
    FreeSoftwareList(&list_);
    ResetProcessTrapState();
    traps_.clear();
    SetProcMon({c.first, "4x.exe", c.second});
    Load();
    ASSERT_EQ(ListNames(), (Names{"eps.exe", "x.exe"})) << c.first << " " << c.second;
    bool sawRowWhileGone = false;
    for (bool running : runs) {
      Running(running ? Names{"eps.exe", "x.exe"} : Names{"x.exe"});
      ASSERT_EQ(Pass(), 0u);
      if (!running) sawRowWhileGone = !Row("eps.exe").name.empty();
    }
    EXPECT_EQ(TakeTraps(), c.traps) << c.first << " " << c.second;
    EXPECT_EQ(sawRowWhileGone, c.rowWhileGone) << c.first << " " << c.second;
  }
}

TEST_F(TrapTest, ReadingTheSetting) {
  struct SettingCase {
    const char* what;
    std::string bytes;
    DWORD type;
    std::vector<MonitoredEntry> entries;
  };
  const SettingCase cases[] = {
      {"REG_SZ holding one entry", std::string("1calc.exe\0", 10), REG_SZ, {{'1', "calc.exe", 0}}},
      {"binary data without its closing empty string or last NUL", std::string("3b.exe\0" "2a.exe", 13),
       REG_BINARY, {{'2', "a.exe", 0}, {'3', "b.exe", 0}}},
      {"only the closing empty string", std::string("\0", 1), REG_MULTI_SZ, {}},
      {"empty data", std::string(), REG_BINARY, {}},
      {"a flag alone", std::string("3\0\0", 3), REG_MULTI_SZ, {{'3', "system", 0}}},
  };
  for (const SettingCase& c : cases) {
    SetProcMonBytes(c.bytes, c.type);
    Load();
    EXPECT_EQ(Entries(list_), c.entries) << c.what;
  }
  DeleteValue(TVX_PROCMON_KEY, TVX_PROCMON_VALUE);
  Load();
  EXPECT_EQ(list_, (SoftwareNode*)NULL);
  DeleteKeyTree(TVX_PROCMON_KEY);
  Load();
  EXPECT_EQ(list_, (SoftwareNode*)NULL);
  EXPECT_TRUE(Reports().empty());
}

// The value grows between the question for its size and the read: the
// read fails within the buffer, and no entry is made of what it held.
TEST_F(TrapTest, SettingThatGrewWhileReadGivesNoEntries) {
  SetProcMon({"1a.exe", "1b.exe"});
  g_plat.regQueryValueEx = [](HKEY k, LPCSTR n, LPDWORD z, LPDWORD t, LPBYTE d, LPDWORD s) -> LONG {
    LONG status = PlatDefault()->regQueryValueEx(k, n, z, t, d, s);
    if (d == NULL && status == ERROR_SUCCESS && *s > 4) *s -= 4;  // the size asked before it grew
    return status;
  };
  Load();
  EXPECT_EQ(list_, (SoftwareNode*)NULL);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(TrapTest, LongestNameIsKeptAndItsTrapTextCut) {
  std::string name(900, 'n');
  SetProcMon({"2" + name});
  Load();
  ASSERT_NE(list_, (SoftwareNode*)NULL);
  EXPECT_EQ(std::string(list_->row.name), name.substr(0, 776));
  Running({"x.exe"});
  ASSERT_EQ(Pass(), 0u);
  ASSERT_EQ(traps_.size(), 1u);
  // 253 characters, the trailing space, and the NUL in the last byte.
  std::string text = "Process " + std::string(245, 'n') + " ";
  EXPECT_EQ(traps_[0].bytes, TrapImage(text));
  EXPECT_EQ(Row(name.substr(0, 776)).state, kSoftwareNotRunning);
}

TEST_F(TrapTest, EntryThatCannotBeAllocatedEndsTheSetting) {
  SetProcMon({"1c.exe", "1a.exe", "1b.exe"});
  // The buffer of the setting, then one node per entry.
  FailAllocationAt(4);
  Load();
  EXPECT_EQ(Entries(list_), (std::vector<MonitoredEntry>{{'1', "a.exe", 0}, {'1', "c.exe", 0}}));
  EXPECT_EQ(CountReports(kEvNodeAlloc), 1);
  FreeSoftwareList(&list_);
  EXPECT_EQ(LiveAllocations(), 0);
  // No buffer: no entries, nothing reported.
  ClearReports();
  FailAllocationAt(1);
  Load();
  EXPECT_EQ(list_, (SoftwareNode*)NULL);
  EXPECT_TRUE(Reports().empty());
}

// The string cannot be had: no trap, and the toggle keeps its turn.
TEST_F(TrapTest, TrapStringThatCannotBeLoadedRaisesNothing) {
  SetProcMon({"3notepad.exe"});
  Load();
  g_plat.findResourceEx = [](HMODULE, LPCSTR, LPCSTR, WORD) -> HRSRC { return NULL; };
  Running({"notepad.exe"});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_TRUE(TakeTraps().empty());
  EXPECT_EQ(TrapPauses(), 0);
  g_plat.findResourceEx = PlatDefault()->findResourceEx;
  Running({});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(TakeTraps(), (Names{std::string(kStopped) + " "}));
}

// Only language 1033 is asked for, from this module's own resources.
TEST_F(TrapTest, TrapStringsComeFromTheOwnModuleInUsEnglish) {
  static HMODULE s_asked;
  static WORD s_language;
  g_plat.findResourceEx = [](HMODULE module, LPCSTR type, LPCSTR name, WORD language) -> HRSRC {
    s_asked = module;
    s_language = language;
    return PlatDefault()->findResourceEx(module, type, name, language);
  };
  SetProcMon({"1notepad.exe"});
  Load();
  Running({"notepad.exe"});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(s_asked, GetModuleHandleA(NULL));
  EXPECT_EQ(s_language, 1033);
  EXPECT_EQ(TakeTraps(), (Names{std::string(kStarted) + " "}));
}

TEST_F(TrapTest, TrapKeyThatCannotBeMadeLosesTheTrapOnly) {
  SetProcMon({"3alpha.exe", "3beta.exe"});
  Load();
  Running({"alpha.exe", "beta.exe", "gamma.exe"});
  // Open the table key's parent, open the key, its link value, row 0, open
  // the trap key's parent, then create alpha's trap key.
  FailRegistryCallAt(6, ERROR_ACCESS_DENIED);
  ASSERT_EQ(Pass(), 0u);
  EXPECT_TRUE(HasReport(kEvStoreKeyCreate, TRAP_KEY_TEXT, ERROR_ACCESS_DENIED));
  // beta's trap still comes, and takes the turn of the first trap.
  EXPECT_EQ(TakeTraps(), (Names{"Process beta.exe has started. "}));
  EXPECT_EQ(TrapPauses(), 1);
  EXPECT_EQ(StoredValueCount(), 3);
}

// A stop and a new start of the agent: the setting is read again and the
// first worker pass raises the first-pass traps again.
TEST_F(TrapTest, NewStartRaisesTheFirstPassTrapsAgain) {
  SetProcMon({"3notepad.exe"});
  Load();
  Running({"notepad.exe"});
  ASSERT_EQ(Pass(), 0u);
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(TakeTraps(), (Names{std::string(kStarted) + " "}));
  Load();
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(TakeTraps(), (Names{kStarted}));
  EXPECT_EQ(Row("notepad.exe").previousState, kSoftwareNotSeen);
}

}  // namespace
