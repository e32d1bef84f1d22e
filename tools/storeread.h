// Reading the host store below HKEY_LOCAL_MACHINE\SYSTEM for the tools: one
// value whole, the values of a key one by one. Read access only.
#ifndef TVX_STOREREAD_H
#define TVX_STOREREAD_H

#include <windows.h>
#include <stdint.h>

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

#endif
