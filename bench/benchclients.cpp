// The client pickup's cases of bench_pass; see benchclients.h.
//
// Each round's pass finds the table as the pass before left it and one new
// client file in the drop directory. Before each round (outside the
// timing) the new client of the round before, or the row that the floor's
// replay wrote again, is deleted, and a pickup of its own takes a file of
// row 0's client: the table is then what the agent's last write left, as in
// a pass that follows a pass, and the new client becomes row 17 (or 2000)
// in every round.
#include "bench/benchclients.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include <string>

#include "clients/clients.h"
#include "contract/clients.h"
#include "contract/settings.h"
#include "frame/shared.h"
#include "platform/platform.h"
#include "store/clienttable.h"

namespace {

#define BENCH_TABLE_PATH "SYSTEM\\TarvexPermanent\\Host\\Component\\Clients\\Table"
#define NEW_CLIENT_FILE "newclient.ini"
#define SETTLING_FILE "settle.ini"
const uint32_t kNewClient = 0xB0B0B0B0;  // the new client's number, beyond every row's

std::string s_dropDirectory;
uint32_t s_rows;              // rows of the table when a round begins
void (*s_readingDue)(void);  // before each round, as the timed pass case does

// The default drop directory expands to the benchmark's own.
DWORD WINAPI BenchDropDirectory(LPCSTR, LPSTR out, DWORD size) {
  snprintf(out, size, "%s", s_dropDirectory.c_str());
  return (DWORD)s_dropDirectory.size() + 1;
}

// The GUID of client i: its number in the first four bytes.
void ClientGuid(uint32_t i, uint8_t* guid) {
  memset(guid, 0x5C, kClientGuidSize);
  memcpy(guid, &i, sizeof i);
}

// The row of client i at index i, as a client file of its name and GUID
// makes it.
ClientRow TableRow(uint32_t i) {
  ClientRow row;
  memset(&row, 0, sizeof row);
  memset((uint8_t*)&row + 20, 0xFF, 20);
  row.index = i;
  snprintf(row.computerName, sizeof row.computerName, "CLIENT%04u", (unsigned)i);
  ClientGuid(i, row.guid);
  return row;
}

// The value name of row i ("ClientTable%03X").
std::string RowName(uint32_t i) {
  char name[32];
  snprintf(name, sizeof name, "ClientTable%03X", (unsigned)i);
  return name;
}

// Makes the Table key hold rows 0 to n - 1 and nothing else.
void FillTable(uint32_t n) {
  HKEY table;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, BENCH_TABLE_PATH, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &table, NULL) !=
      ERROR_SUCCESS) {
    fprintf(stderr, "bench_pass: the client table cannot be made\n");
    exit(1);
  }
  RegDeleteTreeA(table, NULL);
  for (uint32_t i = 0; i < n; i++) {
    ClientRow row = TableRow(i);
    RegSetValueExA(table, RowName(i).c_str(), 0, REG_BINARY, (const BYTE*)&row, sizeof row);
  }
  RegCloseKey(table);
}

// Deletes row i, bare.
void DeleteRow(uint32_t i) {
  HKEY table;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, BENCH_TABLE_PATH, 0, KEY_SET_VALUE, &table) != ERROR_SUCCESS) return;
  RegDeleteValueA(table, RowName(i).c_str());
  RegCloseKey(table);
}

// Writes a client file of client i (its name, an address and its GUID) into
// the drop directory.
void PlantClientFile(const char* file, uint32_t i) {
  uint8_t guid[kClientGuidSize];
  ClientGuid(i, guid);
  char text[256];
  int n = snprintf(text, sizeof text, "[ClientData]\r\nComputerName=CLIENT%04u\r\nNetworkAddressIP=10.1.2.3\r\nGUID=",
                   (unsigned)(i % 10000));
  for (size_t b = 0; b < sizeof guid; b++) n += snprintf(text + n, sizeof text - n, "%02X", guid[b]);
  n += snprintf(text + n, sizeof text - n, "\r\n");
  std::string path = s_dropDirectory + "\\" + file;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == NULL) {
    fprintf(stderr, "bench_pass: cannot write %s\n", path.c_str());
    exit(1);
  }
  fwrite(text, 1, (size_t)n, f);
  fclose(f);
}

