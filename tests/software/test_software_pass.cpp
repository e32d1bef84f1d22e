// The running-software monitor in its places in the start and the refresh
// pass: the setting read by InitHostData, the table written by timed passes
// only, a failed merge ending the pass, and FreeHostLists releasing the
// list.
#include <string.h>

#include "contract/events.h"
#include "contract/settings.h"
#include "frame/hostctx.h"
#include "hoststart.h"
#include "identity/identity.h"
#include "software_fixture.h"

namespace {

#define HOST_PATH "SYSTEM\\TarvexHost\\Host"

class SoftwarePassTest : public WithHostPasses<SoftwareTest> {};

TEST_F(SoftwarePassTest, StartReadsTheSettingAndOnlyTimedPassesWriteTheTable) {
  SetProcMon({"3Notepad.exe"});
  Running({"notepad.exe", "services.exe"});
  ASSERT_EQ(InitHostData(&context_), 0u);
  ASSERT_NE(context_.data.softwareList, (SoftwareNode*)NULL);
  EXPECT_STREQ(context_.data.softwareList->row.name, "notepad.exe");
  EXPECT_EQ(context_.data.softwareList->row.state, kSoftwareNotSeen);

  ASSERT_EQ(RefreshHostData(&context_.data, kPassStart), 0u);
  ASSERT_EQ(RefreshHostData(&context_.data, kPassUntimed), 0u);
  EXPECT_EQ(tasks_.calls, 0);
  EXPECT_EQ(StoredValueCount(), 0);

  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_EQ(tasks_.calls, 1);
  EXPECT_EQ(StoredValueCount(), 2);
  EXPECT_EQ(Row("notepad.exe").flags, '3');
  EXPECT_EQ(Row("services.exe").index, 1u);
  std::vector<uint8_t> trap;
  ASSERT_TRUE(ReadValue(TRAP_PATH, "TrapData", &trap, NULL));
  EXPECT_EQ(std::string(trap.begin(), trap.end()), TrapImage("Process notepad.exe has started. "));
}

TEST_F(SoftwarePassTest, FailedMergeEndsTheTimedPass) {
  Running({"a.exe"});
  ASSERT_EQ(InitHostData(&context_), 0u);
  ASSERT_EQ(RefreshHostData(&context_.data, kPassStart), 0u);
  DeleteValue(HOST_PATH, "MibStats");
  FailAllocationAt(1);
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), (uint32_t)kEvNodeAlloc);
  std::vector<uint8_t> value;
  EXPECT_FALSE(ReadValue(HOST_PATH, "MibStats", &value, NULL));
  EXPECT_EQ(StoredValueCount(), 0);
  // The next timed pass recovers and goes on to the end.
  FailAllocationAt(0);
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_TRUE(ReadValue(HOST_PATH, "MibStats", &value, NULL));
  EXPECT_EQ(Row("a.exe").index, 0u);
}

TEST_F(SoftwarePassTest, FreeHostListsReleasesTheList) {
  SetProcMon({"1a.exe", "1z.exe"});
  FailAllocationAt(0);
  Running({"b.exe", "c.exe"});
  ASSERT_EQ(InitHostData(&context_), 0u);
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_EQ(StoredValueCount(), 4);
  EXPECT_GT(LiveAllocations(), 0);
  FreeHostLists(&context_.data);
  EXPECT_EQ(context_.data.softwareList, (SoftwareNode*)NULL);
  EXPECT_EQ(LiveAllocations(), 0);
}

}  // namespace
