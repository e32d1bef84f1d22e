// End to end under Wine: the built tvxmhost.dll, started through
// SubServiceControl as the management service starts it, stores a row for
// every fixed drive of the Wine prefix, with sizes that agree with what the
// platform itself reports of the drive; the store reader decodes the rows
// and the agent host's summary lists them.
#include <windows.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "childproc.h"
#include "e2esettings.h"
#include "contract/keytable.h"
#include "contract/records.h"
#include "decoded_value.h"
#include "jsonparse.h"
#include "tools/agentdll.h"
#include "tools/storedecode.h"
#include "tools/storeread.h"

namespace {

#define E2E_SETTINGS_PATH "SOFTWARE\\TvxFileSystemsEndToEnd\\Parameters"
#define FS_STORE_PATH "SYSTEM\\TarvexHost\\Host\\Component\\FileSystem"
const DWORD kTestTimeoutMs = 45000;
// Other programs on this machine write to the same disk while a test runs:
// what is in use may move this much between two readings.
const uint64_t kUseDriftMb = 1024;

// What the platform reports of one fixed drive.
struct PlatformDrive {
  std::string root;
  std::string description;  // drive, label and " [file system]"
  DWORD bytesPerCluster;
  DWORD totalClusters;
  uint64_t totalBytes;
  uint64_t usedBytes;
};

// The fixed drives as the platform lists them, in order.
std::vector<PlatformDrive> PlatformFixedDrives() {
  std::vector<PlatformDrive> drives;
  char buffer[256] = {0};
  DWORD length = GetLogicalDriveStringsA(255, buffer);
  for (const char* root = buffer; root < buffer + length && *root; root += strlen(root) + 1) {
    if (GetDriveTypeA(root) != DRIVE_FIXED) continue;
    PlatformDrive d = {};
    d.root = root;
    char label[80] = "", name[80] = "";
    if (!GetVolumeInformationA(root, label, sizeof label, NULL, NULL, NULL, name, sizeof name)) {
      d.description = "(volume information fails: " + std::to_string(GetLastError()) + ")";
    } else {
      d.description = d.root.substr(0, 2) + label + " [" + name + "]";
    }
    DWORD spc = 0, bps = 0, freeClusters = 0;
    GetDiskFreeSpaceA(root, &spc, &bps, &freeClusters, &d.totalClusters);
    d.bytesPerCluster = spc * bps;
    ULARGE_INTEGER available, total, free;
    if (GetDiskFreeSpaceExA(root, &available, &total, &free)) {
      d.totalBytes = total.QuadPart;
      d.usedBytes = total.QuadPart - free.QuadPart;
    }
    drives.push_back(d);
  }
  return drives;
}

// A stored row's figures, as the store reader decodes them.
struct FileSystemFigures {
  uint32_t index;
  std::string description;
  uint32_t totalMb;
  uint32_t usedMb;
  uint32_t reserved;
  uint32_t percentUsed;
  uint32_t totalClusters;
  uint32_t usedClusters;
};

// The stored rows, in the order of their row numbers.
struct StoredRow {
  std::string name;
  FileSystemFigures view;
};
std::vector<StoredRow> StoredRows() {
  std::vector<StoredRow> rows;
  HKEY key;
  if (OpenStoreKey(KeyTable[kKeyFileSystem], &key) != ERROR_SUCCESS) return rows;
  for (DWORD i = 0;; i++) {
    StoreValue value;
    LONG status = ReadValueAt(key, i, &value);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) continue;
    StoredRow row = {value.name, {}};
    EXPECT_EQ(value.type, (DWORD)REG_BINARY) << value.name;
    DecodedRecord r;
    bool decoded = DecodeStoreValue(value, &r) && r.desc->fields == kFileSystemFields;
    EXPECT_TRUE(decoded) << value.name << ": " << value.size << " bytes";
    if (decoded) {
      const FieldValue* f = r.fields;
      row.view = {f[kVolumeRow].number,     FieldString(r, kVolumeDescription), f[kVolumeTotalMb].number,
                  f[kVolumeUsedMb].number,  f[kVolumeReserved].number,          f[kVolumePercentUsed].number,
                  f[kVolumeTotalClusters].number, f[kVolumeUsedClusters].number};
    }
    rows.push_back(row);
    FreeStoreValue(&value);
  }
  RegCloseKey(key);
  std::sort(rows.begin(), rows.end(),
            [](const StoredRow& a, const StoredRow& b) { return a.view.index < b.view.index; });
  return rows;
}

// The tools' standard output alone, their standard error to this process's.
RunOptions StdoutOnly() {
  RunOptions options;
  options.mergeStderr = false;
  return options;
}

class VolumesEndToEnd : public ::testing::Test {
 protected:
  static HMODULE module_;
  static SubServiceControlFn control_;