// Before a round: the table back to its rows, left as by the agent's own
// write, and the new client's file waiting.
void SetUpRound(void) {
  s_readingDue();
  DeleteRow(s_rows);
  PlantClientFile(SETTLING_FILE, 0);
  CollectClients(&g_shared.clientCount);
  PlantClientFile(NEW_CLIENT_FILE, kNewClient);
}

// Before a replay of the round's calls: the new client's row not there and
// its file waiting, as the round's pass found them.
void SetUpFloor(void) {
  DeleteRow(s_rows);
  PlantClientFile(NEW_CLIENT_FILE, kNewClient);
}

}  // namespace

double MeasureClientPickup(int rounds, MeasureCaseFn measure, void (*timedPass)(void),
                           void (*readingDue)(void), BenchReport* report, FILE* text) {
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  s_dropDirectory = std::string(temp) + "tvx-bench-clients-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(s_dropDirectory.c_str(), NULL);
  s_readingDue = readingDue;

  // Pickup on, for these cases only.
  HKEY settings;
  DWORD made = 0;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, TVX_HOST_SETTINGS_KEY, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &settings,
                      &made) != ERROR_SUCCESS) {
    fprintf(stderr, "bench_pass: the settings key cannot be made\n");
    exit(1);
  }
  RegSetValueExA(settings, TVX_CLIENT_SWITCH_VALUE, 0, REG_SZ, (const BYTE*)"1", 2);
  DWORD(WINAPI * expand)(LPCSTR, LPSTR, DWORD) = g_plat.expandEnvironmentStrings;
  g_plat.expandEnvironmentStrings = BenchDropDirectory;

  double medians[2] = {0, 0}, floors[2] = {0, 0};
  const uint32_t sizes[2] = {17, 2000};
  for (int k = 0; k < 2; k++) {
    s_rows = sizes[k];
    FillTable(s_rows);
    char name[64];
    snprintf(name, sizeof name, "one new client file, %u rows", (unsigned)s_rows);
    BenchCase& c = measure(name, rounds, SetUpRound, timedPass, NULL, SetUpFloor);
    c.floorKind = "every platform call of the pass made bare; the new client's row and file as the pass found them";
    c.extra["rows"] = s_rows;
    medians[k] = c.work.median;
    floors[k] = c.floor.median;
  }

  // Everything as it was: no rows (as the start found the table), pickup off.
  FillTable(0);
  ReleaseClientTableRows();
  g_shared.clientCount = 0;
  g_plat.expandEnvironmentStrings = expand;
  RegDeleteValueA(settings, TVX_CLIENT_SWITCH_VALUE);
  RegCloseKey(settings);
  if (made == REG_CREATED_NEW_KEY) RegDeleteKeyA(HKEY_LOCAL_MACHINE, TVX_HOST_SETTINGS_KEY);
  DeleteFileA((s_dropDirectory + "\\" NEW_CLIENT_FILE).c_str());
  DeleteFileA((s_dropDirectory + "\\" SETTLING_FILE).c_str());
  RemoveDirectoryA(s_dropDirectory.c_str());

  double ratio = medians[0] > 0 ? medians[1] / medians[0] : 0;
  report->growth.push_back({"timed pass, one new client, 17 -> 2000 rows", 17, 2000, ratio,
                            floors[0] > 0 ? floors[1] / floors[0] : 0});
  fprintf(text, "one new client file growth 17 -> 2000 rows: work %.2fx, floor %.2fx\n", ratio,
          report->growth.back().floor);
  return ratio;
}

void AddClientPickupGoal(BenchReport* report, FILE* text, double ratio) {
  AddGoal(report, text, "one new client 2000 rows over 17 rows", "<= 1.5", ratio, ratio > 0 && ratio <= 1.5);
}
