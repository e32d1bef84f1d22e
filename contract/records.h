// Stored records of the host MIB, laid out exactly as they are written to the
// registry: little-endian integers, fixed-size text fields, no padding. The
// data area holds them in this form, so each writer stores the bytes as they
// stand. This header includes no Windows header, so that record builders and
// decoders also build natively.
#ifndef TVX_RECORDS_H
#define TVX_RECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "contract/version.h"
#include "contract/recordfields.h"

// "MibStats": how an agent of the suite describes its MIB (8 bytes).
struct MibStatsRecord {
  uint8_t mibNumber;   // MIB number below the suite's enterprise number
  uint8_t condition;   // MIB condition
  uint8_t reserved[2];
  uint32_t interval;   // refresh interval in whole seconds
};
static_assert(sizeof(MibStatsRecord) == 8, "MibStats is 8 bytes");
static_assert(offsetof(MibStatsRecord, interval) == 4, "MibStats interval offset");

// Fields of "MibStats", in the order they show.
enum : uint8_t { kMibStatsNumber, kMibStatsCondition, kMibStatsInterval, kMibStatsFieldCount };
inline constexpr RecordField kMibStatsFields[kMibStatsFieldCount] = {
    {.label = "MIB", .jsonKey = "mibNumber", TVX_AT(MibStatsRecord, mibNumber), .kind = kFieldByte,
     .meaning = kMeaningMibNumber},
    {.label = "condition", .jsonKey = "condition", TVX_AT(MibStatsRecord, condition), .kind = kFieldByte},
    {.label = "interval", .jsonKey = "intervalSeconds", TVX_AT(MibStatsRecord, interval), .kind = kFieldU32,
     .unit = " s"},
};

// "SoftwareRevisions": MIB revision and module entries (3984 bytes); only the
// first module entry is ever filled.
struct SoftwareRevisionsRecord {
  uint8_t revisionMajor;
  uint8_t revisionMinor;
  uint8_t entryCount;
  uint8_t reserved;
  char fileName[128];
  char version[14];
  char description[3984 - 146];
};
static_assert(sizeof(SoftwareRevisionsRecord) == 3984, "SoftwareRevisions is 3984 bytes");
static_assert(offsetof(SoftwareRevisionsRecord, fileName) == 4, "module file name offset");
static_assert(offsetof(SoftwareRevisionsRecord, version) == 132, "module version offset");
static_assert(offsetof(SoftwareRevisionsRecord, description) == 146, "module description offset");

// Fields of "SoftwareRevisions": the MIB revision, then the first module
// entry, shown only while an entry is in use.
enum : uint8_t {
  kRevisionsRevision, kRevisionsMajor, kRevisionsMinor, kRevisionsEntryCount,
  kRevisionsFile, kRevisionsVersion, kRevisionsDescription, kRevisionsFieldCount
};
inline constexpr RecordField kSoftwareRevisionsFields[kRevisionsFieldCount] = {
    {.label = "MIB revision", .offset = 0, .width = 2, .kind = kFieldRevision},
    {.jsonKey = "revisionMajor", TVX_AT(SoftwareRevisionsRecord, revisionMajor), .kind = kFieldByte},
    {.jsonKey = "revisionMinor", TVX_AT(SoftwareRevisionsRecord, revisionMinor), .kind = kFieldByte},
    {.label = "modules in use", .jsonKey = "entryCount", TVX_AT(SoftwareRevisionsRecord, entryCount),
     .kind = kFieldByte},
    {.label = "module", .jsonKey = "file", TVX_AT(SoftwareRevisionsRecord, fileName), .kind = kFieldText,
     .show = kShowIfRef, .ref = kRevisionsEntryCount, .group = "modules"},
    {.label = "module version", .jsonKey = "version", TVX_AT(SoftwareRevisionsRecord, version),
     .kind = kFieldText, .show = kShowIfRef | kShowTrimmed, .ref = kRevisionsEntryCount, .group = "modules"},
    {.label = "module description", .jsonKey = "description", TVX_AT(SoftwareRevisionsRecord, description),
     .kind = kFieldText, .show = kShowIfRef, .ref = kRevisionsEntryCount, .group = "modules"},
};

