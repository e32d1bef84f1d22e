// The named mutex "TarvexHostMutex" through which other processes reach the
// running instance, and the instance marker that tells a live instance of
// the agent on this system from a mutex that outlived its instance.
#ifndef TVX_HOSTMUTEX_H
#define TVX_HOSTMUTEX_H

#include <windows.h>
#include <stdint.h>

#include "contract/shared_section.h"
#include "zqhstutl/zqhstutl.h"

// Writes the mutex name into name (ZQ_MUTEX_NAME_MAX bytes): the base name,
// or its global-namespace form when Terminal Services are enabled.
void FormHostMutexName(char* name);

// Writes the instance marker's name into name (ZQ_MUTEX_NAME_MAX bytes), by
// the same rule as the mutex name.
void FormInstanceMarkerName(char* name);

// Claims the system's one agent instance for this load: creates the
// instance marker, a mutex whose DACL grants nobody any right, so that no
// other process can open it and keep it alive; it exists exactly while the
// load that made it holds it. Then creates the host mutex, or adopts the one
// that exists: a process that keeps it open (a set-request sender, a user-
// trap sender, any program) keeps it alive after its instance went, and
// gets no more from the adoption than any holder has (it can make requests
// wait their bounded time, never longer).
//
// Returns 0 with both handles. kEvHostMutexTaken when the marker's name is
// taken (the marker of a live instance in another process, or any object a
// process made under that name first), or when the host mutex's name holds
// an object of another type or a mutex that denies us; kEvHostMutexCreate
// when either cannot be made for another reason. Each failure is reported
// with the name concerned; both handles are then null and nothing is held.
uint32_t ClaimHostInstance(HANDLE* marker, HANDLE* mutex);

#endif
