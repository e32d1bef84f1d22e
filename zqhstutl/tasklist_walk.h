// Turns the answer of NtQuerySystemInformation(SystemProcessInformation)
// into task entries: the process id and the image name in the ANSI code
// page, as the Toolhelp process walk gives them. The walk reads nothing at
// or past the given length: an entry that does not fit ends it. The walk
// itself includes no Windows header, so that it also builds natively for
// fuzzing; the code page conversion is handed to it.
#ifndef TVX_TASKLIST_WALK_H
#define TVX_TASKLIST_WALK_H

#include <stddef.h>
#include <stdint.h>

#include "zqhstutl/taskentry.h"

// The name the Toolhelp walk gives the idle process (id 0), whose native
// entry carries no name.
#define ZQ_IDLE_PROCESS_NAME "[System Process]"

// Where the walk reads an entry of the answer (SYSTEM_PROCESS_INFORMATION
// of 64-bit Windows; tasklist_ansi.cpp checks them against the Windows
// headers): the offset of the next entry from this one (0 for the last),
// the image name's length in bytes and its buffer (a UNICODE_STRING), the
// process id, and the size of an entry's fixed part.
enum : size_t {
  kProcessEntryNextOffset = 0,
  kProcessEntryNameLength = 56,
  kProcessEntryNameBuffer = 64,
  kProcessEntryProcessId = 80,
  kProcessEntrySize = 256,
};

// Converts chars UTF-16LE characters at wide (not aligned) into at most
// room bytes at out, as WideCharToMultiByte(CP_ACP) does: the number of
// bytes written, 0 when the converted form does not fit.
typedef int (*ZqAnsiConverter)(const uint8_t* wide, int chars, char* out, int room);

// Counts the process entries of a SystemProcessInformation answer of length
// bytes and fills the first capacity of them into tasks (tasks may be null
// when capacity is 0), converting names with convert. Returns the number of
// entries found.
uint32_t WalkProcessEntries(const void* buffer, size_t length, ZqTaskEntry* tasks,
                            uint32_t capacity, ZqAnsiConverter convert);

// WalkProcessEntries with the ANSI code page of the system
// (tasklist_ansi.cpp, Windows only).
uint32_t TaskEntriesFromProcessInformation(const void* buffer, size_t length, ZqTaskEntry* tasks,
                                           uint32_t capacity);

#endif
