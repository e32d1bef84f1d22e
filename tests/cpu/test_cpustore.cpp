// The "CPUUsage" rows in the store: written from the list, the eleventh
// named CPUUsage00A, the store's errors, the forced store of the first pass
// after load, and the readings at the worker's wake-ups between passes.
#include <string.h>

#include "contract/events.h"
#include "cpu_fixture.h"
#include "frame_fixture.h"
#include "frame/hostctx.h"
#include "hoststart.h"
#include "store/cpustore.h"

namespace {

using ByteVec = std::vector<uint8_t>;
using Times = std::vector<uint64_t>;

// The stored row of a processor: index and four figures, little-endian.
ByteVec Row(uint32_t index, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  ByteVec r;
  for (uint32_t v : {index, a, b, c, d}) {
    for (int i = 0; i < 4; i++) r.push_back((uint8_t)(v >> (8 * i)));
  }
  return r;
}

// A stored CPUUsage value, or nothing when it cannot be read.
ByteVec StoredRow(const char* name) { return ReadBinaryValue(CPU_USAGE_PATH, name); }

// Keeps the pass's port probe off the real network.
void ProbeWithoutSockets(void) {
  g_plat.wsaStartup = [](WORD, LPWSADATA) -> int { return WSASYSNOTREADY; };
}

TEST_F(CpuTest, StoreWritesOneValuePerNodeNamedByPosition) {
  g_native.processorCount = 11;
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  ASSERT_EQ(MinuteAt(25), 1u);
  CreateKey(CPU_USAGE_PATH);
  ASSERT_EQ(StoreCpuUsage(state_.head), 0u);
  EXPECT_EQ(StoredRow("CPUUsage000"), Row(0, 25, NA, NA, NA));
  EXPECT_EQ(StoredRow("CPUUsage009"), Row(9, 25, NA, NA, NA));
  EXPECT_EQ(StoredRow("CPUUsage00A"), Row(10, 25, NA, NA, NA));
  EXPECT_TRUE(StoredRow("CPUUsage010").empty());
  EXPECT_TRUE(StoredRow("CPUUsage00B").empty());
  EXPECT_TRUE(Reports().empty());
}

TEST_F(CpuTest, StoreErrorsAreReportedAndReturned) {
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  // The CPUUsage key is made at start, never here.
  EXPECT_EQ(StoreCpuUsage(state_.head), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\CPUUsage", ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(KeyExists(CPU_USAGE_PATH));

  ClearReports();
  CreateKey(CPU_USAGE_PATH);
  FailRegistryCallAt(1, ERROR_ACCESS_DENIED);
  EXPECT_EQ(StoreCpuUsage(state_.head), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HasReportNoText(kEvSystemKeyOpen, ERROR_ACCESS_DENIED));
  EXPECT_TRUE(StoredRow("CPUUsage000").empty());
}

// The collector in the start and the pass, as StartAgent runs them.
class CpuPassTest : public CpuTest {
 protected:
  void SetUp() override {
    CpuTest::SetUp();
    ProbeWithoutSockets();
    memset(&context_, 0, sizeof context_);
    SetFixedRecordBytes(&context_.data, 60000);
    g_firstPassFlag = 1;
  }
  void TearDown() override {
    FreeHostLists(&context_.data);
    g_firstPassFlag = 0;
    CpuTest::TearDown();
  }
  uint32_t Start() { return StartPasses(&context_); }
  static HostContext context_;
};
HostContext CpuPassTest::context_;

TEST_F(CpuPassTest, FirstPassAfterLoadStoresTheRowsBeforeAnyReading) {
  // Two running processors, four in the inventory.
  CreateKey(INVENTORY_PATH);
  for (const char* name : {"cpu0", "CPU1", "Cpu2", "cPu3"}) WriteDword(INVENTORY_PATH, name, 1);
  ASSERT_EQ(Start(), 0u);
  for (uint32_t i = 0; i < 4; i++) {
    char name[16];
    snprintf(name, sizeof name, "CPUUsage%03X", i);
    EXPECT_EQ(StoredRow(name), Row(i, NA, NA, NA, NA)) << name;
  }
  EXPECT_TRUE(StoredRow("CPUUsage004").empty());

  // A timed pass a minute on takes the first reading and stores it.
  Advance(0, kMinute, kMinute / 2);
  Advance(1, kMinute, kMinute / 10);
  g_native.tick += 60000;
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_EQ(StoredRow("CPUUsage000"), Row(0, 50, NA, NA, NA));
  EXPECT_EQ(StoredRow("CPUUsage001"), Row(1, 10, NA, NA, NA));
  EXPECT_EQ(StoredRow("CPUUsage003"), Row(3, NA, NA, NA, NA));

  // A later start in the same load: no forced store, and the inventory is
  // not asked again.
  FreeHostLists(&context_.data);
  FreshDataArea(&context_.data);
  DeleteKeyTree(CPU_USAGE_PATH);
  ASSERT_EQ(Start(), 0u);
  EXPECT_TRUE(KeyExists(CPU_USAGE_PATH));
  EXPECT_TRUE(StoredRow("CPUUsage000").empty());
  g_native.tick += 60000;
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_EQ(StoredRow("CPUUsage001").size(), 20u);
  EXPECT_TRUE(StoredRow("CPUUsage002").empty());
}

TEST_F(CpuPassTest, StartFailsOnAProcessorCountOutsideWhatIsKept) {
  g_native.processorCount = 65;
  EXPECT_EQ(Start(), kEvProcessorCount);
  EXPECT_FALSE(KeyExists(CPU_USAGE_PATH));  // nothing after the set-up ran
}

TEST_F(CpuPassTest, StoreErrorEndsThePass) {
  ASSERT_EQ(Start(), 0u);
  DeleteKeyTree(CPU_USAGE_PATH);
  DeleteValue("SYSTEM\\TarvexHost\\Host", "MibStats");
  // The timed pass makes a deleted store key again; one that cannot be made
  // leaves the processor rows' writer without its key.
  g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD r, LPSTR c, DWORD o, REGSAM a,
                             LPSECURITY_ATTRIBUTES sa, PHKEY out, LPDWORD d) -> LONG {
    // "TarvexHost\Host\Component\CPUUsage", made below its parent.
    if (strcmp(s, "CPUUsage") == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regCreateKeyEx(k, s, r, c, o, a, sa, out, d);
  };
  g_native.tick += 60000;
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\CPUUsage", ERROR_FILE_NOT_FOUND));
  ByteVec mib;
  EXPECT_FALSE(ReadValue("SYSTEM\\TarvexHost\\Host", "MibStats", &mib, NULL));
  // A pass with no reading due stores nothing, so it does not fail.
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
}

TEST_F(CpuPassTest, EveryFailedAllocationOfTheStartLeaksNothing) {
  // Two running processors and two more in the inventory: the set-up makes
  // two nodes, the first pass two more.
  CreateKey(INVENTORY_PATH);
  for (const char* name : {"CPU0", "CPU1", "CPU2", "CPU3"}) WriteDword(INVENTORY_PATH, name, 1);
  // The volume table, the start's other list, takes no allocation here: the
  // host's only drive is a CD-ROM.
  g_plat.getLogicalDriveStrings = [](DWORD length, LPSTR buffer) -> DWORD {
    if (length < 5) return 5;
    memcpy(buffer, "D:\\\0", 5);
    return 4;
  };
  g_plat.getDriveType = [](LPCSTR) -> UINT { return DRIVE_CDROM; };
  struct Case {
    int failAt;
    uint32_t result;
    size_t rows;
  } cases[] = {{1, kEvNodeAlloc, 0}, {2, kEvNodeAlloc, 1}, {3, 0, 2}, {4, 0, 3}, {5, 0, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failAt);
    ClearReports();
    ResetCpuInventoryCheck();
    g_firstPassFlag = 1;
    FreshDataArea(&context_.data);
    FailAllocationAt(c.failAt);
    EXPECT_EQ(Start(), c.result);
    EXPECT_EQ(Nodes(context_.data.cpu).size(), c.rows);
    // Only the set-up reports a node it could not make.
    EXPECT_EQ(CountReports(kEvNodeAlloc), c.result != 0 ? 1 : 0);
    FreeHostLists(&context_.data);
    EXPECT_EQ(context_.data.cpu.head, nullptr);
    EXPECT_EQ(LiveAllocations(), 0);
  }
}

TEST_F(CpuPassTest, EveryFailedRegistryCallOfTheStartLeavesTheNextStartWhole) {
  CreateKey(INVENTORY_PATH);
  for (const char* name : {"CPU0", "CPU1", "CPU2"}) WriteDword(INVENTORY_PATH, name, 1);
  FailRegistryCallAt(0, 0);
  ASSERT_EQ(Start(), 0u);
  int calls = RegistryCallCount();
  FreeHostLists(&context_.data);
  ASSERT_GT(calls, 10);
  for (int n = 1; n <= calls; n++) {
    SCOPED_TRACE(n);
    ResetCpuInventoryCheck();
    g_firstPassFlag = 1;
    FreshDataArea(&context_.data);
    FailAllocationAt(0);
    FailRegistryCallAt(n, ERROR_ACCESS_DENIED);
    Start();
    FreeHostLists(&context_.data);
    ASSERT_EQ(LiveAllocations(), 0);
  }
  // After all that, a start without faults stores every row.
  FailRegistryCallAt(0, 0);
  ResetCpuInventoryCheck();
  g_firstPassFlag = 1;
  FreshDataArea(&context_.data);
  DeleteKeyTree(CPU_USAGE_PATH);
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(StoredRow("CPUUsage002"), Row(2, NA, NA, NA, NA));
}

// The worker on the virtual clock, with the fake processors.
class CpuWorkerTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    g_native = NativeFake();
    UseFakeNativeTimes();
    ProbeWithoutSockets();
  }
  void TearDown() override {
    FrameTest::TearDown();
    g_firstPassFlag = 0;
    ResetCpuInventoryCheck();
  }
  // The processor times of the fake, with the virtual clock's tick count.
  static void UseFakeNativeTimes() {
    PFN_GETTICK tick = g_plat.getTickCount;
    UseFakeNative();
    g_plat.getTickCount = tick;
  }
  typedef DWORD(WINAPI* PFN_GETTICK)(void);
  // Virtual times of the writes of the value name.
  static Times WritesOf(const char* name) {
    Times times;
    for (const ValueWrite& w : Writes()) {
      if (w.name == name) times.push_back(w.at);
    }
    return times;
  }
};

