// The agent host's summary of the store: the host's identity, the
// self-description records, traps, the row tables and the clients, printed
// after the start pass and after each timed pass.
#include "tools/hostsummary.h"

#include <stdio.h>
#include <string.h>

#include "contract/clients.h"
#include "contract/keytable.h"
#include "contract/records.h"
#include "contract/software.h"
#include "contract/storecatalog.h"
#include "tools/storedecode.h"
#include "tools/storeread.h"

// The local time as hh:mm:ss, offset by aheadMs from now.
void ClockText(char out[16], ULONGLONG aheadMs) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t;
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart += aheadMs * 10000ull;
  FILETIME utc, local;
  utc.dwLowDateTime = t.LowPart;
  utc.dwHighDateTime = t.HighPart;
  SYSTEMTIME st;
  if (!FileTimeToLocalFileTime(&utc, &local) || !FileTimeToSystemTime(&local, &st)) {
    snprintf(out, 16, "--:--:--");
    return;
  }
  snprintf(out, 16, "%02u:%02u:%02u", st.wHour, st.wMinute, st.wSecond);
}


// Prints one summary line: a label and a text.
static void SummaryLine(const char* label, const char* text) {
  printf("  %-13s %s\n", label, text);
}

// A value of the store read and decoded once from its description.
struct SummaryValue {
  StoreValue value;
  DecodedRecord record;
};

// Reads a known value of the store, checks its size and decodes it. Returns
// 1 when it is decoded (the caller then frees value); otherwise prints why
// under label and returns 0.
static int ReadKnown(uint32_t keyIndex, const char* name, const char* label, SummaryValue* v) {
  LONG status = ReadStoreValue(KeyTable[keyIndex], name, &v->value);
  char line[160];
  if (status == ERROR_FILE_NOT_FOUND) {
    snprintf(line, sizeof line, "\"%s\" missing", name);
    SummaryLine(label, line);
    return 0;
  }
  if (status != ERROR_SUCCESS) {
    snprintf(line, sizeof line, "\"%s\" cannot be read: error %ld", name, status);
    SummaryLine(label, line);
    return 0;
  }
  const RecordDesc* desc = FindRecordDesc(name, NULL);
  if (!DecodeRecord(desc, v->value.data, v->value.size, &v->record)) {
    snprintf(line, sizeof line, "%s: %u bytes, expected %u", name, (unsigned)v->value.size,
             desc != NULL ? (unsigned)desc->size : 0u);
    SummaryLine(label, line);
    FreeStoreValue(&v->value);
    return 0;
  }
  return 1;
}

// A field as the store reader's text shows it, in a buffer of the caller's.
static const char* FieldShown(const DecodedRecord* record, uint32_t field, char* buffer, size_t size) {
  OutText out;
  OutInit(&out, buffer, size);
  WriteFieldText(record, field, &out);
  return buffer;
}

// A short text value of the store (trap texts, suite version), readable.
static void SummaryText(uint32_t keyIndex, const char* name, const char* label) {
  SummaryValue v;
  if (!ReadKnown(keyIndex, name, label, &v)) return;
  char buffer[1200];
  OutText out;
  OutInit(&out, buffer, sizeof buffer);
  const FieldValue& text = v.record.fields[0];
  if (text.length == 0) OutPuts(&out, "(empty)");
  else {
    OutPuts(&out, "\"");
    OutReadable(&out, text.bytes, text.length);
    OutPuts(&out, "\"");
  }
  SummaryLine(label, buffer);
  FreeStoreValue(&v.value);
}

