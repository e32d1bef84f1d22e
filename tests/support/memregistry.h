// An in-memory registry behind the registry entries of the platform table,
// for runs of many thousands of passes, which the real registry under Wine
// makes too slow. Keys below HKEY_LOCAL_MACHINE, names compared without
// regard to case, subkeys enumerated in name order and values in the order
// they were first set, volatile keys that take only volatile children, and
// RegDeleteKey refusing a key that has subkeys, as Windows does.
#ifndef TVX_TEST_MEMREGISTRY_H
#define TVX_TEST_MEMREGISTRY_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

struct MemValue {
  DWORD type;
  std::vector<uint8_t> bytes;
  bool operator==(const MemValue& o) const { return type == o.type && bytes == o.bytes; }
};
// Every key by its path below HKEY_LOCAL_MACHINE, with its values by name.
using MemTree = std::map<std::string, std::map<std::string, MemValue>>;

// Points the registry entries of g_plat at an empty in-memory registry.
void UseMemoryRegistry(void);
// Empties it (every handle still open becomes invalid).
void ClearMemoryRegistry(void);
// Direct access for the test, outside the table: writes create the keys
// (non-volatile); reads give false when the key or value is missing.
void MemWrite(const std::string& path, const std::string& name, DWORD type, const void* data,
              size_t size);
bool MemRead(const std::string& path, const std::string& name, MemValue* value);
// Values of a key in their enumeration order; none when the key is missing.
std::vector<std::pair<std::string, MemValue>> MemValues(const std::string& path);
bool MemKeyExists(const std::string& path);
void MemDeleteTree(const std::string& path);
MemTree MemReadTree(void);
// Key handles handed out and not yet closed.
int MemOpenHandles(void);

#endif
