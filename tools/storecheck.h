// "tvxstore --check": the facts of the health check read from the store
// below HKEY_LOCAL_MACHINE\SYSTEM and the library's shared section, judged
// by JudgeHealth (tools/healthcheck.h).
#ifndef TVX_STORECHECK_H
#define TVX_STORECHECK_H

#include <windows.h>
#include <stdint.h>

#include "tools/healthcheck.h"

// Reads the facts from the store: the host key, the interval of host
// "MibStats", the last whole pass from the trusted pass stamp, the fullest
// measured volume, the busiest processor over 5 minutes and the suite's
// condition; state is the instance's SharedState (null: not known), taken
// as stopped when the stamp's process does not run; nowSeconds the time to
// judge against. A row table that changes while it is read is read again.
void GatherHealthFacts(volatile uint32_t* state, int64_t nowSeconds, HealthFacts* facts);

// The check: loads the library (dllPath, null for the usual one) for the
// state, gathers, judges, prints the line to standard output. Returns the
// exit code (HealthStatus).
int RunHealthCheck(const char* dllPath);

#endif
