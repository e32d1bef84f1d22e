// The two entry points that other processes call to reach the running
// instance: SNMP set requests for the host MIB's writable objects, and user
// traps. Both work only through what every process shares: the shared
// section, the host mutex and the registry store.
#ifndef TVX_SETDATA_H
#define TVX_SETDATA_H

#include <stdint.h>

#include "contract/setdata.h"

// A set request: 0 taken and stored, 2 refused or failed, 3 no running
// instance (see contract/setdata.h).
extern "C" uint32_t SubServiceSetData(uint32_t id, void* reserved, const SetRequestValue* value);

// Stores a user trap's text (NUL-terminated, at most 255 characters are
// taken) as "TrapData". 0, or the error that kept it from being stored.
extern "C" uint32_t sendTvxUserTrap(const char* text);

#endif
