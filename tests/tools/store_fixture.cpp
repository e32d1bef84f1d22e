// A hand-built host store for the tests of the store reader's metrics:
// "store_fixture.exe write" writes it into the registry of the Wine prefix
// (volatile keys below HKEY_LOCAL_MACHINE\SYSTEM\TarvexHost, the client
// table below TarvexPermanent), "store_fixture.exe hold" writes it with a
// pass stamp naming itself, says "ready" and runs until it is ended: Wine's server, and with it the
// volatile keys, lasts only while a Wine process runs, so the test keeps
// this one running. "store_fixture.exe trap TEXT" sets the generic trap
// text; "store_fixture.exe remove" deletes the store. "store_fixture.exe
// write healthy" writes a store whose figures raise no warning (one
// processor at 20 %, C: half used, condition OK), and "store_fixture.exe
// state N" loads tvxmhost.dll from its own folder, sets the shared
// section's SharedState to N, says "ready" and runs until it is ended, as
// a running agent's process would hold it, writing a pass stamp that names
// itself every second as the agent's passes would (the writes put it
// back); "store_fixture.exe wait" only
// runs until it is ended, so that Wine's server, and with it the volatile
// store, outlives the other processes. It
// holds four processors (one figure not filled yet), a measured and an
// unmeasured volume, programs with odd names (quotes, backslashes, a line
// feed, bytes above 0x7F), a monitored program that does not run, two
// clients and the MIB status of two suite MIBs.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "contract/clients.h"
#include "contract/keytable.h"
#include "contract/passstamp.h"
#include "contract/records.h"
#include "contract/software.h"
#include "jsonparse.h"
#include "tools/agentdll.h"

// Writes one REG_BINARY value below HKEY_LOCAL_MACHINE\SYSTEM\<KeyTable path>,
// creating the key volatile when the path is below TarvexHost.
static bool Put(uint32_t index, const char* name, const void* data, DWORD size) {
  char path[16 + kKeyTableSlot];
  snprintf(path, sizeof path, "SYSTEM\\%s", KeyTable[index]);
  DWORD options = strncmp(KeyTable[index], "TarvexHost", 10) == 0 ? REG_OPTION_VOLATILE : 0;
  HKEY key;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, options, KEY_ALL_ACCESS, NULL, &key, NULL);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExA(key, name, 0, REG_BINARY, (const BYTE*)data, size);
    RegCloseKey(key);
  }
  if (status != ERROR_SUCCESS) fprintf(stderr, "store_fixture: %s\\%s: error %ld\n", path, name, status);
  return status == ERROR_SUCCESS;
}

// Writes a row of a table as prefix and row number.
static bool PutRow(uint32_t index, const char* prefix, uint32_t row, const void* data, DWORD size) {
  char name[64];
  FormatRowValueName(name, sizeof name, prefix, row);
  return Put(index, name, data, size);
}

// The pass stamp of count passes, all whole, the last a moment ago, as if
// this process, which stands in for the agent, had run them.
static bool WriteOwnStamp(uint32_t count) {
  FILETIME made, exited, kernel, user, now;
  GetProcessTimes(GetCurrentProcess(), &made, &exited, &kernel, &user);
  GetSystemTimeAsFileTime(&now);
  PassStampRecord stamp = {};
  stamp.format = kPassStampFormat;
  stamp.processId = GetCurrentProcessId();
  stamp.processCreated = ((uint64_t)made.dwHighDateTime << 32) | made.dwLowDateTime;
  stamp.sequenceStarted = stamp.processCreated;
  stamp.lastEnded = ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime;
  stamp.passCount = count;
  stamp.wholeCount = count;
  stamp.lastKind = kStampPassTimed;
  stamp.lastWholeEnded = stamp.lastEnded;
  return Put(kKeyHost, TVX_PASS_STAMP_VALUE, &stamp, sizeof stamp);
}

