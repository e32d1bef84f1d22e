// The host store as Prometheus metrics: each decoded value adds samples to
// the families its fields feed; the families are written at the end, each
// with its "# HELP" and "# TYPE" before its samples.
#include "tools/storemetrics.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "contract/keytable.h"
#include "contract/shared_section.h"
#include "contract/storecatalog.h"

// Name and help text of each family: gauges, but the pass counter.
struct MetricFamily {
  const char* name;
  const char* help;
};
static const MetricFamily kFamilies[kMetricFamilyCount] = {
    {"tvxmhost_build_info", "The file version of the agent library (tvxmhost.dll) the reader loaded; always 1."},
    {"tvxmhost_store_up",
     "1 when the agent's store was read, 0 when it is missing (the agent has not run since the system started) "
     "or cannot be read."},
    {"tvxmhost_state_up",
     "1 when the agent's run state was read through the library's shared section, 0 when the library or its "
     "section cannot be read (tvxmhost_agent_state is then left out)."},
    {"tvxmhost_info", "The host's operating system (os), its version and build, and the host GUID; always 1."},
    {"tvxmhost_start_timestamp_seconds", "When the agent started, in seconds since 1970-01-01 UTC."},
    {"tvxmhost_memory_physical_bytes", "Physical memory of the host."},
    {"tvxmhost_memory_physical_available_bytes", "Physical memory of the host that is available."},
    {"tvxmhost_memory_paging_bytes", "Paging space of the host."},
    {"tvxmhost_memory_paging_available_bytes", "Paging space of the host that is available."},
    {"tvxmhost_refresh_interval_seconds",
     "How far apart the agent's timed passes come: the Timeout setting, rounded up to whole minutes above one "
     "minute; +Inf when no timed pass follows the first."},
    {"tvxmhost_cpu_busy_ratio",
     "Share of time a processor was busy, over the 1, 5, 30 or 60 newest one-minute readings (window)."},
    {"tvxmhost_volume_size_bytes", "Size of a fixed volume (volume \"C:\", filesystem as the volume reports it)."},
    {"tvxmhost_volume_used_bytes", "Space used on a fixed volume."},
    {"tvxmhost_program_running",
     "1 for a running program, 0 for a monitored program that does not run; only monitored programs and those "
     "the writer's --program-include names."},
    {"tvxmhost_running_programs", "Running programs in the agent's table, all of them."},
    {"tvxmhost_program_monitored", "A monitored program: 1 when its start (or stop) raises a trap, else 0."},
    {"tvxmhost_clients", "Management clients in the client table."},
    {"tvxmhost_clients_changed_timestamp_seconds", "When the client table was last counted or changed, in seconds since 1970-01-01 UTC."},
    {"tvxmhost_mib_found", "1 when a suite MIB (by number) was found on the host, as stored."},
    {"tvxmhost_mib_condition",
     "Condition of a suite MIB as its agent reports it: 0 none (not found), 1 OK, 2 and above worse conditions, "
     "the higher the worse."},
    {"tvxmhost_condition",
     "Overall condition of the server, the worst (largest) over the suite's MIBs but MIB 15: 0 none found, "
     "1 OK, 2 and above worse."},
    {"tvxmhost_trap_timestamp_seconds",
     "When the latest trap of each kind (generic for generic and user traps, process for program starts and "
     "stops) was written, in seconds since 1970-01-01 UTC."},
    {"tvxmhost_last_pass_timestamp_seconds",
     "When the agent's last refresh pass (start or timed) that ran whole ended, from the pass stamp that only "
     "the agent's pass writes, in seconds since 1970-01-01 UTC."},
    {"tvxmhost_agent_state",
     "The agent's run state from its shared section: 1 for the current state (initial, started_or_paused, "
     "running, stopped), 0 for the others."},
    {"tvxmhost_passes_total",
     "Refresh passes (start and timed, whole or ended early) that the agent's process ran since it loaded the "
     "library, from its pass stamp."},
};

// The label values of tvxmhost_agent_state, by SharedState value.
static const char* const kAgentStateNames[] = {"initial", "started_or_paused", "running", "stopped"};
static_assert(kStateInitial == 0 && kStateStarted == 1 && kStateRunning == 2 && kStateStopped == 3,
              "the state names follow the SharedState values");

// The interval "MibStats" holds for an endless Timeout (4294967295 ms).
enum : uint32_t { kEndlessIntervalSeconds = 0xFFFFFFFFu / 1000u };

// A label of a sample: its name and its value's bytes.
struct MetricLabel {
  const char* name;
  const uint8_t* value;
  size_t length;
};

