// Processor utilisation: the set-up at start, the readings of the processor
// times and the four averaging windows per processor.
//
// All times are NT times, unsigned 64-bit counts of 100 ns. For one
// processor, total = kernel + user (the kernel time includes the idle time)
// and busy = total - idle. A reading stores, per processor, the busy and
// total deltas since the previous reading at the newest end of two rings;
// a figure is the busy share of the summed deltas of its window.
#include <string.h>

#include "contract/events.h"
#include "cpu/cpu.h"
#include "platform/platform.h"

static_assert(sizeof(SYSTEM_BASIC_INFORMATION) == 64, "SystemBasicInformation is 64 bytes");
static_assert(sizeof(SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION) == 48,
              "a processor performance entry is 48 bytes");
static_assert(kCpuWindows[kCpuWindowCount - 1] <= kCpuRingLength, "the widest window fits the ring");

namespace {

struct ProcessorTimes {
  uint64_t busy;
  uint64_t total;
};

// Library-wide state, one copy per loaded library. Readings need no heap:
// the performance buffer holds a whole processor group and the rings live
// in the nodes.
int32_t s_processorCount;  // processors sampled, 1 to 64 after a set-up
ProcessorTimes s_previous[kCpuMaxProcessors];
SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION s_performance[kCpuMaxProcessors];
// 1 when the library is loaded; the first SampleCpuUsage clears it.
uint32_t s_inventoryCheck = 1;

// The NT name of the null device, opened once per start to check that the
// native interface answers.
const char kNullDeviceName[] = "\\Device\\Null";

// Busy and total time of entry i of the performance buffer.
ProcessorTimes TimesOf(uint32_t i) {
  const SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION& e = s_performance[i];
  ProcessorTimes t;
  t.total = (uint64_t)e.KernelTime.QuadPart + (uint64_t)e.UserTime.QuadPart;
  t.busy = t.total - (uint64_t)e.IdleTime.QuadPart;
  return t;
}

// The growth of a cumulative count since the previous reading. A count
// that went backwards (Wine adds the iowait time, which the kernel may
// lower) counts as no growth: its unsigned difference would wrap, reading
// as a fully busy processor or as an entry no reading has filled.
uint64_t CountDelta(uint64_t now, uint64_t before) { return now >= before ? now - before : 0; }

// One native query for the times of every processor.
NTSTATUS ReadProcessorTimes(void) {
  return g_plat.ntQuerySystemInformation(SystemProcessorPerformanceInformation, s_performance,
                                         (ULONG)sizeof s_performance, NULL);
}

// Opens the null device through NtOpenFile and closes it again. Returns 0
// when both the call and its I/O status succeed, else reports 0x84350835.
uint32_t CheckNativeInterface(void) {
  // The counted UTF-16 form of the ANSI name; the name is plain ASCII.
  static_assert(sizeof kNullDeviceName < 64, "the device name fits its buffer");
  WCHAR wide[64];
  size_t length = 0;
  for (; kNullDeviceName[length] != 0; length++) wide[length] = (WCHAR)(unsigned char)kNullDeviceName[length];
  wide[length] = 0;
  UNICODE_STRING name;
  name.Buffer = wide;
  name.Length = (USHORT)(length * sizeof(WCHAR));
  name.MaximumLength = (USHORT)((length + 1) * sizeof(WCHAR));

  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
  IO_STATUS_BLOCK ioStatus;
  memset(&ioStatus, 0, sizeof ioStatus);
  HANDLE device = NULL;
  NTSTATUS status = g_plat.ntOpenFile(&device, SYNCHRONIZE, &attributes, &ioStatus, 0,
                                      FILE_SYNCHRONOUS_IO_NONALERT);
  bool opened = status >= 0 && device != NULL;
  if (status < 0 || ioStatus.Status < 0) {
    g_plat.reportError(kEvNullDevice, NULL, g_plat.getLastError());
    if (opened) g_plat.closeHandle(device);
    return kEvNullDevice;
  }
  // Nothing else uses the handle.
  if (opened) g_plat.closeHandle(device);
  return 0;
}

// The last node of the list, or null for an empty one.
CpuNode* LastNode(CpuUsageState* state) {
  CpuUsageRow* row = state->head;
  while (row != NULL && row->next != NULL) row = row->next;
  return (CpuNode*)row;
}

// Appends a zeroed node for processor index with every figure not
// available. Returns the node, or null when it cannot be allocated.
CpuNode* AppendNode(CpuUsageState* state, CpuNode** tail, uint32_t index) {
  CpuNode* node = (CpuNode*)g_plat.memAlloc(sizeof(CpuNode));
  if (node == NULL) return NULL;
  memset(node, 0, sizeof *node);
  node->row.value.index = index;
  for (uint32_t k = 0; k < kCpuWindowCount; k++) node->row.value.utilisation[k] = kCpuFigureNotAvailable;
  if (*tail == NULL) state->head = &node->row;
  else (*tail)->row.next = &node->row;
  *tail = node;
  return node;
}

// Adds rows for the processors that the hardware inventory lists beyond the
// running ones. They are never sampled, so their figures stay not
// available. An allocation failure stops the appending without a report.
void AddInventoryRows(CpuUsageState* state) {
  int32_t inventory = CountInventoryCpus();
  if (inventory <= s_processorCount) return;
  CpuNode* tail = LastNode(state);
  for (int32_t i = s_processorCount; i < inventory; i++) {
    if (AppendNode(state, &tail, (uint32_t)i) == NULL) return;
  }
}

// The busy percentage of busy over total, rounded down, at most 100. A
// window whose processor times did not advance gives 0.
uint32_t BusyPercent(uint64_t busy, uint64_t total) {
  if (total == 0) return 0;
  if (busy >= total) return 100;
  // busy < total, so the product overflows only past 5000 years of time.
  return (uint32_t)(busy * 100 / total);
}

// Recomputes the four figures of a node from its rings. Filled entries sit
// at the newest end, so one pass over the ring serves every window: a
// window is available when its oldest entry has been filled.
void ComputeFigures(CpuNode* node) {
  uint64_t busy = 0;
  uint64_t total = 0;
  uint32_t window = 0;
  for (uint32_t j = 0; j < kCpuRingLength && window < kCpuWindowCount; j++) {
    if (node->busyRing[j] == kCpuRingUnfilled) break;
    busy += node->busyRing[j];
    total += node->totalRing[j];
    if (j + 1 == kCpuWindows[window]) {
      node->row.value.utilisation[window] = BusyPercent(busy, total);
      window++;
    }
  }
  for (; window < kCpuWindowCount; window++) node->row.value.utilisation[window] = kCpuFigureNotAvailable;
}

}  // namespace