  static void SetUpTestSuite() {
    module_ = LoadAgentDll(ProgramPath(TVX_AGENT_DLL_NAME).c_str());
    if (module_ != NULL) control_ = (SubServiceControlFn)(void*)GetProcAddress(module_, "SubServiceControl");
  }

  // A stopped agent whose library stays loaded keeps the system's host
  // mutex: the library goes, so that other processes can start the agent.
  static void TearDownTestSuite() {
    if (module_ != NULL && WaitForModuleThreads(module_, 13000) == 0) FreeLibrary(module_);
    module_ = NULL;
    control_ = NULL;
  }

  void SetUp() override {
    ASSERT_NE(nullptr, module_) << "tvxmhost.dll does not load from " << ProgramPath("");
    ASSERT_NE(nullptr, control_);
    ASSERT_NO_FATAL_FAILURE(WriteAgentTimeout(E2E_SETTINGS_PATH, kTestTimeoutMs));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, E2E_SETTINGS_PATH, 0, KEY_ALL_ACCESS, &settings_));
    // Only a start of this test can make the rows it finds.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, FS_STORE_PATH);
  }

  void TearDown() override {
    if (started_) control_(4, NULL);
    if (module_ != NULL) WaitForModuleThreads(module_, 13000);
    if (settings_ != NULL) RegCloseKey(settings_);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TvxFileSystemsEndToEnd");
  }

  uint32_t Start() {
    uint32_t result = control_(1, &settings_);
    started_ = result == 0;
    return result;
  }

  HKEY settings_ = NULL;
  bool started_ = false;
};

HMODULE VolumesEndToEnd::module_;
SubServiceControlFn VolumesEndToEnd::control_;

TEST_F(VolumesEndToEnd, FixedDrivesOfTheHostAreStoredAfterTheStartPass) {
  std::vector<PlatformDrive> before = PlatformFixedDrives();
  ASSERT_FALSE(before.empty()) << "Wine lists no fixed drive";
  ASSERT_EQ(0u, Start());
  std::vector<StoredRow> rows = StoredRows();
  std::vector<PlatformDrive> after = PlatformFixedDrives();
  ASSERT_EQ(rows.size(), before.size());
  ASSERT_EQ(after.size(), before.size());

  for (size_t i = 0; i < rows.size(); i++) {
    const FileSystemFigures& row = rows[i].view;
    const PlatformDrive& drive = before[i];
    SCOPED_TRACE(drive.root);
    char name[32];
    FormatRowValueName(name, sizeof name, TVX_FILESYSTEM_ROW_PREFIX, (uint32_t)i);
    EXPECT_EQ(rows[i].name, name);
    EXPECT_EQ(row.index, (uint32_t)i);
    EXPECT_EQ(row.description, drive.description);
    EXPECT_EQ(row.reserved, 0u);
    EXPECT_EQ(row.totalClusters, drive.totalClusters);

    // The size in whole megabytes, less at most the 1023 clusters that the
    // megabyte rule drops.
    ASSERT_GT(drive.totalBytes, 0u);
    uint64_t dropMb = (1023ull * drive.bytesPerCluster >> 20) + 1;
    uint64_t totalMb = drive.totalBytes >> 20;
    EXPECT_LE(row.totalMb, totalMb);
    EXPECT_GE(row.totalMb + dropMb, totalMb);

    // In use: what the platform reported just before and just after the
    // start, give or take what other programs wrote in between.
    uint64_t usedLow = std::min(drive.usedBytes, after[i].usedBytes) >> 20;
    uint64_t usedHigh = std::max(drive.usedBytes, after[i].usedBytes) >> 20;
    EXPECT_LE(row.usedMb, usedHigh + kUseDriftMb);
    EXPECT_GE(row.usedMb + dropMb + kUseDriftMb, usedLow);
    EXPECT_LE(row.usedClusters, row.totalClusters);
    double percent = 100.0 * (double)(drive.usedBytes) / (double)drive.totalBytes;
    EXPECT_LE(row.percentUsed, 100u);
    EXPECT_NEAR((double)row.percentUsed, percent, 2.0);
  }
}

