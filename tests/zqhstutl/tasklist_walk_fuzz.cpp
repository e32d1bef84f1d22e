// libFuzzer target for the walk of a SystemProcessInformation answer
// (zqhstutl/tasklist_walk.cpp), built natively over hand-made answers. The
// first input byte is the room of the task block (0 to 15 entries); the
// rest is the answer, copied into a buffer of exactly its length. In each
// entry that a walk of the NextEntryOffset chain meets, the image name's
// buffer is made a pointer from the 8 bytes the input holds there: bytes 0
// to 3 an offset from the answer's start, byte 4 how it is taken (0: into
// or past the answer, 1: null, 2: before the answer, else the 8 bytes as
// they stand). Names are converted as a double-byte code page would (two
// bytes for a character past ASCII, none written when they do not fit), so
// that the cut at a whole character is reached. Checked: the count is that
// of the whole fixed parts on the chain, each entry filled has its process
// id and the longest whole-character form of its name (at most 259
// characters) or the idle process's name, and nothing is read or written
// outside the answer and the block.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zqhstutl/tasklist_walk.h"

namespace {

// The converted form of one UTF-16 character, appended to out.
void AppendConverted(unsigned c, std::string* out) {
  if (c < 0x80) {
    out->push_back((char)c);
  } else {
    out->push_back((char)(0x80 | (c >> 9)));
    out->push_back((char)(0x40 | (c & 0x3F)));
  }
}

unsigned WideAt(const uint8_t* wide, int i) {
  return (unsigned)wide[2 * i] | (unsigned)wide[2 * i + 1] << 8;
}

// The double-byte code page: all of the characters or nothing.
int DoubleByteConverter(const uint8_t* wide, int chars, char* out, int room) {
  std::string converted;
  for (int i = 0; i < chars; i++) AppendConverted(WideAt(wide, i), &converted);
  if (converted.size() > (size_t)room) return 0;
  memcpy(out, converted.data(), converted.size());
  return (int)converted.size();
}

uint64_t Read64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

uint32_t Read32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, sizeof v);
  return v;
}

// The name an entry must get: the most whole characters, at most 259,
// whose converted form fits 259 bytes; empty for a name outside the answer.
std::string ExpectedName(const uint8_t* answer, size_t length, const uint8_t* entry) {
  uintptr_t at = (uintptr_t)Read64(entry + kProcessEntryNameBuffer);
  uint16_t bytes = (uint16_t)(entry[kProcessEntryNameLength] | entry[kProcessEntryNameLength + 1] << 8);
  uintptr_t from = (uintptr_t)answer;
  if (at == 0 || at < from || at - from > length || bytes > length - (at - from)) return "";
  const uint8_t* wide = answer + (at - from);
  int chars = bytes / 2 > 259 ? 259 : bytes / 2;
  std::string best;
  for (int i = 0; i < chars; i++) {
    std::string longer = best;
    AppendConverted(WideAt(wide, i), &longer);
    if (longer.size() > 259) break;
    best = longer;
  }
  return best;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t capacity = data[0] % 16;
  size_t length = size - 1;
  uint8_t* answer = (uint8_t*)malloc(length == 0 ? 1 : length);
  if (length != 0) memcpy(answer, data + 1, length);

  // The chain as the kernel's answer would hold it, with its name pointers.
  uint32_t chain = 0;
  for (size_t offset = 0; offset <= length && length - offset >= kProcessEntrySize; chain++) {
    uint8_t* entry = answer + offset;
    uint8_t* field = entry + kProcessEntryNameBuffer;
    uintptr_t relative = Read32(field);
    uintptr_t pointer;
    switch (field[4]) {
      case 0: pointer = (uintptr_t)answer + relative; break;
      case 1: pointer = 0; break;
      case 2: pointer = (uintptr_t)answer - relative - 1; break;
      default: pointer = (uintptr_t)Read64(field); break;
    }
    memcpy(field, &pointer, sizeof pointer);
    uint32_t next = Read32(entry + kProcessEntryNextOffset);
    if (next == 0) {
      chain++;
      break;
    }
    offset += next;
  }

  ZqTaskEntry* tasks = capacity == 0 ? nullptr : (ZqTaskEntry*)malloc(capacity * sizeof(ZqTaskEntry));
  if (WalkProcessEntries(answer, length, nullptr, 0, DoubleByteConverter) != chain) abort();
  uint32_t found = WalkProcessEntries(answer, length, tasks, capacity, DoubleByteConverter);
  if (found != chain) abort();

  size_t offset = 0;
  for (uint32_t i = 0; i < found && i < capacity; i++) {
    const uint8_t* entry = answer + offset;
    const ZqTaskEntry& task = tasks[i];
    if (task.processId != (uint32_t)Read64(entry + kProcessEntryProcessId)) abort();
    std::string want = ExpectedName(answer, length, entry);
    if (task.processId == 0 && (want.empty() || want[0] == 0)) want = ZQ_IDLE_PROCESS_NAME;
    if (memcmp(task.imageName, want.data(), want.size()) != 0 || task.imageName[want.size()] != 0) abort();
    offset += Read32(entry + kProcessEntryNextOffset);
  }
  free(tasks);
  free(answer);
  return 0;
}
