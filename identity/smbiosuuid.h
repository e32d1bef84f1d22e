// The system UUID of an SMBIOS System Information structure (type 1), as
// the firmware table hands it over. No Windows header, so that this builds
// natively for fuzzing and sanitizers.
#ifndef TVX_IDENTITY_SMBIOSUUID_H
#define TVX_IDENTITY_SMBIOSUUID_H

#include <stdint.h>

enum : uint32_t {
  kSmbiosSystemType = 1,      // System Information
  kSmbiosUuidOffset = 8,
  kSmbiosUuidMinLength = 24,  // a length byte that holds all 16 UUID bytes
  kSmbiosUuidSize = 16,
};

// A valid GUID is neither all 0x00 nor all 0xFF; SMBIOS reserves both
// patterns for a system without a UUID.
bool IsValidGuid(const uint8_t* guid);

// Copies the UUID of a type-1 structure (its formatted area, of which
// every byte below the length byte may be read) into uuid and returns true
// when the structure is long enough to hold it and holds a valid one;
// uuid is left as it is otherwise.
bool ReadSmbiosSystemUuid(const uint8_t* structure, uint8_t* uuid);

#endif
