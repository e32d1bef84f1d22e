// The processor count of the suite's hardware inventory: another agent of
// the suite keeps one value per installed processor below
// "TarvexServer\Std_Equip\Component\Cpu". Only the value names are read.
#include <stdio.h>

#include "contract/keytable.h"
#include "cpu/cpu.h"
#include "platform/platform.h"

enum : DWORD { kInventoryNameSize = 80 };

// True when the name begins with "CPU", compared without regard to case.
static bool NamesAProcessor(const char* name) {
  static const char kPrefix[] = "CPU";
  for (int i = 0; kPrefix[i] != 0; i++) {
    char c = name[i];
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

int32_t CountInventoryCpus(void) {
  char path[sizeof "SYSTEM\\" + kKeyTableSlot];
  snprintf(path, sizeof path, "SYSTEM\\%s", KeyTable[kKeyServerCpu]);
  int32_t count = 0;
  HKEY key = NULL;
  if (g_plat.regOpenKey(HKEY_LOCAL_MACHINE, path, &key) == ERROR_SUCCESS) {
    // The enumeration ends at the first call that fails, whatever the cause.
    for (DWORD index = 0;; index++) {
      char name[kInventoryNameSize];
      DWORD size = kInventoryNameSize;
      if (g_plat.regEnumValue(key, index, name, &size, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
      if (NamesAProcessor(name)) count++;
    }
    g_plat.regCloseKey(key);
  }
  if (count < CpuProcessorCount() || count > (int32_t)kCpuMaxProcessors) return -1;
  return count;
}
