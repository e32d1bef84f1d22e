// The key table, the volatile key tree and the fixed-size writers.
#include <string.h>

#include "contract/events.h"
#include "frame/shared.h"
#include "platform/faultmemory.h"
#include "store/clienttable.h"
#include "store/cpustore.h"
#include "store/store.h"
#include "store/storesoftware.h"
#include "support.h"

namespace {

// Indices 12 and 84 hold the same path, so a path does not lead back to one index; code must keep
// the index it means.
TEST(KeyTableTest, PathsSitAtTheirIndices) {
  const struct {
    uint32_t index;
    const char* path;
  } cases[] = {
      {0, "TarvexHost"},
      {1, "TarvexHost\\Appliance"},
      {2, "TarvexHost\\Appliance\\Component"},
      {4, "TarvexServer\\Std_Equip\\Component\\Cpu"},
      {12, "TarvexHost\\Host\\Component"},
      {38, "TarvexServer\\Health\\Component\\IRC"},
      {61, "TarvexHost\\Host"},
      {62, "TarvexHost\\Host\\Component\\CPUUsage"},
      {63, "TarvexHost\\Host\\Component\\FileSystem"},
      {65, "TarvexHost\\Host\\Component\\SoftwareRunning"},
      {74, "TarvexHost\\Host\\Component\\SoftwareVersion"},
      {76, "TarvexHost\\Host\\Component\\GenericTrap"},
      {78, "TarvexHost\\Host\\Component\\AppError"},
      {82, "TarvexPermanent\\Host\\Component\\Clients"},
      {83, "TarvexPermanent\\Host\\Component\\Clients\\Table"},
      {84, "TarvexHost\\Host\\Component"},
      {94, "TarvexServer\\Health\\Component\\Thermal\\RedundantFanTable"},
      {124, "TarvexHost\\Host\\Component\\SoftwareRunningTrap"},
      {147, "TarvexPermanent\\Host\\OsPerfTh\\LogicalDisk"},
      {148, "TarvexHost\\Host\\Component\\CriticalSoftwareUpdate"},
  };
  for (const auto& c : cases) EXPECT_STREQ(KeyTable[c.index], c.path) << c.index;
  // Every slot is NUL-terminated and zero-padded.
  for (uint32_t i = 0; i < kKeyTableCount; i++) {
    // The search is bounded by the slot size, so a slot without a NUL gives n equal to
    // kKeyTableSlot and fails the next check instead of running on into the following slot.
    size_t n = strnlen(KeyTable[i], kKeyTableSlot);
    ASSERT_LT(n, (size_t)kKeyTableSlot);
    // No index below kKeyTableCount may be left blank, even one that the list above does not name.
    ASSERT_GT(n, 0u) << i;
    for (size_t j = n; j < kKeyTableSlot; j++) ASSERT_EQ(KeyTable[i][j], 0) << i;
  }
}

// The row is appended in upper-case hexadecimal, padded to at least three digits: 10 gives 00A and
// 255 gives 0FF. Larger rows widen the name instead of being cut, so 4096 gives 1000 and the
// highest row takes eight digits.
TEST(KeyTableTest, RowValueNames) {
  const struct {
    const char* prefix;
    uint32_t row;
    const char* name;
  } cases[] = {{"CPUUsage", 0, "CPUUsage000"},     {"CPUUsage", 10, "CPUUsage00A"},
               {"FileSystem", 255, "FileSystem0FF"}, {"CPUUsage", 4096, "CPUUsage1000"},
               {"ClientTable", 0xFFFFFFFF, "ClientTableFFFFFFFF"}};
  for (const auto& c : cases) {
    char name[32];
    // The result is the length without the NUL, as strlen counts it.
    EXPECT_EQ(FormatRowValueName(name, sizeof name, c.prefix, c.row), (int)strlen(c.name));
    EXPECT_STREQ(name, c.name);
  }
  // "CPUUsage001" needs 11 characters and a NUL, 12 bytes in all. Eight bytes cannot hold it, and
  // the call must answer -1 rather than a length.
  char tiny[8];
  EXPECT_EQ(FormatRowValueName(tiny, sizeof tiny, "CPUUsage", 1), -1);
}

class StoreTest : public ScenarioTest {};

TEST_F(StoreTest, StartKeysAreVolatile) {
  ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
  // These are indices into KeyTable, whose paths are relative to "SYSTEM". The parents 0, 61 and
  // 12 are checked along with the keys below them.
  for (uint32_t index : {0u, 12u, 61u, 62u, 63u, 65u, 124u, 76u, 148u, 74u, 78u}) {
    std::string path = std::string("SYSTEM\\") + KeyTable[index];
    EXPECT_TRUE(IsVolatileKey(path.c_str())) << path;
  }
  // The start leaves the appliance key out, although KeyTable has a slot for it at index 1.
  EXPECT_FALSE(KeyExists("SYSTEM\\TarvexHost\\Appliance"));
  EXPECT_TRUE(Reports().empty());
  // A second start finds them all and creates nothing new.
  EXPECT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
}

TEST_F(StoreTest, KeyCreationFailuresAreReportedWithThePath) {
  // "SYSTEM" itself missing.
  DeleteKeyTree("SYSTEM");
  EXPECT_EQ(CreateStoreKeys(&g_shared.clientCount), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReportNoText(kEvSystemKeyOpen, ERROR_FILE_NOT_FOUND));

  // One key of the tree cannot be created.
  CreateKey("SYSTEM");
  ClearReports();
  g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD z, LPSTR c, DWORD o, REGSAM a,
                             LPSECURITY_ATTRIBUTES sa, PHKEY r, LPDWORD d) -> LONG {
    // Each key is made below its parent, which is opened (or made) first.
    if (strcmp(s, "SoftwareRunningTrap") == 0) {
      return ERROR_ACCESS_DENIED;
    }
    return PlatDefault()->regCreateKeyEx(k, s, z, c, o, a, sa, r, d);
  };
  EXPECT_EQ(CreateStoreKeys(&g_shared.clientCount), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HasReport(kEvStoreKeyCreate, "TarvexHost\\Host\\Component\\SoftwareRunningTrap",
                        ERROR_ACCESS_DENIED));
  // Creation stops at the first failure: the keys after it are not made.
  EXPECT_TRUE(KeyExists("SYSTEM\\TarvexHost\\Host\\Component\\SoftwareRunning"));
  EXPECT_FALSE(KeyExists("SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap"));
}

