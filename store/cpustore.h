// The writer of the "CPUUsage" rows of the store.
#ifndef TVX_CPUSTORE_H
#define TVX_CPUSTORE_H

#include <stdint.h>

#include "contract/records.h"

// Writes one 20-byte "CPUUsage" value per node of the processor list below
// "SYSTEM\TarvexHost\Host\Component\CPUUsage", named by the node's list
// position ("CPUUsage000", ...). The key is neither created nor deleted:
// the list never shrinks, so the values are overwritten in place. Returns 0,
// or the registry error of opening "SYSTEM" (reported as 0x84350801) or the
// key (0x84350803 with its path); or, when every row was tried, the error
// of the first row that could not be set (the rows are one store write,
// reported as EndStoreWrite does).
uint32_t StoreCpuUsage(const CpuUsageRow* head);

#endif
