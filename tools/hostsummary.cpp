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

// Reads a known value of the store and checks its size. Returns 1 when it
// can be parsed; otherwise prints why under label and returns 0.
static int ReadKnown(uint32_t keyIndex, const char* name, const char* label, StoreValue* value) {
  LONG status = ReadStoreValue(KeyTable[keyIndex], name, value);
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
  size_t expected = ExpectedValueSize(name);
  if (value->size != expected) {
    snprintf(line, sizeof line, "%s: %u bytes, expected %u", name, (unsigned)value->size, (unsigned)expected);
    SummaryLine(label, line);
    FreeStoreValue(value);
    return 0;
  }
  return 1;
}

// A short text value of the store (trap texts, suite version), readable.
static void SummaryText(uint32_t keyIndex, const char* name, const char* label) {
  StoreValue value;
  if (!ReadKnown(keyIndex, name, label, &value)) return;
  char buffer[1200];
  OutText out;
  OutInit(&out, buffer, sizeof buffer);
  size_t n = FieldTextLength(value.data, value.size);
  if (n == 0) OutPuts(&out, "(empty)");
  else {
    OutPuts(&out, "\"");
    OutReadable(&out, value.data, n);
    OutPuts(&out, "\"");
  }
  SummaryLine(label, buffer);
  FreeStoreValue(&value);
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
    StoreValue value;
    if (ReadStoreValue(KeyTable[kKeyCpuUsage], name, &value) != ERROR_SUCCESS) break;
    CpuUsageView cpu;
    if (!ParseCpuUsage(value.data, value.size, &cpu)) {
      snprintf(line, sizeof line, "%s: %u bytes, expected %u", name, (unsigned)value.size,
               (unsigned)ExpectedValueSize(name));
    } else {
      char f[4][32];
      for (int k = 0; k < 4; k++) FormatCpuFigure(cpu.utilisation[k], f[k], sizeof f[k]);
      snprintf(line, sizeof line, "CPU %u: %s, %s, %s, %s", (unsigned)cpu.index, f[0], f[1], f[2], f[3]);
    }
    SummaryLine("", line);
    FreeStoreValue(&value);
  }
}

// The rows of one table for ForEachStoreRow: the prefix of their names and
// the caller's visit.
template <typename Visit>
struct RowWalk {
  const char* prefix;
  Visit* visit;
};

// Passes a value to the caller's visit when its name is a row of the table.
template <typename Visit>
static void VisitRowValue(const StoreValue* value, void* context) {
  RowWalk<Visit>* walk = (RowWalk<Visit>*)context;
  uint32_t row;
  if (ParseRowValueName(value->name, walk->prefix, &row)) (*walk->visit)(*value);
}

