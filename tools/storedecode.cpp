// Decoders of the values of the host store. Each known value has a fixed
// size; a decoder runs only on a value of exactly that size, and every text
// field is read up to its first NUL and never past its width.
#include "tools/storedecode.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <stdlib.h>

#include "contract/clients.h"
#include "contract/keytable.h"
#include "contract/records.h"
#include "contract/software.h"
#include "contract/storecatalog.h"

// ---- Output buffer ----------------------------------------------------------

// Starts an empty output in the caller's buffer.
void OutInit(OutText* out, char* buffer, size_t capacity) {
  out->data = buffer;
  out->capacity = capacity;
  out->length = 0;
  out->truncated = 0;
  out->growing = 0;
  if (capacity > 0) buffer[0] = 0;
}

// Starts an empty output in a malloc'd buffer that grows.
void OutInitGrowing(OutText* out) {
  OutInit(out, NULL, 0);
  out->growing = 1;
}

// Releases the buffer of a growing output.
void OutFree(OutText* out) {
  if (out->growing) free(out->data);
  OutInit(out, NULL, 0);
  out->growing = 1;
}

// Makes room for length more bytes and the NUL in a growing output, by
// doubling; returns 0 when memory runs out.
static int OutReserve(OutText* out, size_t length) {
  if (out->length + length + 1 <= out->capacity) return 1;
  size_t capacity = out->capacity > 0 ? out->capacity : 4096;
  while (capacity < out->length + length + 1) {
    if (capacity > ((size_t)-1) / 2) return 0;
    capacity *= 2;
  }
  char* data = (char*)realloc(out->data, capacity);
  if (data == NULL) return 0;
  out->data = data;
  out->capacity = capacity;
  return 1;
}

// Appends length bytes, dropping what does not fit before the final NUL.
void OutAppend(OutText* out, const char* text, size_t length) {
  if (out == NULL) return;
  if (out->growing && length > 0) OutReserve(out, length);
  size_t room = out->capacity > out->length ? out->capacity - out->length - 1 : 0;
  if (out->capacity == 0) room = 0;
  if (length > room) {
    out->truncated = 1;
    length = room;
  }
  if (length > 0) memcpy(out->data + out->length, text, length);
  out->length += length;
  if (out->capacity > 0) out->data[out->length] = 0;
}

// Appends a NUL-terminated text.
void OutPuts(OutText* out, const char* text) {
  OutAppend(out, text, strlen(text));
}

// Appends printf-formatted text.
void OutPrintf(OutText* out, const char* format, ...) {
  if (out == NULL) return;
  char line[512];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n < 0) {
    out->truncated = 1;
    return;
  }
  if ((size_t)n >= sizeof line) {
    // Only fixed-width numbers and short labels are formatted here; texts
    // from the store go through OutReadable and OutJsonString.
    out->truncated = 1;
    n = (int)sizeof line - 1;
  }
  OutAppend(out, line, (size_t)n);
}

// Appends a JSON string literal. Bytes above 0x7E are taken as code points
// U+0080 to U+00FF, so any byte sequence gives valid JSON.
void OutJsonString(OutText* out, const uint8_t* bytes, size_t length) {
  static const char kHex[] = "0123456789abcdef";
  OutAppend(out, "\"", 1);
  for (size_t i = 0; i < length; i++) {
    uint8_t c = bytes[i];
    char esc[7];
    switch (c) {
      case '"': OutAppend(out, "\\\"", 2); continue;
      case '\\': OutAppend(out, "\\\\", 2); continue;
      case '\b': OutAppend(out, "\\b", 2); continue;
      case '\f': OutAppend(out, "\\f", 2); continue;
      case '\n': OutAppend(out, "\\n", 2); continue;
      case '\r': OutAppend(out, "\\r", 2); continue;
      case '\t': OutAppend(out, "\\t", 2); continue;
      default: break;
    }
    if (c < 0x20 || c > 0x7E) {
      esc[0] = '\\';
      esc[1] = 'u';
      esc[2] = '0';
      esc[3] = '0';
      esc[4] = kHex[c >> 4];
      esc[5] = kHex[c & 15];
      OutAppend(out, esc, 6);
    } else {
      esc[0] = (char)c;
      OutAppend(out, esc, 1);
    }
  }
  OutAppend(out, "\"", 1);
}

// Appends a text field for a console: printable ASCII as is, the rest as \xNN.
void OutReadable(OutText* out, const uint8_t* bytes, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < length; i++) {
    uint8_t c = bytes[i];
    if (c >= 0x20 && c <= 0x7E && c != '\\') {
      char one = (char)c;
      OutAppend(out, &one, 1);
    } else {
      char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      OutAppend(out, esc, 4);
    }
  }
}

