// The "FileSystem" rows in the registry: the writer that updates them in
// their kept key, and the collector in its places in the start and in
// the refresh pass.
#include <string.h>

#include <string>
#include <vector>

#include "contract/events.h"
#include "drive_fakes.h"
#include "frame/hostctx.h"
#include "hoststart.h"
#include "frame/shared.h"
#include "store/store.h"

namespace {

#define FS_KEY "TarvexHost\\Host\\Component\\FileSystem"
#define FS_PATH "SYSTEM\\" FS_KEY

using ByteVec = std::vector<uint8_t>;

// The stored row, checked to be REG_BINARY; empty when missing.
ByteVec StoredRow(const char* name) { return ReadBinaryValue(FS_PATH, name); }

void PutU32(ByteVec* image, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) (*image)[offset + i] = (uint8_t)(v >> (8 * i));
}

// The 284 bytes of a row as the SNMP side reads them.
ByteVec RowImage(uint32_t index, const char* description, uint32_t totalMb, uint32_t usedMb,
                 uint32_t percent, uint32_t totalClusters, uint32_t usedClusters) {
  ByteVec r(284, 0);
  PutU32(&r, 0, index);
  memcpy(r.data() + 4, description, strlen(description));
  PutU32(&r, 260, totalMb);
  PutU32(&r, 264, usedMb);
  PutU32(&r, 272, percent);
  PutU32(&r, 276, totalClusters);
  PutU32(&r, 280, usedClusters);
  return r;
}

std::string RowDescription(const ByteVec& row) {
  if (row.size() != 284) return "(no row)";
  return std::string((const char*)row.data() + 4, strnlen((const char*)row.data() + 4, 256));
}

class FileSystemStoreTest : public FileSystemTest {
 protected:
  void SetUp() override {
    FileSystemTest::SetUp();
    ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
  }
  // A collection and its store, as one pass makes them.
  uint32_t CollectAndStore() {
    uint32_t status = Recollect();
    if (status != 0) return status;
    return StoreFileSystems(state_.head);
  }
};

TEST_F(FileSystemStoreTest, RowsAreStoredByteForByteInAVolatileKey) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 2621440, 10485760),
                     OfType("D:\\", DRIVE_CDROM),
                     Fixed("E:\\", "", "", 8, 512, 0, 0)};
  Drive("E:\\").volumeError = kErrorUnrecognizedVolume;
  ASSERT_EQ(CollectAndStore(), 0u);
  EXPECT_EQ(ValueNames(FS_PATH), (std::vector<std::string>{"FileSystem000", "FileSystem001"}));
  EXPECT_EQ(StoredRow("FileSystem000"),
            RowImage(0, "C:System [NTFS]", 40960, 30720, 75, 10485760, 7864320));
  const uint32_t na = 0xFFFFFFFFu;
  EXPECT_EQ(StoredRow("FileSystem001"), RowImage(1, "E: [RAW]", na, na, na, na, na));
  EXPECT_TRUE(IsVolatileKey(FS_PATH));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(FileSystemStoreTest, DriveRemovedBetweenPassesLeavesNoStaleRow) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100),
                     Fixed("E:\\", "Data", "NTFS", 8, 512, 10, 100),
                     Fixed("F:\\", "Logs", "NTFS", 8, 512, 10, 100)};
  ASSERT_EQ(CollectAndStore(), 0u);
  ASSERT_EQ(ValueNames(FS_PATH).size(), 3u);
  g_drives.drives.erase(g_drives.drives.begin() + 1);
  ASSERT_EQ(CollectAndStore(), 0u);
  EXPECT_EQ(ValueNames(FS_PATH), (std::vector<std::string>{"FileSystem000", "FileSystem001"}));
  EXPECT_EQ(RowDescription(StoredRow("FileSystem000")), "C:System [NTFS]");
  ByteVec second = StoredRow("FileSystem001");
  EXPECT_EQ(RowDescription(second), "F:Logs [NTFS]");
  ASSERT_EQ(second.size(), 284u);
  EXPECT_EQ(second[0], 1);
  // Every drive gone: the key stays, empty.
  g_drives.drives = {OfType("D:\\", DRIVE_CDROM)};
  ASSERT_EQ(CollectAndStore(), 0u);
  EXPECT_TRUE(KeyExists(FS_PATH));
  EXPECT_TRUE(ValueNames(FS_PATH).empty());
  EXPECT_TRUE(IsVolatileKey(FS_PATH));
}

