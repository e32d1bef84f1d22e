// The running-software table through the platform table: the task list
// merged into the ordered list, the stored rows, and what a failed task
// list, a failed allocation and failing registry calls leave behind.
#include <string.h>

#include "contract/events.h"
#include "software_fixture.h"

namespace {

using Names = std::vector<std::string>;

Names RowNames(const std::vector<StoredRow>& rows) {
  Names names;
  for (const StoredRow& r : rows) names.push_back(r.name);
  return names;
}

class MergeTest : public SoftwareTest {};

TEST_F(MergeTest, OneLowerCaseRowPerProgramNumberedFromZero) {
  Running({"svchost.exe", "Notepad.EXE", "svchost.exe", "lsass.exe", "svchost.exe", ""});
  ASSERT_EQ(Pass(), 0u);
  std::vector<StoredRow> rows = Rows();
  ASSERT_EQ(RowNames(rows), (Names{"lsass.exe", "notepad.exe", "svchost.exe"}));
  EXPECT_EQ(StoredValueCount(), 3);
  for (uint32_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(rows[i].index, i);
    EXPECT_EQ(rows[i].state, kSoftwareRunning);
    EXPECT_EQ(rows[i].previousState, kSoftwareNotSeen);
    EXPECT_EQ(rows[i].flags, 0);
  }
  EXPECT_EQ(rows[2].valueName, "SoftwareRunning002");
  EXPECT_TRUE(IsVolatileKey(SOFTWARE_PATH));
  EXPECT_EQ(ListNames(), RowNames(rows));
  EXPECT_TRUE(Reports().empty());

  // Byte for byte: index, states, flags, the name zero-padded to 777.
  std::vector<uint8_t> value;
  ASSERT_TRUE(ReadValue(SOFTWARE_PATH, "SoftwareRunning001", &value, NULL));
  std::vector<uint8_t> expected(784, 0);
  expected[0] = 1;
  expected[4] = 1;
  memcpy(expected.data() + 7, "notepad.exe", 11);
  EXPECT_EQ(value, expected);

  // The next pass: still running.
  ASSERT_EQ(Pass(), 0u);
  for (const StoredRow& r : Rows()) {
    EXPECT_EQ(r.state, kSoftwareRunning) << r.name;
    EXPECT_EQ(r.previousState, kSoftwareRunning) << r.name;
  }
}

// An unmonitored program that stops loses its row wherever its name sorts.
TEST_F(MergeTest, UnmonitoredProgramThatStopsLosesItsRow) {
  const Names all = {"b.exe", "d.exe", "f.exe"};
  for (const std::string& gone : all) {
    FreeSoftwareList(&list_);
    Running(all);
    ASSERT_EQ(Pass(), 0u);
    Names rest;
    for (const std::string& n : all) {
      if (n != gone) rest.push_back(n);
    }
    Running(rest);
    ASSERT_EQ(Pass(), 0u) << gone;
    EXPECT_EQ(RowNames(Rows()), rest) << gone;
    EXPECT_EQ(StoredValueCount(), 2) << gone;
    EXPECT_EQ(ListNames(), rest) << gone;
  }
}

TEST_F(MergeTest, NewProgramsGoInPlaceAndRowsAreRenumbered) {
  Running({"m.exe", "p.exe"});
  ASSERT_EQ(Pass(), 0u);
  // Programs before, between and after the ones the list holds.
  Running({"a.exe", "m.exe", "n.exe", "p.exe", "z.exe"});
  ASSERT_EQ(Pass(), 0u);
  std::vector<StoredRow> rows = Rows();
  ASSERT_EQ(RowNames(rows), (Names{"a.exe", "m.exe", "n.exe", "p.exe", "z.exe"}));
  EXPECT_EQ(Row("m.exe").index, 1u);
  EXPECT_EQ(Row("m.exe").previousState, kSoftwareRunning);
  EXPECT_EQ(Row("n.exe").previousState, kSoftwareNotSeen);
  // a.exe stops: every later row moves up by one.
  Running({"m.exe", "n.exe", "p.exe", "z.exe"});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(Row("m.exe").index, 0u);
  EXPECT_EQ(Row("z.exe").index, 3u);
  EXPECT_EQ(Row("z.exe").valueName, "SoftwareRunning003");
  EXPECT_EQ(StoredValueCount(), 4);

  // Row 10 is named with the hex suffix 00A.
  Names many;
  for (char c = 'a'; c <= 'l'; c++) many.push_back(std::string(1, c) + ".exe");
  Running(many);
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(Row("k.exe").valueName, "SoftwareRunning00A");
  EXPECT_EQ(Row("k.exe").index, 10u);
}

TEST_F(MergeTest, MonitoredProgramKeepsItsRowWhileGone) {
  SetProcMon({"4notepad.exe"});
  Load();
  Running({"notepad.exe", "other.exe"});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(Row("notepad.exe").state, kSoftwareRunning);
  EXPECT_EQ(Row("notepad.exe").previousState, kSoftwareNotSeen);
  EXPECT_EQ(Row("notepad.exe").flags, '4');

  Running({"other.exe"});
  ASSERT_EQ(Pass(), 0u);
  StoredRow r = Row("notepad.exe");
  EXPECT_EQ(r.state, kSoftwareNotRunning);
  EXPECT_EQ(r.previousState, kSoftwareRunning);
  EXPECT_EQ(r.index, 0u);
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(Row("notepad.exe").state, kSoftwareNotRunning);
  EXPECT_EQ(Row("notepad.exe").previousState, kSoftwareNotRunning);

  Running({"notepad.exe", "other.exe"});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(Row("notepad.exe").state, kSoftwareRunning);
  EXPECT_EQ(Row("notepad.exe").previousState, kSoftwareNotRunning);
  EXPECT_EQ(StoredValueCount(), 2);
  EXPECT_TRUE(TakeTraps().empty());
}

TEST_F(MergeTest, EmptyTaskListRemovesUnmonitoredRowsAndStopsMonitoredOnes) {
  SetProcMon({"9keep.exe"});
  Load();
  Running({"keep.exe", "a.exe", "z.exe"});
  ASSERT_EQ(Pass(), 0u);
  Running({});
  ASSERT_EQ(Pass(), 0u);
  std::vector<StoredRow> rows = Rows();
  ASSERT_EQ(RowNames(rows), (Names{"keep.exe"}));
  EXPECT_EQ(rows[0].state, kSoftwareNotRunning);
  EXPECT_EQ(rows[0].previousState, kSoftwareRunning);
  EXPECT_EQ(StoredValueCount(), 1);
}

TEST_F(MergeTest, NullTaskListLeavesTableStatesAndTrapsAlone) {
  SetProcMon({"3notepad.exe"});
  Load();
  Running({"notepad.exe", "a.exe"});
  ASSERT_EQ(Pass(), 0u);
  std::vector<StoredRow> before = Rows();
  TakeTraps();
  tasks_.fails = true;
  FailRegistryCallAt(0, 0);
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(RegistryCallCount(), 0);
  EXPECT_EQ(ListNames(), (Names{"a.exe", "notepad.exe"}));
  std::vector<StoredRow> after = Rows();
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); i++) {
    EXPECT_EQ(after[i].name, before[i].name);
    EXPECT_EQ(after[i].state, before[i].state);
    EXPECT_EQ(after[i].previousState, before[i].previousState);
  }
  EXPECT_TRUE(TakeTraps().empty());
  EXPECT_TRUE(Reports().empty());
  // The pass after: the program stopped while the list could not be had.
  tasks_.fails = false;
  Running({"a.exe"});
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(Row("notepad.exe").state, kSoftwareNotRunning);
  EXPECT_EQ(Row("notepad.exe").previousState, kSoftwareRunning);
  EXPECT_EQ(TakeTraps(), (Names{"Process notepad.exe has stopped."}));
}