static bool WriteStore() {
  bool ok = true;
  OsInformationRecord os = {};
  strcpy(os.name, "Microsoft Windows Server 2003 \"R2\" Enterprise x64");
  strcpy(os.version, "5.2");
  strcpy(os.build, "Service Pack 2, Build 3790");
  os.osType = 17;
  os.port23 = 3;
  for (int i = 0; i < 16; i++) os.hostGuid[i] = (uint8_t)(0x10 + i);
  const uint8_t start[7] = {0x07, 0xEA, 12, 24, 9, 30, 0};  // 2026-12-24 09:30:00
  memcpy(os.startYear, start, 7);
  os.always1 = 1;
  os.httpPort = 0xFFFFFFFFu;  // no web agent: not filled
  os.totalPhysMb = 8192;
  os.availPhysMb = 3000;
  os.totalPageMb = 12288;
  os.availPageMb = 9000;
  ok &= Put(kKeyHostComponent, "OSInformation", &os, sizeof os);

  MibStatsRecord mib = {kHostMibNumber, 2, {0, 0}, 60};
  ok &= Put(kKeyHost, "MibStats", &mib, sizeof mib);


  const uint32_t figures[4][4] = {{37, 20, 10, 5}, {100, 100, 100, 100}, {0, 0, 0, 0}, {5, 3, 2, 0xFFFFFFFFu}};
  for (uint32_t cpu = 0; cpu < 4; cpu++) {
    CpuUsageRecord row = {cpu, {figures[cpu][0], figures[cpu][1], figures[cpu][2], figures[cpu][3]}};
    ok &= PutRow(kKeyCpuUsage, TVX_CPU_USAGE_VALUE_PREFIX, cpu, &row, sizeof row);
  }

  FileSystemRecord c = {0, "C:System [NTFS]", 40960, 30720, 0, 75, 10485760, 7864320};
  ok &= PutRow(kKeyFileSystem, TVX_FILESYSTEM_ROW_PREFIX, 0, &c, sizeof c);
  FileSystemRecord e = {1, "E: [RAW]", 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
  ok &= PutRow(kKeyFileSystem, TVX_FILESYSTEM_ROW_PREFIX, 1, &e, sizeof e);

  struct Program {
    const char* name;
    uint8_t state, previous, flags;
  } programs[] = {
      {"say \"hi\".exe", kSoftwareRunning, kSoftwareRunning, 0},
      {"back\\slash.exe", kSoftwareRunning, kSoftwareNotRunning, 0},
      {"caf\xE9 \x80\xFF.exe", kSoftwareRunning, kSoftwareRunning, 0},
      {"line\nfeed.exe", kSoftwareRunning, kSoftwareRunning, 0},
      {"watched.exe", kSoftwareNotRunning, kSoftwareRunning, '3'},
  };
  for (uint32_t i = 0; i < sizeof programs / sizeof programs[0]; i++) {
    SoftwareRunningRecord row = {};
    row.index = i;
    row.state = programs[i].state;
    row.previousState = programs[i].previous;
    row.monitorFlags = programs[i].flags;
    strcpy(row.name, programs[i].name);
    ok &= PutRow(kKeySoftwareRunning, TVX_SOFTWARE_ROW_PREFIX, i, &row, sizeof row);
  }

  for (uint32_t i = 0; i < 2; i++) {
    ClientRow row;
    memset(&row, 0, sizeof row);
    row.index = i;
    snprintf(row.computerName, sizeof row.computerName, "ADMIN-%u", (unsigned)i);
    memset(row.ipxNetwork, 0xFF, 10);
    const uint8_t ip[4] = {10, 0, 0, (uint8_t)(10 + i)};
    memcpy(row.ipv4, ip, 4);
    row.communityLength = 6;
    row.guid[0] = (uint8_t)(i + 1);
    ok &= PutRow(kKeyClientsTable, TVX_CLIENT_ROW_PREFIX, i, &row, sizeof row);
  }
  const uint8_t changed[8] = {0x07, 0xEA, 13, 25, 8, 0, 0, 0};  // 2026-12-24 08:00:00 UTC
  ok &= Put(kKeyClients, TVX_CLIENT_MODTIME_VALUE, changed, sizeof changed);

  MibStatusArrayRecord status = {};
  status.entries[0].found = 1;
  status.entries[0].condition = 3;
  status.entries[kHostMibNumber] = {1, 2, 1, 22};
  status.entries[16] = {1, 3, 2, 7};
  ok &= Put(kKeyMibStatusArray, "MibStatusArray", &status, sizeof status);

  char trap[kTrapDataSize] = "disk \"C:\" at 95% \\ replace";
  ok &= Put(kKeyGenericTrap, "TrapData", trap, sizeof trap);
  char processTrap[kTrapDataSize] = "Process watched.exe has stopped.";
  ok &= Put(kKeySoftwareRunningTrap, "TrapData", processTrap, sizeof processTrap);
  return ok;
}

// A store with no figure above the alert thresholds: interval 60 s, one
// processor at 20 % over every window, C: half used, condition OK.
static bool WriteHealthyStore() {
  MibStatsRecord mib = {kHostMibNumber, 2, {0, 0}, 60};
  bool ok = Put(kKeyHost, "MibStats", &mib, sizeof mib);
  CpuUsageRecord cpu = {0, {20, 20, 20, 20}};
  ok &= PutRow(kKeyCpuUsage, TVX_CPU_USAGE_VALUE_PREFIX, 0, &cpu, sizeof cpu);
  FileSystemRecord c = {0, "C:System [NTFS]", 40960, 20480, 0, 50, 10485760, 5242880};
  ok &= PutRow(kKeyFileSystem, TVX_FILESYSTEM_ROW_PREFIX, 0, &c, sizeof c);
  SoftwareRunningRecord row = {};
  row.state = kSoftwareRunning;
  row.previousState = kSoftwareRunning;
  strcpy(row.name, "a.exe");
  ok &= PutRow(kKeySoftwareRunning, TVX_SOFTWARE_ROW_PREFIX, 0, &row, sizeof row);
  MibStatusArrayRecord status = {};
  status.entries[0].found = 1;
  status.entries[0].condition = 1;
  ok &= Put(kKeyMibStatusArray, "MibStatusArray", &status, sizeof status);
  return ok;
}

// Holds the library loaded with its SharedState set to state, until ended.
static int HoldState(uint32_t state) {
  HMODULE module = LoadAgentDll(NULL);
  volatile uint32_t* word = module != NULL ? FindSharedState(module) : NULL;
  if (word == NULL) {
    fprintf(stderr, "store_fixture: the shared section of %s cannot be reached: error %lu\n", TVX_AGENT_DLL_NAME,
            (unsigned long)GetLastError());
    return 1;
  }
  *word = state;
  // As the agent's passes do, a new stamp every second, naming this
  // process: whatever store the test writes meanwhile has a fresh last pass
  // of a process that runs.
  WriteOwnStamp(1);
  printf("ready\n");
  fflush(stdout);
  for (uint32_t count = 2;; count++) {
    Sleep(1000);
    WriteOwnStamp(count);
  }
  return 0;
}

// Values another process plants in "TarvexHost\Host": a copy of the C:
// row sized 1 MB and a processor row of 99 % (names the catalogue keeps in
// other keys), and values named by 255 bytes of 0xE9 and of 0x01.
static bool PlantValues() {
  FileSystemRecord c = {0, "C:System [NTFS]", 1, 1, 0, 100, 256, 256};
  bool ok = PutRow(kKeyHost, TVX_FILESYSTEM_ROW_PREFIX, 0, &c, sizeof c);
  CpuUsageRecord cpu = {0, {99, 99, 99, 99}};
  ok &= PutRow(kKeyHost, TVX_CPU_USAGE_VALUE_PREFIX, 0, &cpu, sizeof cpu);
  char name[256];
  for (int fill : {0xE9, 0x01}) {
    memset(name, fill, 255);
    name[255] = 0;
    ok &= Put(kKeyHost, name, &c, sizeof c);
  }
  return ok;
}

// Parses the JSON document in the file and prints one line per value:
// the key's path, the value's name (bytes outside printable ASCII as '?')
// and "record" or "unknown". Returns 1 when it is not valid JSON.
static int CheckJson(const char* file) {
  FILE* f = fopen(file, "rb");
  if (f == NULL) return 1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  JsonValue tree;
  size_t at = 0;
  if (!JsonParser::Parse(text, &tree, &at)) {
    fprintf(stderr, "store_fixture: not valid JSON at byte %zu of %zu\n", at, text.size());
    return 1;
  }
  const JsonValue* keys = tree.Get("keys");
  if (keys == NULL) return 1;
  for (const JsonValue& key : keys->items) {
    const JsonValue* path = key.Get("path");
    const JsonValue* values = key.Get("values");
    if (path == NULL || values == NULL) continue;
    for (const JsonValue& value : values->items) {
      const JsonValue* name = value.Get("name");
      std::string shown = name != NULL ? name->text : "";
      for (char& ch : shown)
        if (ch < 0x20 || ch > 0x7E) ch = '?';
      printf("%s\t%s\t%s\n", path->text.c_str(), shown.c_str(), value.Get("record") != NULL ? "record" : "unknown");
    }
  }
  return 0;
}

static void RemoveStore() {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost");
  char path[16 + kKeyTableSlot];
  snprintf(path, sizeof path, "SYSTEM\\%s", KeyTable[kKeyClients]);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, path);
}

