// The agent's health as monitoring plugins report it (the Nagios and
// Icinga convention): one line, "TVXMHOST STATUS - what | performance
// data", and an exit code 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. The facts
// come from the store and the shared section (tools/storecheck.h); the
// verdict is taken here, without any Windows header, so that every case
// is tested on plain facts. The thresholds are those of the alert rules in
// monitoring/tvxmhost-alerts.yml.
#ifndef TVX_HEALTHCHECK_H
#define TVX_HEALTHCHECK_H

#include <stdint.h>

#include "tools/storedecode.h"

enum HealthStatus : int {
  kHealthOk = 0,
  kHealthWarning = 1,
  kHealthCritical = 2,
  kHealthUnknown = 3,
};

enum : uint32_t {
  kVolumeFullPercent = 90,     // TvxmhostVolumeAlmostFull: used / size > 0.9
  kProcessorBusyPercent = 90,  // TvxmhostProcessorBusy: 5-minute figure > 0.9
  kStaleIntervals = 3,         // TvxmhostAgentStale: no pass for three intervals,
  kShortestStaleInterval = 60, // an interval below a minute counted as one
};

// Whether the store's host key could be opened.
enum StorePresence : int {
  kStorePresent = 0,
  kStoreMissing = 1,     // not there: the agent has not run since the system started
  kStoreUnreadable = 2,  // there, but opening it failed (storeError)
};

// What the check knows of the agent. A figure that is not known (not
// stored, or stored as not filled) has its known member 0.
struct HealthFacts {
  int64_t nowSeconds;          // seconds since 1970 UTC
  StorePresence store;
  long storeError;             // the registry's error for kStoreUnreadable
  int intervalKnown;           // host "MibStats" read
  int intervalEndless;         // an endless Timeout: no timed pass follows the start
  uint64_t intervalSeconds;    // how far apart the timed passes come
  int lastPassKnown;
  int64_t lastPassSeconds;
  int stateKnown;              // the library's shared section was read
  uint32_t state;              // SharedState
  int conditionKnown;          // "MibStatusArray" read
  uint32_t condition;          // the suite's overall condition
  uint32_t volumes;            // measured volumes
  char fullestVolume[8];       // "C:", the volume used the most (by share)
  uint64_t fullestUsedMb, fullestTotalMb;
  uint32_t processors;         // processors with a 5-minute figure
  uint32_t busiestProcessor;
  uint32_t busiestPercent;     // the highest 5-minute figure
};

// Judges the facts and writes the one line, with its line end, to line.
// UNKNOWN when the store cannot be read or the state is not known;
// CRITICAL when the store is missing, the agent is not running, no pass
// came for three intervals (or none will: an endless interval) or no pass
// is recorded; WARNING when, with the last pass fresh, the fullest volume
// or the busiest processor is above its threshold or the suite's condition
// is worse than OK (1);
// otherwise OK. A CRITICAL finding outranks an unknown state, and an
// unknown state outranks a WARNING. Returns the exit code.
HealthStatus JudgeHealth(const HealthFacts* facts, OutText* line);

#endif
