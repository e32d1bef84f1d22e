// libFuzzer target for the byte rules of the process traps: the input is
// the data of "ProcMon", walked within its exact size as the setting is
// read at start into the monitored list (AddMonitoredEntry, as
// LoadProcessMonitorSettings calls it), each entry's trap text formatted;
// then the same bytes as the string table block that holds the trap texts.
// The sanitizers catch any read past the input; the checks abort on a name
// or text out of bounds, and on a list that is out of order, holds a name
// twice, or loses a trap or the keep bit that an entry of its name asked
// for. The last input byte, when it is below 16, is the node after which
// the heap has none, so that the walk ends where the allocation fails.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "contract/software.h"
#include "software/procmon.h"
#include "software/softmerge.h"

namespace {

struct Seen {
  std::map<std::string, uint8_t> traps;  // the traps asked per name
  std::map<std::string, bool> kept;      // whether any entry asked to keep it
  uint32_t entries = 0;
  MonitoredList list = {nullptr, nullptr};
};

// The heap of the monitored nodes: malloc, failing from the nth node on
// when a limit is set.
long s_nodesLeft = -1;

void* LimitedAlloc(size_t size) {
  if (s_nodesLeft == 0) return nullptr;
  if (s_nodesLeft > 0) s_nodesLeft--;
  return malloc(size);
}

const SoftwareNodeHeap kHeap = {LimitedAlloc, free};

// Checks one entry as the walk hands it over, puts it into the list and
// formats its trap text into a buffer of the stored text's size.
int CheckEntry(uint8_t flags, const char* name, void* context) {
  Seen* seen = (Seen*)context;
  seen->entries++;
  size_t length = strnlen(name, kProcMonNameMax + 1);
  if (length == 0 || length > kProcMonNameMax) abort();
  for (size_t i = 0; i < length; i++) {
    if (name[i] >= 'A' && name[i] <= 'Z') abort();
  }
  static const char kFormat[] = "Process %s has started.";
  char text[kProcessTrapTextMax + 1];
  size_t n = FormatTrapText(text, sizeof text, kFormat, sizeof kFormat, name, length + 1);
  if (n > kProcessTrapTextMax || strlen(text) != n) abort();
  int more = AddMonitoredEntry(flags, name, &seen->list);
  if (more) {
    seen->traps[name] |= MonitorTrapsAsked(flags);
    seen->kept[name] = seen->kept[name] || (flags & kMonitorKeepMask) != 0;
  }
  return more;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  const uint8_t* bytes = exact.empty() ? NULL : exact.data();
  Seen seen;
  seen.list.heap = &kHeap;
  s_nodesLeft = size > 0 && data[size - 1] < 16 ? data[size - 1] : -1;
  uint32_t entries = WalkProcMonData(bytes, exact.size(), CheckEntry, &seen);
  if (entries != seen.entries || entries > size) abort();

  // One node per name, in ascending byte order, state 0, unnumbered, with
  // every trap and the keep bit that an entry of its name asked for.
  size_t nodes = 0;
  const SoftwareNode* last = nullptr;
  for (SoftwareNode* node = seen.list.head; node != nullptr;) {
    const SoftwareRunningRecord& row = node->row;
    if (strnlen(row.name, kSoftwareNameSize) > kProcMonNameMax) abort();
    if (last != nullptr && strcmp(last->row.name, row.name) >= 0) abort();
    auto traps = seen.traps.find(row.name);
    if (traps == seen.traps.end() || MonitorTrapsAsked(row.monitorFlags) != traps->second) abort();
    if (((row.monitorFlags & kMonitorKeepMask) != 0) != seen.kept[row.name]) abort();
    if (row.state != kSoftwareNotSeen || row.previousState != kSoftwareNotSeen ||
        row.index != kSoftwareRowUnnumbered) {
      abort();
    }
    nodes++;
    last = node;
    node = node->next;
  }
  if (nodes != seen.traps.size()) abort();
  for (SoftwareNode* node = seen.list.head; node != nullptr;) {
    SoftwareNode* next = node->next;
    free(node);
    node = next;
  }

  char buffer[kTrapStringBufferSize];
  uint32_t index = size > 0 ? data[0] % 17 : 0;
  size_t copied = CopyStringFromBlock(bytes, exact.size(), index, buffer, sizeof buffer);
  if (copied >= sizeof buffer || strlen(buffer) != copied) abort();
  if (copied > 0) {
    char text[kProcessTrapTextMax + 1];
    size_t n = FormatTrapText(text, sizeof text, buffer, sizeof buffer, "notepad.exe", 12);
    if (n > kProcessTrapTextMax || strlen(text) != n) abort();
  }
  return 0;
}