// "OSInformation": the operating system and the host as a whole (824 bytes).
struct OsInformationRecord {
  char name[256];          // OS name
  char version[256];       // OS version
  char build[256];         // build text
  uint8_t osType;          // 1, 3, 15 or 17
  uint8_t port23;          // 2: TCP port 23 taken, 3: free or probe off
  uint8_t hostGuid[16];
  uint8_t startYear[2];    // big-endian, local time of the agent's start
  uint8_t startMonth;
  uint8_t startDay;
  uint8_t startHour;
  uint8_t startMinute;
  uint8_t startSecond;
  uint8_t zero793[3];
  uint32_t suiteShareCount;
  uint8_t always1;         // always 1
  uint8_t zero801[3];
  uint32_t httpPort;       // 0xFFFFFFFF without a web agent port
  uint32_t totalPhysMb;
  uint32_t availPhysMb;
  uint32_t totalPageMb;
  uint32_t availPageMb;
};
static_assert(sizeof(OsInformationRecord) == 824, "OSInformation is 824 bytes");
static_assert(offsetof(OsInformationRecord, version) == 256, "OS version offset");
static_assert(offsetof(OsInformationRecord, build) == 512, "build text offset");
static_assert(offsetof(OsInformationRecord, osType) == 768, "OS type offset");
static_assert(offsetof(OsInformationRecord, port23) == 769, "port 23 indicator offset");
static_assert(offsetof(OsInformationRecord, hostGuid) == 770, "host GUID offset");
static_assert(offsetof(OsInformationRecord, startYear) == 786, "start year offset");
static_assert(offsetof(OsInformationRecord, startMonth) == 788, "start month offset");
static_assert(offsetof(OsInformationRecord, startDay) == 789, "start day offset");
static_assert(offsetof(OsInformationRecord, startHour) == 790, "start hour offset");
static_assert(offsetof(OsInformationRecord, startMinute) == 791, "start minute offset");
static_assert(offsetof(OsInformationRecord, startSecond) == 792, "start second offset");
static_assert(offsetof(OsInformationRecord, zero793) == 793, "reserved bytes offset");
static_assert(offsetof(OsInformationRecord, suiteShareCount) == 796, "share count offset");
static_assert(offsetof(OsInformationRecord, always1) == 800, "byte 800 offset");
static_assert(offsetof(OsInformationRecord, httpPort) == 804, "HTTP port offset");
static_assert(offsetof(OsInformationRecord, totalPhysMb) == 808, "total memory offset");
static_assert(offsetof(OsInformationRecord, availPhysMb) == 812, "available memory offset");
static_assert(offsetof(OsInformationRecord, totalPageMb) == 816, "total paging offset");
static_assert(offsetof(OsInformationRecord, availPageMb) == 820, "available paging offset");

// Fields of "OSInformation", in the order they show; the reserved bytes and
// byte 800 (always 1) are not shown.
enum : uint8_t {
  kOsName, kOsVersion, kOsBuild, kOsType, kOsPort23, kOsHostGuid, kOsStartTime, kOsSuiteShares,
  kOsWebPort, kOsTotalPhysMb, kOsAvailPhysMb, kOsTotalPageMb, kOsAvailPageMb, kOsFieldCount
};
inline constexpr RecordField kOsInformationFields[kOsFieldCount] = {
    {.label = "name", .jsonKey = "name", TVX_AT(OsInformationRecord, name), .kind = kFieldText},
    {.label = "version", .jsonKey = "version", TVX_AT(OsInformationRecord, version), .kind = kFieldText},
    {.label = "build", .jsonKey = "build", TVX_AT(OsInformationRecord, build), .kind = kFieldText},
    {.label = "OS type", .jsonKey = "osType", TVX_AT(OsInformationRecord, osType), .kind = kFieldByte,
     .meaning = kMeaningOsType, .show = kShowJsonMeaning},
    {.label = "port 23", .jsonKey = "port23", TVX_AT(OsInformationRecord, port23), .kind = kFieldByte,
     .meaning = kMeaningPort23, .show = kShowJsonMeaning},
    {.label = "host GUID", .jsonKey = "hostGuid", TVX_AT(OsInformationRecord, hostGuid), .kind = kFieldGuid},
    {.label = "start time", .jsonKey = "startTime", .offset = offsetof(OsInformationRecord, startYear),
     .width = 7, .kind = kFieldDateTime},
    {.label = "suite shares", .jsonKey = "suiteShareCount", TVX_AT(OsInformationRecord, suiteShareCount),
     .kind = kFieldU32},
    {.label = "web port", .jsonKey = "webPort", TVX_AT(OsInformationRecord, httpPort), .kind = kFieldU32OrNone,
     .notFilled = "none"},
    {.label = "total physical memory", .jsonKey = "totalPhysicalMb", TVX_AT(OsInformationRecord, totalPhysMb),
     .kind = kFieldU32, .unit = " MB"},
    {.label = "available physical memory", .jsonKey = "availablePhysicalMb",
     TVX_AT(OsInformationRecord, availPhysMb), .kind = kFieldU32, .unit = " MB"},
    {.label = "total paging", .jsonKey = "totalPagingMb", TVX_AT(OsInformationRecord, totalPageMb),
     .kind = kFieldU32, .unit = " MB"},
    {.label = "available paging", .jsonKey = "availablePagingMb", TVX_AT(OsInformationRecord, availPageMb),
     .kind = kFieldU32, .unit = " MB"},
};

