// File systems: the table of the host's fixed volumes, built afresh from the
// logical drives at every collection, with a per-drive memory of the last
// error reported, so that a lasting fault of a volume is reported once per
// change rather than in every pass.
#ifndef TVX_FILESYS_H
#define TVX_FILESYS_H

#include <stdint.h>

#include "contract/records.h"

// The collector's state in the data area: the list of fixed volumes of the
// last collection, which it owns.
struct FileSystemState {
  FileSystemNode* head;
};

// Sizes of the buffers handed to the platform calls.
enum : uint32_t {
  kDriveStringsBufferSize = 256,  // GetLogicalDriveStringsA is told 255
  kVolumeTextSize = 80,           // label and file-system name, NUL included
  kDriveLetterCount = 26,         // A: to Z:, one error-memory entry each
};

// Windows errors with a meaning of their own here.
enum : uint32_t {
  kErrorUnrecognizedVolume = 1005,  // ERROR_UNRECOGNIZED_VOLUME: unformatted or foreign
};

// Appends one node per fixed drive to the (empty) list of state, in the
// order of the drive strings, and tells the utility library of every
// removable drive above B:. Returns 0, 0x84350832 when the drive strings
// cannot be read, or 0x84350800 when a node cannot be allocated (the nodes
// made so far stay in the list).
uint32_t CollectFileSystems(FileSystemState* state);

// Frees every node of the list and leaves it empty.
void FreeFileSystems(FileSystemState* state);

// Builds a volume's description into a 256-byte field: the drive ("C:"), the
// label directly after it, then " [", the file-system name and "]" when they
// fit. Label and name are NUL-terminated within kVolumeTextSize bytes.
void FillVolumeDescription(char* description, const char* root, const char* label,
                           const char* fileSystem);

// The largest figure a measured row stores in a 32-bit field; one above it
// stays at it. kVolumeNotMeasured, one more, means "not measured".
enum : uint32_t { kVolumeLargestFigure = kVolumeNotMeasured - 1 };

// Fills the five measured fields of a row from the cluster size and the
// volume's byte totals (whole clusters): clusters in use are the total
// less the free ones, sizes in megabytes with the cluster count divided by
// 1024 first, percent used rounded down, 0 percent for a volume of no
// clusters; a figure too large for its field saturates at
// kVolumeLargestFigure.
void FillVolumeSizes(FileSystemRecord* row, uint32_t bytesPerCluster, uint64_t totalBytes,
                     uint64_t freeBytes);

// Forgets the drive error memory and its first-call flag, as if the library
// had just been loaded. For tests of load-time behaviour only; the library
// itself never calls it.
void ResetDriveErrorMemory(void);

#endif
