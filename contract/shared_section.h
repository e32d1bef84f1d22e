// Layout of the data section "hostdata" that Windows shares between every
// process that loads tvxmhost.dll: the generic trap text, the worker's
// published run state, and the client name and count of the set requests.
// Also the name and the client rights of the host mutex. Standard headers
// only, so that readers of the section build natively too.
#ifndef TVX_SHARED_SECTION_H
#define TVX_SHARED_SECTION_H

#include <stddef.h>
#include <stdint.h>

// SharedState values.
enum : uint32_t {
  kStateInitial = 0,  // no worker has handled a command since the section was created
  kStateStarted = 1,  // started or paused: commands are answered, nothing is gathered
  kStateRunning = 2,  // timed passes run, set requests are accepted
  kStateStopped = 3,  // the worker has left, or is leaving, its loop
};

struct SharedSection {
  char trapText[256];    // last generic trap text; byte 255 stays 0
  volatile uint32_t SharedState;
  char clientName[16];   // client of the last removal request, NUL-terminated
  volatile uint32_t clientCount;
};
static_assert(offsetof(SharedSection, trapText) == 0, "trap text offset");
static_assert(offsetof(SharedSection, SharedState) == 256, "SharedState offset");
static_assert(offsetof(SharedSection, clientName) == 260, "client name offset");
static_assert(offsetof(SharedSection, clientCount) == 276, "client count offset");
static_assert(sizeof(SharedSection) == 280, "shared section size");

// Name of the PE section of tvxmhost.dll that holds the shared section.
#define TVX_SHARED_SECTION_NAME "hostdata"

// The named mutex through which other processes reach the running instance.
#define TVX_HOST_MUTEX_BASE_NAME "TarvexHostMutex"

// The rights every account gets on the host mutex, and with which set
// requests and user traps open it: SYNCHRONIZE | MUTEX_MODIFY_STATE, to wait
// for it and release it, nothing more.
#define TVX_HOST_MUTEX_CLIENT_ACCESS 0x00100001u

#endif