// "ApliMisc": the appliance product (88 bytes).
struct ApliMiscRecord {
  int32_t productId;      // -1 when the appliance file has none
  char productName[81];
  uint8_t zero85[3];
};
static_assert(sizeof(ApliMiscRecord) == 88, "ApliMisc is 88 bytes");
static_assert(offsetof(ApliMiscRecord, productName) == 4, "product name offset");
static_assert(sizeof(ApliMiscRecord::productName) == 81, "product name: 80 characters and NUL");
static_assert(offsetof(ApliMiscRecord, zero85) == 85, "ApliMisc reserved bytes offset");

// Fields of "ApliMisc".
enum : uint8_t { kApliProductId, kApliProductName, kApliFieldCount };
inline constexpr RecordField kApliMiscFields[kApliFieldCount] = {
    {.label = "product id", .jsonKey = "productId", TVX_AT(ApliMiscRecord, productId), .kind = kFieldI32},
    {.label = "product name", .jsonKey = "productName", TVX_AT(ApliMiscRecord, productName), .kind = kFieldText},
};

// "FileSystem" rows: one fixed volume each (284 bytes), stored as the values
// FileSystem000, FileSystem001, ... The five measured fields hold 0xFFFFFFFF
// when the volume cannot be measured; reserved is always 0.
#define TVX_FILESYSTEM_ROW_PREFIX "FileSystem"
struct FileSystemRecord {
  uint32_t index;            // position among the fixed drives of the collection, from 0
  char description[256];     // drive, label and " [file-system name]", zero-padded
  uint32_t totalMb;          // units of 1048576 bytes
  uint32_t usedMb;
  uint32_t reserved;
  uint32_t percentUsed;      // 0 to 100, rounded down
  uint32_t totalClusters;
  uint32_t usedClusters;     // total minus free clusters
};
static_assert(sizeof(FileSystemRecord) == 284, "FileSystem row is 284 bytes");
static_assert(offsetof(FileSystemRecord, description) == 4, "volume description offset");
static_assert(offsetof(FileSystemRecord, totalMb) == 260, "volume total size offset");
static_assert(offsetof(FileSystemRecord, usedMb) == 264, "volume used size offset");
static_assert(offsetof(FileSystemRecord, reserved) == 268, "volume reserved field offset");
static_assert(offsetof(FileSystemRecord, percentUsed) == 272, "volume percent used offset");
static_assert(offsetof(FileSystemRecord, totalClusters) == 276, "volume total clusters offset");
static_assert(offsetof(FileSystemRecord, usedClusters) == 280, "volume used clusters offset");

