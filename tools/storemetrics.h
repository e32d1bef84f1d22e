// The host store as Prometheus metrics, in the text exposition format
// (version 0.0.4), for the textfile collectors of the Windows exporter and
// node exporter: a "tvxmhost_" prefix, base units, labels for what tells
// rows apart, and no sample for a figure the store keeps as not filled.
// The writer takes the values decoded once by the store reader
// (DecodedRecord) and groups their samples by family. No Windows header,
// so it also builds natively for fuzzing.
#ifndef TVX_STOREMETRICS_H
#define TVX_STOREMETRICS_H

#include <stddef.h>
#include <stdint.h>

#include "tools/storedecode.h"

enum MetricFamilyId : uint32_t {
  kMetricBuildInfo,
  kMetricStoreUp,
  kMetricStateUp,
  kMetricInfo,
  kMetricStartTime,
  kMetricMemoryPhysical,
  kMetricMemoryPhysicalAvailable,
  kMetricMemoryPaging,
  kMetricMemoryPagingAvailable,
  kMetricRefreshInterval,
  kMetricCpuBusy,
  kMetricVolumeSize,
  kMetricVolumeUsed,
  kMetricProgramRunning,
  kMetricRunningPrograms,
  kMetricProgramMonitored,
  kMetricClients,
  kMetricClientsChanged,
  kMetricMibFound,
  kMetricMibCondition,
  kMetricCondition,
  kMetricTrapTime,
  kMetricLastPass,
  kMetricAgentState,
  kMetricPasses,
  kMetricFamilyCount
};

// Turns the agent's start time, stored in the host's local time, into
// seconds since 1970 UTC; 0 when it cannot. Null: taken as UTC.
typedef int (*LocalTimeToUnixFn)(const uint8_t dateTime[7], int64_t* seconds);

// The samples gathered so far, one growing buffer per family, and the
// series written (a series repeated by a hand-written row is left out, so
// that a collector never rejects the file for it).
struct StoreMetrics {
  OutText series[kMetricFamilyCount];
  uint64_t* seen;
  size_t seenCapacity;
  size_t seenCount;
  int clientTableRead;
  uint32_t clientRows;
  LocalTimeToUnixFn localTimeToUnix;
  int keyWrittenKnown;    // the key walked now: when it was last written
  int64_t keyWritten;
  const char* programInclude;  // MetricsProgramFilter; null: none
  const char* programExclude;
  uint32_t runningPrograms;    // rows of running programs, all of them
  int programTableRead;
};

void MetricsInit(StoreMetrics* metrics, LocalTimeToUnixFn localTimeToUnix);
// Adds the samples of one decoded value, read from the key keyIndex.
void MetricsAddRecord(StoreMetrics* metrics, uint32_t keyIndex, const DecodedRecord* record);
// The client table's key was read: its row count is a sample, also when 0.
void MetricsClientTableRead(StoreMetrics* metrics);
// The running-software table's key was read: the count of running programs
// is a sample, also when 0.
void MetricsProgramTableRead(StoreMetrics* metrics);
// Which programs get a tvxmhost_program_running series: a monitored one or
// one whose name matches include, unless its name matches exclude (either
// null: no pattern). The patterns stay the caller's. Every running program
// is counted in tvxmhost_running_programs whatever they say.
void MetricsProgramFilter(StoreMetrics* metrics, const char* include, const char* exclude);
// Whether the store could be read (1) or is missing or unreadable (0); and
// whether the instance's state could be read through the library (1) or
// not (0): tvxmhost_store_up, tvxmhost_state_up.
void MetricsStoreUp(StoreMetrics* metrics, int up);
void MetricsStateUp(StoreMetrics* metrics, int up);
// The agent library's file version ("7.40.0.0"): tvxmhost_build_info.
void MetricsBuildInfo(StoreMetrics* metrics, const char* version);
// When the key whose values come next was last written, in seconds since
// 1970 UTC (known 0: not known): a trap key's time is its trap's time.
void MetricsKeyWritten(StoreMetrics* metrics, int known, int64_t unixSeconds);
// When the agent's last pass that ran whole ended, in seconds since 1970
// UTC, from its trusted pass stamp; nothing for 0.
void MetricsLastPass(StoreMetrics* metrics, int64_t unixSeconds);
// The passes that ended since the agent's library was loaded, from the same
// stamp: a counter, which starts again when the agent does.
void MetricsPassCount(StoreMetrics* metrics, uint32_t passes);
// The instance's SharedState: one series per state, 1 for the current one
// (all 0 for a value that is no state).
void MetricsAgentState(StoreMetrics* metrics, uint32_t sharedState);
// How far apart the agent's timed passes come, in seconds, from the
// interval that "MibStats" holds (the "Timeout" setting in whole seconds,
// rounded down): up to a minute as stored, above it rounded up to whole
// minutes as the worker counts them. Returns 0 for an endless interval.
int PassSpacingSeconds(uint32_t storedSeconds, uint64_t* seconds);
// Writes every family that has samples: "# HELP", "# TYPE", the samples.
// The text ends with a newline. Returns 0 when out was cut.
int MetricsWrite(const StoreMetrics* metrics, OutText* out);
void MetricsFree(StoreMetrics* metrics);

// A label value as the format wants it: backslash, double quote and line
// feed escaped; bytes above 0x7F, which the store's texts hold in the
// host's code page, written as the UTF-8 of U+0080 to U+00FF (as the JSON
// does), so that any byte gives valid UTF-8.
void OutPromLabelValue(OutText* out, const uint8_t* bytes, size_t length);

// Whether name matches one of the wildcard patterns of the list: patterns
// separated by '|', '*' any run of bytes, '?' any one byte, letters in any
// case (as Windows compares program names). An empty pattern matches only
// an empty name.
int ProgramNameMatches(const char* patterns, const uint8_t* name, size_t length);

#endif