// Deletes the store but puts back the pass stamp it held: the stamp of a
// process that stands in for the agent ("state N") outlives the store the
// test writes again beside it.
static void RemoveStoreKeepingStamp() {
  PassStampRecord stamp;
  DWORD size = sizeof stamp, type = 0;
  bool kept = RegGetValueA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host", TVX_PASS_STAMP_VALUE, RRF_RT_REG_BINARY,
                           &type, &stamp, &size) == ERROR_SUCCESS &&
              size == sizeof stamp;
  RemoveStore();
  if (kept) Put(kKeyHost, TVX_PASS_STAMP_VALUE, &stamp, sizeof stamp);
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "write") == 0) {
    RemoveStoreKeepingStamp();
    return WriteStore() ? 0 : 1;
  }
  if (argc == 2 && strcmp(argv[1], "hold") == 0) {
    RemoveStore();
    if (!WriteStore() || !WriteOwnStamp(3)) return 1;
    printf("ready\n");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "write") == 0 && strcmp(argv[2], "healthy") == 0) {
    RemoveStoreKeepingStamp();
    return WriteHealthyStore() ? 0 : 1;
  }
  if (argc == 3 && strcmp(argv[1], "state") == 0) return HoldState((uint32_t)strtoul(argv[2], NULL, 10));
  if (argc == 2 && strcmp(argv[1], "wait") == 0) {
    printf("ready\n");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "trap") == 0) {
    char trap[kTrapDataSize] = {};
    strncpy(trap, argv[2], sizeof trap - 1);
    return Put(kKeyGenericTrap, "TrapData", trap, sizeof trap) ? 0 : 1;
  }
  if (argc == 2 && strcmp(argv[1], "plant") == 0) return PlantValues() ? 0 : 1;
  if (argc == 3 && strcmp(argv[1], "checkjson") == 0) return CheckJson(argv[2]);
  if (argc == 2 && strcmp(argv[1], "remove") == 0) {
    RemoveStore();
    return 0;
  }
  fprintf(stderr, "usage: store_fixture.exe write [healthy]|hold|plant|remove|wait, trap TEXT, state N, or checkjson FILE\n");
  return 2;
}