// Fields of a "FileSystem" row, in the order they show; the reserved field
// shows only when it is not 0.
enum : uint8_t {
  kVolumeRow, kVolumeDescription, kVolumeMeasured, kVolumeTotalMb, kVolumeUsedMb, kVolumePercentUsed,
  kVolumeTotalClusters, kVolumeUsedClusters, kVolumeReserved, kVolumeFieldCount
};
inline constexpr RecordField kFileSystemFields[kVolumeFieldCount] = {
    {.label = "row", .jsonKey = "row", TVX_AT(FileSystemRecord, index), .kind = kFieldU32},
    {.label = "volume", .jsonKey = "description", TVX_AT(FileSystemRecord, description), .kind = kFieldText},
    {.jsonKey = "measured", .kind = kFieldFilledOf, .ref = kVolumeTotalClusters},
    {.label = "total size", .jsonKey = "totalMb", TVX_AT(FileSystemRecord, totalMb), .kind = kFieldU32OrNone,
     .unit = " MB", .notFilled = "n/a (not measured)"},
    {.label = "used size", .jsonKey = "usedMb", TVX_AT(FileSystemRecord, usedMb), .kind = kFieldU32OrNone,
     .unit = " MB", .notFilled = "n/a (not measured)"},
    {.label = "percent used", .jsonKey = "percentUsed", TVX_AT(FileSystemRecord, percentUsed),
     .kind = kFieldU32OrNone, .unit = " %", .notFilled = "n/a (not measured)"},
    {.label = "total clusters", .jsonKey = "totalClusters", TVX_AT(FileSystemRecord, totalClusters),
     .kind = kFieldU32OrNone, .notFilled = "n/a (not measured)"},
    {.label = "used clusters", .jsonKey = "usedClusters", TVX_AT(FileSystemRecord, usedClusters),
     .kind = kFieldU32OrNone, .notFilled = "n/a (not measured)"},
    {.label = "reserved", .jsonKey = "reserved", TVX_AT(FileSystemRecord, reserved), .kind = kFieldU32,
     .show = kShowIfNonZero, .unit = " (should be 0)"},
};

// A node of the file-system list: the next pointer, then exactly the bytes
// of the stored row, so that the writer stores the row straight from it.
struct FileSystemNode {
  FileSystemNode* next;
  FileSystemRecord row;
};

// What the measured fields of a volume hold when it cannot be measured.
enum : uint32_t { kVolumeNotMeasured = 0xFFFFFFFFu };

// Sizes of the other fixed values of the store.
enum : uint32_t {
  kTrapDataSize = 255,
  kAppErrorSize = 255,
  kCriticalSoftwareUpdateSize = 513,
  kAgentsVerSize = 50,
};

// Fields of the text and flag values: "TrapData" and "AgentsVer" hold a
// text; "AppError" is zero after a start, else a text;
// "CriticalSoftwareUpdateData" is zero after a start.
inline constexpr RecordField kTrapDataFields[1] = {
    {.label = "text", .jsonKey = "text", .offset = 0, .width = kTrapDataSize, .kind = kFieldText,
     .show = kShowEmptyWord},
};
inline constexpr RecordField kAgentsVerFields[1] = {
    {.label = "suite version", .jsonKey = "version", .offset = 0, .width = kAgentsVerSize, .kind = kFieldText,
     .show = kShowEmptyWord},
};
inline constexpr RecordField kAppErrorFields[2] = {
    {.label = "content", .jsonKey = "allZero", .offset = 0, .width = kAppErrorSize, .kind = kFieldNonZero,
     .meaning = kMeaningContentSet},
    {.label = "text", .jsonKey = "text", .offset = 0, .width = kAppErrorSize, .kind = kFieldText,
     .show = kShowIfRef | kShowEmptyWord, .ref = 0},
};
inline constexpr RecordField kCriticalSoftwareUpdateFields[2] = {
    {.label = "content", .jsonKey = "allZero", .offset = 0, .width = kCriticalSoftwareUpdateSize,
     .kind = kFieldNonZero, .meaning = kMeaningContentCount},
    {.jsonKey = "nonZeroBytes", .offset = 0, .width = kCriticalSoftwareUpdateSize, .kind = kFieldNonZero},
};

// Fixed bytes of the host's own records.
#define TVX_HOST_MODULE_FILE "TVXMHOST.DLL"
#define TVX_HOST_MODULE_DESCRIPTION "Tarvex Host Agent"
// The module version of the record: TVX_VERSION_MAJOR and TVX_VERSION_MINOR
// of contract/version.h.
#define TVX_AGENTS_VERSION_TEXT "7.40.0.0"
enum : uint8_t {
  kHostMibNumber = 11,
  kApplianceMibNumber = 21,
  kHostMibRevisionMajor = 1,
  kHostMibRevisionMinor = 22,
  kApplianceMibRevisionMajor = 1,
  kApplianceMibRevisionMinor = 0,
};