// Calls visit(value) for every row of a store table whose name is prefix
// and a row number, in the order the key lists them. When the key does not
// open, says so on the summary line label and returns false. A walk that a
// read error ends (the agent deleted the key to rewrite it) says so on a
// line of its own after the rows seen.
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
  RowWalk<Visit> walk = {prefix, &visit};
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
  bool opened = ForEachStoreRow(kKeyFileSystem, TVX_FILESYSTEM_ROW_PREFIX, "Volumes", [&](const StoreValue& value) {
    FileSystemView fs;
    if (!ParseFileSystemRow(value.data, value.size, &fs)) return;
    char description[1100], line[1300];
    OutText out;
    OutInit(&out, description, sizeof description);
    OutReadable(&out, (const uint8_t*)fs.description, strlen(fs.description));
    if (fs.totalMb == 0xFFFFFFFFu || fs.usedMb == 0xFFFFFFFFu || fs.percentUsed == 0xFFFFFFFFu)
      snprintf(line, sizeof line, "%s  not measured", description);
    else
      snprintf(line, sizeof line, "%s  %u MB, %u MB used (%u %%)", description, (unsigned)fs.totalMb,
               (unsigned)fs.usedMb, (unsigned)fs.percentUsed);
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
  bool opened = ForEachStoreRow(kKeySoftwareRunning, TVX_SOFTWARE_ROW_PREFIX, "Programs", [&](const StoreValue& value) {
    SoftwareRunningView row;
    if (!ParseSoftwareRunning(value.data, value.size, &row)) return;
    rows++;
    running += row.state == kSoftwareRunning;
    if (!MonitorKeepsRow(row.monitorFlags)) return;
    monitored++;
    if (row.state == row.previousState) return;
    if (changed < kChangesShown) {
      if (changed > 0) OutPuts(&out, "; ");
      OutReadable(&out, (const uint8_t*)row.name, strlen(row.name) < 80 ? strlen(row.name) : 80);
      OutPrintf(&out, ": %s", SoftwareChangeMeaning(row.state, row.previousState));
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
// the self-description records, the trap text and the row counts.
void PrintSummary(const char* title, volatile uint32_t* state) {
  char clock[16], line[700];
  ClockText(clock, 0);
  printf("\n--- Store %s (%s) ---\n", title, clock);
  StoreValue value;
  if (ReadKnown(kKeyHostComponent, "OSInformation", "OS", &value)) {
    OsInformationView os;
    ParseOsInformation(value.data, value.size, &os);
    snprintf(line, sizeof line, "%s", os.name);
    SummaryLine("OS", line);
    snprintf(line, sizeof line, "version %s, %s", os.version, os.build);
    SummaryLine("", line);
    snprintf(line, sizeof line, "%u (%s); port 23 %s", os.osType, OsTypeMeaning(os.osType), Port23Meaning(os.port23));
    SummaryLine("OS type", line);
    SummaryLine("Host GUID", os.hostGuid);
    SummaryLine("Started", os.startTime);
    snprintf(line, sizeof line, "physical %u MB (%u available), paging %u MB (%u available)", (unsigned)os.totalPhysMb,
             (unsigned)os.availPhysMb, (unsigned)os.totalPageMb, (unsigned)os.availPageMb);
    SummaryLine("Memory", line);
    char port[16];
    if (os.webPort == 0xFFFFFFFFu) snprintf(port, sizeof port, "none");
    else snprintf(port, sizeof port, "%u", (unsigned)os.webPort);
    snprintf(line, sizeof line, "web port %s, suite shares %u", port, (unsigned)os.suiteShareCount);
    SummaryLine("Web, shares", line);
    FreeStoreValue(&value);
  }
  if (ReadKnown(kKeyHost, "MibStats", "MibStats", &value)) {
    MibStatsView mib;
    ParseMibStats(value.data, value.size, &mib);
    snprintf(line, sizeof line, "MIB %u, condition %u, interval %u s", mib.mibNumber, mib.condition,
             (unsigned)mib.intervalSeconds);
    SummaryLine("MibStats", line);
    FreeStoreValue(&value);
  }
  if (ReadKnown(kKeyHost, "SoftwareRevisions", "Module", &value)) {
    SoftwareRevisionsView rev;
    ParseSoftwareRevisions(value.data, value.size, &rev);
    const char* version = rev.version;
    while (*version == ' ') version++;
    if (rev.entryCount > 0)
      snprintf(line, sizeof line, "%.128s %.14s \"%.200s\", MIB revision %u.%u", rev.fileName, version,
               rev.description, rev.revisionMajor, rev.revisionMinor);
    else
      snprintf(line, sizeof line, "no module entry, MIB revision %u.%u", rev.revisionMajor, rev.revisionMinor);
    SummaryLine("Module", line);
    FreeStoreValue(&value);
  }
  if (ReadKnown(kKeyMibStatusArray, "MibStatusArray", "Suite MIBs", &value)) {
    MibStatusArrayView status;
    ParseMibStatusArray(value.data, value.size, &status);
    char found[160] = "";
    size_t used = 0;
    for (uint32_t m = 1; m < 23; m++) {
      if (status.mibs[m].found == 0) continue;
      int n = snprintf(found + used, sizeof found - used, "%s%u", used ? ", " : "", (unsigned)m);
      if (n > 0 && (size_t)n < sizeof found - used) used += (size_t)n;
    }
    char flags[96];
    FormatHostFlagsText(status.hostFlags, flags, sizeof flags);
    snprintf(line, sizeof line, "found %s; overall condition %u; host flags %s", used ? found : "none",
             (unsigned)status.overallCondition, flags);
    SummaryLine("Suite MIBs", line);
    FreeStoreValue(&value);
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
  char when[40] = "";
  const char* stamp = "no \"ClientModTime\"";
  if (ReadStoreValue(KeyTable[kKeyClients], TVX_CLIENT_MODTIME_VALUE, &value) == ERROR_SUCCESS) {
    stamp = FormatClientModTime(value.data, value.size, when) ? NULL : "\"ClientModTime\" all zero";
    FreeStoreValue(&value);
  }
  if (stamp != NULL) snprintf(line, sizeof line, "%lu in the table, %s", (unsigned long)clients, stamp);
  else snprintf(line, sizeof line, "%lu in the table, changed %s UTC", (unsigned long)clients, when);
  SummaryLine("Clients", line);
  if (state != NULL) {
    snprintf(line, sizeof line, "%u (%s)", (unsigned)*state, SharedStateMeaning(*state));
    SummaryLine("SharedState", line);
  }
  printf("(all values: tvxstore.exe)\n");
  fflush(stdout);
}

