// Fake logical drives behind the platform seam: drive strings, drive types,
// volume information and free space of the test's choice, with a count of
// the calls each drive received.
#ifndef TVX_DRIVE_FAKES_H
#define TVX_DRIVE_FAKES_H

#include <string>
#include <vector>

#include "contract/records.h"
#include "filesys/filesys.h"
#include "support.h"

struct FakeDrive {
  std::string root;             // "C:\\"
  UINT type = DRIVE_FIXED;
  DWORD volumeError = 0;        // non-zero: GetVolumeInformationA fails with it
  bool volumeFailsSilently = false;  // fails and leaves the last error at 0
  std::string label;
  std::string fileSystem = "NTFS";
  DWORD freeError = 0;          // non-zero: GetDiskFreeSpaceExA fails with it
  DWORD clusterSizeError = 0;   // non-zero: GetDiskFreeSpaceA fails with it
  DWORD sectorsPerCluster = 8;
  DWORD bytesPerSector = 512;
  // The volume's true counts: GetDiskFreeSpaceExA gives them in bytes,
  // GetDiskFreeSpaceA their low 32 bits, as Windows and Wine do.
  uint64_t freeClusters = 0;
  uint64_t totalClusters = 0;
  int typeCalls = 0;
  int volumeCalls = 0;
  int freeCalls = 0;
};

struct DriveFakes {
  std::vector<FakeDrive> drives;
  DWORD stringsError = 0;       // non-zero: GetLogicalDriveStringsA fails with it
  DWORD lastStringsLength = 0;  // the length the collector passed
  int stringsCalls = 0;
  int removableCalls = 0;       // SetRemoveableDrivePresent
};
extern DriveFakes g_drives;

// Points the drive calls and SetRemoveableDrivePresent at the fakes.
void UseFakeDrives(void);

// A fixed drive with a label, a file system and free-space figures.
FakeDrive Fixed(const char* root, const char* label, const char* fileSystem,
                DWORD sectorsPerCluster, DWORD bytesPerSector, uint64_t freeClusters,
                uint64_t totalClusters);
// A drive of another type.
FakeDrive OfType(const char* root, UINT type);
// The fake drive with this root; fails the test when there is none.
FakeDrive& Drive(const char* root);

// The rows of a list, in list order.
std::vector<FileSystemRecord> ListRows(const FileSystemNode* head);
std::string Description(const FileSystemRecord& row);

// Fixture: real calls, reports captured, a private HKEY_LOCAL_MACHINE, fake
// drives, counted allocations and the drive error memory as just after the
// library was loaded.
class FileSystemTest : public ScenarioTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  uint32_t Collect() { return CollectFileSystems(&state_); }
  // Frees the last list and collects again, as every pass does.
  uint32_t Recollect() {
    FreeFileSystems(&state_);
    return CollectFileSystems(&state_);
  }
  std::vector<FileSystemRecord> Rows() const { return ListRows(state_.head); }
  FileSystemState state_ = {};
};

#endif
