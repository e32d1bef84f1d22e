// Fixture of the processor tests: a fake NT native interface behind the
// platform seam (the null device, the processor count, the processor times)
// and a tick count of the test's choice.
#ifndef TVX_CPU_FIXTURE_H
#define TVX_CPU_FIXTURE_H

#include <string>
#include <vector>

#include "cpu/cpu.h"
#include "support.h"

#define INVENTORY_PATH "SYSTEM\\TarvexServer\\Std_Equip\\Component\\Cpu"
#define CPU_USAGE_PATH "SYSTEM\\TarvexHost\\Host\\Component\\CPUUsage"

// Cumulative times of one processor, in 100 ns units.
struct FakeProcessor {
  uint64_t idle = 0;
  uint64_t kernel = 0;  // includes the idle time
  uint64_t user = 0;
};

struct NativeFake {
  // NtOpenFile.
  NTSTATUS openStatus = 0;
  NTSTATUS ioStatus = 0;
  DWORD openError = ERROR_FILE_NOT_FOUND;  // last error after a failed open
  int openCalls = 0;
  std::wstring openedName;
  ULONG attributes = 0;
  bool rootOrSecurity = false;  // a root directory or security descriptor was passed
  ACCESS_MASK access = 0;
  ULONG shareAccess = 0xFFFF;
  ULONG openOptions = 0;
  int closedHandles = 0;  // of the handle the fake open gave out
  // NtQuerySystemInformation.
  int8_t processorCount = 2;
  std::vector<FakeProcessor> processors = std::vector<FakeProcessor>(64);
  NTSTATUS timesStatus = 0;
  int basicQueries = 0;
  int timesQueries = 0;
  ULONG lastTimesLength = 0;
  // GetTickCount.
  DWORD tick = 1000;
};
extern NativeFake g_native;

// Points NtOpenFile, NtQuerySystemInformation, GetTickCount and CloseHandle
// at the fakes.
void UseFakeNative(void);

// Moves processor i on by total units, busy of which were not idle; the
// busy time goes half to the kernel and half to user mode.
void Advance(uint32_t i, uint64_t total, uint64_t busy);

// The processor list as a vector of nodes.
std::vector<const CpuNode*> Nodes(const CpuUsageState& state);

class CpuTest : public ScenarioTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Every processor runs a minute at the given busy share (percent), then
  // the clock moves 60000 ms on and a reading is asked for.
  uint32_t MinuteAt(uint64_t busyPercent);
  // The four figures of node i.
  std::vector<uint32_t> Figures(size_t i);
  CpuUsageState state_ = {};
};

// Shorthand for a not-available figure.
constexpr uint32_t NA = kCpuFigureNotAvailable;
constexpr uint64_t kMinute = 600000000ull;  // 60 s in 100 ns units

#endif
