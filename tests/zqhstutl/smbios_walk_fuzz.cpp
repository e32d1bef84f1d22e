// libFuzzer target for the SMBIOS walker: the input is a raw 'RSMB' block
// (header and table) as GetSystemFirmwareTable hands it over. The target
// makes the utility library's calls (the table bounds, the count of whole
// structures, the look-up by type and instance) and reads what the agent
// reads of the structures it gets: the formatted area up to its length byte,
// the system UUID of type 1 as the host GUID takes it (ReadSmbiosSystemUuid)
// and the status byte of type 198. Every structure
// found must lie whole inside the table, and the look-up must find exactly
// the structures a walk from the start meets; AddressSanitizer catches any
// read past the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "identity/smbiosuuid.h"
#include "mibstatus/mibarray.h"
#include "zqhstutl/smbios_walk.h"

// Most structures whose look-up is checked one by one (each look-up walks
// from the start of the table).
static const int kCheckedStructures = 64;

// Reads the formatted area of a structure that a look-up returned, as a
// caller may: every byte below its length byte.
static uint8_t ReadFormatted(const uint8_t* p, const uint8_t* end) {
  size_t whole = SmbiosStructureSize(p, end);
  if (whole == 0 || p[1] < SMBIOS_STRUCT_HEADER_SIZE || p + whole > end || p[1] > whole) abort();
  uint8_t sum = 0;
  for (size_t i = 0; i < p[1]; i++) sum ^= p[i];
  return sum;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  if (!SmbiosTableBounds(data, size, &begin, &end)) {
    if (size >= SMBIOS_RAW_HEADER_SIZE) abort();
    return 0;
  }
  if (begin != data + SMBIOS_RAW_HEADER_SIZE || end < begin || end > data + size) abort();
  int count = SmbiosCountStructures(begin, end);

  // The agent's look-ups: the system UUID and the status structure.
  const uint8_t* system = SmbiosFindStructure(begin, end, 1, 0);
  if (system != nullptr) {
    ReadFormatted(system, end);
    // The host GUID's read of it: all 16 bytes below the length byte, and
    // neither all 0x00 nor all 0xFF; nothing written otherwise.
    uint8_t uuid[kSmbiosUuidSize];
    memset(uuid, 0xA5, sizeof uuid);
    bool found = ReadSmbiosSystemUuid(system, uuid);
    bool valid = false;
    if (system[1] >= kSmbiosUuidMinLength) {
      for (size_t i = 1; i < kSmbiosUuidSize; i++) {
        valid |= system[kSmbiosUuidOffset + i] != system[kSmbiosUuidOffset];
      }
      valid |= system[kSmbiosUuidOffset] != 0x00 && system[kSmbiosUuidOffset] != 0xFF;
    }
    if (found != valid) abort();
    for (size_t i = 0; i < kSmbiosUuidSize; i++) {
      if (uuid[i] != (found ? system[kSmbiosUuidOffset + i] : 0xA5)) abort();
    }
  }
  const uint8_t* status = SmbiosFindStructure(begin, end, 198, 0);
  if (status != nullptr) {
    ReadFormatted(status, end);
    uint8_t code = 0;
    SmbiosStatusCode(status, status[1], &code);
  }

  // A walk from the start: the n-th structure of a type is what the look-up
  // of that type and instance returns, and the look-up past the last finds
  // nothing; the count is that of the whole structures before the end.
  int instances[256] = {0};
  int walked = 0;
  const uint8_t* p = begin;
  while (p < end) {
    size_t whole = SmbiosStructureSize(p, end);
    if (whole == 0) break;
    if (p + whole > end) abort();
    if (walked < kCheckedStructures && SmbiosFindStructure(begin, end, p[0], instances[p[0]]) != p) abort();
    instances[p[0]]++;
    if (p[0] == SMBIOS_TYPE_END_OF_TABLE) break;
    walked++;
    p += whole;
  }
  if (walked != count) abort();
  if (walked < kCheckedStructures) {
    for (int type = 0; type < 256; type++) {
      if (instances[type] != 0 && SmbiosFindStructure(begin, end, (uint8_t)type, instances[type]) != nullptr) {
        abort();
      }
    }
  }
  if (SmbiosFindStructure(begin, end, data[0], -1) != nullptr) abort();
  return 0;
}
