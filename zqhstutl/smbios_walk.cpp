// Walker over an SMBIOS structure table in memory. No Windows header: the
// table comes from firmware, so this file is built natively as well and run
// under sanitizers and fuzzers. Every read is checked against an explicit end
// pointer first.
#include "zqhstutl/smbios_walk.h"

// Finds the structure table inside the raw block returned for 'RSMB'. The
// table starts after the 8-byte header; its end is the header's Length, cut
// back to the bytes the block really holds, because firmware and emulators
// have been seen to claim more than they return.
int SmbiosTableBounds(const uint8_t* raw, size_t rawSize, const uint8_t** begin,
                      const uint8_t** end) {
  if (raw == nullptr || rawSize < SMBIOS_RAW_HEADER_SIZE) return 0;
  const uint8_t* l = raw + SMBIOS_RAW_LENGTH_OFFSET;
  uint32_t length = (uint32_t)l[0] | ((uint32_t)l[1] << 8) | ((uint32_t)l[2] << 16) |
                    ((uint32_t)l[3] << 24);
  size_t available = rawSize - SMBIOS_RAW_HEADER_SIZE;
  if (length < available) available = length;
  *begin = raw + SMBIOS_RAW_HEADER_SIZE;
  *end = *begin + available;
  return 1;
}

// Size of the structure at p including its string set, or 0 when any part of
// it is missing before end. The string set follows the formatted area and
// ends with two NUL bytes; a structure without strings has just the two NULs.
// Strings are never empty, so the first NUL pair after the formatted area is
// the terminator.
size_t SmbiosStructureSize(const uint8_t* p, const uint8_t* end) {
  if (p == nullptr || end == nullptr || p >= end) return 0;
  size_t left = (size_t)(end - p);
  if (left < SMBIOS_STRUCT_HEADER_SIZE) return 0;
  size_t formatted = p[1];
  if (formatted < SMBIOS_STRUCT_HEADER_SIZE || formatted > left) return 0;
  for (size_t i = formatted; i + 1 < left; i++) {
    if (p[i] == 0 && p[i + 1] == 0) return i + 2;
  }
  return 0;
}

// Walks the structures from begin and returns the instance-th one of the
// requested type. The walk stops at the end-of-table structure (which can
// itself be asked for) and at the first broken structure, since nothing
// after a broken one can be located reliably.
const uint8_t* SmbiosFindStructure(const uint8_t* begin, const uint8_t* end, uint8_t type,
                                   int instance) {
  if (instance < 0) return nullptr;
  const uint8_t* p = begin;
  while (p != nullptr && p < end) {
    size_t size = SmbiosStructureSize(p, end);
    if (size == 0) return nullptr;
    if (p[0] == type) {
      if (instance == 0) return p;
      instance--;
    }
    if (p[0] == SMBIOS_TYPE_END_OF_TABLE) return nullptr;
    p += size;
  }
  return nullptr;
}

// Counts the whole structures before the end of the table. Used to decide
// whether a table read from firmware holds anything at all.
int SmbiosCountStructures(const uint8_t* begin, const uint8_t* end) {
  int count = 0;
  const uint8_t* p = begin;
  while (p != nullptr && p < end) {
    size_t size = SmbiosStructureSize(p, end);
    if (size == 0 || p[0] == SMBIOS_TYPE_END_OF_TABLE) break;
    count++;
    p += size;
  }
  return count;
}
