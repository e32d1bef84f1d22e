// Building the "MibStatusArray" record from what other agents wrote into the
// store and from the answers of the host's SNMP agent. Both come from
// outside, so every function here takes the bytes with their size and never
// reads past it. No Windows header: this file also builds natively for the
// sanitizers and the fuzzer.
#ifndef TVX_MIBARRAY_H
#define TVX_MIBARRAY_H

#include <stddef.h>
#include <stdint.h>

#include "contract/records.h"

// Places an agent's "MibStats" record (size bytes as read; bytes the record
// does not have count as 0): sets the found byte of its MIB's entry and the
// condition. Returns the MIB number, or -1 when the record adds nothing (no
// bytes, MIB number 255, or a number outside the array).
int PlaceAgentMibStats(MibStatusArrayRecord* array, const uint8_t* record, size_t size);

// Copies bytes 0 and 1 of an agent's "SoftwareRevisions" record (size bytes
// as read; missing bytes count as 0) into the revision bytes of entry mib.
void PlaceAgentRevisions(MibStatusArrayRecord* array, uint32_t mib, const uint8_t* record,
                         size_t size);

// Tags of the SNMP answers that carry a 32-bit integer: INTEGER, Counter32,
// Gauge32, TimeTicks and UInteger32.
int IsIntegerAnswer(uint8_t asnType);

// Places the answer to object 1, 2 or 3 of a MIB (revision major, revision
// minor, condition) in its entry: the integer's low 8 bits, and for the
// condition the found byte as well. Any other object changes nothing.
void PlaceMibAnswer(MibStatusEntry* entry, uint32_t object, uint32_t value);

// Sets the overall condition, the largest condition of entries 1 to 22 but
// 15, starting from what entry 0 holds, and byte 0 of entry 0 to 1.
void FinishServerCondition(MibStatusArrayRecord* array);

// The status code of an SMBIOS structure of type 198 whose formatted area
// (length byte included) has formattedSize bytes: 1 with *code set when the
// length byte is 11 or more and byte 10 maps to a code, else 0.
int SmbiosStatusCode(const uint8_t* structure, size_t formattedSize, uint8_t* code);

// Sets (on non-zero) or clears the host flag mask in entry 0.
void SetHostFlag(MibStatusArrayRecord* array, uint8_t mask, int on);

// The SMBIOS status code into entry 0, with its flag.
void PlaceSmbiosStatus(MibStatusArrayRecord* array, uint8_t code);

#endif
