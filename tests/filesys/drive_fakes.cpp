// Fake logical drives behind the platform seam.
#include "drive_fakes.h"

#include <string.h>

// Answers the platform's drive calls from the table in g_drives, so a test decides which drives
// exist, what they hold and which call fails. UseFakeDrives puts the fakes into g_plat; the
// collector then reaches them through those pointers, and each fake looks its drive up by root,
// counts the call and returns the data or the chosen error. FileSystemTest::SetUp empties the
// table before a test fills it, and TearDown frees the list and checks for leaks.
DriveFakes g_drives;

// The drive with this root (case as given), or null.
static FakeDrive* FindDrive(const char* root) {
  for (FakeDrive& d : g_drives.drives) {
    // The match is exact and case-sensitive, so "c:\\" does not find "C:\\"; with duplicate roots
    // the first one wins.
    if (d.root == root) return &d;
  }
  return NULL;
}

FakeDrive& Drive(const char* root) {
  FakeDrive* d = FindDrive(root);
  EXPECT_NE(d, nullptr) << root;
  // EXPECT_NE does not stop the test, so a missing root still needs something to refer to. The
  // reference for a found drive points into the vector and dies when g_drives.drives is assigned
  // again.
  static FakeDrive none;
  return d != NULL ? *d : none;
}

// Behaves as GetLogicalDriveStringsA: the roots one after the other, each
// with its NUL, then an empty one; the length without the final NUL, or the
// size needed, writing nothing, when the buffer is too small.
static DWORD WINAPI FakeDriveStrings(DWORD length, LPSTR buffer) {
  g_drives.stringsCalls++;
  g_drives.lastStringsLength = length;
  if (g_drives.stringsError != 0) {
    SetLastError(g_drives.stringsError);
    return 0;
  }
  std::string all;
  for (const FakeDrive& d : g_drives.drives) {
    all += d.root;
    all.push_back(0);
  }
  // Two roots such as "C:\\" and "D:\\" make 8 bytes with their NULs. A length of 9 is enough and
  // returns 8; a length of 8 returns 9 and leaves the buffer alone.
  if (all.size() + 1 > length) return (DWORD)all.size() + 1;
  memcpy(buffer, all.data(), all.size());
  buffer[all.size()] = 0;
  return (DWORD)all.size();
}

static UINT WINAPI FakeDriveType(LPCSTR root) {
  FakeDrive* d = FindDrive(root);
  if (d == NULL) return DRIVE_NO_ROOT_DIR;
  d->typeCalls++;
  return d->type;
}

// Copies text into a buffer of size bytes as far as it goes; a text that
// fills the buffer is left without its NUL.
static void CopyOut(char* buffer, DWORD size, const std::string& text) {
  if (buffer == NULL || size == 0) return;
  // With a size of 80, a text of 79 characters goes over with its NUL, while one of 120 fills all
  // 80 bytes and has no terminator.
  size_t n = text.size() + 1 < size ? text.size() + 1 : size;
  memcpy(buffer, text.c_str(), n);
}

static BOOL WINAPI FakeVolumeInformation(LPCSTR root, LPSTR label, DWORD labelSize, LPDWORD serial,
                                         LPDWORD maxComponent, LPDWORD flags, LPSTR fileSystem,
                                         DWORD fileSystemSize) {
  FakeDrive* d = FindDrive(root);
  if (d == NULL) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  d->volumeCalls++;
  // Tested before volumeError, so it wins when both are set. The last error is cleared on purpose,
  // or a code from an earlier call would still be there.
  if (d->volumeFailsSilently) {
    SetLastError(0);
    return FALSE;
  }
  if (d->volumeError != 0) {
    // A failed call may leave anything in the buffers.
    if (label != NULL && labelSize > 0) memset(label, 'x', labelSize);
    if (fileSystem != NULL && fileSystemSize > 0) memset(fileSystem, 'y', fileSystemSize);
    SetLastError(d->volumeError);
    return FALSE;
  }
  CopyOut(label, labelSize, d->label);
  CopyOut(fileSystem, fileSystemSize, d->fileSystem);
  if (serial != NULL) *serial = 0x1234;
  if (maxComponent != NULL) *maxComponent = 255;
  if (flags != NULL) *flags = 0;
  return TRUE;
}

