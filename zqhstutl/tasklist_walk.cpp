// The task entries of a SystemProcessInformation answer; see tasklist_walk.h.
#include "zqhstutl/tasklist_walk.h"

#include <string.h>

// Room for the name's characters: the last byte of the entry is its NUL.
static const int kNameRoom = (int)sizeof(((ZqTaskEntry*)0)->imageName) - 1;

// Writes the ANSI form of a UTF-16 image name of chars characters into
// name, NUL-terminated. Like the Toolhelp walk it keeps at most 259
// characters; characters the code page lacks become its default character.
// A name whose converted form does not fit (double-byte code pages) is cut
// at the last whole character that does.
static void ConvertImageName(const uint8_t* wide, int chars, char* name, ZqAnsiConverter convert) {
  if (chars > kNameRoom) chars = kNameRoom;
  int bytes = 0;
  while (chars > 0) {
    bytes = convert(wide, chars, name, kNameRoom);
    if (bytes > 0) break;
    chars--;
  }
  if (bytes < 0 || bytes > kNameRoom) bytes = 0;
  name[bytes] = '\0';
}

// Walks the entries by their NextEntryOffset links. An entry is taken only
// when its fixed part lies inside the answer; a name outside it is taken as
// empty. The fields are copied out byte by byte: the links of an answer
// need not keep its entries aligned.
uint32_t WalkProcessEntries(const void* buffer, size_t length, ZqTaskEntry* tasks,
                            uint32_t capacity, ZqAnsiConverter convert) {
  const uint8_t* base = (const uint8_t*)buffer;
  size_t offset = 0;
  uint32_t found = 0;
  if (base == NULL) return 0;
  while (offset <= length && length - offset >= kProcessEntrySize) {
    const uint8_t* process = base + offset;
    uint32_t next = 0;
    memcpy(&next, process + kProcessEntryNextOffset, sizeof next);
    if (found < capacity) {
      ZqTaskEntry* task = &tasks[found];
      memset(task, 0, sizeof(*task));
      uintptr_t processId = 0;
      memcpy(&processId, process + kProcessEntryProcessId, sizeof processId);
      task->processId = (uint32_t)processId;
      uint16_t nameBytes = 0;
      const uint8_t* name = NULL;
      memcpy(&nameBytes, process + kProcessEntryNameLength, sizeof nameBytes);
      memcpy(&name, process + kProcessEntryNameBuffer, sizeof name);
      // The name's place is compared as a number: a pointer outside the
      // answer is no pointer into it.
      uintptr_t at = (uintptr_t)name;
      uintptr_t from = (uintptr_t)base;
      if (name != NULL && at >= from && at - from <= length && nameBytes <= length - (at - from)) {
        ConvertImageName(name, (int)(nameBytes / 2), task->imageName, convert);
      }
      if (task->processId == 0 && task->imageName[0] == '\0')
        memcpy(task->imageName, ZQ_IDLE_PROCESS_NAME, sizeof(ZQ_IDLE_PROCESS_NAME));
    }
    found++;
    if (next == 0) break;
    offset += next;
  }
  return found;
}