// A volume beyond 2^32 clusters, given as drive Y: by with-big-volume.sh
// (the entry test_filesys_bigvolume): its row holds its true size in
// megabytes, and the cluster counts that do not fit their fields saturate
// below the "not measured" mark. The 32-bit call's counts wrap on it, which
// is why the sizes come from the byte totals.
TEST_F(VolumesEndToEnd, VolumeBeyondTwoTo32ClustersStoresItsTrueSize) {
  const char* drive = getenv("TVX_BIG_VOLUME");
  const char* bytesText = getenv("TVX_BIG_VOLUME_BYTES");
  if (drive == NULL || bytesText == NULL) GTEST_SKIP() << "no big volume (run by test_filesys_bigvolume)";
  std::string root = std::string(drive) + "\\";
  uint64_t bytes = strtoull(bytesText, NULL, 10);
  ASSERT_EQ(GetDriveTypeA(root.c_str()), (UINT)DRIVE_FIXED) << root;
  DWORD spc = 0, bps = 0, freeClusters = 0, totalClusters = 0;
  ASSERT_TRUE(GetDiskFreeSpaceA(root.c_str(), &spc, &bps, &freeClusters, &totalClusters));
  uint64_t bytesPerCluster = (uint64_t)spc * bps;
  ASSERT_EQ(bytesPerCluster, 4096u);
  ASSERT_GT(bytes / bytesPerCluster, 0xFFFFFFFFull) << "the volume fits 32-bit cluster counts";
  EXPECT_EQ(totalClusters, (DWORD)(bytes / bytesPerCluster)) << "the 32-bit count wraps";

  ASSERT_EQ(0u, Start());
  const FileSystemFigures* big = NULL;
  std::vector<StoredRow> rows = StoredRows();
  for (const StoredRow& row : rows) {
    if (row.view.description.compare(0, 2, drive) == 0) big = &row.view;
  }
  ASSERT_NE(big, nullptr) << "no row for " << drive;
  // 20 TiB in whole clusters of 4 KiB: no cluster drops out of the
  // megabytes, and the empty tmpfs has nothing in use.
  EXPECT_EQ(big->totalMb, (uint32_t)(bytes >> 20));
  EXPECT_EQ(big->totalMb, 20971520u);
  EXPECT_EQ(big->usedMb, 0u);
  EXPECT_EQ(big->percentUsed, 0u);
  EXPECT_EQ(big->totalClusters, kVolumeNotMeasured - 1);
  EXPECT_EQ(big->usedClusters, 0u);
  EXPECT_EQ(big->reserved, 0u);
}

TEST_F(VolumesEndToEnd, StoreReaderDecodesTheRowsOfARunningAgent) {
  std::vector<PlatformDrive> drives = PlatformFixedDrives();
  ASSERT_FALSE(drives.empty());
  ASSERT_EQ(0u, Start());
  std::string output;
  ASSERT_EQ(0u, RunProgram("tvxstore.exe", "--json", &output, StdoutOnly())) << output;
  JsonValue doc;
  size_t at = 0;
  ASSERT_TRUE(JsonParser::Parse(output, &doc, &at)) << "at " << at << ": " << output;
  const JsonValue* keys = doc.Get("keys");
  ASSERT_TRUE(keys != nullptr && keys->kind == JsonValue::kArray);
  const JsonValue* values = nullptr;
  for (const JsonValue& key : keys->items) {
    const JsonValue* index = key.Get("index");
    if (index != nullptr && index->number == (double)kKeyFileSystem) values = key.Get("values");
  }
  ASSERT_TRUE(values != nullptr && values->kind == JsonValue::kArray) << output;
  ASSERT_EQ(values->items.size(), drives.size());
  std::vector<std::string> descriptions;
  for (const JsonValue& value : values->items) {
    const JsonValue* record = value.Get("record");
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->Get("record"), nullptr);
    EXPECT_EQ(record->Get("record")->text, "FileSystem");
    ASSERT_NE(record->Get("description"), nullptr);
    descriptions.push_back(record->Get("description")->text);
    ASSERT_NE(record->Get("totalMb"), nullptr);
    EXPECT_EQ(record->Get("totalMb")->kind, JsonValue::kNumber);
  }
  for (const PlatformDrive& d : drives) {
    EXPECT_NE(std::find(descriptions.begin(), descriptions.end(), d.description), descriptions.end())
        << d.description;
  }
}

// The agent host, a process of its own, starts the agent once this
// process has let go of the library.
TEST(VolumesAgentHost, SummaryListsTheVolumes) {
  std::vector<PlatformDrive> drives = PlatformFixedDrives();
  ASSERT_FALSE(drives.empty());
  std::string output;
  ASSERT_EQ(0u, RunProgram("tvxagenthost.exe", "--passes 0", &output, StdoutOnly())) << output;
  size_t at = output.find("\n  Volumes ");
  ASSERT_NE(at, std::string::npos) << output;
  for (const PlatformDrive& d : drives) {
    // "  Volumes       C: [NTFS]  258016 MB, 183536 MB used (71 %)"
    size_t line = output.find(d.description + "  ", at);
    ASSERT_NE(line, std::string::npos) << d.description << " in " << output;
    size_t end = output.find('\n', line);
    std::string text = output.substr(line, end - line);
    EXPECT_NE(text.find(" MB used ("), std::string::npos) << text;
  }
}

}  // namespace