// "CPUUsage" rows: one 20-byte value per processor, named "CPUUsage" and the
// row number ("%s%03X"), below KeyTable index 62. Each figure is the average
// busy percentage over the 1, 5, 30 and 60 newest readings, 0 to 100, or
// kCpuFigureNotAvailable before enough readings exist.
#define TVX_CPU_USAGE_VALUE_PREFIX "CPUUsage"
enum : uint32_t {
  kCpuWindowCount = 4,
  kCpuFigureNotAvailable = 0xFFFFFFFFu,
  kCpuMaxProcessors = 64,  // one processor group
};
struct CpuUsageRecord {
  uint32_t index;                         // processor number, 0-based
  uint32_t utilisation[kCpuWindowCount];  // 1, 5, 30 and 60 minutes
};
static_assert(sizeof(CpuUsageRecord) == 20, "CPUUsage row is 20 bytes");
static_assert(offsetof(CpuUsageRecord, utilisation) == 4, "CPUUsage figures offset");

// Fields of a "CPUUsage" row: the processor, then its four figures.
enum : uint8_t { kCpuProcessor, kCpuBusy1, kCpuBusy5, kCpuBusy30, kCpuBusy60, kCpuFieldCount };
#define TVX_CPU_FIGURE(text, key, k)                                                           \
  {.label = text, .jsonKey = key, .offset = offsetof(CpuUsageRecord, utilisation) + 4 * (k),   \
   .width = 4, .kind = kFieldU32OrNone, .show = kShowPercent, .unit = "%", .notFilled = "n/a", \
   .group = "busyPercent"}
inline constexpr RecordField kCpuUsageFields[kCpuFieldCount] = {
    {.label = "processor", .jsonKey = "processor", TVX_AT(CpuUsageRecord, index), .kind = kFieldU32},
    TVX_CPU_FIGURE("1 min", "1min", 0),
    TVX_CPU_FIGURE("5 min", "5min", 1),
    TVX_CPU_FIGURE("30 min", "30min", 2),
    TVX_CPU_FIGURE("60 min", "60min", 3),
};
#undef TVX_CPU_FIGURE

// The head of every processor list node: the next pointer, then exactly the
// bytes of the node's stored row, so that the row is written straight from
// the node. The processor collector's node begins with it.
struct CpuUsageRow {
  CpuUsageRow* next;
  CpuUsageRecord value;
};

// "MibStatusArray": presence, condition and revision of each suite MIB and
// the server's overall condition (92 bytes, 23 entries of 4 bytes). Entry m
// belongs to the suite MIB numbered m; entry 0 describes the server.
enum : uint32_t {
  kMibStatusEntryCount = 23,
  kMibStatusArraySize = 92,
  kNoMibNumber = 255,  // a "MibStats" record that describes no MIB
};
struct MibStatusEntry {
  uint8_t found;          // 1: a record below "TarvexHost" or an SNMP answer
  uint8_t condition;
  uint8_t revisionMajor;
  uint8_t revisionMinor;
};
// Entry 0 reads differently: byte 0 is always 1, byte 1 the overall
// condition (the largest of entries 1 to 22 but 15), byte 2 the host flags,
// byte 3 the SMBIOS status code (meaningful with kHostFlagSmbiosStatus).
struct MibStatusArrayRecord {
  MibStatusEntry entries[kMibStatusEntryCount];
};
static_assert(sizeof(MibStatusEntry) == 4, "a MIB status entry is 4 bytes");
static_assert(sizeof(MibStatusArrayRecord) == kMibStatusArraySize, "MibStatusArray is 92 bytes");
static_assert(offsetof(MibStatusEntry, condition) == 1, "entry condition offset");
static_assert(offsetof(MibStatusEntry, revisionMajor) == 2, "entry revision major offset");
static_assert(offsetof(MibStatusEntry, revisionMinor) == 3, "entry revision minor offset");

// Entry 0 of "MibStatusArray", by byte.
enum : uint32_t {
  kMibServerAlways1 = 0,
  kMibServerCondition = 1,
  kMibServerHostFlags = 2,
  kMibServerSmbiosStatus = 3,
};
// Host flags (entry 0, byte 2).
enum : uint8_t {
  kHostFlagSmbiosStatus = 0x01,  // byte 3 holds a status from SMBIOS type 198
  kHostFlagIrc = 0x02,           // "IRC" below TarvexServer\Health\Component\IRC is the byte 4
  kHostFlagSuiteShares = 0x04,   // the suite share count is not 0
  kHostFlagWebAgent = 0x08,      // the event "TvxWebAgent running" exists
};
// The MIB whose condition does not count towards the overall condition.
enum : uint8_t { kMibLeftOutOfOverall = 15 };

