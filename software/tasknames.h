// Task names of the utility library's task list: lower-casing, the byte
// order and the sort of the entries, and the in-place normalisation of the
// block (lower case, sorted, one entry per name). The block comes from
// outside, so every name is read within its 260-byte entry, terminated or
// not. No Windows header, so that this also builds natively.
#ifndef TVX_SOFTWARE_TASKNAMES_H
#define TVX_SOFTWARE_TASKNAMES_H

#include <stddef.h>
#include <stdint.h>

// Lower-cases A to Z of a name in place, up to its NUL or max bytes; other
// bytes stay as they are.
void LowerTaskName(char* name, size_t max);

// Byte comparison of two names as unsigned characters over at most 260
// characters (strncmp semantics): negative, 0 or positive.
int CompareTaskNameBytes(const char* a, const char* b);

// The comparator form of the task list order, for a sort of the C
// runtime: a and b address whole 264-byte entries. Lower-cases the name of
// b and then that of a in place, then compares them with
// CompareTaskNameBytes. NormalizeTaskList gives the same order without it.
int CompareTaskNames(const void* a, const void* b);

// Sorts the count entries of a block in place, in ascending byte order of
// their names (CompareTaskNameBytes; the names are expected lower-cased
// already); the order of equal names is not kept. The 32-bit field moves
// with its name; the bytes after a name's NUL are not kept. Comparisons in
// the order of n log n, whatever the order of the names.
void SortTaskEntries(uint8_t* block, uint32_t count);

// The same order by heapsort: what SortTaskEntries falls back to for a
// range that quicksort has split too often.
void HeapSortTaskEntries(uint8_t* block, uint32_t count);

// Name of entry i of a task list block.
char* TaskEntryName(uint8_t* block, uint32_t i);

// Normalises the block of count entries in place: every name lower-cased,
// the entries sorted, and each name kept once, moved down to the front.
// Empty names are dropped. Returns the number of entries kept.
uint32_t NormalizeTaskList(uint8_t* block, uint32_t count);

// ---- Narrow sort keys -------------------------------------------------------
// The merge sorts 32-byte keys instead of the 264-byte entries, so that the
// sort moves an eighth of the bytes and the keys of 5000 tasks stay in the
// cache: the first 24 bytes of the lower-cased name (zero-padded), its
// length and the entry's index. Only names that share their first 24 bytes
// are compared further, on the entries' own bytes.

enum : uint32_t {
  kTaskKeyPrefix = 24,
};

struct TaskKey {
  uint8_t prefix[kTaskKeyPrefix];  // the name's first bytes, zero after its end
  uint32_t length;                 // the name's length, at most 260
  uint32_t entry;                  // index of its entry in the block
};
static_assert(sizeof(TaskKey) == 32, "a sort key is 32 bytes");

// Lower-cases the name of every entry of the block in place and fills one
// key per entry into keys (count of them), sorts the keys in ascending
// byte order of their names (CompareTaskNameBytes) and keeps each name's
// key once, moved down to the front. Empty names are dropped. Returns the
// number of keys kept; TaskEntryName(block, keys[i].entry) is the i-th
// name. Comparisons in the order of n log n, whatever the names.
uint32_t SortTaskKeys(uint8_t* block, uint32_t count, TaskKey* keys);

// The byte order of a key's task name against another name (a row's, read
// over at most 260 characters): the same as CompareTaskNameBytes of the
// task's name and that name. The task's entry in the block is read only
// for a name longer than the key's prefix that shares it, so that the
// merge walks its keys and the rows without reaching back into the block.
int CompareTaskKeyWithName(const uint8_t* block, const TaskKey& key, const char* name);

#endif
