// The memory of refused client files; see refusedfiles.h. The files are
// kept in a fixed array and found through an open-addressing index of their
// names' hashes, rebuilt at the end of every pass, when forgotten files
// leave the array.
#include "clients/refusedfiles.h"

#include <string.h>

enum : uint32_t {
  kRefusedSlots = 4096,  // a power of two, twice the files kept
};
static_assert((kRefusedSlots & (kRefusedSlots - 1)) == 0, "the index is a power of two");
static_assert(kRefusedSlots >= 2 * kRefusedFilesKept, "the index is at most half full");
static_assert(kRefusedFilesKept < 0xFFFF, "an index slot holds a file's number plus one");

struct RefusedFile {
  char name[kRefusedNameChars];
  uint64_t size;
  uint64_t writeTime;
  uint32_t hash;
  bool live;  // false once the file has changed; dropped at the pass's end
  bool seen;  // listed in this pass
};

static RefusedFile s_files[kRefusedFilesKept];
static uint32_t s_count;
static uint16_t s_slots[kRefusedSlots];  // 0: empty, else the file's number plus one

// FNV-1a over the name's bytes.
static uint32_t NameHash(const char* name) {
  uint32_t hash = 2166136261u;
  for (const unsigned char* p = (const unsigned char*)name; *p != 0; p++) {
    hash = (hash ^ *p) * 16777619u;
  }
  return hash;
}

// Puts file number i into the index.
static void IndexFile(uint32_t i) {
  uint32_t slot = s_files[i].hash & (kRefusedSlots - 1);
  while (s_slots[slot] != 0) slot = (slot + 1) & (kRefusedSlots - 1);
  s_slots[slot] = (uint16_t)(i + 1);
}

// The live file of this name, or null.
static RefusedFile* FindFile(const char* name, uint32_t hash) {
  for (uint32_t slot = hash & (kRefusedSlots - 1); s_slots[slot] != 0;
       slot = (slot + 1) & (kRefusedSlots - 1)) {
    RefusedFile* file = &s_files[s_slots[slot] - 1];
    if (file->live && file->hash == hash && strcmp(file->name, name) == 0) return file;
  }
  return NULL;
}

bool IsRefusedClientFile(const char* name, uint64_t size, uint64_t writeTime) {
  RefusedFile* file = FindFile(name, NameHash(name));
  if (file == NULL) return false;
  if (file->size != size || file->writeTime != writeTime) {
    file->live = false;  // changed: examined again
    return false;
  }
  file->seen = true;
  return true;
}

bool RememberRefusedClientFile(const char* name, uint64_t size, uint64_t writeTime) {
  size_t length = strnlen(name, kRefusedNameChars);
  if (s_count == kRefusedFilesKept || length == kRefusedNameChars) return false;
  RefusedFile* file = &s_files[s_count];
  memset(file, 0, sizeof *file);
  memcpy(file->name, name, length);
  file->size = size;
  file->writeTime = writeTime;
  file->hash = NameHash(file->name);
  file->live = true;
  file->seen = true;
  IndexFile(s_count);
  s_count++;
  return true;
}

void EndRefusedFilesPass(bool listedWhole) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < s_count; i++) {
    RefusedFile* file = &s_files[i];
    if (!file->live || (listedWhole && !file->seen)) continue;
    file->seen = false;
    if (kept != i) s_files[kept] = *file;
    kept++;
  }
  s_count = kept;
  memset(s_slots, 0, sizeof s_slots);
  for (uint32_t i = 0; i < s_count; i++) IndexFile(i);
}

uint32_t RefusedClientFileCount(void) { return s_count; }

void ForgetRefusedClientFiles(void) {
  s_count = 0;
  memset(s_slots, 0, sizeof s_slots);
}

bool IsUsableClientFileName(const char* name, size_t length) {
  size_t n = strnlen(name, length);
  if (n == 0) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = (unsigned char)name[i];
    if (c < 0x20 || c == 0x7F) return false;
    if (strchr("?*<>|\"/\\:", c) != NULL) return false;
  }
  return true;
}