// A label whose value is a NUL-terminated text.
static MetricLabel TextLabel(const char* name, const char* value) {
  MetricLabel label = {name, (const uint8_t*)value, strlen(value)};
  return label;
}

// Escapes the three characters the format names; a byte above 0x7F
// becomes the two UTF-8 bytes of the code point of the same number.
void OutPromLabelValue(OutText* out, const uint8_t* bytes, size_t length) {
  for (size_t i = 0; i < length; i++) {
    uint8_t c = bytes[i];
    if (c == '\\') OutAppend(out, "\\\\", 2);
    else if (c == '"') OutAppend(out, "\\\"", 2);
    else if (c == '\n') OutAppend(out, "\\n", 2);
    else if (c < 0x80) OutAppend(out, (const char*)&c, 1);
    else {
      char utf8[2] = {(char)(0xC0 | (c >> 6)), (char)(0x80 | (c & 0x3F))};
      OutAppend(out, utf8, 2);
    }
  }
}

// Starts with no samples: one empty growing buffer per family.
void MetricsInit(StoreMetrics* m, LocalTimeToUnixFn localTimeToUnix) {
  memset(m, 0, sizeof *m);
  for (uint32_t i = 0; i < kMetricFamilyCount; i++) OutInitGrowing(&m->series[i]);
  m->localTimeToUnix = localTimeToUnix;
}

// Releases the family buffers and the set of series written.
void MetricsFree(StoreMetrics* m) {
  for (uint32_t i = 0; i < kMetricFamilyCount; i++) OutFree(&m->series[i]);
  free(m->seen);
  m->seen = NULL;
  m->seenCapacity = m->seenCount = 0;
}

// FNV-1a over bytes, continuing from hash.
static uint64_t HashBytes(uint64_t hash, const void* data, size_t length) {
  const uint8_t* p = (const uint8_t*)data;
  for (size_t i = 0; i < length; i++) hash = (hash ^ p[i]) * 0x100000001B3ull;
  return hash;
}

// Records a series (its hash) as written. Returns 0 when it was written
// before, or when memory for the set runs out (the series is then kept).
static int FirstSeen(StoreMetrics* m, uint64_t hash) {
  if (hash == 0) hash = 1;  // 0 marks a free slot
  if ((m->seenCount + 1) * 2 > m->seenCapacity) {
    size_t capacity = m->seenCapacity ? m->seenCapacity * 2 : 256;
    uint64_t* table = (uint64_t*)calloc(capacity, sizeof *table);
    if (table == NULL) return 1;
    for (size_t i = 0; i < m->seenCapacity; i++) {
      if (m->seen[i] == 0) continue;
      size_t k = (size_t)(m->seen[i] % capacity);
      while (table[k] != 0) k = (k + 1) % capacity;
      table[k] = m->seen[i];
    }
    free(m->seen);
    m->seen = table;
    m->seenCapacity = capacity;
  }
  size_t k = (size_t)(hash % m->seenCapacity);
  while (m->seen[k] != 0) {
    if (m->seen[k] == hash) return 0;
    k = (k + 1) % m->seenCapacity;
  }
  m->seen[k] = hash;
  m->seenCount++;
  return 1;
}

// Appends one sample of family id: the name, the labels, the value text.
static void Sample(StoreMetrics* m, MetricFamilyId id, const MetricLabel* labels, size_t count, const char* value) {
  uint64_t hash = HashBytes(0xCBF29CE484222325ull, &id, sizeof id);
  for (size_t i = 0; i < count; i++) {
    hash = HashBytes(hash, labels[i].name, strlen(labels[i].name) + 1);
    hash = HashBytes(hash, labels[i].value, labels[i].length);
    hash = HashBytes(hash, "", 1);
  }
  if (!FirstSeen(m, hash)) return;
  OutText* out = &m->series[id];
  OutPuts(out, kFamilies[id].name);
  for (size_t i = 0; i < count; i++) {
    OutPrintf(out, "%s%s=\"", i == 0 ? "{" : ",", labels[i].name);
    OutPromLabelValue(out, labels[i].value, labels[i].length);
    OutPuts(out, "\"");
  }
  if (count > 0) OutPuts(out, "}");
  OutPrintf(out, " %s\n", value);
}

// A whole number as a sample value.
static void SampleNumber(StoreMetrics* m, MetricFamilyId id, const MetricLabel* labels, size_t count,
                         uint64_t value) {
  char text[32];
  snprintf(text, sizeof text, "%llu", (unsigned long long)value);
  Sample(m, id, labels, count, text);
}