// Each record has its own fill, and the expected sizes are written as plain numbers instead of
// sizeof. A record whose layout grows or shrinks therefore fails here, rather than changing the
// stored format unnoticed.
TEST_F(StoreTest, WritersStoreExactSizes) {
  ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
  static OsInformationRecord os;
  memset(&os, 0xAB, sizeof os);
  static SoftwareRevisionsRecord revisions;
  memset(&revisions, 0x5A, sizeof revisions);
  // Stored as eight bytes: 11, 1, two zero bytes, then 60 as a little-endian 32-bit number, which
  // gives 60, 0, 0, 0.
  MibStatsRecord mib = {11, 1, {0, 0}, 60};
  char trap[300];
  memset(trap, 'x', sizeof trap);  // longer than what is stored
  // Ten bytes are copied without a NUL, so the buffer holds no terminator at all. The stored value
  // must still be 255 bytes, the text followed by 245 times 'x': the writer goes by size, not by
  // string length.
  memcpy(trap, "ten chars!", 10);
  uint8_t error[255];
  memset(error, 7, sizeof error);

  EXPECT_EQ(StoreOsInformation(&os), 0u);
  EXPECT_EQ(StoreSoftwareRevisions(&revisions), 0u);
  EXPECT_EQ(StoreMibStats(&mib), 0u);
  EXPECT_EQ(StoreTrapData(trap), 0u);
  EXPECT_EQ(StoreAppError(error), 0u);
  // This writer takes no data; what it stores is 513 zero bytes.
  EXPECT_EQ(StoreCriticalSoftwareUpdate(), 0u);

  const struct {
    const char* key;
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"TarvexHost\\Host\\Component", "OSInformation", std::vector<uint8_t>(824, 0xAB)},
      {"TarvexHost\\Host", "SoftwareRevisions", std::vector<uint8_t>(3984, 0x5A)},
      {"TarvexHost\\Host", "MibStats", {11, 1, 0, 0, 60, 0, 0, 0}},
      {"TarvexHost\\Host\\Component\\GenericTrap", "TrapData",
       std::vector<uint8_t>(trap, trap + 255)},
      {"TarvexHost\\Host\\Component\\AppError", "AppError", std::vector<uint8_t>(255, 7)},
      {"TarvexHost\\Host\\Component\\CriticalSoftwareUpdate", "CriticalSoftwareUpdateData",
       std::vector<uint8_t>(513, 0)},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> value;
    DWORD type = 0;
    ASSERT_TRUE(ReadValue((std::string("SYSTEM\\") + c.key).c_str(), c.name, &value, &type))
        << c.name;
    EXPECT_EQ(type, (DWORD)REG_BINARY) << c.name;
    // Comparing whole vectors checks the length as well as the content, so a value one byte too
    // long fails too.
    EXPECT_EQ(value, c.bytes) << c.name;
  }
  EXPECT_TRUE(Reports().empty());
}