TEST_F(CpuWorkerTest, LongIntervalSamplesAtTheWakeUpsBetweenPasses) {
  struct Case {
    DWORD timeout;
    uint64_t runFor;
    Times cpuWrites;  // after the start pass at 0
    Times passes;
  } cases[] = {
      // Wake-ups every minute; a reading, and its store, at each.
      {150000, 420000, {0, 60000, 120000, 180000, 240000, 300000, 360000, 420000}, {0, 60000, 240000, 420000}},
      // Up to a minute there are no wake-ups between passes, and the passes
      // take a reading only once a minute.
      {30000, 150000, {0, 60000, 120000}, {0, 60000, 90000, 120000, 150000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    g_firstPassFlag = 1;
    ResetCpuInventoryCheck();
    uint64_t base = VirtualNow();
    ClearWrites();
    Settings(c.timeout);
    ASSERT_EQ(Start(), 0u);
    ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
    RunFor(c.runFor);
    Times cpu, passes;
    for (uint64_t t : WritesOf("CPUUsage001")) cpu.push_back(t - base);
    for (uint64_t t : PassTimes()) passes.push_back(t - base);
    EXPECT_EQ(cpu, c.cpuWrites);
    EXPECT_EQ(passes, c.passes);
    ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
    WaitForSingleObject(g_HostContext.workerThread, 20000);
    CloseHandle(g_HostContext.workerThread);
    g_HostContext.workerThread = NULL;
    FreeHostLists(&g_HostContext.data);
    RegCloseKey(settings_);
    settings_ = NULL;
  }
}

}  // namespace
