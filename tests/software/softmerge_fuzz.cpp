// libFuzzer target for the merge of the task list into the running-software
// list (MergeTaskList, as every timed pass calls it), over a list first
// made from a "ProcMon" setting (AddMonitoredEntry). The input: a length
// byte and that many bytes of "ProcMon"; then passes, each a count of task
// names, the names (a length byte, 255 for a name of 259 characters, then
// letters picked from the input in either case), the node after which the
// heap has none (8 or more: no failure) and whether the store of the pass
// fails. Each block is sorted as the pass sorts it (SortTaskKeys), merged,
// and the rows "stored" (numbered in list order) unless the merge or the
// store failed.
// Checked after every merge: the list is in ascending order with each name
// once; every running program has state 1, every monitored one that is
// gone state 2, and no other node stays; a previous state is the stored
// state of the row, or the one it kept while not stored; a failed merge
// leaves every node unnumbered. The sanitizers catch a leaked or twice
// freed node.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "contract/software.h"
#include "software/procmon.h"
#include "software/softmerge.h"
#include "software/tasknames.h"

namespace {

struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at;
};

uint8_t Next(Reader* r) { return r->at < r->size ? r->data[r->at++] : 0; }

long s_nodesLeft = -1;

// malloc, failing from the nth node on when a limit is set.
void* LimitedAlloc(size_t size) {
  if (s_nodesLeft == 0) return nullptr;
  if (s_nodesLeft > 0) s_nodesLeft--;
  return malloc(size);
}

const SoftwareNodeHeap kHeap = {LimitedAlloc, free};

// What a node held before the merge.
struct Before {
  uint8_t state;
  uint8_t previousState;
  uint8_t flags;
  bool stored;
};

// The previous state a merge must give a node that was in the list.
uint8_t PreviousAfterMerge(const Before& b) { return b.stored ? b.state : b.previousState; }

void FreeList(SoftwareNode* node) {
  while (node != nullptr) {
    SoftwareNode* next = node->next;
    free(node);
    node = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size, 0};
  size_t procMonSize = Next(&r);
  if (procMonSize > size - r.at) procMonSize = size - r.at;
  std::vector<uint8_t> procMon(data + r.at, data + r.at + procMonSize);
  r.at += procMonSize;
  MonitoredList monitored = {nullptr, &kHeap};
  s_nodesLeft = -1;
  WalkProcMonData(procMon.empty() ? nullptr : procMon.data(), procMon.size(), AddMonitoredEntry,
                  &monitored);
  SoftwareNode* list = monitored.head;

  for (int pass = 0; pass < 8 && r.at < r.size; pass++) {
    uint32_t count = Next(&r) % 24;
    std::vector<uint8_t> block((size_t)count * kTaskEntrySize + 1);
    std::set<std::string> running;
    for (uint32_t i = 0; i < count; i++) {
      uint8_t length = Next(&r);
      size_t n = length == 255 ? kTaskNameSize - 1 : length % 8;
      uint8_t pick = Next(&r);
      char* name = (char*)block.data() + (size_t)i * kTaskEntrySize + kTaskNameOffset;
      for (size_t k = 0; k < n; k++) {
        uint8_t b = (uint8_t)(pick + k * (length | 1));
        name[k] = (char)((b & 0x20 ? 'A' : 'a') + b % 5);
      }
      std::string lower(name, n);
      for (char& c : lower) c = (char)(c | 0x20);
      if (!lower.empty()) running.insert(lower);
    }
    uint8_t failAt = Next(&r);
    bool storeFails = Next(&r) & 1;

    std::map<std::string, Before> before;
    for (const SoftwareNode* node = list; node != nullptr; node = node->next) {
      before[node->row.name] = Before{node->row.state, node->row.previousState, node->row.monitorFlags,
                                      node->row.index != kSoftwareRowUnnumbered};
    }
    std::vector<TaskKey> keys(count);
    uint32_t tasks = SortTaskKeys(count == 0 ? nullptr : block.data(), count, keys.data());
    if (tasks != running.size()) abort();
    s_nodesLeft = failAt < 8 ? failAt : -1;
    bool merged = MergeTaskList(&list, block.data(), keys.data(), tasks, &kHeap);
    s_nodesLeft = -1;

    const SoftwareNode* last = nullptr;
    size_t missing = 0;
    for (const SoftwareNode* node = list; node != nullptr; last = node, node = node->next) {
      const SoftwareRunningRecord& row = node->row;
      if (last != nullptr && strcmp(last->row.name, row.name) >= 0) abort();
      if (!merged && row.index != kSoftwareRowUnnumbered) abort();
      auto had = before.find(row.name);
      if (running.count(row.name) != 0) {
        if (row.state != kSoftwareRunning) abort();
        if (had == before.end()) {
          if (row.previousState != kSoftwareNotSeen || row.monitorFlags != 0) abort();
        } else if (row.previousState != PreviousAfterMerge(had->second) ||
                   row.monitorFlags != had->second.flags) {
          abort();
        }
      } else {
        // Only a monitored program stays while it does not run.
        if (had == before.end() || (had->second.flags & kMonitorKeepMask) == 0) abort();
        if (row.state != kSoftwareNotRunning || row.previousState != PreviousAfterMerge(had->second)) {
          abort();
        }
      }
    }
    // Every running program has its node, unless its node could not be had.
    for (const std::string& name : running) {
      bool found = false;
      for (const SoftwareNode* node = list; node != nullptr && !found; node = node->next) {
        found = name == node->row.name;
      }
      if (!found) missing++;
    }
    if (merged ? missing != 0 : missing == 0) abort();

    // The pass stores the rows, numbered in list order, or none of them.
    if (merged && !storeFails) {
      uint32_t index = 0;
      for (SoftwareNode* node = list; node != nullptr; node = node->next) node->row.index = index++;
    } else if (merged) {
      ForgetStoredRows(list);
    }
  }
  FreeList(list);
  return 0;
}
