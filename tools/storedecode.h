// Decoders of the values of the host store: given the bytes of a stored
// value, readable text lines and a JSON object. The bytes come from outside
// (the registry, written by any program), so every decoder checks the size
// first and never reads past it. This header includes no Windows header, so
// the decoders also build natively for fuzzing and sanitizers.
#ifndef TVX_STOREDECODE_H
#define TVX_STOREDECODE_H

#include <stddef.h>
#include <stdint.h>

#include "contract/compiler.h"
#include "contract/keytable.h"
#include "contract/recordfields.h"

// ---- Output buffer ----------------------------------------------------------

// A caller-owned character buffer that the decoders append to. It always
// stays NUL-terminated; what does not fit is dropped and truncated is set.
struct OutText {
  char* data;
  size_t capacity;   // bytes of data, the NUL included
  size_t length;
  int truncated;
  int growing;       // 1: data is malloc'd and grows as needed (OutInitGrowing)
};

// Capacity that holds the text or the JSON of any one stored value.
enum : size_t { kDecodeOutCapacity = 65536 };

void OutInit(OutText* out, char* buffer, size_t capacity);
// An output whose buffer is malloc'd and grows; OutFree releases it. When
// memory runs out, what does not fit is dropped and truncated is set.
void OutInitGrowing(OutText* out);
void OutFree(OutText* out);
void OutAppend(OutText* out, const char* text, size_t length);
void OutPuts(OutText* out, const char* text);
void OutPrintf(OutText* out, const char* format, ...) TVX_PRINTF_FORMAT(2, 3);
// A JSON string literal, quotes included: quote, backslash and control
// characters escaped, bytes above 0x7E written as \u00XX.
void OutJsonString(OutText* out, const uint8_t* bytes, size_t length);
// Readable form of a text field: printable ASCII as is, other bytes as \xNN.
void OutReadable(OutText* out, const uint8_t* bytes, size_t length);
// Upper-case hex of the bytes, separated by blanks.
void OutHex(OutText* out, const uint8_t* bytes, size_t length);

// ---- Field helpers ----------------------------------------------------------

// Length of the text in a fixed field: up to the first NUL, at most width.
size_t FieldTextLength(const uint8_t* field, size_t width);
// Little-endian 32-bit integer at p.
uint32_t ReadLe32(const uint8_t* p);
// The 16 raw bytes of a GUID, taken as the Windows GUID memory image (Data1
// to Data3 little-endian), in the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
// out holds at least 39 bytes.
void FormatGuidText(const uint8_t bytes[16], char out[39]);
// The first seven bytes of an SNMP DateAndTime (year big-endian) as
// "YYYY-MM-DD hh:mm:ss". out holds at least 32 bytes.
void FormatDateAndTimeText(const uint8_t bytes[7], char out[32]);
// An unsigned 64-bit little-endian number.
uint64_t ReadLe64(const uint8_t* p);
// Seconds since 1970 UTC of a FILETIME (100 ns since 1601); 0 before 1970.
int64_t FileTimeToUnixSeconds(uint64_t fileTime);
// "YYYY-MM-DD hh:mm:ss UTC" of a FILETIME.
void FormatFileTimeText(uint64_t fileTime, char out[32]);
// Words for the kind of pass a "PassStamp" names.
const char* PassKindMeaning(uint32_t kind);
// Name of a registry value type ("REG_BINARY"), or null for an unknown one.
const char* RegistryTypeName(uint32_t type);
// Meaning of an "OSInformation" OS type code and port 23 indicator.
const char* OsTypeMeaning(uint8_t code);
const char* Port23Meaning(uint8_t indicator);
// Meaning of a SharedState value of the shared section.
const char* SharedStateMeaning(uint32_t state);

// ---- Row names and readable figures --------------------------------------------

// Text of one processor figure: "37%", "n/a" for 0xFFFFFFFF, and a figure
// above 100 as "250% (out of range)". out holds at least 32 bytes.
void FormatCpuFigure(uint32_t figure, char* out, size_t size);
// Names of the host flags set in flags, separated by ", " ("none" when no
// known flag is set). out holds at least 96 bytes.
void FormatHostFlagsText(uint8_t flags, char* out, size_t size);
// The time of an 8-byte "ClientModTime" as "YYYY-MM-DD hh:mm:ss" (UTC);
// returns 0, with an empty text, when it is all zero or not 8 bytes.
int FormatClientModTime(const uint8_t* data, size_t size, char out[40]);
// 1 when name is "SoftwareRunning" followed by three to eight hex digits: a
// row of the running-software table.
int IsSoftwareRunningRowName(const char* name);
// Meaning of a row state (running, not running, not yet seen), and of the
// pair of state and previous state: what happened to the program between
// the last two passes (started, running, stopped, still stopped, or first
// seen running or not running).
const char* SoftwareStateMeaning(uint8_t state);
const char* SoftwareChangeMeaning(uint8_t state, uint8_t previousState);
// What the monitor flags ask for: start trap, stop trap, both or none; and
// whether the row stays while its program does not run.
int MonitorStartTrap(uint8_t flags);
int MonitorStopTrap(uint8_t flags);
int MonitorKeepsRow(uint8_t flags);
const char* MonitorTrapsMeaning(uint8_t flags);