// Every allocation of a pass fails in turn: the pass ends with 0x84350800,
// the list stays ordered and whole, nothing is stored, nothing leaks, and
// the next pass recovers. The first is the merge's block of sort keys:
// without it the list is left as it was; the others are the new nodes.
TEST_F(MergeTest, FailedAllocationSkipsTheProgramAndTheStore) {
  const Names first = {"c.exe", "m.exe"};
  const Names second = {"a.exe", "c.exe", "n.exe", "z.exe"};
  for (int n = 1; n <= 4; n++) {
    FreeSoftwareList(&list_);
    FailAllocationAt(0);
    Running(first);
    ASSERT_EQ(Pass(), 0u);
    std::vector<StoredRow> stored = Rows();
    ClearReports();

    FailAllocationAt(n);
    Running(second);
    EXPECT_EQ(Pass(), (uint32_t)kEvNodeAlloc) << n;
    ASSERT_EQ(Reports().size(), 1u) << n;
    EXPECT_EQ(Reports()[0].code, (uint32_t)kEvNodeAlloc) << n;
    EXPECT_FALSE(Reports()[0].hasText) << n;
    EXPECT_FALSE(Reports()[0].debug) << n;
    Names expected = {"a.exe", "c.exe", "n.exe", "z.exe"};
    if (n == 1) expected = first;
    else expected.erase(expected.begin() + (n == 2 ? 0 : n == 3 ? 2 : 3));
    EXPECT_EQ(ListNames(), expected) << n;
    // The table still holds what the pass before stored.
    EXPECT_EQ(RowNames(Rows()), RowNames(stored)) << n;

    FailAllocationAt(0);
    ASSERT_EQ(Pass(), 0u);
    EXPECT_EQ(RowNames(Rows()), second) << n;
    FreeSoftwareList(&list_);
    EXPECT_EQ(LiveAllocations(), 0) << n;
  }
}