// A figure in MB (units of 1048576 bytes) as bytes, unless not filled.
static void SampleMegabytes(StoreMetrics* m, MetricFamilyId id, const MetricLabel* labels, size_t count,
                            const FieldValue& v) {
  if (v.filled) SampleNumber(m, id, labels, count, (uint64_t)v.number * 1048576u);
}

// A percentage as a ratio, written exactly: 37 as 0.37, 100 as 1.
static void SamplePercent(StoreMetrics* m, MetricFamilyId id, const MetricLabel* labels, size_t count,
                          uint32_t percent) {
  char text[32];
  uint32_t whole = percent / 100, part = percent % 100;
  if (part == 0) snprintf(text, sizeof text, "%u", (unsigned)whole);
  else if (part % 10 == 0) snprintf(text, sizeof text, "%u.%u", (unsigned)whole, (unsigned)(part / 10));
  else snprintf(text, sizeof text, "%u.%02u", (unsigned)whole, (unsigned)part);
  Sample(m, id, labels, count, text);
}

// "OSInformation": the host's identity, start and memory.
static void AddOsInformation(StoreMetrics* m, const DecodedRecord* r) {
  const FieldValue* f = r->fields;
  char guid[39];
  FormatGuidText(f[kOsHostGuid].bytes, guid);
  MetricLabel info[4] = {{"os", f[kOsName].bytes, f[kOsName].length},
                         {"version", f[kOsVersion].bytes, f[kOsVersion].length},
                         {"build", f[kOsBuild].bytes, f[kOsBuild].length},
                         TextLabel("guid", guid)};
  Sample(m, kMetricInfo, info, 4, "1");
  int64_t seconds = 0;
  int known = m->localTimeToUnix != NULL ? m->localTimeToUnix(f[kOsStartTime].bytes, &seconds)
                                         : DateTimeToUnixSeconds(f[kOsStartTime].bytes, 0, &seconds);
  if (known) {
    char text[32];
    snprintf(text, sizeof text, "%lld", (long long)seconds);
    Sample(m, kMetricStartTime, NULL, 0, text);
  }
  SampleMegabytes(m, kMetricMemoryPhysical, NULL, 0, f[kOsTotalPhysMb]);
  SampleMegabytes(m, kMetricMemoryPhysicalAvailable, NULL, 0, f[kOsAvailPhysMb]);
  SampleMegabytes(m, kMetricMemoryPaging, NULL, 0, f[kOsTotalPageMb]);
  SampleMegabytes(m, kMetricMemoryPagingAvailable, NULL, 0, f[kOsAvailPageMb]);
}

// A "CPUUsage" row: one sample per window that has a figure.
static void AddCpuUsage(StoreMetrics* m, const DecodedRecord* r) {
  char cpu[16];
  snprintf(cpu, sizeof cpu, "%u", (unsigned)r->fields[kCpuProcessor].number);
  for (uint32_t i = kCpuBusy1; i <= kCpuBusy60; i++) {
    const FieldValue& v = r->fields[i];
    if (!v.filled) continue;
    // The window as Prometheus writes durations: "1min" is "1m".
    char window[16];
    snprintf(window, sizeof window, "%.*sm", (int)strcspn(r->desc->fields[i].jsonKey, "m"),
             r->desc->fields[i].jsonKey);
    MetricLabel labels[2] = {TextLabel("cpu", cpu), TextLabel("window", window)};
    SamplePercent(m, kMetricCpuBusy, labels, 2, v.number);
  }
}

// A "FileSystem" row: its volume ("C:") and file system (the name in the
// closing brackets of the description), size and space used.
static void AddVolume(StoreMetrics* m, const DecodedRecord* r) {
  const FieldValue& d = r->fields[kVolumeDescription];
  size_t driveLength = d.length >= 2 && d.bytes[1] == ':' ? 2 : d.length;
  size_t fsStart = 0, fsLength = 0;
  if (d.length >= 2 && d.bytes[d.length - 1] == ']') {
    for (size_t i = d.length - 1; i-- > 0;) {
      if (d.bytes[i] == '[') {
        fsStart = i + 1;
        fsLength = d.length - 1 - fsStart;
        break;
      }
    }
  }
  MetricLabel labels[2] = {{"volume", d.bytes, driveLength}, {"filesystem", d.bytes + fsStart, fsLength}};
  SampleMegabytes(m, kMetricVolumeSize, labels, 2, r->fields[kVolumeTotalMb]);
  SampleMegabytes(m, kMetricVolumeUsed, labels, 2, r->fields[kVolumeUsedMb]);
}