TEST_F(FileSystemStoreTest, RowNamesCountInUpperCaseHex) {
  for (char letter = 'C'; letter <= 'M'; letter++) {
    std::string root = std::string(1, letter) + ":\\";
    g_drives.drives.push_back(Fixed(root.c_str(), "", "NTFS", 8, 512, 10, 100));
  }
  ASSERT_EQ(CollectAndStore(), 0u);
  std::vector<std::string> names = ValueNames(FS_PATH);
  ASSERT_EQ(names.size(), 11u);
  EXPECT_EQ(names[9], "FileSystem009");
  EXPECT_EQ(names[10], "FileSystem00A");
  ByteVec eleventh = StoredRow("FileSystem00A");
  EXPECT_EQ(RowDescription(eleventh), "M: [NTFS]");
  EXPECT_EQ(eleventh[0], 10);
}

// A subkey planted below the row key that cannot be deleted: reported at
// debug level, and the rows are written all the same.
TEST_F(FileSystemStoreTest, PlantedKeyThatCannotBeDeletedIsReportedAndTheRowsStillWritten) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100)};
  HKEY planted;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, FS_PATH "\\Planted", 0, NULL, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, NULL, &planted, NULL),
            ERROR_SUCCESS);
  RegCloseKey(planted);
  g_plat.regDeleteKey = [](HKEY, LPCSTR) -> LONG { return ERROR_ACCESS_DENIED; };
  EXPECT_EQ(CollectAndStore(), 0u);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(HasReport(kEvRowKeyDelete, FS_KEY, ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Reports()[0].debug);
  EXPECT_EQ(RowDescription(StoredRow("FileSystem000")), "C:System [NTFS]");
  // It stays, and is not reported again while it does.
  EXPECT_EQ(CollectAndStore(), 0u);
  EXPECT_EQ(Reports().size(), 1u);
  g_plat.regDeleteKey = PlatDefault()->regDeleteKey;
  DeleteKeyTree(FS_PATH "\\Planted");
}

TEST_F(FileSystemStoreTest, KeyThatCannotBeCreatedFailsTheStore) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100)};
  DeleteKeyTree(FS_PATH);
  g_plat.regCreateKeyEx = [](HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                             PHKEY, LPDWORD) -> LONG { return ERROR_ACCESS_DENIED; };
  EXPECT_EQ(CollectAndStore(), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HasReport(kEvStoreKeyCreate, FS_KEY, ERROR_ACCESS_DENIED));
  EXPECT_FALSE(KeyExists(FS_PATH));
}

// One registry call of a store that fails, and what that gives.
struct StorePoint {
  const char* call;
  uint32_t status;
  uint32_t report;  // 0: none
  uint32_t detail;  // of the report
  size_t rows;      // values of the key after the store
};

TEST_F(FileSystemStoreTest, EveryRegistryFailurePointOfAWholeStore) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100),
                     Fixed("D:\\", "Data", "NTFS", 8, 512, 10, 100)};
  ASSERT_EQ(Recollect(), 0u);
  // The calls of a whole write (the agent has no write of the key on record),
  // in order (closes and key queries are not counted): the key's parent
  // opened, the key opened, its link value asked for, one set per row, then
  // the trim lists the values to the end. The key is kept whatever fails,
  // and with it the rows of the store before; a row that cannot be set, or
  // a list that fails, fails the store with one report, and every other row
  // is written all the same.
  const StorePoint kPoints[] = {
      {"parent open", ERROR_ACCESS_DENIED, kEvStoreKeyCreate, ERROR_ACCESS_DENIED, 2},
      {"key open", ERROR_ACCESS_DENIED, kEvStoreKeyCreate, ERROR_ACCESS_DENIED, 2},
      {"link value", 0, 0, 0, 2},
      {"row 0", ERROR_ACCESS_DENIED, kEvStoreKeyOpen, ERROR_ACCESS_DENIED, 2},
      {"row 1", ERROR_ACCESS_DENIED, kEvStoreKeyOpen, ERROR_ACCESS_DENIED, 2},
      {"value list 0", ERROR_CANTREAD, kEvStoreKeyOpen, ERROR_CANTREAD, 2},
      {"value list 1", ERROR_CANTREAD, kEvStoreKeyOpen, ERROR_CANTREAD, 2},
      {"value list end", ERROR_CANTREAD, kEvStoreKeyOpen, ERROR_CANTREAD, 2},
  };
  ResetStoreHealState();
  FailRegistryCallAt(0, 0);
  ASSERT_EQ(StoreFileSystems(state_.head), 0u);
  ASSERT_EQ(RegistryCallCount(), (int)(sizeof kPoints / sizeof kPoints[0]));
  for (int n = 1; n <= (int)(sizeof kPoints / sizeof kPoints[0]); n++) {
    const StorePoint& point = kPoints[n - 1];
    SCOPED_TRACE(testing::Message() << "registry call " << n << " (" << point.call << ") fails");
    ClearReports();
    ResetStoreHealState();
    FailRegistryCallAt(n, ERROR_ACCESS_DENIED);
    EXPECT_EQ(StoreFileSystems(state_.head), point.status);
    if (point.report == 0) {
      EXPECT_TRUE(Reports().empty());
    } else {
      EXPECT_EQ(Reports().size(), 1u);
      EXPECT_TRUE(HasReport(point.report, FS_KEY, point.detail));
    }
    EXPECT_EQ(ValueNames(FS_PATH).size(), point.rows);
    // The next store recovers.
    FailRegistryCallAt(0, 0);
    ASSERT_EQ(StoreFileSystems(state_.head), 0u);
    EXPECT_EQ(ValueNames(FS_PATH).size(), 2u);
  }
}

