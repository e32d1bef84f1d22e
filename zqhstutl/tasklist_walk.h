// Turns the answer of NtQuerySystemInformation(SystemProcessInformation)
// into task entries: the process id and the image name in the ANSI code
// page, as the Toolhelp process walk gives them. The walk reads nothing at
// or past the given length: an entry that does not fit ends it.
#ifndef TVX_TASKLIST_WALK_H
#define TVX_TASKLIST_WALK_H

#include <stddef.h>
#include <stdint.h>

#include "zqhstutl/zqhstutl.h"

// The name the Toolhelp walk gives the idle process (id 0), whose native
// entry carries no name.
#define ZQ_IDLE_PROCESS_NAME "[System Process]"

// Counts the process entries of a SystemProcessInformation answer of length
// bytes and fills the first capacity of them into tasks (tasks may be null
// when capacity is 0). Returns the number of entries found.
uint32_t TaskEntriesFromProcessInformation(const void* buffer, size_t length, ZqTaskEntry* tasks,
                                           uint32_t capacity);

#endif