// A "SoftwareRunning" row: counted when running; its series, and the traps
// of a monitored one, only for a program the filter lets through.
static void AddProgram(StoreMetrics* m, const DecodedRecord* r) {
  const FieldValue& name = r->fields[kSoftwareName];
  MetricLabel labels[2] = {{"name", name.bytes, name.length}, TextLabel("trap", "start")};
  uint32_t state = r->fields[kSoftwareState].number;
  if (state == kSoftwareRunning) m->runningPrograms++;
  int monitored = r->fields[kSoftwareMonitored].number != 0;
  int included = monitored || (m->programInclude != NULL && ProgramNameMatches(m->programInclude, name.bytes, name.length));
  if (!included || (m->programExclude != NULL && ProgramNameMatches(m->programExclude, name.bytes, name.length)))
    return;
  if (state == kSoftwareRunning || state == kSoftwareNotRunning)
    SampleNumber(m, kMetricProgramRunning, labels, 1, state == kSoftwareRunning);
  if (!monitored) return;
  SampleNumber(m, kMetricProgramMonitored, labels, 2, r->fields[kSoftwareStartTrap].number);
  labels[1] = TextLabel("trap", "stop");
  SampleNumber(m, kMetricProgramMonitored, labels, 2, r->fields[kSoftwareStopTrap].number);
}

// Folds an ASCII letter to lower case; other bytes stay.
static uint8_t FoldCase(uint8_t c) { return c >= 'A' && c <= 'Z' ? (uint8_t)(c + 32) : c; }

// Whether the name matches the one pattern [p, pEnd): the usual wildcard
// walk that remembers the last '*' and retries from one byte further, so
// that no pattern costs more than pattern length times name length.
static int WildcardMatches(const char* p, const char* pEnd, const uint8_t* name, size_t length) {
  const char* star = NULL;
  size_t i = 0, starAt = 0;
  while (i < length) {
    if (p < pEnd && *p == '*') {
      star = p++;
      starAt = i;
    } else if (p < pEnd && (*p == '?' || FoldCase((uint8_t)*p) == FoldCase(name[i]))) {
      p++;
      i++;
    } else if (star != NULL) {
      p = star + 1;
      i = ++starAt;
    } else {
      return 0;
    }
  }
  while (p < pEnd && *p == '*') p++;
  return p == pEnd;
}

// Tries each '|'-separated pattern of the list in turn.
int ProgramNameMatches(const char* patterns, const uint8_t* name, size_t length) {
  const char* start = patterns;
  for (;;) {
    const char* end = strchr(start, '|');
    if (end == NULL) end = start + strlen(start);
    if (WildcardMatches(start, end, name, length)) return 1;
    if (*end == 0) return 0;
    start = end + 1;
  }
}

// "MibStatusArray": each suite MIB's presence and condition, and the
// server's overall condition.
static void AddMibStatus(StoreMetrics* m, const DecodedRecord* r) {
  for (uint32_t k = 0; k < r->entryCount; k++) {
    char mib[8];
    snprintf(mib, sizeof mib, "%u", (unsigned)(r->desc->entries->first + k));
    MetricLabel label = TextLabel("mib", mib);
    SampleNumber(m, kMetricMibFound, &label, 1, r->entries[k][kMibEntryFound].number);
    SampleNumber(m, kMetricMibCondition, &label, 1, r->entries[k][kMibEntryCondition].number);
  }
  SampleNumber(m, kMetricCondition, NULL, 0, r->fields[kMibArrayCondition].number);
}

// Sends the record to the families its table feeds; a value of a table
// the metrics do not show adds nothing.
void MetricsAddRecord(StoreMetrics* m, uint32_t keyIndex, const DecodedRecord* r) {
  if (r->desc->fields == kOsInformationFields) {
    AddOsInformation(m, r);
  } else if (r->desc->fields == kCpuUsageFields) {
    AddCpuUsage(m, r);
  } else if (r->desc->fields == kFileSystemFields) {
    AddVolume(m, r);
  } else if (r->desc->fields == kSoftwareRunningFields) {
    AddProgram(m, r);
  } else if (r->desc->fields == kMibStatusArrayFields) {
    AddMibStatus(m, r);
  } else if (r->desc->fields == kClientRowFields) {
    m->clientRows++;
  } else if (r->desc->fields == kClientModTimeFields) {
    int64_t seconds;
    if (r->fields[0].filled && DateTimeToUnixSeconds(r->fields[0].bytes, 1, &seconds))
      SampleNumber(m, kMetricClientsChanged, NULL, 0, (uint64_t)seconds);
  } else if (r->desc->fields == kMibStatsFields && keyIndex == kKeyHost) {
    uint64_t seconds;
    if (PassSpacingSeconds(r->fields[kMibStatsInterval].number, &seconds))
      SampleNumber(m, kMetricRefreshInterval, NULL, 0, seconds);
    else
      Sample(m, kMetricRefreshInterval, NULL, 0, "+Inf");
  } else if (r->desc->fields == kTrapDataFields && r->fields[0].length > 0 && m->keyWrittenKnown) {
    const char* kind = keyIndex == kKeySoftwareRunningTrap ? "process" : "generic";
    MetricLabel label = TextLabel("kind", kind);
    SampleNumber(m, kMetricTrapTime, &label, 1, (uint64_t)m->keyWritten);
  }
}

