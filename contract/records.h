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

// "MibStats": how an agent of the suite describes its MIB (8 bytes).
struct MibStatsRecord {
  uint8_t mibNumber;   // MIB number below the suite's enterprise number
  uint8_t condition;   // MIB condition
  uint8_t reserved[2];
  uint32_t interval;   // refresh interval in whole seconds
};
static_assert(sizeof(MibStatsRecord) == 8, "MibStats is 8 bytes");
static_assert(offsetof(MibStatsRecord, interval) == 4, "MibStats interval offset");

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

// What the MIB status collector reads of other agents' records: "MibStats"
// bytes 0 (MIB number) and 1 (condition), "SoftwareRevisions" bytes 0 and 1
// (revision), each read with a buffer of the record's own size.
enum : uint32_t {
  kMibStatsReadSize = sizeof(MibStatsRecord),
  kSoftwareRevisionsReadSize = sizeof(SoftwareRevisionsRecord),
};

#endif
