// Decoders of the values of the host store. Each known value has a fixed
// size; a decoder runs only on a value of exactly that size, and every text
// field is read up to its first NUL and never past its width.
#include "tools/storedecode.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "contract/clients.h"
#include "contract/records.h"
#include "contract/software.h"

// ---- Output buffer ----------------------------------------------------------

// Starts an empty output in the caller's buffer.
void OutInit(OutText* out, char* buffer, size_t capacity) {
  out->data = buffer;
  out->capacity = capacity;
  out->length = 0;
  out->truncated = 0;
  if (capacity > 0) buffer[0] = 0;
}

// Appends length bytes, dropping what does not fit before the final NUL.
void OutAppend(OutText* out, const char* text, size_t length) {
  if (out == NULL) return;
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

// Copies a fixed text field into a NUL-terminated buffer of width + 1 bytes.
static void CopyField(char* out, const uint8_t* field, size_t width) {
  size_t n = FieldTextLength(field, width);
  memcpy(out, field, n);
  out[n] = 0;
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

// ---- Parsed records -----------------------------------------------------------

// Fields of "OSInformation" at the offsets of OsInformationRecord.
int ParseOsInformation(const uint8_t* d, size_t size, OsInformationView* v) {
  if (d == NULL || size != sizeof(OsInformationRecord)) return 0;
  CopyField(v->name, d + offsetof(OsInformationRecord, name), 256);
  CopyField(v->version, d + offsetof(OsInformationRecord, version), 256);
  CopyField(v->build, d + offsetof(OsInformationRecord, build), 256);
  v->osType = d[offsetof(OsInformationRecord, osType)];
  v->port23 = d[offsetof(OsInformationRecord, port23)];
  FormatGuidText(d + offsetof(OsInformationRecord, hostGuid), v->hostGuid);
  FormatDateAndTimeText(d + offsetof(OsInformationRecord, startYear), v->startTime);
  v->suiteShareCount = ReadLe32(d + offsetof(OsInformationRecord, suiteShareCount));
  v->webPort = ReadLe32(d + offsetof(OsInformationRecord, httpPort));
  v->totalPhysMb = ReadLe32(d + offsetof(OsInformationRecord, totalPhysMb));
  v->availPhysMb = ReadLe32(d + offsetof(OsInformationRecord, availPhysMb));
  v->totalPageMb = ReadLe32(d + offsetof(OsInformationRecord, totalPageMb));
  v->availPageMb = ReadLe32(d + offsetof(OsInformationRecord, availPageMb));
  return 1;
}

// Fields of "MibStats".
int ParseMibStats(const uint8_t* d, size_t size, MibStatsView* v) {
  if (d == NULL || size != sizeof(MibStatsRecord)) return 0;
  v->mibNumber = d[offsetof(MibStatsRecord, mibNumber)];
  v->condition = d[offsetof(MibStatsRecord, condition)];
  v->intervalSeconds = ReadLe32(d + offsetof(MibStatsRecord, interval));
  return 1;
}

// Header and first module entry of "SoftwareRevisions".
int ParseSoftwareRevisions(const uint8_t* d, size_t size, SoftwareRevisionsView* v) {
  if (d == NULL || size != sizeof(SoftwareRevisionsRecord)) return 0;
  v->revisionMajor = d[offsetof(SoftwareRevisionsRecord, revisionMajor)];
  v->revisionMinor = d[offsetof(SoftwareRevisionsRecord, revisionMinor)];
  v->entryCount = d[offsetof(SoftwareRevisionsRecord, entryCount)];
  CopyField(v->fileName, d + offsetof(SoftwareRevisionsRecord, fileName),
            sizeof(((SoftwareRevisionsRecord*)0)->fileName));
  CopyField(v->version, d + offsetof(SoftwareRevisionsRecord, version),
            sizeof(((SoftwareRevisionsRecord*)0)->version));
  CopyField(v->description, d + offsetof(SoftwareRevisionsRecord, description),
            sizeof(((SoftwareRevisionsRecord*)0)->description));
  return 1;
}

// Index and the four figures of a "CPUUsage" row.
int ParseCpuUsage(const uint8_t* d, size_t size, CpuUsageView* v) {
  if (d == NULL || size != sizeof(CpuUsageRecord)) return 0;
  v->index = ReadLe32(d + offsetof(CpuUsageRecord, index));
  for (uint32_t k = 0; k < kCpuWindowCount; k++) {
    v->utilisation[k] = ReadLe32(d + offsetof(CpuUsageRecord, utilisation) + 4 * k);
  }
  return 1;
}

// Entry 0 and the 22 MIB entries of "MibStatusArray".
int ParseMibStatusArray(const uint8_t* d, size_t size, MibStatusArrayView* v) {
  if (d == NULL || size != sizeof(MibStatusArrayRecord)) return 0;
  v->always1 = d[kMibServerAlways1];
  v->overallCondition = d[kMibServerCondition];
  v->hostFlags = d[kMibServerHostFlags];
  v->smbiosStatus = d[kMibServerSmbiosStatus];
  memset(&v->mibs[0], 0, sizeof v->mibs[0]);
  for (uint32_t m = 1; m < kMibStatusEntryCount; m++) {
    const uint8_t* e = d + m * sizeof(MibStatusEntry);
    v->mibs[m].found = e[offsetof(MibStatusEntry, found)];
    v->mibs[m].condition = e[offsetof(MibStatusEntry, condition)];
    v->mibs[m].revisionMajor = e[offsetof(MibStatusEntry, revisionMajor)];
    v->mibs[m].revisionMinor = e[offsetof(MibStatusEntry, revisionMinor)];
  }
  return 1;
}

// A percentage, "n/a" before enough readings, or an out-of-range number.
void FormatCpuFigure(uint32_t figure, char* out, size_t size) {
  if (figure == kCpuFigureNotAvailable) snprintf(out, size, "n/a");
  else if (figure > 100) snprintf(out, size, "%u%% (out of range)", (unsigned)figure);
  else snprintf(out, size, "%u%%", (unsigned)figure);
}

// Prefix without regard to case, then three to eight hex digits to the end.
int ParseRowValueName(const char* name, const char* prefix, uint32_t* row) {
  if (name == NULL || prefix == NULL) return 0;
  for (; *prefix != 0; prefix++, name++) {
    if (UpperAscii(*name) != UpperAscii(*prefix)) return 0;
  }
  uint64_t value = 0;
  size_t digits = 0;
  for (; name[digits] != 0; digits++) {
    char c = name[digits];
    unsigned d;
    if (c >= '0' && c <= '9') d = (unsigned)(c - '0');
    else if (c >= 'A' && c <= 'F') d = (unsigned)(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') d = (unsigned)(c - 'a' + 10);
    else return 0;
    value = value * 16 + d;
    if (value > 0xFFFFFFFFull) return 0;
  }
  // The store writes "%03X": three to eight digits.
  if (digits < 3 || digits > 8) return 0;
  *row = (uint32_t)value;
  return 1;
}

// Fields of a "FileSystem" row.
int ParseFileSystemRow(const uint8_t* d, size_t size, FileSystemView* v) {
  if (d == NULL || size != sizeof(FileSystemRecord)) return 0;
  v->index = ReadLe32(d + offsetof(FileSystemRecord, index));
  CopyField(v->description, d + offsetof(FileSystemRecord, description),
            sizeof(((FileSystemRecord*)0)->description));
  v->totalMb = ReadLe32(d + offsetof(FileSystemRecord, totalMb));
  v->usedMb = ReadLe32(d + offsetof(FileSystemRecord, usedMb));
  v->reserved = ReadLe32(d + offsetof(FileSystemRecord, reserved));
  v->percentUsed = ReadLe32(d + offsetof(FileSystemRecord, percentUsed));
  v->totalClusters = ReadLe32(d + offsetof(FileSystemRecord, totalClusters));
  v->usedClusters = ReadLe32(d + offsetof(FileSystemRecord, usedClusters));
  return 1;
}

// The host flags of "MibStatusArray" by name, in bit order.
struct HostFlagName {
  uint8_t mask;
  const char* name;
  const char* key;  // JSON member
};
static const HostFlagName kHostFlagNames[] = {
    {kHostFlagSmbiosStatus, "SMBIOS status", "smbiosStatus"},
    {kHostFlagIrc, "IRC", "irc"},
    {kHostFlagSuiteShares, "suite shares", "suiteShares"},
    {kHostFlagWebAgent, "web agent running", "webAgentRunning"},
};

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

// Fields of a client-table row; the community's bytes stay out of the view.
int ParseClientRow(const uint8_t* d, size_t size, ClientRowView* v) {
  if (d == NULL || size != sizeof(ClientRow)) return 0;
  v->index = ReadLe32(d + offsetof(ClientRow, index));
  CopyField(v->computerName, d + offsetof(ClientRow, computerName), sizeof(((ClientRow*)0)->computerName));
  const uint8_t* ipx = d + offsetof(ClientRow, ipxNetwork);
  v->ipxGiven = 0;
  for (size_t i = 0; i < kClientIpxSize; i++) v->ipxGiven |= ipx[i] != 0xFF;
  snprintf(v->ipx, sizeof v->ipx, "%02X%02X%02X%02X:%02X%02X%02X%02X%02X%02X", ipx[0], ipx[1], ipx[2],
           ipx[3], ipx[4], ipx[5], ipx[6], ipx[7], ipx[8], ipx[9]);
  const uint8_t* ip = d + offsetof(ClientRow, ipv4);
  v->ipv4Given = !(ip[0] == 0xFF && ip[1] == 0xFF && ip[2] == 0xFF && ip[3] == 0xFF);
  snprintf(v->ipv4, sizeof v->ipv4, "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  v->communityLength = d[offsetof(ClientRow, communityLength)];
  const uint8_t* g = d + offsetof(ClientRow, guid);
  for (size_t i = 0; i < kClientGuidSize; i++) snprintf(v->guid + 2 * i, 3, "%02X", g[i]);
  return 1;
}

// "YYYY-MM-DD hh:mm:ss" of a "ClientModTime" (month and day stored plus 1).
int FormatClientModTime(const uint8_t* d, size_t size, char out[40]) {
  out[0] = 0;
  if (d == NULL || size != sizeof(ClientModTimeRecord) || AllZero(d, size)) return 0;
  unsigned year = ((unsigned)d[0] << 8) | d[1];
  snprintf(out, 40, "%04u-%02d-%02d %02u:%02u:%02u", year, (int)d[2] - 1, (int)d[3] - 1, (unsigned)d[4],
           (unsigned)d[5], (unsigned)d[6]);
  return 1;
}

// Fields of a "SoftwareRunning" row.
int ParseSoftwareRunning(const uint8_t* d, size_t size, SoftwareRunningView* v) {
  if (d == NULL || size != sizeof(SoftwareRunningRecord)) return 0;
  v->index = ReadLe32(d + offsetof(SoftwareRunningRecord, index));
  v->state = d[offsetof(SoftwareRunningRecord, state)];
  v->previousState = d[offsetof(SoftwareRunningRecord, previousState)];
  v->monitorFlags = d[offsetof(SoftwareRunningRecord, monitorFlags)];
  CopyField(v->name, d + offsetof(SoftwareRunningRecord, name), kSoftwareNameSize);
  return 1;
}

int IsSoftwareRunningRowName(const char* name) {
  uint32_t row;
  return ParseRowValueName(name, TVX_SOFTWARE_ROW_PREFIX, &row);
}

const char* SoftwareStateMeaning(uint8_t state) {
  switch (state) {
    case kSoftwareNotSeen: return "not yet seen";
    case kSoftwareRunning: return "running";
    case kSoftwareNotRunning: return "not running";
    default: return "unknown state";
  }
}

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

int MonitorStartTrap(uint8_t flags) {
  uint8_t traps = flags & kMonitorTrapMask;
  return traps == kMonitorStartTrap || traps == kMonitorBothTraps;
}

int MonitorStopTrap(uint8_t flags) {
  uint8_t traps = flags & kMonitorTrapMask;
  return traps == kMonitorStopTrap || traps == kMonitorBothTraps;
}

int MonitorKeepsRow(uint8_t flags) { return (flags & kMonitorKeepMask) != 0; }

const char* MonitorTrapsMeaning(uint8_t flags) {
  int start = MonitorStartTrap(flags), stop = MonitorStopTrap(flags);
  if (start && stop) return "start and stop traps";
  if (start) return "start trap";
  if (stop) return "stop trap";
  return "no traps";
}

// ---- Output pieces ------------------------------------------------------------

// "label: text\n" for a NUL-terminated text.
static void TextLine(OutText* t, const char* label, const char* value) {
  OutPuts(t, label);
  OutPuts(t, ": ");
  OutReadable(t, (const uint8_t*)value, strlen(value));
  OutPuts(t, "\n");
}

// ,"key":"text" for a NUL-terminated text.
static void JsonText(OutText* j, const char* key, const char* value) {
  OutPrintf(j, ",\"%s\":", key);
  OutJsonString(j, (const uint8_t*)value, strlen(value));
}

// ,"key":number
static void JsonUnsigned(OutText* j, const char* key, uint32_t value) {
  OutPrintf(j, ",\"%s\":%u", key, (unsigned)value);
}

// ---- Value decoders -----------------------------------------------------------

// "MibStats": MIB number, condition, refresh interval.
static void DecodeMibStats(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  MibStatsView v = {};
  ParseMibStats(d, size, &v);
  const char* mib = v.mibNumber == kHostMibNumber ? " (host)"
                    : v.mibNumber == kApplianceMibNumber ? " (appliance)" : "";
  OutPrintf(t, "MIB: %u%s\n", (unsigned)v.mibNumber, mib);
  OutPrintf(t, "condition: %u\n", (unsigned)v.condition);
  OutPrintf(t, "interval: %u s\n", (unsigned)v.intervalSeconds);
  JsonUnsigned(j, "mibNumber", v.mibNumber);
  JsonUnsigned(j, "condition", v.condition);
  JsonUnsigned(j, "intervalSeconds", v.intervalSeconds);
}

// "SoftwareRevisions": MIB revision and the module entry in use.
static void DecodeSoftwareRevisions(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  SoftwareRevisionsView v = {};
  ParseSoftwareRevisions(d, size, &v);
  const char* version = v.version;
  while (*version == ' ') version++;
  OutPrintf(t, "MIB revision: %u.%u\n", (unsigned)v.revisionMajor, (unsigned)v.revisionMinor);
  OutPrintf(t, "modules in use: %u\n", (unsigned)v.entryCount);
  if (v.entryCount > 0) {
    TextLine(t, "module", v.fileName);
    TextLine(t, "module version", version);
    TextLine(t, "module description", v.description);
  }
  JsonUnsigned(j, "revisionMajor", v.revisionMajor);
  JsonUnsigned(j, "revisionMinor", v.revisionMinor);
  JsonUnsigned(j, "entryCount", v.entryCount);
  OutPuts(j, ",\"modules\":[");
  if (v.entryCount > 0) {
    OutPuts(j, "{\"file\":");
    OutJsonString(j, (const uint8_t*)v.fileName, strlen(v.fileName));
    JsonText(j, "version", v.version);
    JsonText(j, "description", v.description);
    OutPuts(j, "}");
  }
  OutPuts(j, "]");
}

// "OSInformation": the OS and the host as a whole.
static void DecodeOsInformation(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  OsInformationView v = {};
  ParseOsInformation(d, size, &v);
  char port[16];
  if (v.webPort == 0xFFFFFFFFu) snprintf(port, sizeof port, "none");
  else snprintf(port, sizeof port, "%u", (unsigned)v.webPort);

  TextLine(t, "name", v.name);
  TextLine(t, "version", v.version);
  TextLine(t, "build", v.build);
  OutPrintf(t, "OS type: %u (%s)\n", (unsigned)v.osType, OsTypeMeaning(v.osType));
  OutPrintf(t, "port 23: %u (%s)\n", (unsigned)v.port23, Port23Meaning(v.port23));
  OutPrintf(t, "host GUID: %s\n", v.hostGuid);
  OutPrintf(t, "start time: %s\n", v.startTime);
  OutPrintf(t, "suite shares: %u\n", (unsigned)v.suiteShareCount);
  OutPrintf(t, "web port: %s\n", port);
  OutPrintf(t, "total physical memory: %u MB\n", (unsigned)v.totalPhysMb);
  OutPrintf(t, "available physical memory: %u MB\n", (unsigned)v.availPhysMb);
  OutPrintf(t, "total paging: %u MB\n", (unsigned)v.totalPageMb);
  OutPrintf(t, "available paging: %u MB\n", (unsigned)v.availPageMb);

  JsonText(j, "name", v.name);
  JsonText(j, "version", v.version);
  JsonText(j, "build", v.build);
  JsonUnsigned(j, "osType", v.osType);
  JsonText(j, "osTypeMeaning", OsTypeMeaning(v.osType));
  JsonUnsigned(j, "port23", v.port23);
  JsonText(j, "port23Meaning", Port23Meaning(v.port23));
  JsonText(j, "hostGuid", v.hostGuid);
  JsonText(j, "startTime", v.startTime);
  JsonUnsigned(j, "suiteShareCount", v.suiteShareCount);
  if (v.webPort == 0xFFFFFFFFu) OutPuts(j, ",\"webPort\":null");
  else JsonUnsigned(j, "webPort", v.webPort);
  JsonUnsigned(j, "totalPhysicalMb", v.totalPhysMb);
  JsonUnsigned(j, "availablePhysicalMb", v.availPhysMb);
  JsonUnsigned(j, "totalPagingMb", v.totalPageMb);
  JsonUnsigned(j, "availablePagingMb", v.availPageMb);
}

// A text value ("TrapData", "AgentsVer"): the text up to the first NUL.
static void DecodeTextValue(const char* label, const char* key, const uint8_t* d, size_t size,
                            OutText* t, OutText* j) {
  size_t n = FieldTextLength(d, size);
  OutPuts(t, label);
  if (n == 0) {
    OutPuts(t, ": (empty)\n");
  } else {
    OutPuts(t, ": ");
    OutReadable(t, d, n);
    OutPuts(t, "\n");
  }
  OutPrintf(j, ",\"%s\":", key);
  OutJsonString(j, d, n);
}

// "TrapData": the trap text.
static void DecodeTrapData(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  DecodeTextValue("text", "text", d, size, t, j);
}

// "AgentsVer": the suite version text.
static void DecodeAgentsVer(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  DecodeTextValue("suite version", "version", d, size, t, j);
}

// "AppError": 255 bytes, zero after a start; otherwise a text.
static void DecodeAppError(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  int zero = AllZero(d, size);
  OutPrintf(t, "content: %s\n", zero ? "all zero" : "set");
  OutPrintf(j, ",\"allZero\":%s", zero ? "true" : "false");
  if (!zero) DecodeTextValue("text", "text", d, size, t, j);
  else OutPuts(j, ",\"text\":\"\"");
}

// "CriticalSoftwareUpdateData": 513 bytes, all zero after a start.
static void DecodeCriticalSoftwareUpdate(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  uint32_t nonZero = 0;
  for (size_t i = 0; i < size; i++) nonZero += d[i] != 0;
  if (nonZero == 0) OutPuts(t, "content: all zero\n");
  else OutPrintf(t, "content: %u non-zero bytes\n", (unsigned)nonZero);
  OutPrintf(j, ",\"allZero\":%s", nonZero == 0 ? "true" : "false");
  JsonUnsigned(j, "nonZeroBytes", nonZero);
}

// "ApliMisc": appliance product id and name.
static void DecodeApliMisc(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  (void)size;
  int32_t id = (int32_t)ReadLe32(d + offsetof(ApliMiscRecord, productId));
  char name[82];
  CopyField(name, d + offsetof(ApliMiscRecord, productName), sizeof(((ApliMiscRecord*)0)->productName));
  OutPrintf(t, "product id: %d\n", (int)id);
  TextLine(t, "product name", name);
  OutPrintf(j, ",\"productId\":%d", (int)id);
  JsonText(j, "productName", name);
}

// The windows of a "CPUUsage" row, as labels and JSON keys.
static const char* const kCpuWindowLabels[kCpuWindowCount] = {"1 min", "5 min", "30 min", "60 min"};
static const char* const kCpuWindowKeys[kCpuWindowCount] = {"1min", "5min", "30min", "60min"};

// "CPUUsage" rows: the processor and its four busy percentages.
static void DecodeCpuUsage(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  CpuUsageView v = {};
  ParseCpuUsage(d, size, &v);
  OutPrintf(t, "processor: %u\n", (unsigned)v.index);
  JsonUnsigned(j, "processor", v.index);
  OutPuts(j, ",\"busyPercent\":{");
  for (uint32_t k = 0; k < kCpuWindowCount; k++) {
    char figure[32];
    FormatCpuFigure(v.utilisation[k], figure, sizeof figure);
    OutPrintf(t, "%s: %s\n", kCpuWindowLabels[k], figure);
    if (v.utilisation[k] == kCpuFigureNotAvailable) OutPrintf(j, "%s\"%s\":null", k ? "," : "", kCpuWindowKeys[k]);
    else OutPrintf(j, "%s\"%s\":%u", k ? "," : "", kCpuWindowKeys[k], (unsigned)v.utilisation[k]);
  }
  OutPuts(j, "}");
}

// A measured figure of a row: the number with its unit, or "n/a" for
// 0xFFFFFFFF; in JSON the number, or null.
static void TextMeasure(OutText* t, const char* label, uint32_t value, const char* unit) {
  if (value == 0xFFFFFFFFu) OutPrintf(t, "%s: n/a (not measured)\n", label);
  else OutPrintf(t, "%s: %u%s\n", label, (unsigned)value, unit);
}
static void JsonMeasure(OutText* j, const char* key, uint32_t value) {
  if (value == 0xFFFFFFFFu) OutPrintf(j, ",\"%s\":null", key);
  else JsonUnsigned(j, key, value);
}

// A "FileSystem" row: one fixed volume, its size and use.
static void DecodeFileSystemRow(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  FileSystemView v = {};
  ParseFileSystemRow(d, size, &v);
  OutPrintf(t, "row: %u\n", (unsigned)v.index);
  TextLine(t, "volume", v.description);
  TextMeasure(t, "total size", v.totalMb, " MB");
  TextMeasure(t, "used size", v.usedMb, " MB");
  TextMeasure(t, "percent used", v.percentUsed, " %");
  TextMeasure(t, "total clusters", v.totalClusters, "");
  TextMeasure(t, "used clusters", v.usedClusters, "");
  if (v.reserved != 0) OutPrintf(t, "reserved: %u (should be 0)\n", (unsigned)v.reserved);

  JsonUnsigned(j, "row", v.index);
  JsonText(j, "description", v.description);
  OutPrintf(j, ",\"measured\":%s", v.totalClusters == 0xFFFFFFFFu ? "false" : "true");
  JsonMeasure(j, "totalMb", v.totalMb);
  JsonMeasure(j, "usedMb", v.usedMb);
  JsonMeasure(j, "percentUsed", v.percentUsed);
  JsonMeasure(j, "totalClusters", v.totalClusters);
  JsonMeasure(j, "usedClusters", v.usedClusters);
  JsonUnsigned(j, "reserved", v.reserved);
}

// "MibStatusArray": the server's entry by name, then one table row per
// suite MIB: found, condition, revision.
static void DecodeMibStatusArray(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  MibStatusArrayView v = {};
  ParseMibStatusArray(d, size, &v);
  char flags[96];
  FormatHostFlagsText(v.hostFlags, flags, sizeof flags);
  int smbios = (v.hostFlags & kHostFlagSmbiosStatus) != 0;
  OutPrintf(t, "entry 0 byte 0: %u%s\n", (unsigned)v.always1, v.always1 == 1 ? "" : " (expected 1)");
  OutPrintf(t, "overall condition: %u\n", (unsigned)v.overallCondition);
  OutPrintf(t, "host flags: 0x%02X (%s)\n", (unsigned)v.hostFlags, flags);
  if (smbios) OutPrintf(t, "SMBIOS status: %u\n", (unsigned)v.smbiosStatus);
  else OutPrintf(t, "SMBIOS status: none (byte %u)\n", (unsigned)v.smbiosStatus);
  OutPuts(t, "MIB  found  condition  revision\n");
  for (uint32_t m = 1; m < kMibStatusEntryCount; m++) {
    const MibStatusEntryView& e = v.mibs[m];
    char found[16];
    if (e.found <= 1) snprintf(found, sizeof found, "%s", e.found ? "yes" : "no");
    else snprintf(found, sizeof found, "%u", (unsigned)e.found);
    OutPrintf(t, "%3u  %-5s  %9u  %u.%u\n", (unsigned)m, found, (unsigned)e.condition,
              (unsigned)e.revisionMajor, (unsigned)e.revisionMinor);
  }

  JsonUnsigned(j, "always1", v.always1);
  JsonUnsigned(j, "overallCondition", v.overallCondition);
  JsonUnsigned(j, "hostFlags", v.hostFlags);
  OutPuts(j, ",\"flags\":{");
  for (size_t i = 0; i < sizeof kHostFlagNames / sizeof kHostFlagNames[0]; i++) {
    OutPrintf(j, "%s\"%s\":%s", i ? "," : "", kHostFlagNames[i].key,
              (v.hostFlags & kHostFlagNames[i].mask) ? "true" : "false");
  }
  OutPuts(j, "}");
  if (smbios) JsonUnsigned(j, "smbiosStatus", v.smbiosStatus);
  else OutPuts(j, ",\"smbiosStatus\":null");
  OutPuts(j, ",\"mibs\":[");
  for (uint32_t m = 1; m < kMibStatusEntryCount; m++) {
    const MibStatusEntryView& e = v.mibs[m];
    OutPrintf(j, "%s{\"mib\":%u,\"found\":%u,\"condition\":%u,\"revisionMajor\":%u,\"revisionMinor\":%u}",
              m > 1 ? "," : "", (unsigned)m, (unsigned)e.found, (unsigned)e.condition,
              (unsigned)e.revisionMajor, (unsigned)e.revisionMinor);
  }
  OutPuts(j, "]");

}

// A client-table row: index, computer name, addresses, the GUID. The
// community is a credential: only its length is shown, never its bytes.
static void DecodeClientRow(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  (void)size;
  ClientRowView v = {};
  ParseClientRow(d, size, &v);
  OutPrintf(t, "row index: %u\n", (unsigned)v.index);
  TextLine(t, "computer name", v.computerName);
  OutPrintf(t, "IPX address: %s\n", v.ipxGiven ? v.ipx : "not given");
  OutPrintf(t, "IPv4 address: %s\n", v.ipv4Given ? v.ipv4 : "not given");
  OutPrintf(t, "community: %u bytes (not shown)\n", (unsigned)v.communityLength);
  OutPrintf(t, "client GUID: %s\n", v.guid);
  JsonUnsigned(j, "index", v.index);
  JsonText(j, "computerName", v.computerName);
  if (v.ipxGiven) JsonText(j, "ipx", v.ipx);
  else OutPuts(j, ",\"ipx\":null");
  if (v.ipv4Given) JsonText(j, "ipv4", v.ipv4);
  else OutPuts(j, ",\"ipv4\":null");
  JsonUnsigned(j, "communityLength", v.communityLength);
  JsonText(j, "guid", v.guid);
}

// "ClientModTime": when the client table was last counted or changed.
static void DecodeClientModTime(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  char when[40];
  int set = FormatClientModTime(d, size, when);
  if (set) OutPrintf(t, "changed: %s UTC\n", when);
  else OutPuts(t, "changed: all zero (no clients)\n");
  if (set) JsonText(j, "changedUtc", when);
  else OutPuts(j, ",\"changedUtc\":null");
}

// A "SoftwareRunning" row: the program, its state pair in words and what
// its monitor flags ask for.
static void DecodeSoftwareRunning(const uint8_t* d, size_t size, OutText* t, OutText* j) {
  SoftwareRunningView v = {};
  ParseSoftwareRunning(d, size, &v);
  TextLine(t, "name", v.name);
  OutPrintf(t, "index: %u\n", (unsigned)v.index);
  OutPrintf(t, "state: %u (%s), previous %u: %s\n", (unsigned)v.state, SoftwareStateMeaning(v.state),
            (unsigned)v.previousState, SoftwareChangeMeaning(v.state, v.previousState));
  if (v.monitorFlags == 0) {
    OutPuts(t, "monitor flags: 0 (not monitored)\n");
  } else {
    OutPrintf(t, "monitor flags: 0x%02X: %s%s\n", (unsigned)v.monitorFlags,
              MonitorTrapsMeaning(v.monitorFlags),
              MonitorKeepsRow(v.monitorFlags) ? ", row kept while not running" : "");
  }
  JsonText(j, "name", v.name);
  JsonUnsigned(j, "index", v.index);
  JsonUnsigned(j, "state", v.state);
  JsonText(j, "stateMeaning", SoftwareStateMeaning(v.state));
  JsonUnsigned(j, "previousState", v.previousState);
  JsonText(j, "change", SoftwareChangeMeaning(v.state, v.previousState));
  JsonUnsigned(j, "monitorFlags", v.monitorFlags);
  OutPrintf(j, ",\"monitored\":%s", MonitorKeepsRow(v.monitorFlags) ? "true" : "false");
  OutPrintf(j, ",\"startTrap\":%s", MonitorStartTrap(v.monitorFlags) ? "true" : "false");
  OutPrintf(j, ",\"stopTrap\":%s", MonitorStopTrap(v.monitorFlags) ? "true" : "false");
}

typedef void (*ValueDecoder)(const uint8_t* data, size_t size, OutText* text, OutText* json);

struct KnownValue {
  const char* name;
  size_t size;
  ValueDecoder decode;
};

// The values of the store that this agent writes, with their fixed sizes.
static const KnownValue kKnownValues[] = {
    {"MibStats", sizeof(MibStatsRecord), DecodeMibStats},
    {"SoftwareRevisions", sizeof(SoftwareRevisionsRecord), DecodeSoftwareRevisions},
    {"OSInformation", sizeof(OsInformationRecord), DecodeOsInformation},
    {"TrapData", kTrapDataSize, DecodeTrapData},
    {"AppError", kAppErrorSize, DecodeAppError},
    {"CriticalSoftwareUpdateData", kCriticalSoftwareUpdateSize, DecodeCriticalSoftwareUpdate},
    {"AgentsVer", kAgentsVerSize, DecodeAgentsVer},
    {"ApliMisc", sizeof(ApliMiscRecord), DecodeApliMisc},
    {"MibStatusArray", sizeof(MibStatusArrayRecord), DecodeMibStatusArray},
    {TVX_CLIENT_MODTIME_VALUE, sizeof(ClientModTimeRecord), DecodeClientModTime},
};

// The rows of the store's tables: the prefix and the row number ("%s%03X").
static const KnownValue kNumberedValues[] = {
    {TVX_CPU_USAGE_VALUE_PREFIX, sizeof(CpuUsageRecord), DecodeCpuUsage},
    {TVX_FILESYSTEM_ROW_PREFIX, sizeof(FileSystemRecord), DecodeFileSystemRow},
    {TVX_CLIENT_ROW_PREFIX, sizeof(ClientRow), DecodeClientRow},
    {TVX_SOFTWARE_ROW_PREFIX, sizeof(SoftwareRunningRecord), DecodeSoftwareRunning},
};

// The table entry of a value name, or null.
static const KnownValue* FindKnownValue(const char* name) {
  if (name == NULL) return NULL;
  for (size_t i = 0; i < sizeof kKnownValues / sizeof kKnownValues[0]; i++) {
    if (NameEquals(name, kKnownValues[i].name)) return &kKnownValues[i];
  }
  for (size_t i = 0; i < sizeof kNumberedValues / sizeof kNumberedValues[0]; i++) {
    uint32_t row;
    if (ParseRowValueName(name, kNumberedValues[i].name, &row)) return &kNumberedValues[i];
  }
  return NULL;
}

// Size of a known value, 0 for any other name.
size_t ExpectedValueSize(const char* name) {
  const KnownValue* known = FindKnownValue(name);
  return known != NULL ? known->size : 0;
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

// Looks the name up, checks the size, and runs the record's decoder; a
// value of the wrong size is reported with both sizes and its first bytes.
int DecodeStoredValue(const char* name, const uint8_t* data, size_t size, OutText* text,
                      OutText* json) {
  const KnownValue* known = FindKnownValue(name);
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
  known->decode(data, size, t, j);
  OutPuts(j, "}");
  return kDecodeOk;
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