// Appends the bytes as upper-case hex pairs separated by blanks.
void OutHex(OutText* out, const uint8_t* bytes, size_t length) {
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < length; i++) {
    char pair[3] = {' ', kHex[bytes[i] >> 4], kHex[bytes[i] & 15]};
    if (i == 0) OutAppend(out, pair + 1, 2);
    else OutAppend(out, pair, 3);
  }
}

// ---- Field helpers ----------------------------------------------------------

// Length of the text of a fixed field: up to the first NUL, at most width.
size_t FieldTextLength(const uint8_t* field, size_t width) {
  size_t n = 0;
  while (n < width && field[n] != 0) n++;
  return n;
}

// Little-endian 32-bit integer, read byte by byte so that the host's byte
// order and alignment do not matter.
uint32_t ReadLe32(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Text form of a GUID from its Windows memory image: Data1 (4 bytes), Data2
// and Data3 (2 bytes each) little-endian, then Data4 as the bytes stand.
void FormatGuidText(const uint8_t b[16], char out[39]) {
  uint32_t data1 = ReadLe32(b);
  unsigned data2 = (unsigned)b[4] | ((unsigned)b[5] << 8);
  unsigned data3 = (unsigned)b[6] | ((unsigned)b[7] << 8);
  snprintf(out, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
           (unsigned)data1, data2, data3, b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// "YYYY-MM-DD hh:mm:ss" from year (big-endian), month, day, hour, minute,
// second. Out-of-range bytes are shown as they are.
void FormatDateAndTimeText(const uint8_t b[7], char out[32]) {
  unsigned year = ((unsigned)b[0] << 8) | b[1];
  snprintf(out, 32, "%04u-%02u-%02u %02u:%02u:%02u", year, (unsigned)b[2], (unsigned)b[3],
           (unsigned)b[4], (unsigned)b[5], (unsigned)b[6]);
}

// An unsigned 64-bit little-endian number.
uint64_t ReadLe64(const uint8_t* p) {
  return (uint64_t)ReadLe32(p) | ((uint64_t)ReadLe32(p + 4) << 32);
}

// Seconds since 1970 of a FILETIME; 0 for a time before 1970.
int64_t FileTimeToUnixSeconds(uint64_t fileTime) {
  return fileTime > kFileTimeUnixEpoch ? (int64_t)((fileTime - kFileTimeUnixEpoch) / kFileTimePerSecond) : 0;
}

// "YYYY-MM-DD hh:mm:ss UTC" of a FILETIME, by the proleptic Gregorian
// calendar; a time before 1970 shows as its raw number.
void FormatFileTimeText(uint64_t fileTime, char out[32]) {
  if (fileTime < kFileTimeUnixEpoch) {
    snprintf(out, 32, "%llu", (unsigned long long)fileTime);
    return;
  }
  int64_t seconds = FileTimeToUnixSeconds(fileTime);
  int64_t days = seconds / 86400, rest = seconds % 86400;
  // Days since 1970 to year, month and day (the inverse of DaysFromCivil).
  days += 719468;
  int64_t era = days / 146097;
  unsigned doe = (unsigned)(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = (int64_t)yoe + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned day = doy - (153 * mp + 2) / 5 + 1;
  unsigned month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) year++;
  snprintf(out, 32, "%04lld-%02u-%02u %02u:%02u:%02u UTC", (long long)year, month, day, (unsigned)(rest / 3600),
           (unsigned)(rest / 60 % 60), (unsigned)(rest % 60));
}

// Registry value types by their numbers (winnt.h), so this file needs no
// Windows header.
const char* RegistryTypeName(uint32_t type) {
  static const char* const kNames[] = {
      "REG_NONE", "REG_SZ", "REG_EXPAND_SZ", "REG_BINARY", "REG_DWORD",
      "REG_DWORD_BIG_ENDIAN", "REG_LINK", "REG_MULTI_SZ", "REG_RESOURCE_LIST",
      "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD",
  };
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : NULL;
}

// What an OS type code of "OSInformation" says about the host.
const char* OsTypeMeaning(uint8_t code) {
  switch (code) {
    case 1: return "other: appliance, or the Windows version could not be read";
    case 3: return "Windows NT, major version 4 or less";
    case 15: return "Windows, major version above 4, minor version 0";
    case 17: return "Windows, major version above 4, minor version above 0";
    default: return "unknown code";
  }
}

// What the port 23 indicator of "OSInformation" says.
const char* Port23Meaning(uint8_t indicator) {
  switch (indicator) {
    case 2: return "taken";
    case 3: return "free or probe off";
    default: return "unknown indicator";
  }
}

// What a SharedState value says about the instance.
const char* SharedStateMeaning(uint32_t state) {
  switch (state) {
    case 0: return "initial: no worker has handled a command since the section was created";
    case 1: return "started or paused";
    case 2: return "running";
    case 3: return "stopped";
    default: return "unknown state";
  }
}

// True when every byte is zero.
static int AllZero(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    if (data[i] != 0) return 0;
  }
  return 1;
}

// An ASCII letter in upper case; any other byte as it is.
static char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

// ASCII comparison without regard to case: registry value names are
// case-insensitive.
static int NameEquals(const char* a, const char* b) {
  for (;; a++, b++) {
    char ca = UpperAscii(*a), cb = UpperAscii(*b);
    if (ca != cb) return 0;
    if (ca == 0) return 1;
  }
}

// ---- Meanings -----------------------------------------------------------------

// The host flags of "MibStatusArray" by name, in bit order.
struct HostFlagName {
  uint8_t mask;
  const char* name;
};
static const HostFlagName kHostFlagNames[] = {
    {kHostFlagSmbiosStatus, "SMBIOS status"},
    {kHostFlagIrc, "IRC"},
    {kHostFlagSuiteShares, "suite shares"},
    {kHostFlagWebAgent, "web agent running"},
};

// The names of the flags set, in bit order, or "none".
void FormatHostFlagsText(uint8_t flags, char* out, size_t size) {
  if (size == 0) return;
  out[0] = 0;
  size_t used = 0;
  for (const HostFlagName& f : kHostFlagNames) {
    if ((flags & f.mask) == 0) continue;
    int n = snprintf(out + used, size - used, "%s%s", used ? ", " : "", f.name);
    if (n < 0 || (size_t)n >= size - used) return;
    used += (size_t)n;
  }
  if (used == 0) snprintf(out, size, "none");
}

// A percentage, "n/a" before enough readings, or an out-of-range number.
void FormatCpuFigure(uint32_t figure, char* out, size_t size) {
  if (figure == kCpuFigureNotAvailable) snprintf(out, size, "n/a");
  else if (figure > 100) snprintf(out, size, "%u%% (out of range)", (unsigned)figure);
  else snprintf(out, size, "%u%%", (unsigned)figure);
}

// Words for a row state.
const char* SoftwareStateMeaning(uint8_t state) {
  switch (state) {
    case kSoftwareNotSeen: return "not yet seen";
    case kSoftwareRunning: return "running";
    case kSoftwareNotRunning: return "not running";
    default: return "unknown state";
  }
}

// What the state pair says happened between the last two passes.
const char* SoftwareChangeMeaning(uint8_t state, uint8_t previousState) {
  if (state == kSoftwareRunning) {
    switch (previousState) {
      case kSoftwareNotSeen: return "running, first seen";
      case kSoftwareRunning: return "running";
      case kSoftwareNotRunning: return "started";
      default: break;
    }
  } else if (state == kSoftwareNotRunning) {
    switch (previousState) {
      case kSoftwareNotSeen: return "not running, first seen";
      case kSoftwareRunning: return "stopped";
      case kSoftwareNotRunning: return "still stopped";
      default: break;
    }
  } else if (state == kSoftwareNotSeen) {
    return "not yet seen";
  }
  return "unknown state pair";
}

// The low four bits ask for the traps: 1 start, 2 stop, 3 both.
int MonitorStartTrap(uint8_t flags) {
  uint8_t traps = flags & kMonitorTrapMask;
  return traps == kMonitorStartTrap || traps == kMonitorBothTraps;
}

// See MonitorStartTrap.
int MonitorStopTrap(uint8_t flags) {
  uint8_t traps = flags & kMonitorTrapMask;
  return traps == kMonitorStopTrap || traps == kMonitorBothTraps;
}

// A row with a bit of kMonitorKeepMask stays while its program does not run.
int MonitorKeepsRow(uint8_t flags) { return (flags & kMonitorKeepMask) != 0; }

// Words for the traps the flags ask for.
const char* MonitorTrapsMeaning(uint8_t flags) {
  int start = MonitorStartTrap(flags), stop = MonitorStopTrap(flags);
  if (start && stop) return "start and stop traps";
  if (start) return "start trap";
  if (stop) return "stop trap";
  return "no traps";
}

// The kind of pass a "PassStamp" names.
const char* PassKindMeaning(uint32_t kind) {
  switch (kind) {
    case kStampPassStart: return "start pass";
    case kStampPassTimed: return "timed pass";
    case kStampPassUntimed: return "worker pass after a failed wait";
    default: return "not a kind of pass";
  }
}

// The words of a meaning for a value, or null when the value needs none.
// other is the value of the field the description names as ref.
static const char* MeaningWords(FieldMeaning meaning, uint32_t value, uint32_t other) {
  switch (meaning) {
    case kMeaningOsType: return OsTypeMeaning((uint8_t)value);
    case kMeaningPort23: return Port23Meaning((uint8_t)value);
    case kMeaningMibNumber:
      return value == kHostMibNumber ? "host" : value == kApplianceMibNumber ? "appliance" : NULL;
    case kMeaningExpect1: return value == 1 ? NULL : "expected 1";
    case kMeaningSoftwareState: return SoftwareStateMeaning((uint8_t)value);
    case kMeaningSoftwareChange: return SoftwareChangeMeaning((uint8_t)value, (uint8_t)other);
    case kMeaningMonitorFlags: return MonitorTrapsMeaning((uint8_t)value);
    case kMeaningPassKind: return PassKindMeaning(value);
    case kMeaningPassResult: return value == 0 ? "whole" : "ended early";
    default: return NULL;
  }
}

// The test that a kFieldBool field with a meaning makes of its byte.
static int MeaningHolds(FieldMeaning meaning, uint8_t value, uint8_t mask) {
  switch (meaning) {
    case kMeaningMonitored: return MonitorKeepsRow(value);
    case kMeaningStartTrap: return MonitorStartTrap(value);
    case kMeaningStopTrap: return MonitorStopTrap(value);
    default: return (value & mask) != 0;
  }
}

// ---- Row names ------------------------------------------------------------------

// Prefix without regard to case, then three to eight hex digits to the end.
// A row of the running-software table by its name.
int IsSoftwareRunningRowName(const char* name) {
  uint32_t row;
  return ParseRowValueName(name, TVX_SOFTWARE_ROW_PREFIX, &row);
}

// ---- Decoding -------------------------------------------------------------------

// Every table of the catalogue fits a decoded record.
constexpr bool CatalogFitsDecodedRecord() {
  for (const RecordDesc& d : kStoreCatalog) {
    if (d.fieldCount > kMaxRecordFields) return false;
  }
  return kMibStatusEntries.count <= kMaxRecordEntries && kMibStatusEntries.fieldCount <= kMaxEntryFields;
}
static_assert(CatalogFitsDecodedRecord(), "a record of the catalogue has more fields than a DecodedRecord holds");

// Looks a value name up in the catalogue: exact names (in any case), then
// the prefixes of the tables' rows.
const RecordDesc* FindRecordDesc(const char* name, uint32_t* row) {
  if (name == NULL) return NULL;
  uint32_t number = 0;
  for (size_t i = 0; i < kStoreCatalogCount; i++) {
    const RecordDesc* d = &kStoreCatalog[i];
    if (d->numbered ? ParseRowValueName(name, d->name, &number) : NameEquals(name, d->name)) {
      if (row != NULL) *row = number;
      return d;
    }
  }
  return NULL;
}

// True when the two key indices name the same key: the key table lists
// some paths twice ("MibStatusArray" and "OSInformation" share one key).
static int SameStoreKey(uint32_t a, uint32_t b) {
  if (a == b) return 1;
  if (a >= kKeyTableCount || b >= kKeyTableCount) return 0;
  return NameEquals(KeyTable[a], KeyTable[b]);
}

// Looks a value up where the catalogue places it: the record of that name
// (or row prefix) that the catalogue keeps in the key keyIndex. Any other
// key's value of the same name is not that record: another process may
// plant one anywhere, and it must not pass for the agent's.
const RecordDesc* FindRecordDescInKey(uint32_t keyIndex, const char* name, uint32_t* row) {
  if (name == NULL) return NULL;
  uint32_t number = 0;
  for (size_t i = 0; i < kStoreCatalogCount; i++) {
    const RecordDesc* d = &kStoreCatalog[i];
    if (!SameStoreKey(d->keyIndex, keyIndex)) continue;
    if (d->numbered ? ParseRowValueName(name, d->name, &number) : NameEquals(name, d->name)) {
      if (row != NULL) *row = number;
      return d;
    }
  }
  return NULL;
}

// True when every byte is 0xFF.
static int AllOnes(const uint8_t* data, size_t size) {
  for (size_t i = 0; i < size; i++) {
    if (data[i] != 0xFF) return 0;
  }
  return 1;
}

// Decodes the fields of a table that read only their own bytes.
static void DecodeOwnBytes(const RecordField* fields, uint32_t count, const uint8_t* base, FieldValue* out) {
  for (uint32_t i = 0; i < count; i++) {
    const RecordField& f = fields[i];
    FieldValue& v = out[i];
    v.filled = 1;
    v.number = 0;
    v.bytes = base + f.offset;
    v.length = f.width;
    switch (f.kind) {
      case kFieldText: v.length = (uint32_t)FieldTextLength(v.bytes, f.width); break;
      case kFieldByte:
      case kFieldByteIfBit:
      case kFieldWords: v.number = v.bytes[0]; break;
      case kFieldU32:
      case kFieldI32: v.number = ReadLe32(v.bytes); break;
      case kFieldU32OrNone:
        v.number = ReadLe32(v.bytes);
        v.filled = v.number != 0xFFFFFFFFu;
        break;
      case kFieldModTime:
      case kFieldFileTime: v.filled = !AllZero(v.bytes, f.width); break;
      case kFieldIpv4:
      case kFieldIpx: v.filled = !AllOnes(v.bytes, f.width); break;
      case kFieldNonZero:
        for (uint32_t k = 0; k < f.width; k++) v.number += v.bytes[k] != 0;
        break;
      case kFieldBool: v.number = (uint32_t)MeaningHolds(f.meaning, v.bytes[0], f.mask); break;
      default: break;
    }
  }
}

// Decodes every field from the record's own description; derived fields
// after the fields they read.
int DecodeRecord(const RecordDesc* desc, const uint8_t* data, size_t size, DecodedRecord* record) {
  if (desc == NULL || data == NULL || size != desc->size || desc->fieldCount > kMaxRecordFields) return 0;
  record->desc = desc;
  record->row = 0;
  DecodeOwnBytes(desc->fields, desc->fieldCount, data, record->fields);
  for (uint32_t i = 0; i < desc->fieldCount; i++) {
    const RecordField& f = desc->fields[i];
    FieldValue& v = record->fields[i];
    const FieldValue& ref = record->fields[f.ref];
    if (f.kind == kFieldFilledOf) v.number = ref.filled;
    if (f.kind == kFieldByteIfBit) v.filled = (ref.number & f.mask) != 0;
  }
  record->entryCount = 0;
  const RecordEntries* e = desc->entries;
  if (e != NULL && e->count <= kMaxRecordEntries && e->fieldCount <= kMaxEntryFields) {
    for (uint32_t k = 0; k < e->count; k++) {
      DecodeOwnBytes(e->fields, e->fieldCount, data + e->offset + k * e->stride, record->entries[k]);
    }
    record->entryCount = e->count;
  }
  return 1;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
static int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = (unsigned)(y - era * 400);
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + (int64_t)doe - 719468;
}

// The date and time as UTC seconds; parts out of range (and years before
// 1970) give 0.
int DateTimeToUnixSeconds(const uint8_t* b, int monthDayPlus1, int64_t* seconds) {
  unsigned year = ((unsigned)b[0] << 8) | b[1];
  int month = b[2] - (monthDayPlus1 ? 1 : 0), day = b[3] - (monthDayPlus1 ? 1 : 0);
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || b[4] > 23 || b[5] > 59 || b[6] > 60)
    return 0;
  *seconds = DaysFromCivil(year, (unsigned)month, (unsigned)day) * 86400 + b[4] * 3600 + b[5] * 60 + b[6];
  return 1;
}

// ---- Text and JSON --------------------------------------------------------------

// The value text of one decoded field of a table.
static void FieldText(const RecordField& f, const FieldValue& v, const FieldValue* fields, OutText* t) {
  static const char kHex[] = "0123456789ABCDEF";
  char buffer[64];
  if (!v.filled) {
    OutPuts(t, f.notFilled != NULL ? f.notFilled : "n/a");
    if (f.show & kShowRawNotFilled) OutPrintf(t, " (byte %u)", (unsigned)v.number);
    return;
  }
  switch (f.kind) {
    case kFieldText: {
      const uint8_t* p = v.bytes;
      size_t n = v.length;
      if (f.show & kShowTrimmed) {
        while (n > 0 && *p == ' ') p++, n--;
      }
      if (n == 0 && (f.show & kShowEmptyWord)) OutPuts(t, "(empty)");
      else OutReadable(t, p, n);
      return;
    }
    case kFieldGuid: FormatGuidText(v.bytes, buffer); OutPuts(t, buffer); return;
    case kFieldHex:
      for (uint32_t i = 0; i < v.length; i++) {
        char pair[2] = {kHex[v.bytes[i] >> 4], kHex[v.bytes[i] & 15]};
        OutAppend(t, pair, 2);
      }
      return;
    case kFieldDateTime: FormatDateAndTimeText(v.bytes, buffer); OutPuts(t, buffer); break;
    case kFieldModTime: FormatClientModTime(v.bytes, 8, buffer); OutPuts(t, buffer); break;
    case kFieldFileTime: FormatFileTimeText(ReadLe64(v.bytes), buffer); OutPuts(t, buffer); break;
    case kFieldIpv4: OutPrintf(t, "%u.%u.%u.%u", v.bytes[0], v.bytes[1], v.bytes[2], v.bytes[3]); return;
    case kFieldIpx:
      for (uint32_t i = 0; i < 10; i++) {
        if (i == 4) OutPuts(t, ":");
        char pair[2] = {kHex[v.bytes[i] >> 4], kHex[v.bytes[i] & 15]};
        OutAppend(t, pair, 2);
      }
      return;
    case kFieldRevision: OutPrintf(t, "%u.%u", v.bytes[0], v.bytes[1]); return;
    case kFieldBool:
    case kFieldFilledOf: OutPuts(t, v.number ? "yes" : "no"); return;
    case kFieldWords: OutPuts(t, MeaningWords(f.meaning, v.number, fields[f.ref].number)); return;
    case kFieldNonZero:
      if (v.number == 0) OutPuts(t, "all zero");
      else if (f.meaning == kMeaningContentSet) OutPuts(t, "set");
      else OutPrintf(t, "%u non-zero bytes", (unsigned)v.number);
      return;
    default: {
      // The numbers.
      if (f.meaning == kMeaningSoftwareState) {
        uint32_t previous = fields[f.ref].number;
        OutPrintf(t, "%u (%s), previous %u: %s", (unsigned)v.number, SoftwareStateMeaning((uint8_t)v.number),
                  (unsigned)previous, SoftwareChangeMeaning((uint8_t)v.number, (uint8_t)previous));
        return;
      }
      if (f.meaning == kMeaningMonitorFlags) {
        if (v.number == 0) OutPuts(t, "0 (not monitored)");
        else
          OutPrintf(t, "0x%02X: %s%s", (unsigned)v.number, MonitorTrapsMeaning((uint8_t)v.number),
                    MonitorKeepsRow((uint8_t)v.number) ? ", row kept while not running" : "");
        return;
      }
      if (f.show & kShowHex) OutPrintf(t, "0x%02X", (unsigned)v.number);
      else if (f.kind == kFieldI32) OutPrintf(t, "%d", (int)(int32_t)v.number);
      else OutPrintf(t, "%u", (unsigned)v.number);
      break;
    }
  }
  if (f.unit != NULL) OutPuts(t, f.unit);
  if ((f.show & kShowPercent) && v.number > 100) OutPuts(t, " (out of range)");
  if (f.meaning == kMeaningHostFlags) {
    FormatHostFlagsText((uint8_t)v.number, buffer, sizeof buffer);
    OutPrintf(t, " (%s)", buffer);
    return;
  }
  const char* words = MeaningWords(f.meaning, v.number, fields[f.ref].number);
  if (words != NULL) OutPrintf(t, " (%s)", words);
}

// One field's value as its text line shows it.
void WriteFieldText(const DecodedRecord* record, uint32_t field, OutText* text) {
  if (field >= record->desc->fieldCount) return;
  FieldText(record->desc->fields[field], record->fields[field], record->fields, text);
}

// The rows of the repeated entries ("MibStatusArray"): number, found (yes,
// no, or the byte), condition and revision, under the table's header.
static void EntriesText(const DecodedRecord* r, OutText* t) {
  const RecordEntries* e = r->desc->entries;
  OutPrintf(t, "%s\n", e->textHeader);
  for (uint32_t k = 0; k < r->entryCount; k++) {
    const FieldValue* v = r->entries[k];
    char found[16];
    if (v[kMibEntryFound].number <= 1) snprintf(found, sizeof found, "%s", v[kMibEntryFound].number ? "yes" : "no");
    else snprintf(found, sizeof found, "%u", (unsigned)v[kMibEntryFound].number);
    OutPrintf(t, "%3u  %-5s  %9u  %u.%u\n", (unsigned)(e->first + k), found, (unsigned)v[kMibEntryCondition].number,
              (unsigned)v[kMibEntryRevisionMajor].number, (unsigned)v[kMibEntryRevisionMinor].number);
  }
}

// True when a field with kShowIfRef is hidden: its ref field is zero.
static int HiddenByRef(const RecordField& f, const FieldValue* fields) {
  return (f.show & kShowIfRef) && fields[f.ref].number == 0;
}

// "label: value" for each field with a label that shows, then the table of
// the repeated entries.
void WriteRecordText(const DecodedRecord* r, OutText* t) {
  const RecordDesc* d = r->desc;
  for (uint32_t i = 0; i < d->fieldCount; i++) {
    const RecordField& f = d->fields[i];
    const FieldValue& v = r->fields[i];
    if (f.label == NULL || HiddenByRef(f, r->fields)) continue;
    if ((f.show & kShowIfNonZero) && v.number == 0) continue;
    OutPuts(t, f.label);
    OutPuts(t, ": ");
    FieldText(f, v, r->fields, t);
    OutPuts(t, "\n");
  }
  if (d->entries != NULL && d->entries->textHeader != NULL) EntriesText(r, t);
}

// The JSON value of one decoded field: a number, a string, true or false,
// or null for a field the record keeps as not filled.
static void FieldJson(const RecordField& f, const FieldValue& v, const FieldValue* fields, OutText* j) {
  char buffer[64];
  OutText text;
  switch (f.kind) {
    case kFieldText: OutJsonString(j, v.bytes, v.length); return;
    case kFieldBool:
    case kFieldFilledOf: OutPuts(j, v.number ? "true" : "false"); return;
    case kFieldNonZero:
      if (f.meaning != kMeaningNone) OutPuts(j, v.number == 0 ? "true" : "false");
      else OutPrintf(j, "%u", (unsigned)v.number);
      return;
    case kFieldWords: {
      const char* words = MeaningWords(f.meaning, v.number, fields[f.ref].number);
      OutJsonString(j, (const uint8_t*)words, strlen(words));
      return;
    }
    case kFieldGuid:
    case kFieldHex:
    case kFieldDateTime:
    case kFieldModTime:
    case kFieldFileTime:
    case kFieldIpv4:
    case kFieldIpx:
    case kFieldRevision:
      if (!v.filled) {
        OutPuts(j, "null");
        return;
      }
    {
      // The text form, without the unit the text line puts after it.
      RecordField plain = f;
      plain.unit = NULL;
      OutInit(&text, buffer, sizeof buffer);
      FieldText(plain, v, fields, &text);
      OutJsonString(j, (const uint8_t*)text.data, text.length);
      return;
    }
    default:
      if (!v.filled) OutPuts(j, "null");
      else if (f.kind == kFieldI32) OutPrintf(j, "%d", (int)(int32_t)v.number);
      else OutPrintf(j, "%u", (unsigned)v.number);
      return;
  }
}

// Writes the members of a table of fields; consecutive fields of one group
// go into a nested object, or into an array of one object (empty while
// the ref field is zero) for a group of kShowIfRef fields.
static void FieldsJson(const RecordField* fields, uint32_t count, const FieldValue* values, int first,
                       OutText* j) {
  const char* group = NULL;
  int groupArray = 0, groupHidden = 0, firstInGroup = 0;
  for (uint32_t i = 0; i < count; i++) {
    const RecordField& f = fields[i];
    if (f.jsonKey == NULL) continue;
    if (group != NULL && (f.group == NULL || strcmp(f.group, group) != 0)) {
      OutPuts(j, groupArray ? (groupHidden ? "]" : "}]") : "}");
      group = NULL;
    }
    if (f.group != NULL && group == NULL) {
      group = f.group;
      groupArray = (f.show & kShowIfRef) != 0;
      groupHidden = HiddenByRef(f, values);
      OutPrintf(j, "%s\"%s\":%s", first ? "" : ",", group, groupArray ? (groupHidden ? "[" : "[{") : "{");
      first = 0;
      firstInGroup = 1;
    }
    if (group != NULL && groupHidden) continue;
    int leading = group != NULL ? firstInGroup : first;
    OutPrintf(j, "%s\"%s\":", leading ? "" : ",", f.jsonKey);
    FieldJson(f, values[i], values, j);
    if (f.show & kShowJsonMeaning) {
      const char* words = MeaningWords(f.meaning, values[i].number, values[f.ref].number);
      if (words == NULL) words = "";
      OutPrintf(j, ",\"%sMeaning\":", f.jsonKey);
      OutJsonString(j, (const uint8_t*)words, strlen(words));
    }
    if (group != NULL) firstInGroup = 0;
    else first = 0;
  }
  if (group != NULL) OutPuts(j, groupArray ? (groupHidden ? "]" : "}]") : "}");
}

// The fields' members, then the array of the repeated entries.
void WriteRecordJson(const DecodedRecord* r, OutText* j) {
  const RecordDesc* d = r->desc;
  FieldsJson(d->fields, d->fieldCount, r->fields, 0, j);
  const RecordEntries* e = d->entries;
  if (e == NULL) return;
  OutPrintf(j, ",\"%s\":[", e->jsonKey);
  for (uint32_t k = 0; k < r->entryCount; k++) {
    OutPrintf(j, "%s{\"%s\":%u", k ? "," : "", e->indexKey, (unsigned)(e->first + k));
    FieldsJson(e->fields, e->fieldCount, r->entries[k], 0, j);
    OutPuts(j, "}");
  }
  OutPuts(j, "]");
}

// ---- Client table times -------------------------------------------------------

// "YYYY-MM-DD hh:mm:ss" of a "ClientModTime" (month and day stored plus 1).
int FormatClientModTime(const uint8_t* d, size_t size, char out[40]) {
  out[0] = 0;
  if (d == NULL || size != sizeof(ClientModTimeRecord) || AllZero(d, size)) return 0;
  unsigned year = ((unsigned)d[0] << 8) | d[1];
  snprintf(out, 40, "%04u-%02d-%02d %02u:%02u:%02u", year, (int)d[2] - 1, (int)d[3] - 1, (unsigned)d[4],
           (unsigned)d[5], (unsigned)d[6]);
  return 1;
}

// ---- Value decoders -----------------------------------------------------------

// Size of a known value, 0 for any other name.
size_t ExpectedValueSize(const char* name) {
  const RecordDesc* desc = FindRecordDesc(name, NULL);
  return desc != NULL ? desc->size : 0;
}

// Appends "hex" and "hexComplete" members for the first bytes of a value.
static void JsonHexMembers(OutText* j, const uint8_t* data, size_t size) {
  size_t shown = size < kUnknownHexBytes ? size : kUnknownHexBytes;
  OutPuts(j, ",\"hex\":\"");
  OutHex(j, data, shown);
  OutPrintf(j, "\",\"hexComplete\":%s", shown == size ? "true" : "false");
}

// Appends the hex of the first bytes to a text line, "..." when there are more.
static void TextHex(OutText* t, const uint8_t* data, size_t size) {
  size_t shown = size < kUnknownHexBytes ? size : kUnknownHexBytes;
  OutHex(t, data, shown);
  if (shown < size) OutPuts(t, " ...");
}

// Checks the size and runs the decoder of the record known (null: not a
// record of the store); a value of the wrong size is reported with both
// sizes and its first bytes.
static int DecodeKnownValue(const RecordDesc* known, const uint8_t* data, size_t size, OutText* text,
                            OutText* json) {
  if (known == NULL) return kDecodeUnknown;
  if (data == NULL) size = 0;
  OutText nullOut;
  char nullByte[1];
  if (text == NULL || json == NULL) OutInit(&nullOut, nullByte, 0);
  OutText* t = text != NULL ? text : &nullOut;
  OutText* j = json != NULL ? json : &nullOut;

  OutPuts(j, "{\"record\":");
  OutJsonString(j, (const uint8_t*)known->name, strlen(known->name));
  if (size != known->size) {
    OutPrintf(t, "%s: %u bytes, expected %u\n", known->name, (unsigned)size, (unsigned)known->size);
    if (size > 0) {
      OutPuts(t, "hex: ");
      TextHex(t, data, size);
      OutPuts(t, "\n");
    }
    OutPrintf(j, ",\"error\":\"%s: %u bytes, expected %u\"", known->name, (unsigned)size,
              (unsigned)known->size);
    OutPrintf(j, ",\"size\":%u,\"expectedSize\":%u", (unsigned)size, (unsigned)known->size);
    JsonHexMembers(j, data, size);
    OutPuts(j, "}");
    return kDecodeBadSize;
  }
  DecodedRecord record;
  DecodeRecord(known, data, size, &record);
  WriteRecordText(&record, t);
  WriteRecordJson(&record, j);
  OutPuts(j, "}");
  return kDecodeOk;
}

// Looks the name up in the catalogue, whatever key it was read from, and
// decodes the value.
int DecodeStoredValue(const char* name, const uint8_t* data, size_t size, OutText* text,
                      OutText* json) {
  return DecodeKnownValue(FindRecordDesc(name, NULL), data, size, text, json);
}

// Decodes the value only when the catalogue places its name in the key it
// was read from; anything else is unknown.
int DecodeStoredValueInKey(uint32_t keyIndex, const char* name, const uint8_t* data, size_t size,
                           OutText* text, OutText* json) {
  return DecodeKnownValue(FindRecordDescInKey(keyIndex, name, NULL), data, size, text, json);
}

// One value as an element of the store reader's "values" array: its name,
// type and size, then the decoded record or the description of an unknown
// value. The output grows with the name (a value name of 255 bytes each
// written as a six-character escape), so it is never cut inside an escape.
void WriteStoredValueJson(uint32_t keyIndex, const char* name, uint32_t type, const uint8_t* data, size_t size,
                          int first, OutText* json) {
  const char* typeName = RegistryTypeName(type);
  OutPuts(json, first ? "{\"name\":" : ",{\"name\":");
  OutJsonString(json, (const uint8_t*)name, strlen(name));
  if (typeName != NULL) OutPrintf(json, ",\"type\":\"%s\"", typeName);
  else OutPrintf(json, ",\"type\":\"type 0x%X\"", (unsigned)type);
  OutPrintf(json, ",\"typeCode\":%u", (unsigned)type);
  const RecordDesc* known = FindRecordDescInKey(keyIndex, name, NULL);
  OutPrintf(json, ",\"size\":%u,%s", (unsigned)size, known != NULL ? "\"record\":" : "\"unknown\":");
  if (known != NULL) DecodeKnownValue(known, data, size, NULL, json);
  else DescribeUnknownValue(type, data, size, NULL, json);
  OutPuts(json, "}");
}

// Type, size and first bytes of a value that no decoder knows.
void DescribeUnknownValue(uint32_t type, const uint8_t* data, size_t size, OutText* text,
                          OutText* json) {
  if (data == NULL) size = 0;
  char typeText[32];
  const char* typeName = RegistryTypeName(type);
  if (typeName != NULL) snprintf(typeText, sizeof typeText, "%s", typeName);
  else snprintf(typeText, sizeof typeText, "type 0x%X", (unsigned)type);
  if (text != NULL) {
    OutPrintf(text, "%s, %u bytes", typeText, (unsigned)size);
    if (size > 0) {
      OutPuts(text, ": ");
      TextHex(text, data, size);
    }
    OutPuts(text, "\n");
  }
  if (json != NULL) {
    OutPrintf(json, "{\"typeCode\":%u,\"type\":\"%s\",\"size\":%u", (unsigned)type, typeText,
              (unsigned)size);
    JsonHexMembers(json, data, size);
    OutPuts(json, "}");
  }
}
