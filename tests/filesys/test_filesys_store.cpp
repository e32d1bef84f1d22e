// The "FileSystem" rows in the registry: the writer that deletes and
// re-creates their key, and the collector in its places in the start and in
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

TEST_F(FileSystemStoreTest, KeyThatCannotBeDeletedIsReportedAndTheRowsStillWritten) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100)};
  g_plat.regDeleteKey = [](HKEY, LPCSTR) -> LONG { return ERROR_ACCESS_DENIED; };
  EXPECT_EQ(CollectAndStore(), 0u);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(HasReport(kEvRowKeyDelete, FS_KEY, ERROR_ACCESS_DENIED));
  EXPECT_TRUE(Reports()[0].debug);
  EXPECT_EQ(RowDescription(StoredRow("FileSystem000")), "C:System [NTFS]");
}

TEST_F(FileSystemStoreTest, KeyThatCannotBeCreatedFailsTheStore) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100)};
  g_plat.regCreateKeyEx = [](HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES,
                             PHKEY, LPDWORD) -> LONG { return ERROR_ACCESS_DENIED; };
  EXPECT_EQ(CollectAndStore(), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HasReport(kEvStoreKeyCreate, FS_KEY, ERROR_ACCESS_DENIED));
  EXPECT_FALSE(KeyExists(FS_PATH));
}

TEST_F(FileSystemStoreTest, EveryRegistryFailurePointOfTheStore) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100),
                     Fixed("D:\\", "Data", "NTFS", 8, 512, 10, 100)};
  ASSERT_EQ(Recollect(), 0u);
  FailRegistryCallAt(0, 0);
  ASSERT_EQ(StoreFileSystems(state_.head), 0u);
  int calls = RegistryCallCount();
  ASSERT_EQ(calls, 4);  // delete, create, one set per row (the close is not counted)
  for (int n = 1; n <= calls; n++) {
    SCOPED_TRACE(testing::Message() << "registry call " << n << " fails");
    ClearReports();
    FailRegistryCallAt(n, ERROR_ACCESS_DENIED);
    uint32_t status = StoreFileSystems(state_.head);
    std::vector<std::string> names = ValueNames(FS_PATH);
    if (n == 1) {
      // The old rows stay and are written over.
      EXPECT_EQ(status, 0u);
      EXPECT_TRUE(HasReport(kEvRowKeyDelete, FS_KEY, ERROR_ACCESS_DENIED));
      EXPECT_EQ(names.size(), 2u);
    } else if (n == 2) {
      EXPECT_EQ(status, (uint32_t)ERROR_ACCESS_DENIED);
      EXPECT_TRUE(HasReport(kEvStoreKeyCreate, FS_KEY, ERROR_ACCESS_DENIED));
      EXPECT_TRUE(names.empty());
    } else {
      // A row that cannot be set fails the store with one report; the other
      // row is written all the same.
      EXPECT_EQ(status, (uint32_t)ERROR_ACCESS_DENIED);
      EXPECT_TRUE(HasReport(kEvStoreKeyOpen, FS_KEY, ERROR_ACCESS_DENIED));
      EXPECT_EQ(Reports().size(), 1u);
      EXPECT_EQ(names.size(), 1u);
    }
    // The next store recovers.
    FailRegistryCallAt(0, 0);
    ASSERT_EQ(StoreFileSystems(state_.head), 0u);
    EXPECT_EQ(ValueNames(FS_PATH).size(), 2u);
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
