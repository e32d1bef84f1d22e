// libFuzzer target for the normalisation of the utility library's task
// list: the input, cut into whole 264-byte entries in a block of exactly
// that size, is normalised in place as every timed pass does. The
// sanitizers catch any read past the block or a name's 260 bytes; the
// result must be the distinct non-empty lower-cased names in ascending
// byte order, else the target aborts.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "contract/software.h"
#include "software/tasknames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t count = (uint32_t)(size / kTaskEntrySize);
  if (count == 0) return 0;
  std::vector<uint8_t> block(data, data + (size_t)count * kTaskEntrySize);

  // What the normalisation must give: std::string orders as unsigned bytes.
  std::set<std::string> expected;
  for (uint32_t i = 0; i < count; i++) {
    const char* name = TaskEntryName(block.data(), i);
    std::string lower(name, strnlen(name, kTaskNameSize));
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    }
    if (!lower.empty()) expected.insert(lower);
  }

  uint32_t kept = NormalizeTaskList(block.data(), count);
  if (kept != expected.size()) abort();
  uint32_t i = 0;
  for (const std::string& name : expected) {
    const char* entry = TaskEntryName(block.data(), i++);
    if (strnlen(entry, kTaskNameSize) != name.size() || memcmp(entry, name.data(), name.size()) != 0) {
      abort();
    }
  }
  return 0;
}