// Whole minutes above one minute, as the worker's one-minute wake-ups
// count them; the stored seconds are taken as the whole setting.
int PassSpacingSeconds(uint32_t storedSeconds, uint64_t* seconds) {
  if (storedSeconds >= kEndlessIntervalSeconds) return 0;
  *seconds = storedSeconds <= 60 ? storedSeconds : (storedSeconds + 59u) / 60u * 60u;
  return 1;
}

// The time of the key whose values are walked next.
void MetricsKeyWritten(StoreMetrics* m, int known, int64_t unixSeconds) {
  m->keyWrittenKnown = known;
  m->keyWritten = unixSeconds;
}

// One sample, without labels.
void MetricsLastPass(StoreMetrics* m, int64_t unixSeconds) {
  if (unixSeconds > 0) SampleNumber(m, kMetricLastPass, NULL, 0, (uint64_t)unixSeconds);
}

// One sample of the counter, without labels.
void MetricsPassCount(StoreMetrics* m, uint32_t passes) { SampleNumber(m, kMetricPasses, NULL, 0, passes); }

// The state set: every state named, the current one 1.
void MetricsAgentState(StoreMetrics* m, uint32_t sharedState) {
  for (uint32_t i = 0; i < sizeof kAgentStateNames / sizeof kAgentStateNames[0]; i++) {
    MetricLabel label = TextLabel("state", kAgentStateNames[i]);
    SampleNumber(m, kMetricAgentState, &label, 1, sharedState == i);
  }
}

// The client count is a sample once its table was read, also when 0.
void MetricsClientTableRead(StoreMetrics* m) { m->clientTableRead = 1; }

// The program count is a sample once its table was read, also when 0.
void MetricsProgramTableRead(StoreMetrics* m) { m->programTableRead = 1; }

// Keeps the patterns for the rows that come next.
void MetricsProgramFilter(StoreMetrics* m, const char* include, const char* exclude) {
  m->programInclude = include;
  m->programExclude = exclude;
}

// One sample, 0 or 1.
void MetricsStoreUp(StoreMetrics* m, int up) { SampleNumber(m, kMetricStoreUp, NULL, 0, up != 0); }

// One sample, 0 or 1.
void MetricsStateUp(StoreMetrics* m, int up) { SampleNumber(m, kMetricStateUp, NULL, 0, up != 0); }

// One sample, the version as its label.
void MetricsBuildInfo(StoreMetrics* m, const char* version) {
  MetricLabel label = TextLabel("version", version);
  Sample(m, kMetricBuildInfo, &label, 1, "1");
}

// Each family with samples: its HELP and TYPE lines, then its samples.
int MetricsWrite(const StoreMetrics* m, OutText* out) {
  for (uint32_t i = 0; i < kMetricFamilyCount; i++) {
    const OutText* series = &m->series[i];
    int clients = i == kMetricClients && m->clientTableRead;
    int programs = i == kMetricRunningPrograms && m->programTableRead;
    if (series->length == 0 && !clients && !programs) continue;
    const char* type = i == kMetricPasses ? "counter" : "gauge";
    OutPrintf(out, "# HELP %s %s\n# TYPE %s %s\n", kFamilies[i].name, kFamilies[i].help, kFamilies[i].name, type);
    if (clients) OutPrintf(out, "%s %u\n", kFamilies[i].name, (unsigned)m->clientRows);
    else if (programs) OutPrintf(out, "%s %u\n", kFamilies[i].name, (unsigned)m->runningPrograms);
    else OutAppend(out, series->data, series->length);
  }
  int cut = out->truncated;
  for (uint32_t i = 0; i < kMetricFamilyCount; i++) cut |= m->series[i].truncated;
  return !cut;
}