// Fields of "MibStatusArray": entry 0 by byte, the host flags one by one,
// then entries 1 to 22, one per suite MIB, shown as a table.
enum : uint8_t {
  kMibArrayAlways1, kMibArrayCondition, kMibArrayHostFlags, kMibArrayFlagSmbios, kMibArrayFlagIrc,
  kMibArrayFlagShares, kMibArrayFlagWebAgent, kMibArraySmbiosStatus, kMibArrayFieldCount
};
inline constexpr RecordField kMibStatusArrayFields[kMibArrayFieldCount] = {
    {.label = "entry 0 byte 0", .jsonKey = "always1", .offset = kMibServerAlways1, .width = 1,
     .kind = kFieldByte, .meaning = kMeaningExpect1},
    {.label = "overall condition", .jsonKey = "overallCondition", .offset = kMibServerCondition, .width = 1,
     .kind = kFieldByte},
    {.label = "host flags", .jsonKey = "hostFlags", .offset = kMibServerHostFlags, .width = 1,
     .kind = kFieldByte, .meaning = kMeaningHostFlags, .show = kShowHex},
    {.jsonKey = "smbiosStatus", .offset = kMibServerHostFlags, .width = 1, .kind = kFieldBool,
     .mask = kHostFlagSmbiosStatus, .group = "flags"},
    {.jsonKey = "irc", .offset = kMibServerHostFlags, .width = 1, .kind = kFieldBool, .mask = kHostFlagIrc,
     .group = "flags"},
    {.jsonKey = "suiteShares", .offset = kMibServerHostFlags, .width = 1, .kind = kFieldBool,
     .mask = kHostFlagSuiteShares, .group = "flags"},
    {.jsonKey = "webAgentRunning", .offset = kMibServerHostFlags, .width = 1, .kind = kFieldBool,
     .mask = kHostFlagWebAgent, .group = "flags"},
    {.label = "SMBIOS status", .jsonKey = "smbiosStatus", .offset = kMibServerSmbiosStatus, .width = 1,
     .kind = kFieldByteIfBit, .show = kShowRawNotFilled, .ref = kMibArrayHostFlags,
     .mask = kHostFlagSmbiosStatus, .notFilled = "none"},
};
enum : uint8_t { kMibEntryFound, kMibEntryCondition, kMibEntryRevisionMajor, kMibEntryRevisionMinor,
                 kMibEntryFieldCount };
inline constexpr RecordField kMibStatusEntryFields[kMibEntryFieldCount] = {
    {.label = "found", .jsonKey = "found", TVX_AT(MibStatusEntry, found), .kind = kFieldByte},
    {.label = "condition", .jsonKey = "condition", TVX_AT(MibStatusEntry, condition), .kind = kFieldByte},
    {.label = "revision major", .jsonKey = "revisionMajor", TVX_AT(MibStatusEntry, revisionMajor),
     .kind = kFieldByte},
    {.label = "revision minor", .jsonKey = "revisionMinor", TVX_AT(MibStatusEntry, revisionMinor),
     .kind = kFieldByte},
};
inline constexpr RecordEntries kMibStatusEntries = {
    .fields = kMibStatusEntryFields, .fieldCount = kMibEntryFieldCount, .count = kMibStatusEntryCount - 1,
    .first = 1, .stride = sizeof(MibStatusEntry), .offset = sizeof(MibStatusEntry), .jsonKey = "mibs",
    .indexKey = "mib", .textHeader = "MIB  found  condition  revision"};

// What the MIB status collector reads of other agents' records: "MibStats"
// bytes 0 (MIB number) and 1 (condition), "SoftwareRevisions" bytes 0 and 1
// (revision), each read with a buffer of the record's own size.
enum : uint32_t {
  kMibStatsReadSize = sizeof(MibStatsRecord),
  kSoftwareRevisionsReadSize = sizeof(SoftwareRevisionsRecord),
};

#endif
