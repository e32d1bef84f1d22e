// The running-software table: the task list merged into the ordered list of
// programs in one walk, then stored row by row.
#include <stdlib.h>
#include <string.h>

#include "contract/events.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"
#include "software/software.h"
#include "store/storesoftware.h"

// A program node that cannot be had, reported once per change: the merge
// tries again for the same task in every pass.
static FaultMemory s_programNodeFault;

// A node for a program that the list does not hold yet: state 1, previous
// state 0, not monitored, not yet numbered. Reports a failed allocation.
static SoftwareNode* NewProgramNode(const char* taskName) {
  SoftwareNode* node = (SoftwareNode*)g_plat.memAlloc(sizeof *node);
  if (node == NULL) {
    ReportFault(&s_programNodeFault, kEvNodeAlloc, NULL, g_plat.getLastError());
    return NULL;
  }
  ClearFault(&s_programNodeFault);
  memset(node, 0, sizeof *node);
  node->row.index = kSoftwareRowUnnumbered;
  node->row.state = kSoftwareRunning;
  node->row.previousState = kSoftwareNotSeen;
  // A task name fills at most its 260 bytes; the row's field is larger.
  size_t length = strnlen(taskName, kTaskNameSize);
  memcpy(node->row.name, taskName, length);
  return node;
}

// Gives a row the state this merge found. Its previous state takes the
// state it had, but only when that state was stored: a row left unnumbered
// by a pass that wrote nothing keeps the previous state of its last stored
// row, so that a start or stop seen in that pass still raises its trap in
// the next pass that writes.
static void SetProgramState(SoftwareRunningRecord* row, uint8_t state) {
  if (row->index != kSoftwareRowUnnumbered) row->previousState = row->state;
  row->state = state;
}

// The program of the node at *link is not running: a monitored node stays
// with state 2, any other is unlinked and freed. Returns the link of the
// node that comes next.
static SoftwareNode** MarkProgramGone(SoftwareNode** link) {
  SoftwareNode* node = *link;
  if (node->row.monitorFlags & kMonitorKeepMask) {
    SetProgramState(&node->row, kSoftwareNotRunning);
    return &node->next;
  }
  *link = node->next;
  g_plat.memFree(node);
  return link;
}

// After a pass that wrote no rows, every node is unnumbered again: the
// states it holds were never stored, and none of their traps was checked.
static void ForgetStoredRows(SoftwareNode* list) {
  for (SoftwareNode* node = list; node != NULL; node = node->next) {
    node->row.index = kSoftwareRowUnnumbered;
  }
}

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

// The walk keeps the link that points at the current node, so a new node
// goes in just before it and a removed one is unlinked in place.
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

  bool allocationFailed = false;
  SoftwareNode** link = list;
  uint32_t t = 0;
  while (t < tasks) {
    SoftwareNode* node = *link;
    int order = node == NULL ? -1 : CompareTaskKeyWithName(block, keys[t], node->row.name);
    if (order < 0) {
      SoftwareNode* fresh = NewProgramNode(TaskEntryName(block, keys[t].entry));
      if (fresh != NULL) {
        fresh->next = node;
        *link = fresh;
        link = &fresh->next;
      } else {
        allocationFailed = true;
      }
      t++;
    } else if (order == 0) {
      SetProgramState(&node->row, kSoftwareRunning);
      link = &node->next;
      t++;
    } else {
      link = MarkProgramGone(link);
    }
  }
  while (*link != NULL) link = MarkProgramGone(link);
  // The block comes from the utility library's malloc heap.
  free(block);

  if (allocationFailed) {
    ForgetStoredRows(*list);
    return kEvNodeAlloc;
  }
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
