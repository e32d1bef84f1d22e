// Fakes of the processor tests behind the platform seam.
#include "cpu_fixture.h"

#include <string.h>

// Tests set the inputs in this shared record, and the fakes answer from it and write back what
// they were asked. SetUp resets it before pointing the platform table at the fakes, so no counts
// or times carry over between tests. Advance and MinuteAt then move the processor times and the
// tick count that the code under test reads.
NativeFake g_native;

static HANDLE const kFakeDevice = (HANDLE)(uintptr_t)0x4321;

// Records what the set-up asks for and answers as the fake says.
static NTSTATUS NTAPI FakeNtOpenFile(PHANDLE handle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                     PIO_STATUS_BLOCK ioStatus, ULONG share, ULONG options) {
  NativeFake& f = g_native;
  f.openCalls++;
  f.access = access;
  f.shareAccess = share;
  f.openOptions = options;
  if (attributes != NULL) {
    f.attributes = attributes->Attributes;
    f.rootOrSecurity = attributes->RootDirectory != NULL || attributes->SecurityDescriptor != NULL ||
                       attributes->Length != sizeof(OBJECT_ATTRIBUTES);
    const UNICODE_STRING* name = attributes->ObjectName;
    // Length is in bytes: 24 bytes for \Device\Null give 12 characters.
    if (name != NULL) f.openedName.assign(name->Buffer, name->Length / sizeof(WCHAR));
  }
  ioStatus->Status = f.ioStatus;
  if (f.openStatus < 0) {
    SetLastError(f.openError);
    return f.openStatus;
  }
  // Here the open succeeds but the I/O status fails, so the caller still receives a handle to
  // close.
  if (f.ioStatus < 0) SetLastError(f.openError);
  *handle = kFakeDevice;
  return f.openStatus;
}

// Answers the processor count and the processor times of the fake.
static NTSTATUS NTAPI FakeNtQuery(SYSTEM_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                                  PULONG returnLength) {
  NativeFake& f = g_native;
  if (infoClass == SystemBasicInformation) {
    f.basicQueries++;
    if (length != sizeof(SYSTEM_BASIC_INFORMATION)) return (NTSTATUS)0xC0000004;  // length mismatch
    SYSTEM_BASIC_INFORMATION* basic = (SYSTEM_BASIC_INFORMATION*)buffer;
    // Filler makes a read of any field other than the processor count show up as junk.
    memset(basic, 0x5A, sizeof *basic);
    basic->NumberOfProcessors = (CCHAR)f.processorCount;
    if (returnLength) *returnLength = sizeof *basic;
    return 0;
  }
  if (infoClass == SystemProcessorPerformanceInformation) {
    f.timesQueries++;
    f.lastTimesLength = length;
    if (f.timesStatus < 0) return f.timesStatus;
    SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION* e = (SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION*)buffer;
    // A count of 0 or below becomes 0 here; cast directly, -1 would turn into a huge size_t.
    size_t running = f.processorCount > 0 ? (size_t)f.processorCount : 0;
    // The smaller of buffer room and running processors: room for 64 with 2 running fills 2
    // entries.
    size_t n = length / sizeof *e < running ? length / sizeof *e : running;
    for (size_t i = 0; i < n && i < f.processors.size(); i++) {
      memset(&e[i], 0, sizeof e[i]);
      e[i].IdleTime.QuadPart = (LONGLONG)f.processors[i].idle;
      e[i].KernelTime.QuadPart = (LONGLONG)f.processors[i].kernel;
      e[i].UserTime.QuadPart = (LONGLONG)f.processors[i].user;
    }
    if (returnLength) *returnLength = (ULONG)(n * sizeof *e);
    return 0;
  }
  return (NTSTATUS)0xC0000003;  // invalid info class
}

static BOOL WINAPI FakeCloseHandle(HANDLE handle) {
  if (handle == kFakeDevice) {
    g_native.closedHandles++;
    return TRUE;
  }
  return PlatDefault()->closeHandle(handle);
}

void UseFakeNative(void) {
  g_plat.ntOpenFile = FakeNtOpenFile;
  g_plat.ntQuerySystemInformation = FakeNtQuery;
  g_plat.getTickCount = []() -> DWORD { return g_native.tick; };
  g_plat.closeHandle = FakeCloseHandle;
}

// Needs busy <= total. Kernel time includes idle: total 100, busy 25 adds idle 75, user 12, kernel
// 88, so kernel plus user minus idle is 25 again.
void Advance(uint32_t i, uint64_t total, uint64_t busy) {
  FakeProcessor& p = g_native.processors[i];
  p.idle += total - busy;
  p.user += busy / 2;
  p.kernel += total - busy / 2;
}

// The pointers are borrowed from the list and dangle once FreeCpuUsage has run.
std::vector<const CpuNode*> Nodes(const CpuUsageState& state) {
  std::vector<const CpuNode*> nodes;
  for (const CpuUsageRow* row = state.head; row != NULL; row = row->next) nodes.push_back((const CpuNode*)row);
  return nodes;
}

void CpuTest::SetUp() {
  ScenarioTest::SetUp();
  g_native = NativeFake();
  UseFakeNative();
  ResetCpuInventoryCheck();
  memset(&state_, 0, sizeof state_);
}

void CpuTest::TearDown() {
  FreeCpuUsage(&state_);
  // The inventory check is remembered outside state_, so it needs its own reset.
  ResetCpuInventoryCheck();
  ScenarioTest::TearDown();
}

uint32_t CpuTest::MinuteAt(uint64_t busyPercent) {
  // Times move before the tick, so the reading sees the whole minute; 25 percent makes 150000000
  // units busy.
  for (int i = 0; i < g_native.processorCount; i++) Advance((uint32_t)i, kMinute, kMinute * busyPercent / 100);
  g_native.tick += 60000;
  return SampleCpuUsage(&state_);
}

std::vector<uint32_t> CpuTest::Figures(size_t i) {
  std::vector<const CpuNode*> nodes = Nodes(state_);
  // A missing node gives an empty vector, which fails a comparison instead of reading past the
  // list.
  if (i >= nodes.size()) return {};
  const uint32_t* u = nodes[i]->row.value.utilisation;
  return {u[0], u[1], u[2], u[3]};
}
