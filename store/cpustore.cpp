// The "CPUUsage" rows, written straight from the processor list's nodes.
#include "store/cpustore.h"

#include "contract/events.h"
#include "contract/keytable.h"
#include "platform/platform.h"
#include "store/store.h"

uint32_t StoreCpuUsage(const CpuUsageRow* head) {
  HKEY system, key;
  LONG status = OpenStoreRecordKey(kKeyCpuUsage, &system, &key);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  // The rows are one store write: each is tried, the first failure is the result.
  StoreWrite rows = {kKeyCpuUsage, key, ERROR_SUCCESS};
  uint32_t position = 0;
  for (const CpuUsageRow* row = head; row != NULL; row = row->next, position++) {
    char name[sizeof TVX_CPU_USAGE_VALUE_PREFIX + 8];
    FormatRowValueName(name, sizeof name, TVX_CPU_USAGE_VALUE_PREFIX, position);
    SetStoreValue(&rows, name, REG_BINARY, &row->value, sizeof row->value);
  }
  CloseStoreKey(key);
  CloseStoreKey(system);
  return EndStoreWrite(&rows);
}