// The "CPUUsage" rows, one line per processor: its busy percentages over
// the 1, 5, 30 and 60 newest readings, "n/a" until enough readings exist.
static void SummaryProcessors(void) {
  DWORD count = 0;
  LONG status = CountStoreValues(KeyTable[kKeyCpuUsage], &count);
  char line[200];
  if (status != ERROR_SUCCESS) {
    snprintf(line, sizeof line, "the CPUUsage key cannot be read: error %ld", status);
    SummaryLine("Processors", line);
    return;
  }
  if (count == 0) {
    SummaryLine("Processors", "no CPUUsage rows");
    return;
  }
  SummaryLine("Processors", "busy over the last 1, 5, 30, 60 min");
  // Rows are numbered from 0 without gaps; the first missing one ends them.
  for (uint32_t row = 0; row < count; row++) {
    char name[32];
    FormatRowValueName(name, sizeof name, TVX_CPU_USAGE_VALUE_PREFIX, row);
    SummaryValue v;
    LONG read = ReadStoreValue(KeyTable[kKeyCpuUsage], name, &v.value);
    if (read != ERROR_SUCCESS) break;
    if (!DecodeRecord(FindRecordDesc(name, NULL), v.value.data, v.value.size, &v.record)) {
      snprintf(line, sizeof line, "%s: %u bytes, expected %u", name, (unsigned)v.value.size,
               (unsigned)ExpectedValueSize(name));
    } else {
      char f[4][32];
      for (int k = 0; k < 4; k++) FieldShown(&v.record, kCpuBusy1 + k, f[k], sizeof f[k]);
      snprintf(line, sizeof line, "CPU %u: %s, %s, %s, %s", (unsigned)v.record.fields[kCpuProcessor].number, f[0],
               f[1], f[2], f[3]);
    }
    SummaryLine("", line);
    FreeStoreValue(&v.value);
  }
}

// The rows of one table for ForEachStoreRow: the prefix of their names and
// the caller's visit.
template <typename Visit>
struct RowWalk {
  const RecordDesc* desc;
  Visit* visit;
};

// Decodes a value whose name is a row of the table and passes it to the
// caller's visit; values of another name or size are left out.
template <typename Visit>
static void VisitRowValue(const StoreValue* value, void* context) {
  RowWalk<Visit>* walk = (RowWalk<Visit>*)context;
  uint32_t row;
  DecodedRecord record;
  if (FindRecordDesc(value->name, &row) != walk->desc) return;
  if (!DecodeRecord(walk->desc, value->data, value->size, &record)) return;
  record.row = row;
  (*walk->visit)(record);
}

// Calls visit(record) for every row of a store table, decoded, in the order
// the key lists them. When the key does not open, says so on the summary
// line label and returns false. A walk that a read error ends (the agent
// deleted the key to rewrite it) says so on a line of its own after the
// rows seen.
template <typename Visit>
static bool ForEachStoreRow(uint32_t keyIndex, const char* prefix, const char* label, Visit visit) {
  HKEY key;
  LONG status = OpenStoreKey(KeyTable[keyIndex], &key);
  if (status != ERROR_SUCCESS) {
    char line[96];
    snprintf(line, sizeof line, "the %s key cannot be opened: error %ld", prefix, status);
    SummaryLine(label, line);
    return false;
  }
  char first[32];
  FormatRowValueName(first, sizeof first, prefix, 0);
  RowWalk<Visit> walk = {FindRecordDesc(first, NULL), &visit};
  status = ForEachStoreValue(key, VisitRowValue<Visit>, &walk);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    char line[128];
    snprintf(line, sizeof line, "(the %s table changed while it was read: error %ld)", prefix, status);
    SummaryLine(label, line);
  }
  return true;
}

// One line per "FileSystem" row: the volume, its size and use, in the
// order the key lists them.
static void SummaryVolumes(void) {
  int shown = 0;
  bool opened = ForEachStoreRow(kKeyFileSystem, TVX_FILESYSTEM_ROW_PREFIX, "Volumes", [&](const DecodedRecord& r) {
    char description[1100], line[1300];
    FieldShown(&r, kVolumeDescription, description, sizeof description);
    const FieldValue* f = r.fields;
    if (!f[kVolumeTotalMb].filled || !f[kVolumeUsedMb].filled || !f[kVolumePercentUsed].filled)
      snprintf(line, sizeof line, "%s  not measured", description);
    else
      snprintf(line, sizeof line, "%s  %u MB, %u MB used (%u %%)", description, (unsigned)f[kVolumeTotalMb].number,
               (unsigned)f[kVolumeUsedMb].number, (unsigned)f[kVolumePercentUsed].number);
    SummaryLine(shown == 0 ? "Volumes" : "", line);
    shown++;
  });
  if (opened && shown == 0) SummaryLine("Volumes", "no fixed volume");
}

