// The key table of the suite's registry store. This header includes no
// Windows header.
#ifndef TVX_KEYTABLE_H
#define TVX_KEYTABLE_H

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
  kKeyTableCount = 149,
  kKeyTableSlot = 128,  // each path sits NUL-terminated in a 128-byte slot
};

// The Windows error (ERROR_STOPPED_ON_SYMLINK) of a store or settings key
// that is, or lies behind, a registry link: the agent and its tools refuse
// such a key and never write, delete or read through it.
#define TVX_ERROR_KEY_IS_LINK 681L

extern const char KeyTable[kKeyTableCount][kKeyTableSlot];

// Indices of the entries that this library uses.
enum : uint32_t {
  kKeyTarvexHost = 0,
  kKeyAppliance = 1,
  kKeyApplianceComponent = 2,
  kKeyServerCpu = 4,
  kKeyHostComponent = 12,       // "OSInformation"
  kKeyServerIrc = 38,
  kKeyHost = 61,                // host "SoftwareRevisions" and "MibStats"
  kKeyCpuUsage = 62,
  kKeyFileSystem = 63,
  kKeySoftwareRunning = 65,
  kKeySoftwareVersion = 74,     // "AgentsVer"
  kKeyGenericTrap = 76,         // "TrapData" of generic and user traps
  kKeyAppError = 78,
  kKeyClients = 82,
  kKeyClientsTable = 83,
  kKeyMibStatusArray = 84,      // the same path as 12
  kKeySoftwareRunningTrap = 124,
  kKeyCriticalSoftwareUpdate = 148,
};

// Name of a numbered value: the prefix followed by the row index in at least
// three upper-case hex digits ("%s%03X"). Writes at most size bytes including
// the NUL and returns the length, or -1 when it does not fit.
int FormatRowValueName(char* out, size_t size, const char* prefix, uint32_t row);

// Row number of a numbered value name: the prefix (in any case) followed by
// three to eight hex digits and nothing else, as the store names table rows
// ("CPUUsage00A" is row 10). Returns 1 and the row, else 0.
int ParseRowValueName(const char* name, const char* prefix, uint32_t* row);

#endif
