// libFuzzer target for the byte rules of the process traps: the input is
// the data of "ProcMon", walked within its exact size as the setting is
// read at start, each entry's flags merged with those of the same name
// listed before and its trap text formatted; then the same bytes as the
// string table block that holds the trap texts. The sanitizers catch any
// read past the input; the checks abort on a name or text out of bounds
// and on a merge that loses a trap.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "contract/software.h"
#include "software/procmon.h"

namespace {

struct Seen {
  std::map<std::string, uint8_t> flags;  // merged flags per name
  uint32_t entries = 0;
};

// Checks one entry as the walk hands it over, merges it and formats its
// trap text into a buffer of the stored text's size.
int CheckEntry(uint8_t flags, const char* name, void* context) {
  Seen* seen = (Seen*)context;
  seen->entries++;
  size_t length = strnlen(name, kProcMonNameMax + 1);
  if (length == 0 || length > kProcMonNameMax) abort();
  for (size_t i = 0; i < length; i++) {
    if (name[i] >= 'A' && name[i] <= 'Z') abort();
  }
  auto it = seen->flags.find(name);
  if (it == seen->flags.end()) {
    seen->flags[name] = flags;
  } else {
    uint8_t had = it->second;
    uint8_t merged = MergeMonitorFlags(had, flags);
    if (MonitorTrapsAsked(merged) != (MonitorTrapsAsked(had) | MonitorTrapsAsked(flags))) abort();
    bool kept = ((had | flags) & kMonitorKeepMask) != 0;
    if (((merged & kMonitorKeepMask) != 0) != kept) abort();
    it->second = merged;
  }
  static const char kFormat[] = "Process %s has started.";
  char text[kProcessTrapTextMax + 1];
  size_t n = FormatTrapText(text, sizeof text, kFormat, sizeof kFormat, name, length + 1);
  if (n > kProcessTrapTextMax || strlen(text) != n) abort();
  return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> exact(data, data + size);
  const uint8_t* bytes = exact.empty() ? NULL : exact.data();
  Seen seen;
  uint32_t entries = WalkProcMonData(bytes, exact.size(), CheckEntry, &seen);
  if (entries != seen.entries || entries > size) abort();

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