// The running-software table: how many programs run, and which monitored
// programs changed state in the latest pass (also at their first look).
static void SummarySoftware(void) {
  enum { kChangesShown = 8 };
  unsigned rows = 0, running = 0, monitored = 0, changed = 0;
  char changes[kChangesShown * 400 + 32];  // names of up to 80 bytes, escaped
  OutText out;
  OutInit(&out, changes, sizeof changes);
  bool opened = ForEachStoreRow(kKeySoftwareRunning, TVX_SOFTWARE_ROW_PREFIX, "Programs", [&](const DecodedRecord& r) {
    const FieldValue* f = r.fields;
    rows++;
    running += f[kSoftwareState].number == kSoftwareRunning;
    if (!f[kSoftwareMonitored].number) return;
    monitored++;
    if (f[kSoftwareState].number == f[kSoftwarePrevious].number) return;
    if (changed < kChangesShown) {
      if (changed > 0) OutPuts(&out, "; ");
      OutReadable(&out, f[kSoftwareName].bytes, f[kSoftwareName].length < 80 ? f[kSoftwareName].length : 80);
      OutPuts(&out, ": ");
      WriteFieldText(&r, kSoftwareChange, &out);
    }
    changed++;
  });
  if (!opened) return;
  if (changed > kChangesShown) OutPrintf(&out, "; and %u more", changed - kChangesShown);
  char line[160];
  snprintf(line, sizeof line, "%u running (%u rows), %u monitored", running, rows, monitored);
  SummaryLine("Programs", line);
  if (monitored > 0) SummaryLine("Changed", changed > 0 ? changes : "none in this pass");
}

