// Once-per-change reporting of faults that would recur in every pass.
#include "platform/faultmemory.h"

#include "platform/platform.h"

// Memories of an older generation stand no more; 0 is never a generation,
// so a zeroed memory stands for nothing.
static uint32_t s_generation = 1;

// True when the fault is not the one standing in memory; it then stands.
static bool IsNewFault(FaultMemory* memory, uint32_t code, uint32_t detail) {
  if (memory == NULL) return true;
  if (memory->generation == s_generation && memory->code == code && memory->detail == detail) {
    return false;
  }
  memory->generation = s_generation;
  memory->code = code;
  memory->detail = detail;
  return true;
}

void ReportFault(FaultMemory* memory, uint32_t code, const char* text, uint32_t detail) {
  if (IsNewFault(memory, code, detail)) g_plat.reportError(code, text, detail);
}

void ReportFaultDebug(FaultMemory* memory, uint32_t code, const char* text, uint32_t detail) {
  if (IsNewFault(memory, code, detail)) g_plat.reportErrorDebug(code, text, detail);
}

void ClearFault(FaultMemory* memory) {
  if (memory != NULL) memory->generation = 0;
}

void ForgetStandingFaults(void) {
  s_generation++;
  if (s_generation == 0) s_generation = 1;
}
