// How a stored record describes its fields, so that one table per record
// drives every reader of its bytes: the store reader's text, JSON and
// metrics, and the agent host's summary. Each record header keeps the table
// of its record beside the struct (kOsInformationFields beside
// OsInformationRecord, ...). Standard headers only.
#ifndef TVX_RECORDFIELDS_H
#define TVX_RECORDFIELDS_H

#include <stddef.h>
#include <stdint.h>

// What the bytes of a field hold.
enum FieldKind : uint8_t {
  kFieldText,        // text up to the first NUL, never past the width
  kFieldByte,        // unsigned 8-bit
  kFieldU32,         // unsigned 32-bit, little-endian
  kFieldI32,         // signed 32-bit, little-endian
  kFieldU32OrNone,   // unsigned 32-bit; 0xFFFFFFFF: not filled
  kFieldGuid,        // 16 bytes, the Windows GUID memory image: {XXXXXXXX-...}
  kFieldHex,         // the bytes as upper-case hex digits, in order
  kFieldDateTime,    // 7 bytes: year big-endian, month, day, hour, minute, second
  kFieldModTime,     // 8 bytes: as kFieldDateTime with month and day stored
                     // plus 1; all zero: not filled
  kFieldIpv4,        // 4 bytes in network order; all 0xFF: not filled
  kFieldIpx,         // 10 bytes, network then node; all 0xFF: not filled
  kFieldRevision,    // 2 bytes: major and minor, shown "major.minor"
  kFieldNonZero,     // the number of bytes of the width that are not zero
  kFieldBool,        // derived: the byte at offset has a bit of mask set (or,
                     // with a meaning, the meaning's test of it holds)
  kFieldFilledOf,    // derived: the field ref is filled
  kFieldWords,       // derived: the words of the meaning for the byte at
                     // offset (and the field ref), as text
  kFieldByteIfBit,   // unsigned 8-bit, filled only while field ref has a bit
                     // of mask set
  kFieldFileTime,    // 8 bytes: a FILETIME (100 ns since 1601, UTC),
                     // little-endian; 0: not filled
};

// How a field shows.
enum : uint8_t {
  kShowEmptyWord = 0x01,    // an empty text reads "(empty)" in the text
  kShowTrimmed = 0x02,      // leading blanks left out of the text
  kShowHex = 0x04,          // the number as 0xNN in the text
  kShowJsonMeaning = 0x08,  // the JSON also gets "<key>Meaning" with the words
  kShowIfNonZero = 0x10,    // in the text only when not zero
  kShowIfRef = 0x20,        // in the text (and in its JSON group) only while
                            // field ref is not zero
  kShowPercent = 0x40,      // a percentage: above 100 marked out of range
  kShowRawNotFilled = 0x80, // a not-filled byte also shows as it stands
};

// Words for a field's value, as the tools give them.
enum FieldMeaning : uint8_t {
  kMeaningNone,
  kMeaningOsType,         // "OSInformation" OS type code
  kMeaningPort23,         // port 23 indicator
  kMeaningMibNumber,      // host or appliance MIB
  kMeaningExpect1,        // a byte that is always 1
  kMeaningHostFlags,      // "MibStatusArray" host flags
  kMeaningSoftwareState,  // row state, with the previous state (ref)
  kMeaningSoftwareChange, // what the state pair says happened
  kMeaningMonitorFlags,   // what the monitor flags ask for
  kMeaningMonitored,      // the row stays while its program does not run
  kMeaningStartTrap,
  kMeaningStopTrap,
  kMeaningContentSet,     // a buffer that is "set" when not all zero
  kMeaningContentCount,   // a buffer with "N non-zero bytes"
  kMeaningPassKind,       // the kind of the last pass ("PassStamp")
  kMeaningPassResult,     // a pass's status: whole, or ended early
};

// One field of a record. Fields are listed in the order the text shows them.
struct RecordField {
  const char* label = nullptr;      // text label; null: not in the text
  const char* jsonKey = nullptr;    // JSON member; null: not in the JSON
  uint16_t offset = 0;              // from the start of the record
  uint16_t width = 0;               // bytes
  FieldKind kind = kFieldText;
  FieldMeaning meaning = kMeaningNone;
  uint8_t show = 0;                 // kShow... bits
  uint8_t ref = 0;                  // the field (index in the same table) that
                                    // derived kinds and kShowIfRef read
  uint8_t mask = 0;                 // kFieldBool, kFieldByteIfBit
  const char* unit = nullptr;       // text after the number (" MB")
  const char* notFilled = nullptr;  // text of a not-filled value ("n/a", "none")
  const char* group = nullptr;      // JSON: the members nested in this object, or
                                    // in an array of one object with kShowIfRef
};

// Repeated entries of a record: count entries of stride bytes from offset,
// numbered from first, each described by fields (offsets within an entry).
struct RecordEntries {
  const RecordField* fields = nullptr;
  uint8_t fieldCount = 0;
  uint8_t count = 0;
  uint8_t first = 0;
  uint8_t stride = 0;
  uint16_t offset = 0;
  const char* jsonKey = nullptr;     // the JSON array
  const char* indexKey = nullptr;    // the entry's number in each JSON object
  const char* textHeader = nullptr;  // the text shows the entries as a table under it
};

// A stored value: its name (or the prefix of a table's numbered rows), its
// key, its fixed size and its fields.
struct RecordDesc {
  const char* name;
  uint32_t keyIndex;      // KeyTable index of the key that holds it
  uint32_t size;
  int numbered;           // 1: rows named name + "%03X"
  const RecordField* fields;
  uint8_t fieldCount;
  const RecordEntries* entries;  // null: none
};

// The offset and width of a member, for the tables.
#define TVX_AT(record, member) .offset = offsetof(record, member), .width = sizeof(((record*)0)->member)

#endif