// The block of sort keys is kept from pass to pass: a pass takes a new one
// only when its task list is longer than the block, with a quarter more
// room; the block lives until the list is freed. Each step: the programs
// running, the heap blocks the pass takes (new nodes, and the larger key
// block) and the blocks live after it (nodes and the key block).
TEST_F(MergeTest, SortKeysKeptFromPassToPass) {
  struct KeyStep {
    Names running;
    int allocations;
    int live;
  };
  const KeyStep steps[] = {
      {{"b.exe", "d.exe", "f.exe", "h.exe"}, 5, 5},                      // 4 nodes, keys for 5
      {{"b.exe", "d.exe", "f.exe", "h.exe"}, 0, 5},                      // nothing new
      {{"a.exe", "b.exe", "d.exe", "f.exe", "h.exe"}, 1, 6},             // one node, 5 fit
      {{"a.exe", "b.exe", "c.exe", "d.exe", "f.exe", "h.exe"}, 2, 7},    // one node, keys for 7
      {{"b.exe"}, 0, 2},                                                 // the others go
      {{"a.exe", "b.exe", "c.exe", "d.exe", "e.exe", "f.exe", "g.exe"}, 6, 8},  // 6 nodes, 7 fit
  };
  FreeSoftwareList(&list_);
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    const KeyStep& step = steps[i];
    FailAllocationAt(0);
    Running(step.running);
    ASSERT_EQ(Pass(), 0u) << i;
    EXPECT_EQ(AllocationCount(), step.allocations) << i;
    EXPECT_EQ(LiveAllocations(), step.live) << i;
    EXPECT_EQ(ListNames(), step.running) << i;
    EXPECT_EQ(RowNames(Rows()), step.running) << i;
  }
  // A longer list whose larger block cannot be had: the pass ends as for
  // a node, the kept block stays and the next pass takes the larger one.
  Names longer = {"a.exe", "b.exe", "c.exe", "d.exe", "e.exe", "f.exe", "g.exe", "h.exe"};
  Running(longer);
  FailAllocationAt(1);
  EXPECT_EQ(Pass(), (uint32_t)kEvNodeAlloc);
  EXPECT_EQ(LiveAllocations(), 8);
  FailAllocationAt(0);
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(AllocationCount(), 2);  // keys for 10, h.exe's node
  EXPECT_EQ(RowNames(Rows()), longer);
  FreeSoftwareList(&list_);
  EXPECT_EQ(LiveAllocations(), 0);
}

