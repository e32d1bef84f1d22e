// The task-list walk with the system's ANSI code page, and the check that
// the walk reads the answer where the Windows headers put its fields.
#include "zqhstutl/tasklist_walk.h"

#include <windows.h>
#include <winternl.h>

#include <stddef.h>

static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, NextEntryOffset) == kProcessEntryNextOffset,
              "NextEntryOffset");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, ImageName) +
                      offsetof(UNICODE_STRING, Length) == kProcessEntryNameLength,
              "ImageName.Length");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, ImageName) +
                      offsetof(UNICODE_STRING, Buffer) == kProcessEntryNameBuffer,
              "ImageName.Buffer");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == kProcessEntryProcessId,
              "UniqueProcessId");
static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == kProcessEntrySize, "an entry's fixed part");

// WideCharToMultiByte into the ANSI code page; its default character for
// what the code page lacks.
static int AnsiFromUtf16(const uint8_t* wide, int chars, char* out, int room) {
  return WideCharToMultiByte(CP_ACP, 0, (LPCWCH)wide, chars, out, room, NULL, NULL);
}

uint32_t TaskEntriesFromProcessInformation(const void* buffer, size_t length, ZqTaskEntry* tasks,
                                           uint32_t capacity) {
  return WalkProcessEntries(buffer, length, tasks, capacity, AnsiFromUtf16);
}
