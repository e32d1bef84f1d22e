// The fixed-volume table: one row per fixed drive with its description, its
// size and use in megabytes and clusters. Removable drives above B: are
// announced to the utility library; every other kind of drive is passed
// over.
#include "filesys/filesys.h"

#include <string.h>

#include "contract/events.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"

static_assert(sizeof(FileSystemRecord::description) == 256, "description field is 256 bytes");

// The last error reported for each drive letter, 0 when none is standing.
// Library-wide: it lasts as long as the library is loaded, across starts, so
// that a lasting fault is reported once. The first collection after load
// zeroes it and clears the flag.
static uint32_t s_driveErrors[kDriveLetterCount];
static uint32_t s_driveErrorsFirstCall = 1;

// The faults of the whole collection that recur in every pass while they
// last: the drive list that cannot be read, a volume node that cannot be had.
static FaultMemory s_driveListFault;
static FaultMemory s_volumeNodeFault;

void ResetDriveErrorMemory(void) {
  memset(s_driveErrors, 0, sizeof s_driveErrors);
  s_driveErrorsFirstCall = 1;
}

// Drive letter index of a root string, 0 (A:) to 25 (Z:), or -1 when the
// root does not begin with a letter: such a root has no entry in the error
// memory and is passed over.
static int DriveLetterIndex(const char* root) {
  char c = root[0];
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

// Reports a query error of a drive unless it is the one already standing for
// the drive, or 1005, which is never reported; a reported error becomes the
// standing one.
static void NoteDriveError(int letter, const char* root, uint32_t error) {
  if (error == kErrorUnrecognizedVolume || error == s_driveErrors[letter]) return;
  s_driveErrors[letter] = error;
  g_plat.reportErrorDebug(kEvVolumeQuery, root, error);
}

// Appends text to the string in a field of size bytes, cut so that the
// field stays NUL-terminated.
static void AppendText(char* field, size_t size, const char* text, size_t textLength) {
  size_t used = strnlen(field, size - 1);
  size_t count = textLength < size - 1 - used ? textLength : size - 1 - used;
  memcpy(field + used, text, count);
  field[used + count] = 0;
}

void FillVolumeDescription(char* description, const char* root, const char* label,
                           const char* fileSystem) {
  const size_t size = sizeof(FileSystemRecord::description);
  memset(description, 0, size);
  AppendText(description, size, root, strnlen(root, 2));
  size_t labelLength = strnlen(label, kVolumeTextSize - 1);
  AppendText(description, size, label, labelLength);
  // " [", the name and "]" go in whole or not at all. With labels and names
  // of at most 79 characters they always fit.
  size_t nameLength = strnlen(fileSystem, kVolumeTextSize - 1);
  size_t used = strnlen(description, size);
  if (used + 2 + nameLength + 1 < size) {
    AppendText(description, size, " [", 2);
    AppendText(description, size, fileSystem, nameLength);
    AppendText(description, size, "]", 1);
  }
}

// A figure of a row as its 32-bit field holds it: one too large for the
// field stays at the largest measured figure instead of wrapping, below
// kVolumeNotMeasured, which says that the volume could not be measured.
static uint32_t FieldFigure(uint64_t figure) {
  return figure < kVolumeLargestFigure ? (uint32_t)figure : kVolumeLargestFigure;
}

void FillVolumeSizes(FileSystemRecord* row, uint32_t bytesPerCluster, uint64_t totalBytes,
                     uint64_t freeBytes) {
  // The byte totals are whole clusters. Free space above the total (a
  // per-user quota can report it so) counts as an empty volume.
  uint64_t totalClusters = bytesPerCluster == 0 ? 0 : totalBytes / bytesPerCluster;
  uint64_t freeClusters = bytesPerCluster == 0 ? 0 : freeBytes / bytesPerCluster;
  if (freeClusters > totalClusters) freeClusters = totalClusters;
  uint64_t usedClusters = totalClusters - freeClusters;
  // The megabyte rule of the 32-bit cluster counts, kept for every volume:
  // the cluster count is divided by 1024 first, so up to 1023 clusters
  // drop out of each size. The product stays below the byte total.
  row->totalMb = FieldFigure(((totalClusters >> 10) * bytesPerCluster) >> 10);
  row->usedMb = FieldFigure(((usedClusters >> 10) * bytesPerCluster) >> 10);
  // A volume that reports no clusters is taken as empty. Rounded down; a
  // count too large to be multiplied by 100 is divided instead.
  uint64_t percent;
  if (totalClusters == 0) percent = 0;
  else if (usedClusters <= UINT64_MAX / 100) percent = usedClusters * 100 / totalClusters;
  else percent = usedClusters / (totalClusters / 100);
  row->percentUsed = (uint32_t)(percent < 100 ? percent : 100);
  row->totalClusters = FieldFigure(totalClusters);
  row->usedClusters = FieldFigure(usedClusters);
}

// What the queries of one fixed drive found.
struct VolumeFacts {
  char label[kVolumeTextSize];
  char fileSystem[kVolumeTextSize];
  bool measured;  // the free-space figures below are valid
  uint32_t bytesPerCluster;
  uint64_t totalBytes;
  uint64_t freeBytes;  // free to the agent's account, as the cluster counts were
};

// Queries the volume information and free space of a fixed drive, keeping
// the drive's error memory up to date. A volume that cannot be queried is
// not measured: "RAW" for 1005, "UNKNOWN" with an empty label for any other
// error of the volume information.
static void QueryVolume(int letter, const char* root, VolumeFacts* facts) {
  memset(facts, 0, sizeof *facts);
  if (!g_plat.getVolumeInformation(root, facts->label, sizeof facts->label, NULL, NULL, NULL,
                                   facts->fileSystem, sizeof facts->fileSystem)) {
    uint32_t error = g_plat.getLastError();
    NoteDriveError(letter, root, error);
    memset(facts->label, 0, sizeof facts->label);
    memset(facts->fileSystem, 0, sizeof facts->fileSystem);
    if (error == kErrorUnrecognizedVolume) {
      memcpy(facts->fileSystem, "RAW", 4);
      s_driveErrors[letter] = 0;
    } else {
      memcpy(facts->fileSystem, "UNKNOWN", 8);
    }
    return;
  }
  // The texts may fill their buffers without a NUL.
  facts->label[sizeof facts->label - 1] = 0;
  facts->fileSystem[sizeof facts->fileSystem - 1] = 0;

  // The byte totals come in 64 bits; the 32-bit cluster counts of the
  // older call wrap above 2^32 clusters (16 TiB of 4 KiB clusters), so it
  // gives only the cluster size.
  ULARGE_INTEGER available = {}, total = {}, totalFree = {};
  DWORD sectorsPerCluster = 0, bytesPerSector = 0, freeClusters = 0, totalClusters = 0;
  if (g_plat.getDiskFreeSpaceEx(root, &available, &total, &totalFree) &&
      g_plat.getDiskFreeSpace(root, &sectorsPerCluster, &bytesPerSector, &freeClusters,
                              &totalClusters)) {
    s_driveErrors[letter] = 0;
    facts->measured = true;
    facts->bytesPerCluster = sectorsPerCluster * bytesPerSector;
    facts->totalBytes = total.QuadPart;
    facts->freeBytes = available.QuadPart;
    return;
  }
  uint32_t error = g_plat.getLastError();
  if (error == kErrorUnrecognizedVolume) s_driveErrors[letter] = 0;
  else NoteDriveError(letter, root, error);
}

uint32_t CollectFileSystems(FileSystemState* state) {
  char drives[kDriveStringsBufferSize];
  memset(drives, 0, sizeof drives);
  DWORD length = g_plat.getLogicalDriveStrings(sizeof drives - 1, drives);
  if (length == 0) {
    ReportFault(&s_driveListFault, kEvDriveStrings, NULL, g_plat.getLastError());
    return kEvDriveStrings;
  }
  ClearFault(&s_driveListFault);
  if (s_driveErrorsFirstCall) {
    s_driveErrorsFirstCall = 0;
    memset(s_driveErrors, 0, sizeof s_driveErrors);
  }

  // The roots lie NUL-terminated one after the other, ended by an empty
  // one. The walk never leaves the part of the buffer that the call may have
  // written, whose last byte stays NUL.
  const char* end = drives + (length < sizeof drives - 1 ? length : sizeof drives - 1);
  FileSystemNode** tail = &state->head;
  while (*tail != NULL) tail = &(*tail)->next;
  uint32_t count = 0;
  for (const char* root = drives; root < end && *root != 0; root += strlen(root) + 1) {
    int letter = DriveLetterIndex(root);
    if (letter < 0) continue;
    UINT type = g_plat.getDriveType(root);
    if (type == DRIVE_REMOVABLE) {
      // Floppy drives A: and B: are not announced.
      if (letter > 1) g_plat.setRemoveableDrivePresent();
      continue;
    }
    if (type != DRIVE_FIXED) continue;

    VolumeFacts facts;
    QueryVolume(letter, root, &facts);

    FileSystemNode* node = (FileSystemNode*)g_plat.memAlloc(sizeof *node);
    if (node == NULL) {
      ReportFault(&s_volumeNodeFault, kEvNodeAlloc, NULL, g_plat.getLastError());
      return kEvNodeAlloc;
    }
    ClearFault(&s_volumeNodeFault);
    memset(node, 0, sizeof *node);
    *tail = node;
    tail = &node->next;
    node->row.index = count++;
    FillVolumeDescription(node->row.description, root, facts.label, facts.fileSystem);
    if (facts.measured) {
      FillVolumeSizes(&node->row, facts.bytesPerCluster, facts.totalBytes, facts.freeBytes);
    } else {
      node->row.totalMb = kVolumeNotMeasured;
      node->row.usedMb = kVolumeNotMeasured;
      node->row.percentUsed = kVolumeNotMeasured;
      node->row.totalClusters = kVolumeNotMeasured;
      node->row.usedClusters = kVolumeNotMeasured;
    }
  }
  return 0;
}

void FreeFileSystems(FileSystemState* state) {
  FileSystemNode* node = state->head;
  while (node != NULL) {
    FileSystemNode* next = node->next;
    g_plat.memFree(node);
    node = next;
  }
  state->head = NULL;
}
