// Event codes reported through the utility library. 0x843508nn are errors,
// 0x043508nn informational.
#ifndef TVX_EVENTS_H
#define TVX_EVENTS_H

#include <stdint.h>

enum : uint32_t {
  // Registry store.
  kEvSystemKeyOpen = 0x84350801,      // "SYSTEM" under HKEY_LOCAL_MACHINE does not open
  kEvStoreKeyCreate = 0x84350802,     // a store key cannot be created
  kEvStoreKeyOpen = 0x84350803,       // a key cannot be opened (store writers, settings subkey)
  // Start and worker.
  kEvTimeoutRead = 0x84350804,        // "Timeout" cannot be read
  kEvTimeoutType = 0x84350805,        // "Timeout" is not REG_DWORD
  kEvEventCreate = 0x84350806,        // an event cannot be created
  kEvCommandSignal = 0x84350807,      // the command event cannot be set
  kEvThreadCreate = 0x84350808,       // the worker thread cannot be created
  kEvStopFailed = 0x84350809,         // command 4 failed
  kEvWorkerWait = 0x8435080a,         // the worker's wait failed
  kEvReplyTimeout = 0x8435080b,       // no reply within 13000 ms
  kEvUnknownCommand = 0x8435080c,     // the worker got an unrecognised command
  // One instance per system, one worker per process.
  kEvHostMutexTaken = 0x8435080d,     // the host mutex's name is held by another instance or object
  kEvHostMutexCreate = 0x8435080e,    // the host mutex cannot be created
  kEvAlreadyStarted = 0x8435080f,     // code 1 while this process's worker exists
  kEvWorkerLingers = 0x84350810,      // the worker of the stopped run has not ended
  // Set requests.
  kEvSetRequestFailed = 0x8435083b,   // SubServiceSetData ends with result 2
  kEvSetRequestNoAgent = 0x8435083c,  // SubServiceSetData ends with result 3
  // System identity.
  kEvShareEnum = 0x84350842,          // the shares cannot be listed
  kEvVersionRead = 0x84350843,        // the first-pass version call fails
  kEvIdentityKey = 0x04350844,        // the identity key cannot be opened or created
  kEvHostGuidWrite = 0x04350845,      // "hostGUID" cannot be written
  kEvUuidCreate = 0x04350846,         // UuidCreate fails
  // Lists and row tables of the collectors.
  kEvNodeAlloc = 0x84350800,          // a list node (processor, volume, program) cannot be allocated
  kEvRowKeyDelete = 0x84350837,       // a row table's key cannot be deleted before its rewrite
  // Processor utilisation.
  kEvNullDevice = 0x84350835,         // the NT null device cannot be opened
  kEvProcessorCount = 0x84350836,     // the processor count is outside what is kept
  // File systems.
  kEvDriveStrings = 0x84350832,       // the logical drive strings cannot be read
  kEvVolumeQuery = 0x84350833,        // a fixed volume cannot be queried (new error, not 1005)
  // Client inventory.
  kEvClientCommunitySetting = 0x84350870,  // "DefaultClientCommunity" is not 12 hex digits
};

#endif
