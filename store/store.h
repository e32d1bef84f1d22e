// The registry store under HKEY_LOCAL_MACHINE\SYSTEM: the volatile key tree
// made at start and the writers of the fixed-size values. Every writer opens
// its key, writes the value whole at its fixed size and closes the key again,
// except that the writers of one pass share the keys the pass keeps open
// (BeginStorePass); no handle stays open between passes.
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
// A parent key of the tree whose last-write time and number of subkeys are
// what the agent saw when it last found every store key below it has lost
// none since (a deletion or a new key below it changes both), so its keys
// are not looked at one by one. appliance says whether the appliance keys
// belong to the store. Returns the number of keys made again.
uint32_t HealStoreKeys(volatile uint32_t* clientCount, bool appliance);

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

// Stores the "FileSystem" rows as one row write (BeginRowWrite: 0x84350802
// and the registry error when the key cannot be made): one 284-byte value
// per node of the list, FileSystem000 onwards, and no other value; every
// row is tried, and the first value that cannot be set or deleted is the
// result. An empty list leaves an empty key.
uint32_t StoreFileSystems(const FileSystemNode* head);
// "MibStatusArray" below the host component key, opened for writing below
// "SYSTEM". A key that does not open is not reported; a value that cannot
// be set is, as every store write (EndStoreWrite). Returns the registry
// status of the open, else that of the value write.
uint32_t StoreMibStatusArray(const MibStatusArrayRecord* record);

// The store keys of one pass. Between BeginStorePass and EndStorePass, on
// the pass's thread, "SYSTEM" and every store key that the pass's writers
// open are opened (and checked by name) once and kept for the rest of the
// pass, so that no writer opens "SYSTEM" and its key again; EndStorePass
// closes them all, so that no key handle outlives its pass. Writers on
// other threads (set requests) open and close their keys as ever.
void BeginStorePass(void);
void EndStorePass(void);

// Opens "SYSTEM" below HKEY_LOCAL_MACHINE, or hands out the pass's handle.
// Reports nothing. Returns 0 or the registry error.
LONG OpenStoreSystemKey(HKEY* system);

// Opens KeyTable[index] below the open "SYSTEM" key, refused (681) when a
// registry link led elsewhere, or hands out the pass's handle of it (opened
// so on its first use in the pass). Reports nothing. Returns 0 or the error.
LONG OpenStoreTreeKey(HKEY system, uint32_t index, HKEY* key);

// Closes a handle that OpenStoreSystemKey, OpenStoreTreeKey or
// OpenStoreRecordKey gave, unless it is one that the pass keeps (NULL is
// passed over).
void CloseStoreKey(HKEY key);

// Notes that a value is set in key, a handle the pass may keep: a parent
// key of the tree that the pass sets values in is read again at the pass's
// end (EndStorePass), so that its new last-write time counts as the
// agent's own.
void NoteStoreKeyWritten(HKEY key);

// Opens "SYSTEM" (an open failure is reported as 0x84350801) and
// KeyTable[index] below it (0x84350803 with the path; a key reached through
// a registry link is refused with error 681), never creating a key.
// The writers of every pass use it, so each failure is reported once per
// change (again when the error changes or after a success in between).
// On success both are open and the caller closes key, then system, with
// CloseStoreKey (a pass keeps its own); on a failure neither is.
LONG OpenStoreRecordKey(uint32_t index, HKEY* system, HKEY* key);

// What an open key holds at a moment, as NtQueryKey's KeyFullInformation
// tells it: its last-write time and its numbers of values and subkeys. A
// writer that remembers it after its own write sees another program's write
// since as a later time or another number.
struct StoreKeyState {
  int64_t lastWrite;
  uint32_t values;
  uint32_t subKeys;
};

// True when the state of the open key could be read into *state.
bool QueryStoreKeyState(HKEY key, StoreKeyState* state);