TEST_F(FileSystemStoreTest, EveryRegistryFailurePointOfAStoreInPlace) {
  const std::vector<FakeDrive> three = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100),
                                        Fixed("D:\\", "Data", "NTFS", 8, 512, 10, 100),
                                        Fixed("E:\\", "Logs", "NTFS", 8, 512, 10, 100)};
  // D: fills up and E: goes.
  const std::vector<FakeDrive> two = {three[0], Fixed("D:\\", "Data", "NTFS", 8, 512, 5, 100)};
  // The calls of a write after the agent's own: the key's parent opened, the
  // key opened, its link value asked for, D:'s row set (C:'s is the same as
  // the agent's last write left it, and is not), the row past the new end
  // deleted.
  const StorePoint kPoints[] = {
      {"parent open", ERROR_ACCESS_DENIED, kEvStoreKeyCreate, ERROR_ACCESS_DENIED, 3},
      {"key open", ERROR_ACCESS_DENIED, kEvStoreKeyCreate, ERROR_ACCESS_DENIED, 3},
      {"link value", 0, 0, 0, 2},
      {"row 1", ERROR_ACCESS_DENIED, kEvStoreKeyOpen, ERROR_ACCESS_DENIED, 2},
      {"row 2 deleted", ERROR_ACCESS_DENIED, kEvStoreKeyOpen, ERROR_ACCESS_DENIED, 3},
  };
  for (int n = 0; n <= (int)(sizeof kPoints / sizeof kPoints[0]); n++) {
    SCOPED_TRACE(testing::Message() << "registry call " << n << " fails");
    FailRegistryCallAt(0, 0);
    g_drives.drives = three;
    ASSERT_EQ(Recollect(), 0u);
    ASSERT_EQ(StoreFileSystems(state_.head), 0u);
    g_drives.drives = two;
    ASSERT_EQ(Recollect(), 0u);
    ByteVec first = StoredRow("FileSystem000");
    ClearReports();
    FailRegistryCallAt(n, ERROR_ACCESS_DENIED);
    if (n == 0) {
      ASSERT_EQ(StoreFileSystems(state_.head), 0u);
      ASSERT_EQ(RegistryCallCount(), (int)(sizeof kPoints / sizeof kPoints[0]));
      EXPECT_EQ(ValueNames(FS_PATH), (std::vector<std::string>{"FileSystem000", "FileSystem001"}));
      EXPECT_EQ(StoredRow("FileSystem000"), first);
      EXPECT_EQ(RowDescription(StoredRow("FileSystem001")), "D:Data [NTFS]");
      continue;
    }
    const StorePoint& point = kPoints[n - 1];
    SCOPED_TRACE(point.call);
    EXPECT_EQ(StoreFileSystems(state_.head), point.status);
    if (point.report == 0) {
      EXPECT_TRUE(Reports().empty());
    } else {
      EXPECT_EQ(Reports().size(), 1u);
      EXPECT_TRUE(HasReport(point.report, FS_KEY, point.detail));
    }
    EXPECT_EQ(ValueNames(FS_PATH).size(), point.rows);
    // The next store recovers, whole after a failure.
    FailRegistryCallAt(0, 0);
    ASSERT_EQ(StoreFileSystems(state_.head), 0u);
    EXPECT_EQ(ValueNames(FS_PATH).size(), 2u);
    EXPECT_EQ(StoredRow("FileSystem000"), first);
  }
}

// ---- In the start and the pass ------------------------------------------------

class FileSystemPassTest : public FileSystemTest {
 protected:
  void SetUp() override {
    FileSystemTest::SetUp();
    // The port probe of every pass stays off the real port 23.
    g_plat.socketCreate = [](int, int, int) -> SOCKET { return INVALID_SOCKET; };
    memset(&context_, 0, sizeof context_);
    SetFixedRecordBytes(&context_.data, 60000);
    g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 2621440, 10485760),
                       OfType("D:\\", DRIVE_CDROM),
                       Fixed("E:\\", "Data", "NTFS", 8, 512, 10, 100)};
  }
  void TearDown() override {
    FreeHostLists(&context_.data);
    EXPECT_EQ(context_.data.fileSystems.head, nullptr);
    FileSystemTest::TearDown();
  }
  // The start as StartAgent runs it after zeroing the data area.
  uint32_t Start() {
    FreshDataArea(&context_.data);
    return StartPasses(&context_);
  }
  static HostContext context_;
};
HostContext FileSystemPassTest::context_;

