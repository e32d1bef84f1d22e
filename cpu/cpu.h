// Processor utilisation: per processor, the average busy share over the 1,
// 5, 30 and 60 newest readings of the processor times, each reading at
// least a minute after the one before. The collector keeps one node per
// processor with two rings of the last 60 interval deltas; the store writes
// the nodes as the "CPUUsage" rows.
#ifndef TVX_CPU_H
#define TVX_CPU_H

#include <stddef.h>
#include <stdint.h>

#include "contract/records.h"

enum : uint32_t {
  kCpuRingLength = 60,          // readings kept per processor
  kCpuReadingSpacingMs = 60000, // readings are at least this far apart
};

// The windows of the four figures, counted in readings, in figure order.
inline constexpr uint32_t kCpuWindows[kCpuWindowCount] = {1, 5, 30, 60};

// Ring entries hold the deltas of one reading interval in NT time units
// (100 ns), newest first; a count that went backwards gives a delta of 0.
// A busy entry with all bits set has not been filled by a reading yet.
enum : uint64_t {
  kCpuRingUnfilled = 0xFFFFFFFFFFFFFFFFull,
  kCpuRingInitialTotal = 600000000ull,  // 60 s in 100 ns units
};

// One processor row. The row head (next pointer, stored value) comes first,
// so that the list is walked and stored through CpuUsageRow.
struct CpuNode {
  CpuUsageRow row;
  uint64_t busyRing[kCpuRingLength];
  uint64_t totalRing[kCpuRingLength];
};
static_assert(offsetof(CpuNode, row) == 0, "a processor node starts with its row head");

// The collector's part of the data area: the processor list and the tick of
// the last reading. Zeroed by every start.
struct CpuUsageState {
  CpuUsageRow* head;         // the processor list; the state owns its nodes
  uint32_t lastReadingTick;  // GetTickCount of the last reading
};

// Checks that the NT native interface answers, learns the processor count,
// takes the first reading and builds one node per processor. Returns 0,
// 0x84350835 (no null device), 0x84350836 (count outside 1 to 64) or
// 0x84350800 (a node could not be allocated; the nodes made so far stay in
// the list).
uint32_t InitCpuUsage(CpuUsageState* state);

// Takes a new reading when the last one is at least 60000 ms old, shifts the
// rings and recomputes the four figures of every sampled processor. On the
// first call after the library is loaded it first adds rows for processors
// that the hardware inventory lists beyond the running ones. Returns 1 when
// it took a reading, 0 otherwise. Allocates nothing but those inventory
// rows.
uint32_t SampleCpuUsage(CpuUsageState* state);

// Number of values whose name begins with "CPU" (in any case) in the
// hardware inventory's processor key, or -1 when the count is not to be
// used: below the running processor count or above 64. A missing key counts
// 0.
int32_t CountInventoryCpus(void);

// Frees every node of the processor list and empties the state.
void FreeCpuUsage(CpuUsageState* state);

// The processor count learnt by the last InitCpuUsage, 0 before any.
int32_t CpuProcessorCount(void);

// Sets the once-per-load inventory check again, as if the library had just
// been loaded. For tests of load-time behaviour only; the library itself
// never calls it.
void ResetCpuInventoryCheck(void);

#endif
