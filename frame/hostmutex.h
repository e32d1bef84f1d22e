// The named mutex "TarvexHostMutex" through which other processes reach the
// running instance.
#ifndef TVX_HOSTMUTEX_H
#define TVX_HOSTMUTEX_H

#include <windows.h>
#include <stdint.h>

#include "contract/shared_section.h"
#include "zqhstutl/zqhstutl.h"

// Writes the mutex name into name (ZQ_MUTEX_NAME_MAX bytes): the base name,
// or its global-namespace form when Terminal Services are enabled.
void FormHostMutexName(char* name);

// Creates the mutex as this load's own: not owned, with SYSTEM and
// Administrators in full control and everyone else limited to
// TVX_HOST_MUTEX_CLIENT_ACCESS. Returns 0 with the handle in *mutex. When
// the name is already taken, by the mutex of an instance in another process
// or by any other object, it reports and returns kEvHostMutexTaken; when the
// mutex cannot be made for another reason, kEvHostMutexCreate. *mutex is
// then null and nothing is held.
uint32_t CreateHostMutex(HANDLE* mutex);

#endif
