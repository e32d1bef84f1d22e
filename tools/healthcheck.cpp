// The health verdict of "tvxstore --check" from the facts of the store.
#include "tools/healthcheck.h"

#include <string.h>

#include "contract/shared_section.h"

// The words for the status in the line.
static const char* const kStatusNames[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

// The findings of one status, joined by "; ".
struct Findings {
  char text[512];
  OutText out;
  int count;
};

// Starts an empty list of findings.
static void FindingsInit(Findings* f) {
  OutInit(&f->out, f->text, sizeof f->text);
  f->count = 0;
}

// Adds one finding, "; " after the one before; the caller writes its text.
static OutText* Add(Findings* f) {
  if (f->count++ > 0) OutPuts(&f->out, "; ");
  return &f->out;
}

// The name of a SharedState value as the metrics label it.
static const char* StateName(uint32_t state) {
  switch (state) {
    case kStateInitial: return "initial, not started since the library was loaded";
    case kStateStarted: return "started or paused";
    case kStateRunning: return "running";
    case kStateStopped: return "stopped";
    default: return "not a state";
  }
}

// Integer percentage of used over total, rounded down; 0 for no size.
static uint64_t UsedPercent(uint64_t used, uint64_t total) { return total > 0 ? used * 100u / total : 0; }

// Sorts the findings into critical, unknown and warning ones, takes the
// worst as the status and writes the line with its performance data.
HealthStatus JudgeHealth(const HealthFacts* f, OutText* line) {
  Findings critical, unknown, warning;
  FindingsInit(&critical);
  FindingsInit(&unknown);
  FindingsInit(&warning);
  uint64_t staleAfter = 0;
  int64_t age = 0;
  if (f->store == kStoreUnreadable) {
    OutPrintf(Add(&unknown), "the store cannot be read (registry error %ld)", f->storeError);
  } else if (f->store == kStoreMissing) {
    OutPuts(Add(&critical), "no store: the agent has not run since the system started");
  } else {
    if (!f->intervalKnown) OutPuts(Add(&unknown), "the store holds no readable MibStats: the interval is not known");
    if (!f->lastPassKnown) {
      OutPuts(Add(&critical), "the store records no refresh pass");
    } else {
      age = f->nowSeconds > f->lastPassSeconds ? f->nowSeconds - f->lastPassSeconds : 0;
    }
    if (f->intervalKnown && f->intervalEndless) {
      OutPuts(Add(&critical), "Timeout is endless (4294967295 ms): no pass comes after the start pass");
    } else if (f->intervalKnown) {
      uint64_t interval = f->intervalSeconds < kShortestStaleInterval ? (uint64_t)kShortestStaleInterval : f->intervalSeconds;
      staleAfter = kStaleIntervals * interval;
      if (f->lastPassKnown && (uint64_t)age > staleAfter)
        OutPrintf(Add(&critical), "no refresh pass for %lld s (three intervals: %llu s)", (long long)age,
                  (unsigned long long)staleAfter);
    }
  }
  if (f->store != kStoreUnreadable) {
    if (!f->stateKnown) OutPuts(Add(&unknown), "the agent's state cannot be read through tvxmhost.dll (see --dll)");
    else if (f->state != kStateRunning) OutPrintf(Add(&critical), "the agent is not running (state: %s)",
                                                  StateName(f->state));
  }
  // The figures count only while fresh, as the rules hold them: a stale
  // host has its own finding.
  int fresh = f->store == kStorePresent && f->lastPassKnown && staleAfter > 0 && (uint64_t)age <= staleAfter;
  if (fresh) {
    if (f->volumes > 0 && f->fullestUsedMb * 100u > f->fullestTotalMb * kVolumeFullPercent)
      OutPrintf(Add(&warning), "volume %s is %llu %% used", f->fullestVolume,
                (unsigned long long)UsedPercent(f->fullestUsedMb, f->fullestTotalMb));
    if (f->processors > 0 && f->busiestPercent > kProcessorBusyPercent)
      OutPrintf(Add(&warning), "processor %u is %u %% busy over 5 minutes", (unsigned)f->busiestProcessor,
                (unsigned)f->busiestPercent);
    if (f->conditionKnown && f->condition > 1)
      OutPrintf(Add(&warning), "the suite's condition is %u, worse than OK (1)", (unsigned)f->condition);
  }
  HealthStatus status = critical.count > 0  ? kHealthCritical
                        : unknown.count > 0 ? kHealthUnknown
                        : warning.count > 0 ? kHealthWarning
                                            : kHealthOk;
  OutPrintf(line, "TVXMHOST %s - ", kStatusNames[status]);
  const Findings* lists[] = {&critical, &unknown, &warning};
  int written = 0;
  for (const Findings* list : lists) {
    if (list->count == 0) continue;
    if (written++ > 0) OutPuts(line, "; ");
    OutAppend(line, list->out.data, list->out.length);
  }
  if (written == 0) {
    OutPrintf(line, "running, last pass %llu s ago", (unsigned long long)age);
  }
  // Performance data, label=value[unit];warn;crit;min;max, after a "|"
  // when there is any.
  char perfBuffer[512];
  OutText perf;
  OutInit(&perf, perfBuffer, sizeof perfBuffer);
  if (f->store == kStorePresent && f->lastPassKnown) {
    OutPrintf(&perf, " last_pass_age=%llds;;", (long long)age);
    if (staleAfter > 0) OutPrintf(&perf, "%llu", (unsigned long long)staleAfter);
  }
  if (f->store == kStorePresent && f->intervalKnown && !f->intervalEndless)
    OutPrintf(&perf, " interval=%llus", (unsigned long long)f->intervalSeconds);
  if (f->stateKnown) OutPrintf(&perf, " state=%u", (unsigned)f->state);
  if (f->store == kStorePresent && f->volumes > 0)
    OutPrintf(&perf, " volume_used_max=%llu%%;%u;;0;100",
              (unsigned long long)UsedPercent(f->fullestUsedMb, f->fullestTotalMb), (unsigned)kVolumeFullPercent);
  if (f->store == kStorePresent && f->processors > 0)
    OutPrintf(&perf, " cpu_busy_5m_max=%u%%;%u;;0;100", (unsigned)f->busiestPercent, (unsigned)kProcessorBusyPercent);
  if (f->store == kStorePresent && f->conditionKnown) OutPrintf(&perf, " condition=%u;1", (unsigned)f->condition);
  if (perf.length > 0) {
    OutPuts(line, " |");
    OutAppend(line, perf.data, perf.length);
  }
  OutPuts(line, "\n");
  return status;
}
