// The task entry of the utility library's task list, apart from its
// exports so that the task-list walk builds natively. No Windows header.
#ifndef TVX_ZQ_TASKENTRY_H
#define TVX_ZQ_TASKENTRY_H

#include <stddef.h>
#include <stdint.h>

// One entry of the block that GetTaskList returns: a process id, then the
// NUL-terminated image name.
struct ZqTaskEntry {
  uint32_t processId;
  char imageName[260];
};
static_assert(sizeof(ZqTaskEntry) == 264, "task entry is 264 bytes");
static_assert(offsetof(ZqTaskEntry, imageName) == 4, "image name follows the process id");

#endif