TEST_F(MergeTest, KeyThatCannotBeMadeAgainWritesNoRowAndNoTrap) {
  SetProcMon({"3notepad.exe"});
  Load();
  Running({"notepad.exe"});
  // The store's calls: open the key's parent, then open the key (made
  // again when gone).
  FailRegistryCallAt(2, ERROR_ACCESS_DENIED);
  EXPECT_EQ(Pass(), 0u);
  EXPECT_TRUE(HasReport(kEvStoreKeyCreate, SOFTWARE_KEY_TEXT, ERROR_ACCESS_DENIED));
  // The key that the start made is kept, and holds no row yet.
  EXPECT_EQ(StoredValueCount(), 0);
  EXPECT_TRUE(TakeTraps().empty());
  // The start seen in the pass that wrote nothing is stored, and its trap
  // raised, by the next pass.
  FailRegistryCallAt(0, 0);
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(Row("notepad.exe").state, kSoftwareRunning);
  EXPECT_EQ(Row("notepad.exe").previousState, kSoftwareNotSeen);
  EXPECT_EQ(TakeTraps(), (Names{"Process notepad.exe has started. "}));
  ASSERT_EQ(Pass(), 0u);
  EXPECT_EQ(Row("notepad.exe").previousState, kSoftwareRunning);
  EXPECT_TRUE(TakeTraps().empty());
}

// A pass that writes no rows, on a failed allocation or a table key that
// cannot be made: the change it saw comes out in the next pass that
// writes, as the pair of the two stored states, with its trap. A change
// undone before that pass raises nothing, as between two passes.
TEST_F(MergeTest, ChangeSeenInAPassThatWroteNothingRaisesItsTrapLater) {
  struct LostPassCase {
    const char* what;
    bool keyFails;  // else an allocation fails
    int failedPasses;
    bool runsAfter;  // whether notepad runs again in the pass that writes
    Names traps;
    uint8_t state;
    uint8_t previousState;
  };
  const LostPassCase cases[] = {
      {"stop, allocation failed", false, 1, false, {"Process notepad.exe has stopped."}, 2, 1},
      {"stop, key failed", true, 1, false, {"Process notepad.exe has stopped."}, 2, 1},
      {"stop, two passes failed", false, 2, false, {"Process notepad.exe has stopped."}, 2, 1},
      {"stop then start again", true, 1, true, {}, 1, 1},
  };
  for (const LostPassCase& c : cases) {
    FreeSoftwareList(&list_);
    ResetProcessTrapState();
    FailRegistryCallAt(0, 0);
    FailAllocationAt(0);
    SetProcMon({"3notepad.exe"});
    Load();
    Running({"notepad.exe", "x.exe"});
    ASSERT_EQ(Pass(), 0u) << c.what;
    ASSERT_EQ(TakeTraps(), (Names{"Process notepad.exe has started. "})) << c.what;

    for (int i = 0; i < c.failedPasses; i++) {
      // notepad.exe stops and new.exe starts; its node or the key fails.
      Running({"new.exe", "x.exe"});
      if (c.keyFails) {
        FailRegistryCallAt(2, ERROR_ACCESS_DENIED);  // the key's opening
        EXPECT_EQ(Pass(), 0u) << c.what;
      } else {
        // new.exe's node: the block of sort keys kept from the first pass
        // holds these two tasks, so the pass takes none.
        FailAllocationAt(1);
        EXPECT_EQ(Pass(), (uint32_t)kEvNodeAlloc) << c.what;
      }
      EXPECT_TRUE(TakeTraps().empty()) << c.what;
      // Either way the key keeps the first pass's rows.
      EXPECT_EQ(Row("notepad.exe").state, kSoftwareRunning) << c.what;
      FailRegistryCallAt(0, 0);
      FailAllocationAt(0);
    }

    Running(c.runsAfter ? Names{"new.exe", "notepad.exe", "x.exe"} : Names{"new.exe", "x.exe"});
    ASSERT_EQ(Pass(), 0u) << c.what;
    EXPECT_EQ(TakeTraps(), c.traps) << c.what;
    EXPECT_EQ(Row("notepad.exe").state, c.state) << c.what;
    EXPECT_EQ(Row("notepad.exe").previousState, c.previousState) << c.what;
    EXPECT_EQ(Row("new.exe").previousState, kSoftwareNotSeen) << c.what;
    // From then on the pairs move on pass by pass again.
    ASSERT_EQ(Pass(), 0u) << c.what;
    EXPECT_EQ(Row("notepad.exe").previousState, c.state) << c.what;
    EXPECT_EQ(Row("new.exe").previousState, kSoftwareRunning) << c.what;
    EXPECT_TRUE(TakeTraps().empty()) << c.what;
  }
}

