// The "SoftwareRunning" rows and the process trap value.
#include "store/storesoftware.h"

#include "contract/events.h"
#include "contract/keytable.h"
#include "contract/records.h"
#include "platform/platform.h"
#include "store/store.h"

uint32_t StoreRunningSoftware(SoftwareNode* head, SoftwareRowCheck check) {
  HKEY key = NULL;
  bool fresh = false;
  LONG status = RecreateRowKey(kKeySoftwareRunning, &key, &fresh);
  if (status != ERROR_SUCCESS) return (uint32_t)status;

  uint32_t position = 0;
  for (SoftwareNode* node = head; node != NULL; node = node->next, position++) {
    node->row.index = position;
    char name[sizeof TVX_SOFTWARE_ROW_PREFIX + 8];
    FormatRowValueName(name, sizeof name, TVX_SOFTWARE_ROW_PREFIX, position);
    g_plat.regSetValueEx(key, name, 0, REG_BINARY, (const BYTE*)&node->row, sizeof node->row);
    if (check != NULL) check(&node->row);
  }
  if (!fresh) TrimRowValues(key, TVX_SOFTWARE_ROW_PREFIX, position);
  g_plat.regCloseKey(key);
  return 0;
}

uint32_t StoreProcessTrap(const uint8_t* text) {
  HKEY key = NULL;
  LONG status = CreateVolatileStoreKey(kKeySoftwareRunningTrap, &key);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  g_plat.regSetValueEx(key, TVX_PROCESS_TRAP_VALUE, 0, REG_BINARY, text, kTrapDataSize);
  g_plat.regCloseKey(key);
  return 0;
}