// Prints what the store holds now: the host's identity from "OSInformation",
// the self-description records, the trap text and the row counts, each
// figure as the store reader shows it.
void PrintSummary(const char* title, volatile uint32_t* state) {
  char clock[16], line[700], a[300], b[300], c[300];
  ClockText(clock, 0);
  printf("\n--- Store %s (%s) ---\n", title, clock);
  SummaryValue v;
  if (ReadKnown(kKeyHostComponent, "OSInformation", "OS", &v)) {
    const DecodedRecord* r = &v.record;
    SummaryLine("OS", FieldShown(r, kOsName, a, sizeof a));
    snprintf(line, sizeof line, "version %s, %s", FieldShown(r, kOsVersion, a, sizeof a),
             FieldShown(r, kOsBuild, b, sizeof b));
    SummaryLine("", line);
    snprintf(line, sizeof line, "%s; port 23 %s", FieldShown(r, kOsType, a, sizeof a),
             Port23Meaning((uint8_t)r->fields[kOsPort23].number));
    SummaryLine("OS type", line);
    SummaryLine("Host GUID", FieldShown(r, kOsHostGuid, a, sizeof a));
    SummaryLine("Started", FieldShown(r, kOsStartTime, a, sizeof a));
    snprintf(line, sizeof line, "physical %u MB (%u available), paging %u MB (%u available)",
             (unsigned)r->fields[kOsTotalPhysMb].number, (unsigned)r->fields[kOsAvailPhysMb].number,
             (unsigned)r->fields[kOsTotalPageMb].number, (unsigned)r->fields[kOsAvailPageMb].number);
    SummaryLine("Memory", line);
    snprintf(line, sizeof line, "web port %s, suite shares %s", FieldShown(r, kOsWebPort, a, sizeof a),
             FieldShown(r, kOsSuiteShares, b, sizeof b));
    SummaryLine("Web, shares", line);
    FreeStoreValue(&v.value);
  }
  if (ReadKnown(kKeyHost, "MibStats", "MibStats", &v)) {
    const FieldValue* f = v.record.fields;
    snprintf(line, sizeof line, "MIB %u, condition %u, interval %s", (unsigned)f[kMibStatsNumber].number,
             (unsigned)f[kMibStatsCondition].number, FieldShown(&v.record, kMibStatsInterval, a, sizeof a));
    SummaryLine("MibStats", line);
    FreeStoreValue(&v.value);
  }
  if (ReadKnown(kKeyHost, "SoftwareRevisions", "Module", &v)) {
    const DecodedRecord* r = &v.record;
    if (r->fields[kRevisionsEntryCount].number > 0)
      snprintf(line, sizeof line, "%.128s %.14s \"%.200s\", MIB revision %s", FieldShown(r, kRevisionsFile, a, sizeof a),
               FieldShown(r, kRevisionsVersion, b, sizeof b), FieldShown(r, kRevisionsDescription, c, sizeof c),
               FieldShown(r, kRevisionsRevision, clock, sizeof clock));
    else
      snprintf(line, sizeof line, "no module entry, MIB revision %s", FieldShown(r, kRevisionsRevision, a, sizeof a));
    SummaryLine("Module", line);
    FreeStoreValue(&v.value);
  }
  if (ReadKnown(kKeyMibStatusArray, "MibStatusArray", "Suite MIBs", &v)) {
    const DecodedRecord* r = &v.record;
    char found[160] = "";
    size_t used = 0;
    for (uint32_t k = 0; k < r->entryCount; k++) {
      if (r->entries[k][kMibEntryFound].number == 0) continue;
      int n = snprintf(found + used, sizeof found - used, "%s%u", used ? ", " : "",
                       (unsigned)(kMibStatusEntries.first + k));
      if (n > 0 && (size_t)n < sizeof found - used) used += (size_t)n;
    }
    char flags[96];
    FormatHostFlagsText((uint8_t)r->fields[kMibArrayHostFlags].number, flags, sizeof flags);
    snprintf(line, sizeof line, "found %s; overall condition %u; host flags %s", used ? found : "none",
             (unsigned)r->fields[kMibArrayCondition].number, flags);
    SummaryLine("Suite MIBs", line);
    FreeStoreValue(&v.value);
  }
  SummaryText(kKeySoftwareVersion, "AgentsVer", "Suite version");
  SummaryText(kKeyGenericTrap, "TrapData", "Generic trap");
  DWORD cpu = 0, fs = 0, sw = 0;
  CountStoreValues(KeyTable[kKeyCpuUsage], &cpu);
  CountStoreValues(KeyTable[kKeyFileSystem], &fs);
  CountStoreValues(KeyTable[kKeySoftwareRunning], &sw);
  snprintf(line, sizeof line, "CPUUsage %lu, FileSystem %lu, SoftwareRunning %lu", (unsigned long)cpu,
           (unsigned long)fs, (unsigned long)sw);
  SummaryLine("Rows", line);
  SummaryProcessors();
  SummaryVolumes();
  SummarySoftware();
  SummaryText(kKeySoftwareRunningTrap, TVX_PROCESS_TRAP_VALUE, "Process trap");
  DWORD clients = 0;
  CountStoreValues(KeyTable[kKeyClientsTable], &clients);
  StoreValue stamp;
  char when[40] = "";
  const char* missing = "no \"ClientModTime\"";
  if (ReadStoreValue(KeyTable[kKeyClients], TVX_CLIENT_MODTIME_VALUE, &stamp) == ERROR_SUCCESS) {
    missing = FormatClientModTime(stamp.data, stamp.size, when) ? NULL : "\"ClientModTime\" all zero";
    FreeStoreValue(&stamp);
  }
  if (missing != NULL) snprintf(line, sizeof line, "%lu in the table, %s", (unsigned long)clients, missing);
  else snprintf(line, sizeof line, "%lu in the table, changed %s UTC", (unsigned long)clients, when);
  SummaryLine("Clients", line);
  if (state != NULL) {
    snprintf(line, sizeof line, "%u (%s)", (unsigned)*state, SharedStateMeaning(*state));
    SummaryLine("SharedState", line);
  }
  printf("(all values: tvxstore.exe)\n");
  fflush(stdout);
}
