// The processor set-up and readings through the platform table: the null
// device check, the processor counts that start and those that fail, the
// 60000 ms spacing with unsigned ticks, the four windows filling, the busy
// shares, and readings that allocate nothing.
#include <string.h>

#include "contract/events.h"
#include "cpu_fixture.h"

namespace {

using Figs = std::vector<uint32_t>;

TEST_F(CpuTest, SetUpOpensTheNullDeviceAndBuildsOneNodePerProcessor) {
  g_native.processorCount = 3;
  Advance(1, 5 * kMinute, kMinute);
  ASSERT_EQ(InitCpuUsage(&state_), 0u);

  EXPECT_EQ(g_native.openCalls, 1);
  EXPECT_EQ(g_native.openedName, L"\\Device\\Null");
  EXPECT_EQ(g_native.attributes, (ULONG)OBJ_CASE_INSENSITIVE);
  EXPECT_FALSE(g_native.rootOrSecurity);
  EXPECT_EQ(g_native.access, (ACCESS_MASK)SYNCHRONIZE);
  EXPECT_EQ(g_native.shareAccess, 0u);
  EXPECT_EQ(g_native.openOptions, (ULONG)FILE_SYNCHRONOUS_IO_NONALERT);
  EXPECT_EQ(g_native.closedHandles, 1);
  EXPECT_EQ(g_native.basicQueries, 1);
  EXPECT_EQ(g_native.timesQueries, 1);
  // The buffer has room for a whole processor group.
  EXPECT_EQ(g_native.lastTimesLength, 64u * 48u);

  std::vector<const CpuNode*> nodes = Nodes(state_);
  ASSERT_EQ(nodes.size(), 3u);
  for (uint32_t i = 0; i < 3; i++) {
    EXPECT_EQ(nodes[i]->row.value.index, i);
    EXPECT_EQ(Figures(i), Figs({NA, NA, NA, NA}));
    for (uint32_t j = 0; j < kCpuRingLength; j++) {
      ASSERT_EQ(nodes[i]->busyRing[j], 0xFFFFFFFFFFFFFFFFull);
      ASSERT_EQ(nodes[i]->totalRing[j], 600000000ull);
    }
  }
  EXPECT_EQ(state_.lastReadingTick, 1000u);
  EXPECT_TRUE(Reports().empty());

  // The first reading counts from the set-up, not from the processor's start.
  Advance(1, kMinute, kMinute / 4);
  g_native.tick += 60000;
  ASSERT_EQ(SampleCpuUsage(&state_), 1u);
  EXPECT_EQ(Figures(1), Figs({25, NA, NA, NA}));
}

TEST_F(CpuTest, NullDeviceThatDoesNotOpenFailsTheSetUp) {
  struct Case {
    NTSTATUS open;
    NTSTATUS io;
  } cases[] = {
      {(NTSTATUS)0xC0000034, 0},           // object name not found
      {0, (NTSTATUS)0xC0000022},           // access denied in the I/O status
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.open);
    ClearReports();
    g_native.openStatus = c.open;
    g_native.ioStatus = c.io;
    g_native.basicQueries = 0;
    EXPECT_EQ(InitCpuUsage(&state_), kEvNullDevice);
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(HasReportNoText(kEvNullDevice, ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(Reports()[0].debug);
    EXPECT_EQ(state_.head, nullptr);
    EXPECT_EQ(g_native.basicQueries, 0);
  }
  // A handle that did open is not left behind.
  EXPECT_EQ(g_native.closedHandles, 1);
}

TEST_F(CpuTest, ProcessorCountsOutsideOneTo64FailTheStart) {
  struct Case {
    int8_t count;
    bool starts;
  } cases[] = {{0, false}, {-1, false}, {65, false}, {127, false},
               {1, true},  {16, true},  {17, true},  {64, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE((int)c.count);
    ClearReports();
    FreeCpuUsage(&state_);
    g_native.processorCount = c.count;
    uint32_t result = InitCpuUsage(&state_);
    if (c.starts) {
      EXPECT_EQ(result, 0u);
      std::vector<const CpuNode*> nodes = Nodes(state_);
      ASSERT_EQ(nodes.size(), (size_t)c.count);
      EXPECT_EQ(nodes.back()->row.value.index, (uint32_t)c.count - 1);
      EXPECT_TRUE(Reports().empty());
      // Every processor is sampled.
      ASSERT_EQ(MinuteAt(50), 1u);
      for (size_t i = 0; i < nodes.size(); i++) ASSERT_EQ(Figures(i)[0], 50u) << i;
    } else {
      EXPECT_EQ(result, kEvProcessorCount);
      EXPECT_EQ(state_.head, nullptr);
      ASSERT_EQ(Reports().size(), 1u);
      EXPECT_TRUE(Reports()[0].debug);
      EXPECT_TRUE(HasReportNoText(kEvProcessorCount, (uint32_t)(int32_t)c.count));
    }
  }
}

TEST_F(CpuTest, NodeThatCannotBeAllocatedFailsTheSetUpAndKeepsWhatWasMade) {
  g_native.processorCount = 4;
  FailAllocationAt(3);
  g_native.tick = 777;
  EXPECT_EQ(InitCpuUsage(&state_), kEvNodeAlloc);
  EXPECT_EQ(CountReports(kEvNodeAlloc), 1);
  EXPECT_EQ(Nodes(state_).size(), 2u);
  EXPECT_EQ(state_.lastReadingTick, 777u);
  FreeCpuUsage(&state_);
  EXPECT_EQ(state_.head, nullptr);
  EXPECT_EQ(LiveAllocations(), 0);
}

TEST_F(CpuTest, ReadingsAreAtLeast60000MsApart) {
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  Advance(0, kMinute, kMinute);
  g_native.tick = 1000 + 59999;
  EXPECT_EQ(SampleCpuUsage(&state_), 0u);
  EXPECT_EQ(g_native.timesQueries, 1);  // only the set-up's
  EXPECT_EQ(Figures(0), Figs({NA, NA, NA, NA}));
  EXPECT_EQ(state_.lastReadingTick, 1000u);

  g_native.tick = 1000 + 60000;
  EXPECT_EQ(SampleCpuUsage(&state_), 1u);
  EXPECT_EQ(g_native.timesQueries, 2);
  EXPECT_EQ(Figures(0), Figs({100, NA, NA, NA}));
  EXPECT_EQ(state_.lastReadingTick, 61000u);

  // Spaced from the last reading, not on a fixed grid.
  g_native.tick = 61000 + 60000 + 5000;
  EXPECT_EQ(SampleCpuUsage(&state_), 1u);
  g_native.tick += 59999;
  EXPECT_EQ(SampleCpuUsage(&state_), 0u);
  g_native.tick += 1;
  EXPECT_EQ(SampleCpuUsage(&state_), 1u);
}

TEST_F(CpuTest, TickCountWrapAroundIsHarmless) {
  g_native.tick = 0xFFFFFFFFu - 999;
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  Advance(0, kMinute, kMinute / 2);
  g_native.tick = 58999;  // 59999 ms later, past the wrap
  EXPECT_EQ(SampleCpuUsage(&state_), 0u);
  g_native.tick = 59000;
  EXPECT_EQ(SampleCpuUsage(&state_), 1u);
  EXPECT_EQ(Figures(0), Figs({50, NA, NA, NA}));
}

TEST_F(CpuTest, WindowsFillAfter1_5_30And60Readings) {
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  // Reading k is k percent busy; each window averages its newest readings,
  // rounded down.
  struct Checkpoint {
    int readings;
    Figs figures;
  } checkpoints[] = {
      {1, {1, NA, NA, NA}},  {4, {4, NA, NA, NA}},   {5, {5, 3, NA, NA}},
      {29, {29, 27, NA, NA}}, {30, {30, 28, 15, NA}}, {59, {59, 57, 44, NA}},
      {60, {60, 58, 45, 30}}, {61, {61, 59, 46, 31}},  // the oldest reading drops out
  };
  int done = 0;
  for (const Checkpoint& c : checkpoints) {
    while (done < c.readings) ASSERT_EQ(MinuteAt((uint64_t)++done), 1u);
    EXPECT_EQ(Figures(0), c.figures) << c.readings << " readings";
    EXPECT_EQ(Figures(1), c.figures) << c.readings << " readings";
  }
}

TEST_F(CpuTest, IdleBusyAndPartlyBusyProcessors) {
  g_native.processorCount = 6;
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  Advance(0, kMinute, 0);               // idle
  Advance(1, kMinute, kMinute);         // busy throughout
  Advance(2, 3 * 1000, 1000);           // one third
  Advance(3, 3 * 1000, 2 * 1000);       // two thirds, rounded down
  // The idle time went back: busy exceeds total, stored as 100.
  Advance(4, kMinute, kMinute);
  g_native.processors[4].idle -= 50;
  // Processor 5's times did not advance: a total of 0 gives 0.
  g_native.tick += 60000;
  ASSERT_EQ(SampleCpuUsage(&state_), 1u);
  const uint32_t expected[] = {0, 100, 33, 66, 100, 0};
  for (uint32_t i = 0; i < 6; i++) EXPECT_EQ(Figures(i), Figs({expected[i], NA, NA, NA})) << i;
}

// A count that went backwards since the last reading counts as 0 for
// that interval: its unsigned difference would wrap to a fully busy
// processor, or to the marker of an entry no reading has filled. The
// readings before and after it are counted as they are.
TEST_F(CpuTest, CountThatWentBackwardsCountsAsZero) {
  struct BackwardsCase {
    const char* what;
    uint64_t kernelUp;    // kernel time added (before kernelDown)
    uint64_t kernelDown;  // kernel time taken away
    uint64_t idleUp;      // idle time added
    uint64_t busyInRing;
    uint64_t totalInRing;
    uint32_t fiveMinutes;  // after three more minutes at 50 %
  };
  const BackwardsCase cases[] = {
      {"idle ran 1000 ahead of the total: busy went down", kMinute, 0, kMinute + 1000, 0, kMinute,
       40},
      {"busy went down by one unit", kMinute, 0, kMinute + 1, 0, kMinute, 40},
      {"the kernel count went down: total and busy too", 0, 1000, 0, 0, 0, 50},
  };
  for (const BackwardsCase& c : cases) {
    SCOPED_TRACE(c.what);
    FreeCpuUsage(&state_);
    g_native.processors = std::vector<FakeProcessor>(64);
    g_native.processorCount = 1;
    ASSERT_EQ(InitCpuUsage(&state_), 0u);
    ASSERT_EQ(MinuteAt(50), 1u);
    FakeProcessor& p = g_native.processors[0];
    p.kernel += c.kernelUp;
    p.kernel -= c.kernelDown;
    p.idle += c.idleUp;
    g_native.tick += 60000;
    ASSERT_EQ(SampleCpuUsage(&state_), 1u);
    EXPECT_EQ(Figures(0), Figs({0, NA, NA, NA}));
    EXPECT_EQ(Nodes(state_)[0]->busyRing[0], c.busyInRing);
    EXPECT_EQ(Nodes(state_)[0]->totalRing[0], c.totalInRing);
    for (int i = 0; i < 3; i++) ASSERT_EQ(MinuteAt(50), 1u);
    EXPECT_EQ(Figures(0), Figs({50, c.fiveMinutes, NA, NA}));
  }
}

TEST_F(CpuTest, FailedTimesQueryTakesNoReading) {
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  ASSERT_EQ(MinuteAt(40), 1u);
  g_native.timesStatus = (NTSTATUS)0xC0000001;
  Advance(0, kMinute, kMinute);
  g_native.tick += 60000;
  EXPECT_EQ(SampleCpuUsage(&state_), 0u);
  EXPECT_EQ(Figures(0), Figs({40, NA, NA, NA}));
  EXPECT_EQ(Nodes(state_)[0]->busyRing[1], 0xFFFFFFFFFFFFFFFFull);
  // The next reading covers both minutes.
  g_native.timesStatus = 0;
  Advance(0, kMinute, 0);
  g_native.tick += 60000;
  EXPECT_EQ(SampleCpuUsage(&state_), 1u);
  EXPECT_EQ(Figures(0), Figs({50, NA, NA, NA}));
}

TEST_F(CpuTest, ReadingsMakeOneQueryAndNoAllocation) {
  g_native.processorCount = 64;
  ASSERT_EQ(InitCpuUsage(&state_), 0u);
  ASSERT_EQ(MinuteAt(10), 1u);  // the once-per-load inventory check is behind us
  FailAllocationAt(0);          // count only
  int queries = g_native.timesQueries;
  for (int i = 0; i < 100; i++) ASSERT_EQ(MinuteAt(20), 1u);
  EXPECT_EQ(AllocationCount(), 0);
  EXPECT_EQ(g_native.timesQueries - queries, 100);
  EXPECT_EQ(Figures(63), Figs({20, 20, 20, 20}));
}

}  // namespace
