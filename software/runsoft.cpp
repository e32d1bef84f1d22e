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

uint32_t CollectRunningSoftware(SoftwareNode** list) {
  uint32_t count = 0;
  uint8_t* block = (uint8_t*)g_plat.getTaskList(&count);
  if (block == NULL) return 0;
  uint32_t tasks = NormalizeTaskList(block, count);
  bool merged = MergeTaskList(list, block, tasks, &kSoftwareNodeHeap);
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
