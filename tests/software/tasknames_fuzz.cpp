// libFuzzer target for the normalisation of the utility library's task
// list: the input is a list of names separated by line feeds, each put in
// its own 264-byte entry of a block of exactly that size (a name of 260
// bytes or more fills its field without a NUL; after a shorter name's NUL
// the field holds upper-case filler, which nothing may read as part of a
// name), and the block is normalised in place as every timed pass does.
// The same block is sorted as the merge's narrow keys too. The sanitizers
// catch any read past the block; both results must be the distinct
// non-empty lower-cased names in ascending byte order, else the target
// aborts.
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
  std::vector<std::string> names;
  size_t start = 0;
  for (size_t i = 0; i <= size; i++) {
    if (i == size || data[i] == '\n') {
      names.push_back(std::string((const char*)data + start, i - start));
      start = i + 1;
    }
  }
  std::vector<uint8_t> block(names.size() * kTaskEntrySize);
  // What the normalisation must give: std::string orders as unsigned bytes.
  std::set<std::string> expected;
  for (size_t i = 0; i < names.size(); i++) {
    uint8_t* entry = block.data() + i * kTaskEntrySize;
    memset(entry, 'Q', kTaskEntrySize);
    std::string name = names[i].substr(0, kTaskNameSize);
    memcpy(entry + kTaskNameOffset, name.data(), name.size());
    if (name.size() < kTaskNameSize) entry[kTaskNameOffset + name.size()] = 0;
    name = name.substr(0, strnlen(name.c_str(), name.size()));  // up to a NUL inside
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    }
    if (!name.empty()) expected.insert(name);
  }

  // The merge's narrow keys must give the same names, read where they lie.
  std::vector<uint8_t> keyed = block;
  std::vector<TaskKey> keys(names.size());
  uint32_t keyCount = SortTaskKeys(keyed.empty() ? NULL : keyed.data(), (uint32_t)names.size(),
                                   keys.data());
  if (keyCount != expected.size()) abort();
  uint32_t k = 0;
  for (const std::string& name : expected) {
    if (keys[k].entry >= names.size()) abort();
    const char* entry = TaskEntryName(keyed.data(), keys[k++].entry);
    if (strnlen(entry, kTaskNameSize) != name.size() || memcmp(entry, name.data(), name.size()) != 0) {
      abort();
    }
  }

  uint32_t kept = NormalizeTaskList(block.empty() ? NULL : block.data(), (uint32_t)names.size());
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