// ---- Decoded records ------------------------------------------------------------

// A field as decoded from its record's bytes.
struct FieldValue {
  uint8_t filled;        // 0: the record keeps the field as "not filled"
  uint32_t number;       // numbers, bytes, counts, truth values
  const uint8_t* bytes;  // the field's bytes within the value
  uint32_t length;       // texts: up to the first NUL; other kinds: the width
};

enum : uint32_t { kMaxRecordFields = 16, kMaxEntryFields = 4, kMaxRecordEntries = 24 };

// A value decoded once from the description of its record
// (contract/storecatalog.h); the text, JSON and metrics writers and the
// agent host's summary all render from it. It points into the value's
// bytes, which must outlive it.
struct DecodedRecord {
  const RecordDesc* desc;
  uint32_t row;                 // a table's row: the number in the value name
  FieldValue fields[kMaxRecordFields];
  uint32_t entryCount;
  FieldValue entries[kMaxRecordEntries][kMaxEntryFields];
};

// The description of the value named name (a table's row by its prefix and
// row number, *row set), or null for a name this agent does not store.
const RecordDesc* FindRecordDesc(const char* name, uint32_t* row);
// The description of the value named name as the key keyIndex holds it:
// only a record that the catalogue places in that key (a key listed under
// two indices is one key), else null.
const RecordDesc* FindRecordDescInKey(uint32_t keyIndex, const char* name, uint32_t* row);
// Decodes a value of exactly the record's size; 0 for any other size.
int DecodeRecord(const RecordDesc* desc, const uint8_t* data, size_t size, DecodedRecord* record);
// One line per field, "label: value\n", as the store reader shows it.
void WriteRecordText(const DecodedRecord* record, OutText* text);
// The members of the record's JSON object, each after a comma.
void WriteRecordJson(const DecodedRecord* record, OutText* json);
// A field's value as its text line shows it ("37%", "n/a", "6144 MB").
void WriteFieldText(const DecodedRecord* record, uint32_t field, OutText* text);
// Seconds since 1970-01-01 00:00 of a date and time (kFieldDateTime bytes,
// or with monthDayPlus1 the kFieldModTime form), taken as UTC. 0 when a
// part is out of range.
int DateTimeToUnixSeconds(const uint8_t* bytes, int monthDayPlus1, int64_t* seconds);

// ---- Value decoders -----------------------------------------------------------

enum : int {
  kDecodeUnknown = 0,   // not a value of this store: nothing written
  kDecodeOk = 1,        // decoded
  kDecodeBadSize = 2,   // a known value of the wrong size: reported as such
};

// Decodes the value named name, a fixed record or a row of a table
// ("FileSystem000"). Text: one line per field, each ending in a
// newline ("field: value"). JSON: one object. Either output may be null.
// Returns kDecodeUnknown, kDecodeOk or kDecodeBadSize.
int DecodeStoredValue(const char* name, const uint8_t* data, size_t size,
                      OutText* text, OutText* json);

// As DecodeStoredValue, for a value read from the key keyIndex: decoded
// only where the catalogue places its name, kDecodeUnknown elsewhere.
int DecodeStoredValueInKey(uint32_t keyIndex, const char* name, const uint8_t* data, size_t size,
                           OutText* text, OutText* json);

// One value read from the key keyIndex as an object of the store reader's
// JSON "values" array (a comma first unless first): name, type, typeCode,
// size, and "record" (decoded where the catalogue places it) or "unknown".
// Use a growing output: a long name takes up to six bytes per byte.
void WriteStoredValueJson(uint32_t keyIndex, const char* name, uint32_t type, const uint8_t* data, size_t size,
                          int first, OutText* json);

// Size that a known value must have, or 0 for a name that is not known.
size_t ExpectedValueSize(const char* name);

// A value that no decoder knows: type, size and the hex of its first bytes,
// as one text line and as a JSON object.
enum : size_t { kUnknownHexBytes = 32 };
void DescribeUnknownValue(uint32_t type, const uint8_t* data, size_t size,
                          OutText* text, OutText* json);

#endif
