// Writers of the running-software table and of the latest process trap.
// Both keys are volatile and made again when missing; every writer opens
// its key, writes and closes it again.
#ifndef TVX_STORESOFTWARE_H
#define TVX_STORESOFTWARE_H

#include <stdint.h>

#include "contract/software.h"

// Called for each row right after its value is written.
typedef void (*SoftwareRowCheck)(const SoftwareRunningRecord* row);

// Stores "TarvexHost\Host\Component\SoftwareRunning" from the list as one
// row write (BeginRowWrite: the key kept, volatile, never through a registry
// link; planted subkeys deleted, a failure reported at debug level as
// 0x84350837 and the store going on): every node gets its list position as
// index and is set as "SoftwareRunning%03X", 784 bytes, when the key does
// not hold those bytes already, followed by check (when given) on the same
// row; the rows past the new end, and after a foreign change every other
// value, are deleted. Returns 0, or the registry error of making the key
// (reported as 0x84350802): no row is written and no check made then; or,
// when every row was tried and checked, the error of the first row that
// could not be set or value that could not be deleted (EndStoreWrite).
uint32_t StoreRunningSoftware(SoftwareNode* head, SoftwareRowCheck check);

// Creates or opens "TarvexHost\Host\Component\SoftwareRunningTrap",
// volatile, and sets "TrapData" to the 255 bytes of text as one store write
// (EndStoreWrite). Returns 0, or the registry error of the key (reported as
// 0x84350802) or of the value write.
uint32_t StoreProcessTrap(const uint8_t* text);

#endif
