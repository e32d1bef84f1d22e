// The pass stamp: "PassStamp" in the host key, written at the end of every
// refresh pass and by nothing else, so that readers count passes and time
// the last one by what only a pass makes (contract/passstamp.h).
#ifndef TVX_STORE_PASSSTAMP_H
#define TVX_STORE_PASSSTAMP_H

#include <stdint.h>

#include "contract/passstamp.h"

// Brings the stamp up to the end of one more pass: the count goes up by one
// (a zeroed stamp starts a new count, with sequenceStarted at now), the
// kind, result and end time are this pass's, and a whole pass (result 0)
// also moves the whole count and time. The process fields are set as given.
void AdvancePassStamp(PassStampRecord* stamp, uint32_t kind, uint32_t result, uint64_t nowFileTime,
                      uint32_t processId, uint64_t processCreated);

// Writes the stamp as "PassStamp" (REG_BINARY, 56 bytes) below the host
// key, never creating it. "SYSTEM" that does not open is reported as
// 0x84350801, the host key as 0x84350803 with its path, a refused value
// write as 0x84350815 with the key's path, each once per change. Returns 0
// or the registry error.
uint32_t StorePassStamp(const PassStampRecord* stamp);

#endif