// CreateStoreKeys is deliberately not called here: the writers depend on it having run, and
// without it each must fail with a report.
TEST_F(StoreTest, WritersNeverCreateKeys) {
  MibStatsRecord mib = {11, 1, {0, 0}, 60};
  // The full 255 bytes are needed even for a short text, since that is how much the trap writer
  // stores.
  char trap[255] = "x";
  // Record writer: "SYSTEM" opens, the value's key does not.
  EXPECT_EQ(StoreMibStats(&mib), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host", ERROR_FILE_NOT_FOUND));
  // The same record type goes to a different key here, so the report must name the appliance path.
  EXPECT_EQ(StoreApplianceMibStats(&mib), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Appliance", ERROR_FILE_NOT_FOUND));
  // Buffer writer: reported with the table path, without "SYSTEM\".
  EXPECT_EQ(StoreTrapData(trap), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\GenericTrap",
                        ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(KeyExists("SYSTEM\\TarvexHost"));
  // Without "SYSTEM" the record writers report 0x84350801.
  DeleteKeyTree("SYSTEM");
  ClearReports();
  // The status is the same as for a missing value key; only the event reported tells the two
  // failures apart.
  EXPECT_EQ(StoreMibStats(&mib), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReportNoText(kEvSystemKeyOpen, ERROR_FILE_NOT_FOUND));
}

// ---- Values that cannot be set ---------------------------------------------

// The value name whose writes the registry refuses (as a key whose DACL
// denies KEY_SET_VALUE does), null for none; and the refusals made.
const char* g_refusedValue;
int g_refusals;

LONG WINAPI RefusingSetValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                             DWORD size) {
  if (g_refusedValue != NULL && name != NULL && strcmp(name, g_refusedValue) == 0) {
    g_refusals++;
    return ERROR_ACCESS_DENIED;
  }
  return PlatDefault()->regSetValueEx(key, name, reserved, type, data, size);
}

#define CLIENTS_KEY "TarvexPermanent\\Host\\Component\\Clients"
#define TABLE_KEY CLIENTS_KEY "\\Table"

// A client row of that name, with a GUID of that byte.
ClientRow Client(const char* name, uint8_t guid) {
  ClientRow row;
  memset(&row, 0, sizeof row);
  strcpy(row.computerName, name);
  memset(row.guid, guid, sizeof row.guid);
  return row;
}

// Rows ClientTable000 onwards of those names, GUID bytes 1, 2, ...
void ClientTable(const std::vector<const char*>& names) {
  DeleteKeyTree("SYSTEM\\" TABLE_KEY);
  CreateKey("SYSTEM\\" TABLE_KEY);
  for (uint32_t i = 0; i < names.size(); i++) {
    ClientRow row = Client(names[i], (uint8_t)(i + 1));
    row.index = i;
    char value[32];
    snprintf(value, sizeof value, "ClientTable%03X", i);
    WriteValue("SYSTEM\\" TABLE_KEY, value, REG_BINARY, &row, sizeof row);
  }
  g_shared.clientCount = (uint32_t)names.size();
}

uint32_t WriteMibStats() {
  static const MibStatsRecord mib = {11, 1, {0, 0}, 60};
  return StoreMibStats(&mib);
}
uint32_t WriteTrapData() {
  static const char trap[255] = "disk full";
  return StoreTrapData(trap);
}
uint32_t WriteAgentsVersion() { return StoreAgentsVersion(); }
uint32_t WriteCpuRows() {
  static CpuUsageRow rows[3];
  rows[0].next = &rows[1];
  rows[1].next = &rows[2];
  return StoreCpuUsage(rows);
}
// The row writers set only rows whose bytes changed: every call here
// changes both rows, so that each has a value to set.
uint32_t WriteVolumeRows() {
  static FileSystemNode rows[2];
  rows[0].next = &rows[1];
  rows[0].row.totalMb++;
  rows[1].row.totalMb++;
  return StoreFileSystems(rows);
}
// Program rows: every row is checked for its trap, also the one not stored.
int g_rowsChecked;
uint32_t WriteProgramRows() {
  static SoftwareNode rows[2];
  rows[0].next = &rows[1];
  rows[0].row.state++;
  rows[1].row.state++;
  g_rowsChecked = 0;
  uint32_t status = StoreRunningSoftware(rows, [](const SoftwareRunningRecord*) { g_rowsChecked++; });
  EXPECT_EQ(g_rowsChecked, 2);
  return status;
}
uint32_t WriteProcessTrap() {
  static const uint8_t trap[255] = "Process notepad.exe has started.";
  return StoreProcessTrap(trap);
}
uint32_t WriteMibStatusArray() {
  static const MibStatusArrayRecord array = {};
  return StoreMibStatusArray(&array);
}
uint32_t AddClientRow() {
  ClientTable({"HOST1"});
  ClientRow row = Client("HOST2", 9);
  return StoreClientRow(&row, &g_shared.clientCount);
}
// A client already in the table: its row is written over in place.
uint32_t UpdateClientRow() {
  ClientTable({"HOST1"});
  ClientRow row = Client("HOST1-NEW", 1);
  return StoreClientRow(&row, &g_shared.clientCount);
}
uint32_t StampClients() { return StoreClientModTime(1); }
// A removal whose second kept row (HOST3, renumbered) cannot be written.
uint32_t RemoveClientRow() {
  ClientTable({"HOST1", "HOST2", "HOST3"});
  return RemoveClient("HOST2", &g_shared.clientCount);
}

// Every kind of store writer, with a value of its write refused: the writer
// fails with the refusal, whatever else it wrote, and the refusal is
// reported once per change with the key's path: once while it stays, again
// after a write without failure. The other rows of a table are written all
// the same.
TEST_F(StoreTest, AValueThatCannotBeSetFailsItsWriterAndIsReportedOncePerChange) {
  const struct {
    const char* writer;
    uint32_t (*write)();
    const char* refused;      // the value name refused
    const char* key;          // the KeyTable path it is set below
    const char* otherValue;   // a value of the same write that is still set
  } cases[] = {
      {"record writer", WriteMibStats, "MibStats", "TarvexHost\\Host", nullptr},
      {"buffer writer", WriteTrapData, "TrapData", "TarvexHost\\Host\\Component\\GenericTrap", nullptr},
      {"suite version", WriteAgentsVersion, "AgentsVer", "TarvexHost\\Host\\Component\\SoftwareVersion", nullptr},
      {"processor rows", WriteCpuRows, "CPUUsage001", "TarvexHost\\Host\\Component\\CPUUsage", "CPUUsage002"},
      {"volume rows", WriteVolumeRows, "FileSystem000", "TarvexHost\\Host\\Component\\FileSystem", "FileSystem001"},
      {"program rows", WriteProgramRows, "SoftwareRunning000", "TarvexHost\\Host\\Component\\SoftwareRunning",
       "SoftwareRunning001"},
      {"process trap", WriteProcessTrap, "TrapData", "TarvexHost\\Host\\Component\\SoftwareRunningTrap", nullptr},
      {"MIB status array", WriteMibStatusArray, "MibStatusArray", "TarvexHost\\Host\\Component", nullptr},
      {"new client row", AddClientRow, "ClientTable001", TABLE_KEY, "ClientTable000"},
      {"client row written over", UpdateClientRow, "ClientTable000", TABLE_KEY, nullptr},
      {"client stamp", StampClients, "ClientModTime", CLIENTS_KEY, nullptr},
      {"removal's kept rows", RemoveClientRow, "ClientTable001", TABLE_KEY, "ClientTable000"},
  };
  ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
  g_plat.regSetValueEx = RefusingSetValue;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer);
    ForgetStandingFaults();
    ClearReports();
    g_refusedValue = c.refused;
    g_refusals = 0;
    EXPECT_EQ(c.write(), (uint32_t)ERROR_ACCESS_DENIED);
    ASSERT_EQ(g_refusals, 1);
    EXPECT_TRUE(HasReport(kEvStoreKeyOpen, c.key, ERROR_ACCESS_DENIED));
    EXPECT_EQ(Reports().size(), 1u);
    std::string path = std::string("SYSTEM\\") + c.key;
    if (c.otherValue != nullptr) {
      std::vector<uint8_t> other;
      EXPECT_TRUE(ReadValue(path.c_str(), c.otherValue, &other, NULL)) << c.otherValue;
    }
    // Refused again: the same fault stands and is not reported again.
    EXPECT_EQ(c.write(), (uint32_t)ERROR_ACCESS_DENIED);
    EXPECT_EQ(Reports().size(), 1u);
    // Set at last: stored, and nothing reported.
    g_refusedValue = nullptr;
    EXPECT_EQ(c.write(), 0u);
    std::vector<uint8_t> value;
    EXPECT_TRUE(ReadValue(path.c_str(), c.refused, &value, NULL));
    EXPECT_EQ(Reports().size(), 1u);
    // Refused after that success: a new fault, reported again.
    g_refusedValue = c.refused;
    EXPECT_EQ(c.write(), (uint32_t)ERROR_ACCESS_DENIED);
    EXPECT_EQ(CountReports(kEvStoreKeyOpen), 2);
    EXPECT_EQ(Reports().size(), 2u);
  }
  g_refusedValue = nullptr;
}

}  // namespace
