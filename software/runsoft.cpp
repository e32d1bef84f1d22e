// The running-software table: the task list merged into the ordered list of
// programs in one walk, then stored row by row.
#include <stdlib.h>
#include <string.h>

#include "contract/events.h"
#include "platform/platform.h"
#include "software/softmerge.h"
#include "software/software.h"
#include "store/storesoftware.h"

// A node's memory from the platform table; a failed allocation is reported.
static void* AllocSoftwareNode(size_t size) {
  void* block = g_plat.memAlloc(size);
  if (block == NULL) g_plat.reportError(kEvNodeAlloc, NULL, g_plat.getLastError());
  return block;
}

// Gives a node back to the platform table.
static void ReleaseSoftwareNode(void* block) { g_plat.memFree(block); }

static const SoftwareNodeHeap kSoftwareNodeHeap = {AllocSoftwareNode, ReleaseSoftwareNode};

// The tasks are sorted as narrow keys (software/tasknames.h) into a block
// of this pass, and their names read from the task list where it lies; a
// node's 784-byte row is made only for a program not seen before.
uint32_t CollectRunningSoftware(SoftwareNode** list) {
  uint32_t count = 0;
  uint8_t* block = (uint8_t*)g_plat.getTaskList(&count);
  if (block == NULL) return 0;
  TaskKey* keys = NULL;
  if (count > 0) {
    keys = (TaskKey*)g_plat.memAlloc((size_t)count * sizeof *keys);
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
  if (keys != NULL) g_plat.memFree(keys);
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
}
