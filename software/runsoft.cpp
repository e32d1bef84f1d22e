// The running-software table: the task list merged into the ordered list of
// programs in one walk, then stored row by row.
#include <stdlib.h>
#include <string.h>

#include "contract/events.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"
#include "software/softmerge.h"
#include "software/software.h"
#include "store/storesoftware.h"

// A program node that cannot be had, reported once per change: the merge
// tries again for the same task in every pass.
static FaultMemory s_programNodeFault;

// A node's memory from the platform table; a failed allocation is reported.
static void* AllocSoftwareNode(size_t size) {
  void* block = g_plat.memAlloc(size);
  if (block == NULL) {
    ReportFault(&s_programNodeFault, kEvNodeAlloc, NULL, g_plat.getLastError());
    return NULL;
  }
  ClearFault(&s_programNodeFault);
  return block;
}

// Gives a node back to the platform table.
static void ReleaseSoftwareNode(void* block) { g_plat.memFree(block); }

static const SoftwareNodeHeap kSoftwareNodeHeap = {AllocSoftwareNode, ReleaseSoftwareNode};

// The merge's block of sort keys, kept from pass to pass: a pass takes a
// new one only when the task list has more entries than the block holds,
// so that the keys of a steady host stay on the same pages. Released with
// the list.
static TaskKey* s_keys;
static uint32_t s_keyCapacity;

// A block of sort keys for count tasks: the kept one, or a larger one in
// its place (with a quarter more room, so that a few programs started
// meanwhile take none). Null, with the kept block left as it is, when the
// larger one cannot be had.
static TaskKey* KeysFor(uint32_t count) {
  if (count <= s_keyCapacity) return s_keys;
  uint64_t wanted = (uint64_t)count + count / 4;
  if (wanted > 0xFFFFFFFFu / sizeof(TaskKey)) wanted = count;
  TaskKey* larger = (TaskKey*)g_plat.memAlloc((size_t)wanted * sizeof(TaskKey));
  if (larger == NULL) return NULL;
  if (s_keys != NULL) g_plat.memFree(s_keys);
  s_keys = larger;
  s_keyCapacity = (uint32_t)wanted;
  return s_keys;
}

uint32_t SoftwareKeptBlocks(void) { return s_keys != NULL ? 1 : 0; }

// The tasks are sorted as narrow keys (software/tasknames.h) into the kept
// block, and their names read from the task list where it lies; a node's
// 784-byte row is made only for a program not seen before.
uint32_t CollectRunningSoftware(SoftwareNode** list) {
  uint32_t count = 0;
  uint8_t* block = (uint8_t*)g_plat.getTaskList(&count);
  if (block == NULL) return 0;
  TaskKey* keys = NULL;
  if (count > 0) {
    keys = KeysFor(count);
    if (keys == NULL) {
      // Without its keys the merge cannot run: as for a node that cannot
      // be had, nothing is stored in this pass. The list is untouched, so
      // the stored rows still are the list and keep their numbers.
      g_plat.reportError(kEvNodeAlloc, NULL, g_plat.getLastError());
      free(block);
      return kEvNodeAlloc;
    }
  }
  uint32_t tasks = SortTaskKeys(block, count, keys);
  bool merged = MergeTaskList(list, block, keys, tasks, &kSoftwareNodeHeap);
  // The block comes from the utility library's malloc heap.
  free(block);
  if (!merged) return kEvNodeAlloc;
  // A table key that cannot be made again is reported by the store and
  // does not end the pass; its rows and traps wait for the next pass.
  if (StoreRunningSoftware(*list, CheckProcessTrap) != 0) ForgetStoredRows(*list);
  return 0;
}

void FreeSoftwareList(SoftwareNode** list) {
  SoftwareNode* node = *list;
  while (node != NULL) {
    SoftwareNode* next = node->next;
    g_plat.memFree(node);
    node = next;
  }
  *list = NULL;
  if (s_keys != NULL) g_plat.memFree(s_keys);
  s_keys = NULL;
  s_keyCapacity = 0;
}
