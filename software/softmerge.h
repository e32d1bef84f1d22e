// The merge of a sorted task list into the running-software list, and
// the list of the programs that "ProcMon" monitors, apart from the platform
// calls: nodes come from the heap the caller hands in. The task list and
// the setting come from outside. No Windows header, so that this builds
// natively for fuzzing and sanitizers.
#ifndef TVX_SOFTWARE_SOFTMERGE_H
#define TVX_SOFTWARE_SOFTMERGE_H

#include <stddef.h>
#include <stdint.h>

#include "contract/software.h"
#include "software/tasknames.h"

// Where the nodes of a list come from: alloc returns a block of size bytes
// or null (and reports it), release gives one back.
struct SoftwareNodeHeap {
  void* (*alloc)(size_t size);
  void (*release)(void* block);
};

// Merges the tasks names of a task list block, taken in the order of their
// sort keys (SortTaskKeys: lower-cased, ascending byte order, one key per
// name), into the list, which is in the same order, in one walk: a new program gets a node with state 1,
// previous state 0, not numbered; a running one state 1; a program gone
// state 2 when monitored, and otherwise its node is released. Returns
// false when a node could not be had: that program is left out, and every
// node is unnumbered again (nothing of this merge gets stored).
bool MergeTaskList(SoftwareNode** list, uint8_t* block, const TaskKey* keys, uint32_t tasks,
                   const SoftwareNodeHeap* heap);

// Makes every node of the list unnumbered: the states it holds were never
// stored, and none of their traps was checked.
void ForgetStoredRows(SoftwareNode* list);

// The monitored entries of "ProcMon" as WalkProcMonData hands them over:
// a list in ascending byte order of the names, and its heap.
struct MonitoredList {
  SoftwareNode* head;
  const SoftwareNodeHeap* heap;
};

// A ProcMonVisitor that puts one entry into a MonitoredList (the context)
// in ascending byte order of the names, so that the merge with the sorted
// task list holds whatever order and case the administrator used; a name
// listed again merges its flags into those of the entry it already has, so
// that it raises every trap that any of its entries asks for. A new node
// has state 0 and previous state 0. Returns 0 to stop reading the setting
// when no node can be had.
int AddMonitoredEntry(uint8_t flags, const char* name, void* context);

#endif
