// Walker over an SMBIOS structure table held in memory. It includes no
// Windows header, so it also builds natively (fuzzing, sanitizers). Every
// function takes an explicit end pointer and reads nothing at or past it: a
// short or broken table ends the walk instead of being read beyond its end.
#ifndef TVX_SMBIOS_WALK_H
#define TVX_SMBIOS_WALK_H

#include <stddef.h>
#include <stdint.h>

// The header that GetSystemFirmwareTable('RSMB') puts before the structure
// table (RawSMBIOSData). Length counts the table bytes that follow; it is
// read byte by byte (little-endian), never through this record, since the
// block need not be aligned.
struct SmbiosRawHeader {
  uint8_t used20CallingMethod;
  uint8_t majorVersion;
  uint8_t minorVersion;
  uint8_t dmiRevision;
  uint32_t length;
};
#define SMBIOS_RAW_HEADER_SIZE 8
#define SMBIOS_RAW_LENGTH_OFFSET 4
static_assert(sizeof(SmbiosRawHeader) == SMBIOS_RAW_HEADER_SIZE, "RawSMBIOSData header size");
static_assert(offsetof(SmbiosRawHeader, length) == SMBIOS_RAW_LENGTH_OFFSET, "Length offset");

// Every structure starts with its type, the length of its formatted area
// (this header included) and a 16-bit handle; the strings follow the
// formatted area and end with a double NUL.
struct SmbiosStructureHeader {
  uint8_t type;
  uint8_t length;
  uint16_t handle;
};
#define SMBIOS_STRUCT_HEADER_SIZE 4
static_assert(sizeof(SmbiosStructureHeader) == SMBIOS_STRUCT_HEADER_SIZE, "structure header size");
static_assert(offsetof(SmbiosStructureHeader, length) == 1, "length byte offset");

// Type of the end-of-table structure; nothing after it is looked at.
#define SMBIOS_TYPE_END_OF_TABLE 127

// Finds the structure table inside a raw firmware-table block of rawSize
// bytes: sets *begin and *end to its bounds and returns 1, or returns 0 when
// the block is too short for its header. The header's Length is honoured
// only as far as the block really reaches.
int SmbiosTableBounds(const uint8_t* raw, size_t rawSize, const uint8_t** begin,
                      const uint8_t** end);

// Size of the complete structure at p (formatted area, strings and the
// closing double NUL), or 0 when it is broken: its header or formatted area
// runs past end, its length byte is below 4, or its string set has no double
// NUL before end.
size_t SmbiosStructureSize(const uint8_t* p, const uint8_t* end);

// The formatted area of the instance-th (0 = first) structure of the given
// type in [begin, end), or null when there is none before the end-of-table
// structure or before the first broken structure. A structure returned is
// whole: its formatted area and its string set lie before end.
const uint8_t* SmbiosFindStructure(const uint8_t* begin, const uint8_t* end, uint8_t type,
                                   int instance);

// Number of whole structures in [begin, end) before the end-of-table
// structure (not counted) or the first broken one.
int SmbiosCountStructures(const uint8_t* begin, const uint8_t* end);

#endif
