// Lower-casing, comparison and normalisation of the task list block.
#include "software/tasknames.h"

#include <stdlib.h>
#include <string.h>

#include "contract/software.h"

void LowerTaskName(char* name, size_t max) {
  for (size_t i = 0; i < max && name[i] != 0; i++) {
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = (char)(name[i] - 'A' + 'a');
  }
}

// strncmp over 260 characters, written out so that the bytes compare as
// unsigned whatever the compiler's char.
int CompareTaskNameBytes(const char* a, const char* b) {
  for (size_t i = 0; i < kTaskNameSize; i++) {
    unsigned ca = (unsigned char)a[i];
    unsigned cb = (unsigned char)b[i];
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

int CompareTaskNames(const void* a, const void* b) {
  char* nameB = (char*)b + kTaskNameOffset;
  char* nameA = (char*)a + kTaskNameOffset;
  LowerTaskName(nameB, kTaskNameSize);
  LowerTaskName(nameA, kTaskNameSize);
  return CompareTaskNameBytes(nameA, nameB);
}

char* TaskEntryName(uint8_t* block, uint32_t i) {
  return (char*)block + (size_t)i * kTaskEntrySize + kTaskNameOffset;
}

// Lower-cases, sorts, then walks the sorted entries keeping the last kept
// name (at first the empty one): an entry stays only when its name differs
// from it, so duplicates and empty names fall away.
uint32_t NormalizeTaskList(uint8_t* block, uint32_t count) {
  if (block == NULL || count == 0) return 0;
  for (uint32_t i = 0; i < count; i++) LowerTaskName(TaskEntryName(block, i), kTaskNameSize);
  qsort(block, count, kTaskEntrySize, CompareTaskNames);

  static const char kEmpty[1] = {0};
  const char* lastKept = kEmpty;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; i++) {
    const char* name = TaskEntryName(block, i);
    if (CompareTaskNameBytes(name, lastKept) == 0) continue;
    if (i != kept) {
      memmove(block + (size_t)kept * kTaskEntrySize, block + (size_t)i * kTaskEntrySize,
              kTaskEntrySize);
    }
    // Later moves fill places above kept only, so this name stays put.
    lastKept = TaskEntryName(block, kept);
    kept++;
  }
  return kept;
}