static BOOL WINAPI FakeDiskFreeSpace(LPCSTR root, LPDWORD sectorsPerCluster,
                                     LPDWORD bytesPerSector, LPDWORD freeClusters,
                                     LPDWORD totalClusters) {
  FakeDrive* d = FindDrive(root);
  if (d == NULL) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // Both free-space fakes add to this one counter, so it tells whether free space was asked for,
  // not by which call.
  d->freeCalls++;
  if (d->freeError != 0) {
    SetLastError(d->freeError);
    return FALSE;
  }
  // Only this call looks at clusterSizeError; the Ex call can still deliver byte totals for the
  // same drive.
  if (d->clusterSizeError != 0) {
    SetLastError(d->clusterSizeError);
    return FALSE;
  }
  *sectorsPerCluster = d->sectorsPerCluster;
  *bytesPerSector = d->bytesPerSector;
  *freeClusters = (DWORD)d->freeClusters;
  *totalClusters = (DWORD)d->totalClusters;
  return TRUE;
}

static BOOL WINAPI FakeDiskFreeSpaceEx(LPCSTR root, PULARGE_INTEGER freeToCaller,
                                       PULARGE_INTEGER totalBytes, PULARGE_INTEGER totalFreeBytes) {
  FakeDrive* d = FindDrive(root);
  if (d == NULL) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  d->freeCalls++;
  if (d->freeError != 0) {
    SetLastError(d->freeError);
    return FALSE;
  }
  // Widened before multiplying, so the products below are 64-bit: 5368709120 clusters of 4096
  // bytes come out as the full 20 TiB.
  uint64_t bytesPerCluster = (uint64_t)d->sectorsPerCluster * d->bytesPerSector;
  if (freeToCaller != NULL) freeToCaller->QuadPart = d->freeClusters * bytesPerCluster;
  if (totalBytes != NULL) totalBytes->QuadPart = d->totalClusters * bytesPerCluster;
  if (totalFreeBytes != NULL) totalFreeBytes->QuadPart = d->freeClusters * bytesPerCluster;
  return TRUE;
}

void UseFakeDrives(void) {
  g_plat.getLogicalDriveStrings = FakeDriveStrings;
  g_plat.getDriveType = FakeDriveType;
  g_plat.getVolumeInformation = FakeVolumeInformation;
  g_plat.getDiskFreeSpace = FakeDiskFreeSpace;
  g_plat.getDiskFreeSpaceEx = FakeDiskFreeSpaceEx;
  g_plat.setRemoveableDrivePresent = []() { g_drives.removableCalls++; };
}

FakeDrive Fixed(const char* root, const char* label, const char* fileSystem,
                DWORD sectorsPerCluster, DWORD bytesPerSector, uint64_t freeClusters,
                uint64_t totalClusters) {
  // The type stays at its default, DRIVE_FIXED. Sizes are in clusters: 8, 512, 10, 100 means 100
  // clusters of 4096 bytes with 10 free.
  FakeDrive d;
  d.root = root;
  d.label = label;
  d.fileSystem = fileSystem;
  d.sectorsPerCluster = sectorsPerCluster;
  d.bytesPerSector = bytesPerSector;
  d.freeClusters = freeClusters;
  d.totalClusters = totalClusters;
  return d;
}

FakeDrive OfType(const char* root, UINT type) {
  FakeDrive d;
  d.root = root;
  d.type = type;
  return d;
}

std::vector<FileSystemRecord> ListRows(const FileSystemNode* head) {
  std::vector<FileSystemRecord> rows;
  // Rows are copied, so the result outlives the list; a null head gives an empty vector.
  for (const FileSystemNode* n = head; n != NULL; n = n->next) rows.push_back(n->row);
  return rows;
}

std::string Description(const FileSystemRecord& row) {
  // Bounded by the field size, so a description without a NUL is not read past its end.
  return std::string(row.description, strnlen(row.description, sizeof row.description));
}

void FileSystemTest::SetUp() {
  ScenarioTest::SetUp();
  // Clears drives, errors and counters left by the previous test.
  g_drives = DriveFakes();
  UseFakeDrives();
  FailAllocationAt(0);  // count the allocations, fail none
  // The error memory outlives a list; an error remembered from another test would suppress a
  // report that this one expects.
  ResetDriveErrorMemory();
  state_.head = NULL;
}

void FileSystemTest::TearDown() {
  // Has to come before the leak check, since the nodes of the last collection are still live until
  // then.
  FreeFileSystems(&state_);
  EXPECT_EQ(LiveAllocations(), 0);
  ResetDriveErrorMemory();
  ScenarioTest::TearDown();
}
