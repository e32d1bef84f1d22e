// The SMBIOS system UUID; see smbiosuuid.h.
#include "identity/smbiosuuid.h"

#include <string.h>

bool IsValidGuid(const uint8_t* guid) {
  bool allZero = true;
  bool allOnes = true;
  for (uint32_t i = 0; i < kSmbiosUuidSize; i++) {
    // One differing byte clears a flag for good, so fifteen 0x00 bytes and one 0x01 count as
    // valid.
    allZero &= guid[i] == 0x00;
    allOnes &= guid[i] == 0xFF;
  }
  return !allZero && !allOnes;
}

bool ReadSmbiosSystemUuid(const uint8_t* structure, uint8_t* uuid) {
  // The length test must come before IsValidGuid, which reads bytes 8 to 23; a length of 23 is
  // refused here.
  if (structure == NULL || structure[1] < kSmbiosUuidMinLength ||
      !IsValidGuid(structure + kSmbiosUuidOffset)) {
    return false;
  }
  memcpy(uuid, structure + kSmbiosUuidOffset, kSmbiosUuidSize);
  return true;
}
