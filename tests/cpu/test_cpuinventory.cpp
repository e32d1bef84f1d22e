// The hardware inventory's processors: rows added once per load for the
// processors that the inventory lists beyond the running ones, and the
// inventories that change nothing.
#include <stdio.h>

#include "cpu_fixture.h"

namespace {

using Figs = std::vector<uint32_t>;

// Writes one inventory value per name.
void WriteInventory(const std::vector<std::string>& names) {
  CreateKey(INVENTORY_PATH);
  for (const std::string& name : names) WriteDword(INVENTORY_PATH, name.c_str(), 1);
}

// n names "CPU0", "CPU1", ...
std::vector<std::string> CpuNames(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; i++) names.push_back("CPU" + std::to_string(i));
  return names;
}

TEST_F(CpuTest, InventoryProcessorsBeyondTheRunningOnesGetRowsOncePerLoad) {
  WriteInventory({"cpu0", "CPU1", "Cpu2", "cPU3", "Fpu0", "Memory"});
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  EXPECT_EQ(CountInventoryCpus(), 4);
  // The first call adds the rows even when no reading is due.
  EXPECT_EQ(SampleCpuUsage(&state_), 0u);
  std::vector<const CpuNode*> nodes = Nodes(state_);
  ASSERT_EQ(nodes.size(), 4u);
  for (uint32_t i = 0; i < 4; i++) {
    EXPECT_EQ(nodes[i]->row.value.index, i);
    EXPECT_EQ(Figures(i), Figs({NA, NA, NA, NA}));
  }
  // The inventory-only rows are never sampled.
  for (int r = 0; r < 5; r++) ASSERT_EQ(MinuteAt(70), 1u);
  EXPECT_EQ(Figures(1), Figs({70, 70, NA, NA}));
  EXPECT_EQ(Figures(2), Figs({NA, NA, NA, NA}));
  EXPECT_EQ(Figures(3), Figs({NA, NA, NA, NA}));
  EXPECT_EQ(nodes[3]->busyRing[0], 0u);
  EXPECT_EQ(Nodes(state_).size(), 4u);

  // A later start in the same load builds the list from the running
  // processors alone.
  FreeCpuUsage(&state_);
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  SampleCpuUsage(&state_);
  EXPECT_EQ(Nodes(state_).size(), 2u);
}

TEST_F(CpuTest, InventoriesThatChangeNothing) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    int32_t count;
  } cases[] = {
      {"65 processors", CpuNames(65), -1},
      {"fewer than the running ones", {"CPU0"}, -1},
      {"names that do not begin with CPU", {"CP", "XCPU1", "C", "Cpx0", "CP U"}, -1},
      {"no inventory key", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteKeyTree(INVENTORY_PATH);
    if (!c.names.empty()) WriteInventory(c.names);
    FreeCpuUsage(&state_);
    ResetCpuInventoryCheck();
    ASSERT_EQ(InitCpuUsage(&state_), 0u);
    EXPECT_EQ(CountInventoryCpus(), c.count);
    SampleCpuUsage(&state_);
    EXPECT_EQ(Nodes(state_).size(), 2u);
  }
  EXPECT_TRUE(Reports().empty());
}

TEST_F(CpuTest, InventoryCountUpTo64IsUsed) {
  WriteInventory(CpuNames(64));
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  EXPECT_EQ(CountInventoryCpus(), 64);
  SampleCpuUsage(&state_);
  std::vector<const CpuNode*> nodes = Nodes(state_);
  ASSERT_EQ(nodes.size(), 64u);
  EXPECT_EQ(nodes[63]->row.value.index, 63u);
}

TEST_F(CpuTest, InventoryRowThatCannotBeAllocatedStopsTheAppendingQuietly) {
  WriteInventory(CpuNames(6));
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  FailAllocationAt(3);  // the third of the four inventory rows
  SampleCpuUsage(&state_);
  EXPECT_EQ(Nodes(state_).size(), 4u);
  EXPECT_TRUE(Reports().empty());
  // The check was made: no second attempt.
  FailAllocationAt(0);
  SampleCpuUsage(&state_);
  EXPECT_EQ(Nodes(state_).size(), 4u);
}

TEST_F(CpuTest, InventoryEnumerationEndsAtTheFirstFailedCall) {
  WriteInventory(CpuNames(4));
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  // Call 1 opens the key; calls 2 to 5 enumerate the four values.
  struct Case {
    int failAt;
    int32_t count;
  } cases[] = {{1, -1}, {2, -1}, {4, 2}, {5, 3}, {6, 4}, {0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    FailRegistryCallAt(c.failAt, ERROR_ACCESS_DENIED);
    EXPECT_EQ(CountInventoryCpus(), c.count);
  }
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