TEST_F(MergeTest, PlantedKeyThatCannotBeDeletedIsReportedAtDebugLevel) {
  Running({"a.exe", "b.exe"});
  ASSERT_EQ(Pass(), 0u);
  Running({"b.exe"});
  HKEY planted;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\" SOFTWARE_KEY_TEXT "\\Planted", 0, NULL,
                            REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL, &planted, NULL),
            ERROR_SUCCESS);
  RegCloseKey(planted);
  g_plat.regDeleteKey = [](HKEY, LPCSTR) -> LONG { return ERROR_ACCESS_DENIED; };
  EXPECT_EQ(Pass(), 0u);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(Reports()[0].debug);
  EXPECT_TRUE(HasReport(kEvRowKeyDelete, SOFTWARE_KEY_TEXT, ERROR_ACCESS_DENIED));
  // The rows are written in the kept key, and the stale row goes.
  EXPECT_EQ(Row("b.exe").index, 0u);
  EXPECT_EQ(StoredValueCount(), 1);
  g_plat.regDeleteKey = PlatDefault()->regDeleteKey;
  DeleteKeyTree("SYSTEM\\" SOFTWARE_KEY_TEXT "\\Planted");
}

}  // namespace

namespace {

// Every registry call of a pass with traps fails in turn: the pass still
// returns 0 (a table or trap key that cannot be made costs that pass's rows
// or that trap and is reported), nothing leaks, and the pass after it
// stores the whole table again.
TEST_F(MergeTest, EveryRegistryCallOfAPassMayFail) {
  SetProcMon({"3a.exe", "3b.exe"});
  for (int n = 1;; n++) {
    FailRegistryCallAt(0, 0);
    FailAllocationAt(0);
    Load();
    Running({"a.exe", "c.exe"});
    FailRegistryCallAt(n, ERROR_ACCESS_DENIED);
    EXPECT_EQ(Pass(), 0u) << n;
    int calls = RegistryCallCount();
    FailRegistryCallAt(0, 0);
    Running({"b.exe", "c.exe"});
    ASSERT_EQ(Pass(), 0u) << n;
    std::vector<StoredRow> rows = Rows();
    EXPECT_EQ(RowNames(rows), (Names{"a.exe", "b.exe", "c.exe"})) << n;
    EXPECT_EQ(StoredValueCount(), 3) << n;
    FreeSoftwareList(&list_);
    EXPECT_EQ(LiveAllocations(), 0) << n;
    ClearReports();
    if (calls < n) break;
  }
}

// Every registry call of reading the setting fails in turn: no entries,
// nothing reported, nothing left allocated.
TEST_F(MergeTest, SettingThatCannotBeReadGivesNoEntries) {
  SetProcMon({"3a.exe"});
  for (int n = 1; n <= 3; n++) {
    FailAllocationAt(0);
    FailRegistryCallAt(n, ERROR_ACCESS_DENIED);
    Load();
    EXPECT_EQ(ListNames(), Names{}) << n;
    EXPECT_EQ(LiveAllocations(), 0) << n;
  }
  EXPECT_TRUE(Reports().empty());
  FailRegistryCallAt(0, 0);
  Load();
  EXPECT_EQ(ListNames(), Names{"a.exe"});
}

}  // namespace