TEST_F(FileSystemPassTest, StartCollectsTwiceAndStoresTheRows) {
  ASSERT_EQ(Start(), 0u);
  // Once in InitHostData, once more in the start pass, which freed the
  // first list.
  EXPECT_EQ(g_drives.stringsCalls, 2);
  EXPECT_EQ(ListRows(context_.data.fileSystems.head).size(), 2u);
  EXPECT_EQ(ValueNames(FS_PATH), (std::vector<std::string>{"FileSystem000", "FileSystem001"}));
  EXPECT_EQ(RowDescription(StoredRow("FileSystem001")), "E:Data [NTFS]");

  // A timed pass writes them again from a fresh collection.
  Drive("E:\\").label = "Archive";
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_EQ(RowDescription(StoredRow("FileSystem001")), "E:Archive [NTFS]");

  // Freeing the lists leaves no block behind: neither list of the start
  // nor the one of the timed pass was lost.
  FreeHostLists(&context_.data);
  EXPECT_EQ(LiveAllocations(), 0);
  EXPECT_EQ(context_.data.fileSystems.head, nullptr);
}

TEST_F(FileSystemPassTest, UnreadableDrivesFailTheStartBeforeTheStoreKeys) {
  g_drives.stringsError = ERROR_NOT_ENOUGH_MEMORY;
  EXPECT_EQ(Start(), (uint32_t)kEvDriveStrings);
  EXPECT_FALSE(KeyExists("SYSTEM\\TarvexHost"));
}

TEST_F(FileSystemPassTest, FailedCollectionEndsTheTimedPassBeforeMibStats) {
  ASSERT_EQ(Start(), 0u);
  DeleteValue("SYSTEM\\TarvexHost\\Host", "MibStats");
  DeleteValue("SYSTEM\\TarvexHost\\Host\\Component", "OSInformation");
  g_drives.stringsError = ERROR_NOT_ENOUGH_MEMORY;
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), (uint32_t)kEvDriveStrings);
  // The steps before ran, the ones after did not; the rows of the last pass
  // stay in the store.
  std::vector<uint8_t> value;
  EXPECT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host\\Component", "OSInformation", &value, NULL));
  EXPECT_FALSE(ReadValue("SYSTEM\\TarvexHost\\Host", "MibStats", &value, NULL));
  EXPECT_EQ(ValueNames(FS_PATH).size(), 2u);
  EXPECT_EQ(context_.data.fileSystems.head, nullptr);

  // The next pass recovers.
  g_drives.stringsError = 0;
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host", "MibStats", &value, NULL));
}

TEST_F(FileSystemPassTest, FailedStoreEndsThePass) {
  ASSERT_EQ(Start(), 0u);
  DeleteValue("SYSTEM\\TarvexHost\\Host", "MibStats");
  g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD z, LPSTR c, DWORD o, REGSAM a,
                             LPSECURITY_ATTRIBUTES sa, PHKEY r, LPDWORD d) -> LONG {
    if (strstr(s, "FileSystem") != NULL) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regCreateKeyEx(k, s, z, c, o, a, sa, r, d);
  };
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HasReport(kEvStoreKeyCreate, FS_KEY, ERROR_ACCESS_DENIED));
  std::vector<uint8_t> value;
  EXPECT_FALSE(ReadValue("SYSTEM\\TarvexHost\\Host", "MibStats", &value, NULL));
}

TEST_F(FileSystemPassTest, StandingVolumeErrorIsReportedOnceAcrossStarts) {
  Drive("E:\\").volumeError = ERROR_NOT_READY;
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(CountReports(kEvVolumeQuery), 1);
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  // A stop and a new start in the same process keep the memory.
  FreeHostLists(&context_.data);
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(CountReports(kEvVolumeQuery), 1);
  EXPECT_EQ(RowDescription(StoredRow("FileSystem001")), "E: [UNKNOWN]");
  // A fresh load of the library starts with an empty memory.
  FreeHostLists(&context_.data);
  ResetDriveErrorMemory();
  ASSERT_EQ(Start(), 0u);
  EXPECT_EQ(CountReports(kEvVolumeQuery), 2);
  EXPECT_TRUE(HasReport(kEvVolumeQuery, "E:\\", ERROR_NOT_READY));
}

}  // namespace
