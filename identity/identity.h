// Host identity collectors: the operating system's identity, the host GUID
// and the other identifiers of the "OSInformation" record, the memory
// figures, the port 23 probe, the appliance record "ApliMisc" and the suite
// version "AgentsVer".
#ifndef TVX_IDENTITY_H
#define TVX_IDENTITY_H

#include <stdint.h>

#include "contract/records.h"
#include "contract/settings.h"

// ---- Operating-system identification --------------------------------------

// Fills the OS name, version and build texts, the OS type code, the port 23
// indicator and byte 800 of the OS information record, once at start. Reports
// nothing and cannot fail.
void CollectOsIdentity(OsInformationRecord* record);

// Writes the NT product name into a 256-byte name field, or leaves the field
// untouched when the product type cannot be read.
void GetNtProductName(char* nameField);

// ---- System identity ------------------------------------------------------

// Fills the host GUID and start time (when settleIdentity is 1: the start
// pass), the suite share count (when countShares is 1: the worker's timed
// passes) and the web agent's HTTP port (always). Returns 0, or when settling
// the registry status of a failed identity key creation or "hostGUID" write.
uint32_t CollectSystemIdentity(OsInformationRecord* record, uint32_t settleIdentity,
                               uint32_t countShares);

// Number of the host's shares whose name begins with "TVXIS1", 0 when the
// shares cannot be listed.
uint32_t CountSuiteShares(void);

// ---- Memory, port probe, appliance and version records -------------------

// Stores the four GlobalMemoryStatusEx figures in whole megabytes.
void CollectMemory(OsInformationRecord* record);

// 1 when TCP port 23 cannot be bound on every local address, else 0 (also
// when the probe is switched off by "HostFlags" or cannot run).
uint32_t ProbePort23(void);

// The port 23 indicator of the OS information record from a probe made now:
// 2 when the port is taken, 3 when it is free or the probe is off.
uint8_t Port23Indicator(void);

// Forgets the probe's once-per-load state ("HostFlags" taken, probe off,
// sockets started), as if the library had just been loaded. For tests of
// load-time behaviour only; the library itself never calls it.
void ResetPortProbeState(void);

// Fills the appliance misc record from the appliance information file.
void CollectApplianceInfo(ApliMiscRecord* record);

#endif