uint32_t InitCpuUsage(CpuUsageState* state) {
  s_processorCount = 0;
  uint32_t result = CheckNativeInterface();
  if (result != 0) return result;

  // A failed query leaves the count at 0, which fails the start below.
  SYSTEM_BASIC_INFORMATION basic;
  memset(&basic, 0, sizeof basic);
  g_plat.ntQuerySystemInformation(SystemBasicInformation, &basic, (ULONG)sizeof basic, NULL);
  int32_t count = (int8_t)basic.NumberOfProcessors;
  if (count < 1 || count > (int32_t)kCpuMaxProcessors) {
    g_plat.reportErrorDebug(kEvProcessorCount, NULL, (uint32_t)count);
    return kEvProcessorCount;
  }
  s_processorCount = count;

  // The status is not examined: a zeroed buffer makes the first reading
  // cover the whole time since the processors started.
  memset(s_performance, 0, sizeof s_performance);
  ReadProcessorTimes();
  CpuNode* tail = LastNode(state);
  for (int32_t i = 0; i < count; i++) {
    s_previous[i] = TimesOf((uint32_t)i);
    CpuNode* node = AppendNode(state, &tail, (uint32_t)i);
    if (node == NULL) {
      g_plat.reportError(kEvNodeAlloc, NULL, g_plat.getLastError());
      result = kEvNodeAlloc;
      break;
    }
    for (uint32_t j = 0; j < kCpuRingLength; j++) {
      node->busyRing[j] = kCpuRingUnfilled;
      node->totalRing[j] = kCpuRingInitialTotal;
    }
  }
  state->lastReadingTick = g_plat.getTickCount();
  return result;
}

uint32_t SampleCpuUsage(CpuUsageState* state) {
  if (s_inventoryCheck) {
    AddInventoryRows(state);
    s_inventoryCheck = 0;
  }

  // Unsigned 32-bit difference: the tick counter's wrap-around is harmless.
  DWORD now = g_plat.getTickCount();
  if ((uint32_t)(now - state->lastReadingTick) < kCpuReadingSpacingMs) return 0;
  state->lastReadingTick = now;
  // A failed query would leave the previous times in the buffer and give
  // idle-looking figures: no reading is taken, the next comes a minute on.
  if (ReadProcessorTimes() < 0) return 0;

  CpuUsageRow* row = state->head;
  for (int32_t i = 0; i < s_processorCount && row != NULL; i++, row = row->next) {
    CpuNode* node = (CpuNode*)row;
    ProcessorTimes t = TimesOf((uint32_t)i);
    uint64_t busyDelta = CountDelta(t.busy, s_previous[i].busy);
    uint64_t totalDelta = CountDelta(t.total, s_previous[i].total);
    s_previous[i] = t;
    memmove(&node->busyRing[1], &node->busyRing[0], (kCpuRingLength - 1) * sizeof node->busyRing[0]);
    memmove(&node->totalRing[1], &node->totalRing[0], (kCpuRingLength - 1) * sizeof node->totalRing[0]);
    node->busyRing[0] = busyDelta;
    node->totalRing[0] = totalDelta;
    ComputeFigures(node);
  }
  return 1;
}

void FreeCpuUsage(CpuUsageState* state) {
  CpuUsageRow* row = state->head;
  while (row != NULL) {
    CpuUsageRow* next = row->next;
    g_plat.memFree(row);
    row = next;
  }
  state->head = NULL;
}

int32_t CpuProcessorCount(void) { return s_processorCount; }

void ResetCpuInventoryCheck(void) { s_inventoryCheck = 1; }
