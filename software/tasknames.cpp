// Lower-casing, comparison, sort and normalisation of the task list block.
#include "software/tasknames.h"

#include <string.h>

#include <algorithm>
#include <bit>

#include "contract/software.h"

void LowerTaskName(char* name, size_t max) {
  for (size_t i = 0; i < max && name[i] != 0; i++) {
    if (name[i] >= 'A' && name[i] <= 'Z') name[i] = (char)(name[i] - 'A' + 'a');
  }
}

// strncmp over max characters, written out so that the bytes compare as
// unsigned whatever the compiler's char.
static inline int CompareNameBytes(const char* a, const char* b, size_t max) {
  for (size_t i = 0; i < max; i++) {
    unsigned ca = (unsigned char)a[i];
    unsigned cb = (unsigned char)b[i];
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  return 0;
}

int CompareTaskNameBytes(const char* a, const char* b) {
  return CompareNameBytes(a, b, kTaskNameSize);
}

int CompareTaskNames(const void* a, const void* b) {
  char* nameB = (char*)b + kTaskNameOffset;
  char* nameA = (char*)a + kTaskNameOffset;
  LowerTaskName(nameB, kTaskNameSize);
  LowerTaskName(nameA, kTaskNameSize);
  return CompareNameBytes(nameA, nameB, kTaskNameSize);
}

char* TaskEntryName(uint8_t* block, uint32_t i) {
  return (char*)block + (size_t)i * kTaskEntrySize + kTaskNameOffset;
}

// ---- Sort of the entries -----------------------------------------------------
// An introsort over the whole 264-byte entries in place: quicksort with the
// median of three and a partition that stops on equal names (so that many
// instances of one program split evenly), insertion sort for short ranges,
// and heapsort for a range that has been split too often, so that no order
// of names, however a process chooses its image name, costs more than
// n log n comparisons. Names compare as bytes, already lower-cased.

enum : uint32_t {
  kInsertionSortMax = 16,  // ranges up to this length are sorted by insertion
};

static inline uint8_t* EntryAt(uint8_t* block, size_t i) { return block + i * kTaskEntrySize; }

// The byte order of the names of two entries, eight bytes at a time: both
// name fields are whole, so every load stays within them. Of a group of
// eight bytes, the first that differs or is the NUL of a decides.
static inline int CompareEntries(const uint8_t* a, const uint8_t* b) {
  static_assert(std::endian::native == std::endian::little, "bytes load in memory order");
  const uint8_t* nameA = a + kTaskNameOffset;
  const uint8_t* nameB = b + kTaskNameOffset;
  size_t i = 0;
  for (; i + 8 <= kTaskNameSize; i += 8) {
    uint64_t x;
    uint64_t y;
    memcpy(&x, nameA + i, 8);
    memcpy(&y, nameB + i, 8);
    // The lowest marked byte of this mask is the first NUL of x, if any.
    uint64_t nul = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
    uint64_t stop = (x ^ y) | nul;
    if (stop == 0) continue;
    size_t k = i + (size_t)std::countr_zero(stop) / 8;
    if (nameA[k] != nameB[k]) return nameA[k] < nameB[k] ? -1 : 1;
    return 0;  // both names end here
  }
  return CompareNameBytes((const char*)nameA + i, (const char*)nameB + i, kTaskNameSize - i);
}

// The bytes of an entry that carry anything: the 32-bit field and the name
// with its NUL, or the whole entry for a name that fills its field.
static inline size_t UsedBytes(const uint8_t* entry) {
  size_t length = strnlen((const char*)entry + kTaskNameOffset, kTaskNameSize);
  return length < kTaskNameSize ? (size_t)kTaskNameOffset + length + 1 : (size_t)kTaskEntrySize;
}

// Swaps the used bytes of two entries; what lies after a name's NUL is
// never read, so it need not move.
static inline void SwapEntries(uint8_t* a, uint8_t* b) {
  size_t n = UsedBytes(a);
  size_t nb = UsedBytes(b);
  if (nb > n) n = nb;
  uint8_t held[kTaskEntrySize];
  memcpy(held, a, n);
  memcpy(a, b, n);
  memcpy(b, held, n);
}

// Sorts the count entries at block by insertion: each entry that is smaller
// than the one before it moves down past every larger one in one move.
static void InsertionSortEntries(uint8_t* block, size_t count) {
  uint8_t held[kTaskEntrySize];
  for (size_t i = 1; i < count; i++) {
    if (CompareEntries(EntryAt(block, i), EntryAt(block, i - 1)) >= 0) continue;
    memcpy(held, EntryAt(block, i), kTaskEntrySize);
    size_t j = i - 1;
    while (j > 0 && CompareEntries(held, EntryAt(block, j - 1)) < 0) j--;
    memmove(EntryAt(block, j + 1), EntryAt(block, j), (i - j) * kTaskEntrySize);
    memcpy(EntryAt(block, j), held, kTaskEntrySize);
  }
}

// Moves entry at down the heap of count entries until neither child is
// larger.
static void SiftDownEntry(uint8_t* block, size_t at, size_t count) {
  for (;;) {
    size_t child = 2 * at + 1;
    if (child >= count) return;
    if (child + 1 < count && CompareEntries(EntryAt(block, child), EntryAt(block, child + 1)) < 0) {
      child++;
    }
    if (CompareEntries(EntryAt(block, at), EntryAt(block, child)) >= 0) return;
    SwapEntries(EntryAt(block, at), EntryAt(block, child));
    at = child;
  }
}

void HeapSortTaskEntries(uint8_t* block, uint32_t count) {
  if (block == NULL || count < 2) return;
  for (size_t i = count / 2; i-- > 0;) SiftDownEntry(block, i, count);
  for (size_t end = count - 1; end > 0; end--) {
    SwapEntries(EntryAt(block, 0), EntryAt(block, end));
    SiftDownEntry(block, 0, end);
  }
}

// Sorts the count entries at block; depth is the number of splits left
// before the range goes to heapsort. Recurses into the shorter side of each
// split and loops on the longer one, so the stack holds at most log2(count)
// frames.
static void IntroSortEntries(uint8_t* block, size_t count, uint32_t depth) {
  while (count > kInsertionSortMax) {
    if (depth == 0) {
      HeapSortTaskEntries(block, (uint32_t)count);
      return;
    }
    depth--;
    // Median of the first, middle and last entries, left in those places;
    // the middle is below the last, so both sides of the split are
    // non-empty.
    uint8_t* first = EntryAt(block, 0);
    uint8_t* middle = EntryAt(block, count / 2);
    uint8_t* last = EntryAt(block, count - 1);
    if (CompareEntries(middle, first) < 0) SwapEntries(middle, first);
    if (CompareEntries(last, middle) < 0) {
      SwapEntries(last, middle);
      if (CompareEntries(middle, first) < 0) SwapEntries(middle, first);
    }
    uint8_t pivot[kTaskEntrySize];
    memcpy(pivot, middle, kTaskEntrySize);

    // Entries below i are at most the pivot, entries above j at least it.
    size_t i = 0;
    size_t j = count - 1;
    for (;;) {
      while (CompareEntries(EntryAt(block, i), pivot) < 0) i++;
      while (CompareEntries(pivot, EntryAt(block, j)) < 0) j--;
      if (i >= j) break;
      SwapEntries(EntryAt(block, i), EntryAt(block, j));
      i++;
      j--;
    }
    size_t low = j + 1;  // entries 0 to j, then j + 1 to count - 1
    size_t high = count - low;
    if (low < high) {
      IntroSortEntries(block, low, depth);
      block = EntryAt(block, low);
      count = high;
    } else {
      IntroSortEntries(EntryAt(block, low), high, depth);
      count = low;
    }
  }
  InsertionSortEntries(block, count);
}

void SortTaskEntries(uint8_t* block, uint32_t count) {
  if (block == NULL || count < 2) return;
  uint32_t depth = 0;
  for (uint32_t n = count; n > 1; n >>= 1) depth += 2;  // twice log2(count)
  IntroSortEntries(block, count, depth);
}

// Lower-cases, sorts, then walks the sorted entries keeping the last kept
// name (at first the empty one): an entry stays only when its name differs
// from it, so duplicates and empty names fall away.
uint32_t NormalizeTaskList(uint8_t* block, uint32_t count) {
  if (block == NULL || count == 0) return 0;
  // Each name is lower-cased once, so the sort compares bytes only.
  for (uint32_t i = 0; i < count; i++) LowerTaskName(TaskEntryName(block, i), kTaskNameSize);
  SortTaskEntries(block, count);

  static const char kEmpty[1] = {0};
  const char* lastKept = kEmpty;
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; i++) {
    const char* name = TaskEntryName(block, i);
    if (CompareNameBytes(name, lastKept, kTaskNameSize) == 0) continue;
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

// ---- Narrow sort keys -----------------------------------------------------------

// A group of eight name bytes as a number whose order is their byte order.
// One load and a byte swap (the host is little-endian).
static inline uint64_t PrefixWord(const uint8_t* bytes) {
  static_assert(std::endian::native == std::endian::little, "bytes load in memory order");
  uint64_t word;
  memcpy(&word, bytes, sizeof word);
  return __builtin_bswap64(word);
}

// The byte order of the names of two keys: their prefixes, then, for two
// names longer than the prefix that share it, the rest of the names in
// the block. Shorter names are zero after their end, so a name that is the
// start of another comes first, as in CompareTaskNameBytes.
static inline int CompareKeys(const uint8_t* block, const TaskKey& a, const TaskKey& b) {
  for (uint32_t i = 0; i < kTaskKeyPrefix; i += 8) {
    uint64_t x = PrefixWord(a.prefix + i);
    uint64_t y = PrefixWord(b.prefix + i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.length <= kTaskKeyPrefix || b.length <= kTaskKeyPrefix) {
    // Equal prefixes and one name ends within them: both end there.
    return a.length == b.length ? 0 : (a.length < b.length ? -1 : 1);
  }
  const char* nameA = (const char*)block + (size_t)a.entry * kTaskEntrySize + kTaskNameOffset;
  const char* nameB = (const char*)block + (size_t)b.entry * kTaskEntrySize + kTaskNameOffset;
  return CompareNameBytes(nameA + kTaskKeyPrefix, nameB + kTaskKeyPrefix,
                          (size_t)kTaskNameSize - kTaskKeyPrefix);
}

// Lower-cases the names, fills the keys, sorts them (the C++ library's
// sort: introsort, n log n in the worst case) and keeps the first key of
// each run of equal names, dropping the empty name.
uint32_t SortTaskKeys(uint8_t* block, uint32_t count, TaskKey* keys) {
  if (block == NULL || keys == NULL || count == 0) return 0;
  for (uint32_t i = 0; i < count; i++) {
    char* name = TaskEntryName(block, i);
    LowerTaskName(name, kTaskNameSize);
    TaskKey* key = &keys[i];
    size_t length = strnlen(name, kTaskNameSize);
    memset(key->prefix, 0, sizeof key->prefix);
    memcpy(key->prefix, name, length < kTaskKeyPrefix ? length : (size_t)kTaskKeyPrefix);
    key->length = (uint32_t)length;
    key->entry = i;
  }
  const uint8_t* names = block;
  std::sort(keys, keys + count,
            [names](const TaskKey& a, const TaskKey& b) { return CompareKeys(names, a, b) < 0; });
  uint32_t kept = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (keys[i].length == 0) continue;  // the empty name sorts first
    if (kept > 0 && CompareKeys(names, keys[kept - 1], keys[i]) == 0) continue;
    keys[kept++] = keys[i];
  }
  return kept;
}

int CompareTaskKeyWithName(const uint8_t* block, const TaskKey& key, const char* name) {
  // The prefix holds the whole name when it is shorter than the prefix:
  // its zero after the end compares as the name's NUL.
  uint32_t inPrefix = key.length < kTaskKeyPrefix ? key.length + 1 : kTaskKeyPrefix;
  for (uint32_t i = 0; i < inPrefix; i++) {
    unsigned ca = key.prefix[i];
    unsigned cb = (unsigned char)name[i];
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == 0) return 0;
  }
  if (key.length == kTaskKeyPrefix) return name[kTaskKeyPrefix] == 0 ? 0 : -1;
  const char* task = (const char*)block + (size_t)key.entry * kTaskEntrySize + kTaskNameOffset;
  return CompareNameBytes(task + kTaskKeyPrefix, name + kTaskKeyPrefix,
                          (size_t)kTaskNameSize - kTaskKeyPrefix);
}