// Creates or opens "SYSTEM\<KeyTable[index]>" volatile with full access,
// never through a registry link (a link where the key belongs is deleted and
// the key made anew); a failure is reported as 0x84350802 with the path,
// once per change. Returns the status.
LONG CreateVolatileStoreKey(uint32_t index, HKEY* key);

// One store write below the open key of KeyTable[index]: a single value, or
// every row of a table. Every value it sets is checked, and the first
// failure is the status of the whole write, so that nothing is taken for
// stored that was not.
struct StoreWrite {
  uint32_t index;  // the KeyTable entry of the key
  HKEY key;        // open for setting values
  LONG status;     // ERROR_SUCCESS, or the first value that could not be set
};

// A row table's write: the rows set in order, each only when its bytes
// differ from what the agent's last write left in the key (a copy of it is
// kept), then the rows past the new end deleted.
// When the key may hold what another program put there (the agent has no
// write of it on record that ended well, its last-write time or its number
// of values differs from what that write left, it has subkeys, or it was
// made anew or a registry link removed where it belongs), the write is
// whole: planted subkeys go, every row is set and every other value
// trimmed. Either way the key then holds exactly this write's rows.
struct RowWrite {
  StoreWrite write;    // the key's write; its key open until EndRowWrite
  const char* prefix;  // row value names, prefix000 onwards ("%s%03X")
  uint32_t rows;       // rows set so far
  uint32_t keptRows;   // rows that the agent's last write left, when not whole
  int64_t lastWrite;   // the key's last-write time when the write began
  bool whole;          // every row set, and the key trimmed
  bool fresh;          // the key is new
  bool changed;        // a value set or deleted
};

// Opens or makes the row key of KeyTable[index] volatile, never through a
// registry link, as CreateVolatileStoreKey does (0x84350802 once per
// change), and tells whether the write must be whole; subkeys planted below
// it are deleted (a failure is reported as 0x84350837 at debug level once
// per change, and the write goes on). Returns the status of the key's
// opening; on a failure there is nothing to end.
LONG BeginRowWrite(uint32_t index, const char* prefix, RowWrite* rows);

// Sets the next row (size bytes of data, REG_BINARY) unless the write is not
// whole and the agent's last write left exactly those bytes under its name.
void SetRowValue(RowWrite* rows, const void* data, uint32_t size);

// Ends a row write: trims a whole write's key (TrimRowValues), else deletes
// the rows past the new end; remembers the key's last-write time when the
// key holds exactly the rows; closes the key and ends the store write
// (EndStoreWrite). Returns its status.
uint32_t EndRowWrite(RowWrite* rows);

// Deletes every value of a row write's key that is not one of the rows
// rows named prefix000 onwards ("%s%03X"), so that the key holds exactly
// this pass's rows. A value that cannot be deleted is left and the trim
// goes on; it is the write's failure (as a value that could not be set),
// as is a key whose values cannot be listed to the end, for the key may
// then hold a row that is no longer true.
void TrimRowValues(StoreWrite* write, const char* prefix, uint32_t rows);

// Writes a record as a REG_BINARY value of size bytes: opens "SYSTEM" (an
// open failure is reported as 0x84350801), then KeyTable[index] below it
// (0x84350803 with the path, or with 681 for a key reached through a
// registry link), and never creates a key; the value is set as one checked
// store write (EndStoreWrite). Returns 0 or the registry error of the open
// or of the value write.
uint32_t StoreRecord(uint32_t index, const char* valueName, const void* record, uint32_t size);

// Writes a REG_BINARY value of size bytes below "SYSTEM\<KeyTable[index]>",
// opened in one step and refused (681) when a registry link on the way led
// elsewhere. On an open failure reports 0x84350803 with the KeyTable path
// and returns the error; the value is set as one checked store write
// (EndStoreWrite). Returns 0 or the registry error.
uint32_t StoreKeyValue(uint32_t index, const char* valueName, const void* data, uint32_t size);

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
