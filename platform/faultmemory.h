// The memory of a report site: a fault that would recur in every pass (a key
// that stays missing, a listing that keeps failing) is reported once per
// change, not once a minute. A site reports again when its error changes, or
// after it has succeeded in between.
#ifndef TVX_FAULTMEMORY_H
#define TVX_FAULTMEMORY_H

#include <stdint.h>

// What one report site last reported. Zero-initialised: nothing standing.
struct FaultMemory {
  uint32_t generation;  // the generation it was reported in; stale ones stand no more
  uint32_t code;
  uint32_t detail;
};

// Reports (code, text, detail) through TvxMgmtReportError, unless the same
// code and detail already stand in memory; the fault then stands. A null
// memory reports every time, for callers that are no pass.
void ReportFault(FaultMemory* memory, uint32_t code, const char* text, uint32_t detail);

// The same through TvxMgmtReportErrorDebug.
void ReportFaultDebug(FaultMemory* memory, uint32_t code, const char* text, uint32_t detail);

// The site succeeded: its next fault is reported again. A null memory is
// passed over.
void ClearFault(FaultMemory* memory);

// Forgets every standing fault of every site at once, as if the library had
// just been loaded. For tests; the library itself never calls it.
void ForgetStandingFaults(void);

#endif
