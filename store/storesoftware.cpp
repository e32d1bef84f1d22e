// The "SoftwareRunning" rows and the process trap value.
#include "store/storesoftware.h"

#include <stdio.h>

#include "contract/events.h"
#include "contract/keytable.h"
#include "contract/records.h"
#include "platform/platform.h"
#include "store/store.h"

// "System\" followed by the KeyTable path, below HKEY_LOCAL_MACHINE.
static void SystemPath(char* out, size_t size, uint32_t index) {
  snprintf(out, size, "System\\%s", KeyTable[index]);
}

// Creates (or opens) a store key volatile with full access, reporting a
// failure with its KeyTable path.
static LONG CreateVolatileStoreKey(uint32_t index, HKEY* key) {
  char path[sizeof "System\\" + kKeyTableSlot];
  SystemPath(path, sizeof path, index);
  LONG status = g_plat.regCreateKeyEx(HKEY_LOCAL_MACHINE, path, 0, NULL, REG_OPTION_VOLATILE,
                                      KEY_ALL_ACCESS, NULL, key, NULL);
  if (status != ERROR_SUCCESS) g_plat.reportError(kEvStoreKeyCreate, KeyTable[index], (uint32_t)status);
  return status;
}

uint32_t StoreRunningSoftware(SoftwareNode* head, SoftwareRowCheck check) {
  char path[sizeof "System\\" + kKeyTableSlot];
  SystemPath(path, sizeof path, kKeySoftwareRunning);
  // Deleting the key drops the rows of programs that left the list.
  LONG status = g_plat.regDeleteKey(HKEY_LOCAL_MACHINE, path);
  if (status != ERROR_SUCCESS) {
    g_plat.reportErrorDebug(kEvRowKeyDelete, KeyTable[kKeySoftwareRunning], (uint32_t)status);
  }
  HKEY key = NULL;
  status = CreateVolatileStoreKey(kKeySoftwareRunning, &key);
  if (status != ERROR_SUCCESS) return (uint32_t)status;

  uint32_t position = 0;
  for (SoftwareNode* node = head; node != NULL; node = node->next, position++) {
    node->row.index = position;
    char name[sizeof TVX_SOFTWARE_ROW_PREFIX + 8];
    FormatRowValueName(name, sizeof name, TVX_SOFTWARE_ROW_PREFIX, position);
    g_plat.regSetValueEx(key, name, 0, REG_BINARY, (const BYTE*)&node->row, sizeof node->row);
    if (check != NULL) check(&node->row);
  }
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
