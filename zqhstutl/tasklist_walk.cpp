// The task entries of a SystemProcessInformation answer.
#include "zqhstutl/tasklist_walk.h"

#include <windows.h>
#include <winternl.h>

#include <string.h>

// Room for the name's characters: the last byte of the entry is its NUL.
static const int kNameRoom = (int)sizeof(((ZqTaskEntry*)0)->imageName) - 1;

// Writes the ANSI form of a UTF-16 image name of chars characters into
// name, NUL-terminated. Like the Toolhelp walk it keeps at most 259
// characters; characters the code page lacks become its default character.
// A name whose converted form does not fit (double-byte code pages) is cut
// at the last whole character that does.
static void ConvertImageName(const WCHAR* wide, int chars, char* name) {
  if (chars > kNameRoom) chars = kNameRoom;
  int bytes = 0;
  while (chars > 0) {
    bytes = WideCharToMultiByte(CP_ACP, 0, wide, chars, name, kNameRoom, NULL, NULL);
    if (bytes > 0) break;
    chars--;
  }
  if (bytes < 0 || bytes > kNameRoom) bytes = 0;
  name[bytes] = '\0';
}

// Walks the entries by their NextEntryOffset links. An entry is taken only
// when its fixed part lies inside the answer; a name outside it is taken as
// empty.
uint32_t TaskEntriesFromProcessInformation(const void* buffer, size_t length, ZqTaskEntry* tasks,
                                           uint32_t capacity) {
  const uint8_t* base = (const uint8_t*)buffer;
  size_t offset = 0;
  uint32_t found = 0;
  if (base == NULL) return 0;
  while (offset <= length && length - offset >= sizeof(SYSTEM_PROCESS_INFORMATION)) {
    const SYSTEM_PROCESS_INFORMATION* process = (const SYSTEM_PROCESS_INFORMATION*)(base + offset);
    if (found < capacity) {
      ZqTaskEntry* task = &tasks[found];
      memset(task, 0, sizeof(*task));
      task->processId = (uint32_t)(ULONG_PTR)process->UniqueProcessId;
      const uint8_t* name = (const uint8_t*)process->ImageName.Buffer;
      size_t nameBytes = process->ImageName.Length;
      if (name != NULL && name >= base && (size_t)(name - base) <= length &&
          nameBytes <= length - (size_t)(name - base)) {
        ConvertImageName((const WCHAR*)name, (int)(nameBytes / sizeof(WCHAR)), task->imageName);
      }
      if (task->processId == 0 && task->imageName[0] == '\0')
        memcpy(task->imageName, ZQ_IDLE_PROCESS_NAME, sizeof(ZQ_IDLE_PROCESS_NAME));
    }
    found++;
    if (process->NextEntryOffset == 0) break;
    offset += process->NextEntryOffset;
  }
  return found;
}
