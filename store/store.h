// The registry store under HKEY_LOCAL_MACHINE\SYSTEM: the volatile key tree
// made at start and the writers of the fixed-size values. Every writer opens
// its key, writes the value whole at its fixed size and closes the key again;
// no handle stays open between calls.
#ifndef TVX_STORE_H
#define TVX_STORE_H

#include <windows.h>
#include <stdint.h>

#include "contract/records.h"
#include "contract/keytable.h"
#include "platform/faultmemory.h"

// Name of the store root below HKEY_LOCAL_MACHINE.
#define TVX_STORE_ROOT "SYSTEM"

// Creates the volatile keys of the store at start, then the client table's
// keys, which set clientCount from the table's rows. Returns 0 or the first
// registry error.
uint32_t CreateStoreKeys(volatile uint32_t* clientCount);

// Makes again, as CreateStoreKeys does at start, the store keys that are
// gone (deleted while the agent runs): the volatile keys of the start, the
// appliance keys on an appliance, and the client table's keys with the
// count from its rows. A key that exists, or fails to open for another
// reason than its absence, is left alone. Keys made again are reported once,
// as 0x84350812 with the first one's path and their number; a key that
// cannot be made is reported as 0x84350802 once per change, in a memory
// that the writers of that key share.
// Returns the number of keys made again.
uint32_t HealStoreKeys(volatile uint32_t* clientCount);

// The memory of "SYSTEM" failing to open for the writers that passes run
// (the records, the client pickup, the client keys made again): one fault,
// reported once per change whichever of them meets it.
FaultMemory* StoreSystemKeyFault(void);

// Forgets which failure of HealStoreKeys was last reported. For tests.
void ResetStoreHealState(void);

// Creates the KeyTable path at index below root, volatile, and closes it.
// Returns 0 or the registry error (reported as 0x84350802).
uint32_t CreateStoreKey(HKEY root, uint32_t index);

// Record writers: 0, or the registry error that kept a key from opening or
// the value from being set.
uint32_t StoreSoftwareRevisions(const SoftwareRevisionsRecord* record);
uint32_t StoreApplianceSoftwareRevisions(const SoftwareRevisionsRecord* record);
uint32_t StoreMibStats(const MibStatsRecord* record);
uint32_t StoreApplianceMibStats(const MibStatsRecord* record);
uint32_t StoreOsInformation(const OsInformationRecord* record);
// "ApliMisc" below the appliance component key, which only an appliance's
// start creates.
uint32_t StoreApliMisc(const ApliMiscRecord* record);
// The 50-byte suite version "AgentsVer": the version text, zero-filled.
uint32_t StoreAgentsVersion(void);

// Buffer writers; text and buffer hold at least 255 bytes. 0, or the
// registry error of the open or of the value write.
uint32_t StoreTrapData(const char* text);
uint32_t StoreCriticalSoftwareUpdate(void);
uint32_t StoreAppError(const uint8_t* buffer);

// Rewrites the "FileSystem" rows: deletes the key (a failure is reported as
// 0x84350837 and the store goes on), creates it again volatile (0x84350802
// and the registry error on failure), and writes one 284-byte value per node
// of the list, FileSystem000 onwards, as one store write (EndStoreWrite):
// every row is tried, and the first that cannot be set is the result. An
// empty list leaves an empty key.
uint32_t StoreFileSystems(const FileSystemNode* head);
// "MibStatusArray" below the host component key, opened for writing below
// "SYSTEM". A key that does not open is not reported; a value that cannot
// be set is, as every store write (EndStoreWrite). Returns the registry
// status of the open, else that of the value write.
uint32_t StoreMibStatusArray(const MibStatusArrayRecord* record);

// Opens "SYSTEM" (an open failure is reported as 0x84350801) and
// KeyTable[index] below it (0x84350803 with the path), never creating a key.
// The writers of every pass use it, so each failure is reported once per
// change (again when the error changes or after a success in between).
// On success both are open and the caller closes key, then system; on a
// failure neither is.
LONG OpenStoreRecordKey(uint32_t index, HKEY* system, HKEY* key);

// Creates or opens "SYSTEM\<KeyTable[index]>" volatile with full access; a
// failure is reported as 0x84350802 with the path, once per change.
// Returns the status.
LONG CreateVolatileStoreKey(uint32_t index, HKEY* key);

// A row table's key before its rewrite: deletes it (a failure is reported as
// 0x84350837 at debug level once per change, and the rewrite goes on), then creates it again
// volatile as CreateVolatileStoreKey does. Returns the creation's status.
LONG RecreateRowKey(uint32_t index, HKEY* key);

// Writes a record as a REG_BINARY value of size bytes: opens "SYSTEM" (an
// open failure is reported as 0x84350801), then KeyTable[index] below it
// (0x84350803 with the path), and never creates a key; the value is set as
// one checked store write (EndStoreWrite). Returns 0 or the registry error
// of the open or of the value write.
uint32_t StoreRecord(uint32_t index, const char* valueName, const void* record, uint32_t size);

// Writes a REG_BINARY value of size bytes below "SYSTEM\<KeyTable[index]>",
// opened in one step. On an open failure reports 0x84350803 with the
// KeyTable path and returns the error; the value is set as one checked
// store write (EndStoreWrite). Returns 0 or the registry error.
uint32_t StoreKeyValue(uint32_t index, const char* valueName, const void* data, uint32_t size);

// One store write below the open key of KeyTable[index]: a single value, or
// every row of a table. Every value it sets is checked, and the first
// failure is the status of the whole write, so that nothing is taken for
// stored that was not.
struct StoreWrite {
  uint32_t index;  // the KeyTable entry of the key
  HKEY key;        // open for setting values
  LONG status;     // ERROR_SUCCESS, or the first value that could not be set
};

// Sets one value of the write (type, size bytes of data) and returns its
// registry status; the write keeps its first failure.
LONG SetStoreValue(StoreWrite* write, const char* valueName, DWORD type, const void* data,
                   uint32_t size);

// Ends a write: a failure is reported as 0x84350803 with the KeyTable path
// and the registry error, once per change in the key's own memory of value
// writes (again after a write of that key without failure, or when the
// error changes); a write without failure clears that memory. Returns the
// write's status.
uint32_t EndStoreWrite(const StoreWrite* write);

#endif
