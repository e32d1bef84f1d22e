// Reading the host store below HKEY_LOCAL_MACHINE\SYSTEM for the tools: one
// value whole, the values of a key one by one. Read access only.
#ifndef TVX_STOREREAD_H
#define TVX_STOREREAD_H

#include <windows.h>
#include <stdint.h>

#include "contract/passstamp.h"

// A value read whole; data is malloc'd (null for an empty value).
struct StoreValue {
  char name[256];
  DWORD type;
  DWORD size;
  uint8_t* data;
};

// Store keys that this agent writes, in the order the reader shows them.
extern const uint32_t kAgentStoreKeys[];
extern const size_t kAgentStoreKeyCount;

// Opens "SYSTEM\<path>" below HKEY_LOCAL_MACHINE for reading.
LONG OpenStoreKey(const char* path, HKEY* key);

// Reads the value name of the store key path. Returns the registry status;
// on success the caller frees the value with FreeStoreValue.
LONG ReadStoreValue(const char* path, const char* name, StoreValue* value);
void FreeStoreValue(StoreValue* value);

// Reads the value at index of an open key (RegEnumValueA order). Returns
// ERROR_NO_MORE_ITEMS after the last one; names longer than 255 characters
// are skipped with ERROR_MORE_DATA.
LONG ReadValueAt(HKEY key, DWORD index, StoreValue* value);

// Calls visit(value, context) for each value of an open key, in the order
// RegEnumValueA lists them; a value whose name is longer than 255
// characters is skipped. Returns ERROR_SUCCESS after the last value. Any
// other error ends the walk and is returned: on a key that is deleted while
// it is read (the agent rewrites its row tables so) every enumeration
// answers ERROR_KEY_DELETED, never ERROR_NO_MORE_ITEMS.
typedef void (*StoreValueVisit)(const StoreValue* value, void* context);
LONG ForEachStoreValue(HKEY key, StoreValueVisit visit, void* context);

// Number of values of a store key; the registry status on failure.
LONG CountStoreValues(const char* path, DWORD* count);

// When the store key path was last written (its values set, or the key
// made), in seconds since 1970 UTC. Returns the registry status.
LONG StoreKeyLastWrite(const char* path, int64_t* unixSeconds);

// The agent's pass stamp ("PassStamp" in the host key) as read now, checked
// (tools/stampcheck.h) against the clock and, when previous is not null,
// the stamp last trusted. stamp holds the bytes whenever their size fits.
// Returns the verdict; status is the registry's.
int ReadPassStamp(const PassStampRecord* previous, PassStampRecord* stamp, LONG* status);

// Whether the process that a stamp names still runs.
enum StampProcess : int {
  kStampProcessAlive,       // it runs, and was made when the stamp says
  kStampProcessGone,        // it ended (or its id now names another process)
  kStampProcessUnverified,  // it runs but cannot be looked into (access denied):
                            // when it was made is not checked
};
int StampProcessState(const PassStampRecord* stamp);
const char* StampProcessMeaning(int process);

// The run state a reader shows: the SharedState word of the shared section,
// which any process that loads the library can write, is believed as
// "started" or "running" only while the pass stamp is trusted and names a
// process that still runs; otherwise the agent is taken as stopped.
// *process gets the stamp's process state (kStampProcessGone without a
// trusted stamp).
uint32_t CheckedAgentState(uint32_t sharedState, int verdict, const PassStampRecord* stamp, int* process);

// The clock now as a FILETIME.
uint64_t FileTimeNow(void);

#endif
