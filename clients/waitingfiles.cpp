// The memory of waiting client files; see waitingfiles.h. The files are kept
// in a fixed array and found through an open-addressing index of their
// names' hashes, rebuilt at the end of every pass, when forgotten files
// leave the array.
#include "clients/waitingfiles.h"

#include <string.h>

enum : uint32_t {
  kWaitingSlots = 16384,  // a power of two, twice the files kept
};
static_assert((kWaitingSlots & (kWaitingSlots - 1)) == 0, "the index is a power of two");
static_assert(kWaitingSlots >= 2 * kWaitingFilesKept, "the index is at most half full");
static_assert(kWaitingFilesKept < 0xFFFF, "an index slot holds a file's number plus one");

struct WaitingFile {
  uint64_t hash;
  uint32_t since;  // the pass of its first listing
  bool live;       // false once forgotten; dropped at the pass's end
  bool seen;       // listed in this pass
};

static WaitingFile s_files[kWaitingFilesKept];
static uint32_t s_count;
static uint16_t s_slots[kWaitingSlots];  // 0: empty, else the file's number plus one
static uint32_t s_pass = 1;
static uint64_t s_key;  // mixed into every hash, chosen at the first pass

// The key of this load of the library: what the caller gave, mixed with
// the address of the memory (which differs from load to load where
// addresses are randomised), so that a name cannot be chosen in advance to
// share another's hash.
static uint64_t HashKey(void) {
  if (s_key == 0) s_key = ((uint64_t)(uintptr_t)&s_files * 0x9E3779B97F4A7C15ull) | 1;
  return s_key;
}

void KeyWaitingFiles(uint64_t key) {
  if (s_count == 0) s_key = (key ^ (uint64_t)(uintptr_t)&s_files) * 0x9E3779B97F4A7C15ull | 1;
}

// FNV-1a over the name's bytes, begun from the load's key, and mixed.
static uint64_t NameHash(const char* name) {
  uint64_t hash = 14695981039346656037ull ^ HashKey();
  for (const unsigned char* p = (const unsigned char*)name; *p != 0; p++) {
    hash = (hash ^ *p) * 1099511628211ull;
  }
  hash ^= hash >> 33;
  hash *= 0xFF51AFD7ED558CCDull;
  hash ^= hash >> 33;
  return hash;
}

// Puts file number i into the index.
static void IndexFile(uint32_t i) {
  uint32_t slot = (uint32_t)s_files[i].hash & (kWaitingSlots - 1);
  while (s_slots[slot] != 0) slot = (slot + 1) & (kWaitingSlots - 1);
  s_slots[slot] = (uint16_t)(i + 1);
}

// The live file of this hash, or null.
static WaitingFile* FindFile(uint64_t hash) {
  for (uint32_t slot = (uint32_t)hash & (kWaitingSlots - 1); s_slots[slot] != 0;
       slot = (slot + 1) & (kWaitingSlots - 1)) {
    WaitingFile* file = &s_files[s_slots[slot] - 1];
    if (file->live && file->hash == hash) return file;
  }
  return NULL;
}

uint32_t WaitingPass(void) { return s_pass; }

uint32_t WaitingSince(const char* name) {
  uint64_t hash = NameHash(name);
  WaitingFile* file = FindFile(hash);
  if (file != NULL) {
    file->seen = true;
    return file->since;
  }
  if (s_count == kWaitingFilesKept) return kWaitingNewest;
  file = &s_files[s_count];
  file->hash = hash;
  file->since = s_pass;
  file->live = true;
  file->seen = true;
  IndexFile(s_count);
  s_count++;
  return s_pass;
}

void ForgetWaitingFile(const char* name) {
  WaitingFile* file = FindFile(NameHash(name));
  if (file != NULL) file->live = false;
}

void RequeueWaitingFile(const char* name) {
  WaitingFile* file = FindFile(NameHash(name));
  if (file != NULL) file->since = s_pass + 1;
}

void EndWaitingPass(bool listedWhole) {
  uint32_t kept = 0;
  for (uint32_t i = 0; i < s_count; i++) {
    WaitingFile* file = &s_files[i];
    if (!file->live || (listedWhole && !file->seen)) continue;
    file->seen = false;
    if (kept != i) s_files[kept] = *file;
    kept++;
  }
  s_count = kept;
  memset(s_slots, 0, sizeof s_slots);
  for (uint32_t i = 0; i < s_count; i++) IndexFile(i);
  s_pass++;
}

uint32_t WaitingFileCount(void) { return s_count; }

void ForgetWaitingFiles(void) {
  s_count = 0;
  memset(s_slots, 0, sizeof s_slots);
  s_pass = 1;
}
