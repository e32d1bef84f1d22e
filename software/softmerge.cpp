// The merge of the task list into the running-software list and the list
// of monitored entries; see softmerge.h.
#include "software/softmerge.h"

#include <string.h>

#include "software/procmon.h"
#include "software/tasknames.h"

// A node for a program that the list does not hold yet: state 1, previous
// state 0, not monitored, not yet numbered. Null when the heap has none.
static SoftwareNode* NewProgramNode(const char* taskName, const SoftwareNodeHeap* heap) {
  SoftwareNode* node = (SoftwareNode*)heap->alloc(sizeof *node);
  if (node == NULL) return NULL;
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
// with state 2, any other is unlinked and released. Returns the link of the
// node that comes next.
static SoftwareNode** MarkProgramGone(SoftwareNode** link, const SoftwareNodeHeap* heap) {
  SoftwareNode* node = *link;
  if (node->row.monitorFlags & kMonitorKeepMask) {
    SetProgramState(&node->row, kSoftwareNotRunning);
    return &node->next;
  }
  *link = node->next;
  heap->release(node);
  return link;
}

void ForgetStoredRows(SoftwareNode* list) {
  for (SoftwareNode* node = list; node != NULL; node = node->next) {
    node->row.index = kSoftwareRowUnnumbered;
  }
}

// The walk keeps the link that points at the current node, so a new node
// goes in just before it and a removed one is unlinked in place. A task's
// name is compared through its key (CompareTaskKeyWithName), so that the
// block is read only where two names share the key's prefix.
bool MergeTaskList(SoftwareNode** list, uint8_t* block, const TaskKey* keys, uint32_t tasks,
                   const SoftwareNodeHeap* heap) {
  bool allocationFailed = false;
  SoftwareNode** link = list;
  uint32_t t = 0;
  while (t < tasks) {
    SoftwareNode* node = *link;
    int order = node == NULL ? -1 : CompareTaskKeyWithName(block, keys[t], node->row.name);
    if (order < 0) {
      SoftwareNode* fresh = NewProgramNode(TaskEntryName(block, keys[t].entry), heap);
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
      link = MarkProgramGone(link, heap);
    }
  }
  while (*link != NULL) link = MarkProgramGone(link, heap);
  if (allocationFailed) ForgetStoredRows(*list);
  return !allocationFailed;
}

int AddMonitoredEntry(uint8_t flags, const char* name, void* context) {
  MonitoredList* list = (MonitoredList*)context;
  SoftwareNode** link = &list->head;
  while (*link != NULL) {
    int order = strcmp((*link)->row.name, name);
    if (order == 0) {
      (*link)->row.monitorFlags = MergeMonitorFlags((*link)->row.monitorFlags, flags);
      return 1;
    }
    if (order > 0) break;
    link = &(*link)->next;
  }
  SoftwareNode* node = (SoftwareNode*)list->heap->alloc(sizeof *node);
  if (node == NULL) return 0;
  memset(node, 0, sizeof *node);
  node->row.index = kSoftwareRowUnnumbered;
  node->row.state = kSoftwareNotSeen;
  node->row.previousState = kSoftwareNotSeen;
  node->row.monitorFlags = flags;
  // The walk hands over at most 776 characters.
  strncpy(node->row.name, name, kProcMonNameMax);
  node->next = *link;
  *link = node;
  return 1;
}
