// The "SoftwareRunning" rows and the process trap value.
#include "store/storesoftware.h"

#include "contract/events.h"
#include "contract/keytable.h"
#include "contract/records.h"
#include "platform/platform.h"
#include "store/store.h"

uint32_t StoreRunningSoftware(SoftwareNode* head, SoftwareRowCheck check) {
  RowWrite rows;
  LONG status = BeginRowWrite(kKeySoftwareRunning, TVX_SOFTWARE_ROW_PREFIX, &rows);
  if (status != ERROR_SUCCESS) return (uint32_t)status;

  // The rows are one store write. A row that cannot be set does not hold up
  // the others, nor the trap check of its program, whose change of state is
  // true whether or not its row was stored.
  uint32_t position = 0;
  for (SoftwareNode* node = head; node != NULL; node = node->next, position++) {
    node->row.index = position;
    SetRowValue(&rows, &node->row, sizeof node->row);
    if (check != NULL) check(&node->row);
  }
  return EndRowWrite(&rows);
}

uint32_t StoreProcessTrap(const uint8_t* text) {
  HKEY key = NULL;
  LONG status = CreateVolatileStoreKey(kKeySoftwareRunningTrap, &key);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  StoreWrite trap = {kKeySoftwareRunningTrap, key, ERROR_SUCCESS};
  SetStoreValue(&trap, TVX_PROCESS_TRAP_VALUE, REG_BINARY, text, kTrapDataSize);
  g_plat.regCloseKey(key);
  return EndStoreWrite(&trap);
}
