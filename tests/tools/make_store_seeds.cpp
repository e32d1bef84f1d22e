// Writes the store-record seeds of storedecode_fuzz: one value of every
// name the store holds, each with a real value in every field, as a host
// running the agent stores them. The rows and the status array are built by
// the agent's own natively built code (the client row decoders of
// clients/clientrow.cpp from the texts of a client file, the MIB status
// array from other agents' records by mibstatus/mibarray.cpp); the fixed
// records take the values that the agent's start gives them. Each seed is
// the byte 0xF0, the value name and its NUL, then the value's bytes, so
// that the target decodes it under its full name (row names included).
//
// Built with the native tests (tests/native); run by hand to renew the
// seeds after a record changes:
//   make_store_seeds tests/tools/corpus/storedecode_fuzz
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "clients/clientrow.h"
#include "contract/clients.h"
#include "contract/passstamp.h"
#include "contract/records.h"
#include "contract/software.h"
#include "mibstatus/mibarray.h"

// Writes a fixed set of seed files, one stored value in each, into the directory named on the
// command line. main puts that directory into g_dir first, because WriteSeed builds its paths from
// it; the three writers then run in turn and do not depend on one another. They fill records in
// memory, by hand or through the agent's row and array functions, and pass them on as raw bytes. A
// file that cannot be opened or closed, or an agent record that cannot be placed, ends the program
// with status 1 and leaves the seeds written so far.
static std::string g_dir;

// Replaces an old seed of the same name. size is the full stored size, not a text length: callers
// pass whole buffers, trailing zeros included.
static void WriteSeed(const char* file, const char* valueName, const void* value, size_t size) {
  std::string path = g_dir + "/" + file;
  FILE* out = fopen(path.c_str(), "wb");
  if (out == NULL) {
    perror(path.c_str());
    exit(1);
  }
  fputc(0xF0, out);
  // The + 1 writes the NUL that separates name and value. "AppError" fills offsets 1 to 8, its NUL
  // is at 9 and the value starts at 10.
  fwrite(valueName, 1, strlen(valueName) + 1, out);
  fwrite(value, 1, size, out);
  // fclose writes out what stdio still buffers, so a full disk may show only here.
  if (fclose(out) != 0) {
    perror(path.c_str());
    exit(1);
  }
}

// T must be the record struct itself, never a pointer to it, since sizeof gives the value's size.
// The bytes go out as they lie in memory.
template <typename T>
static void WriteRecord(const char* file, const char* valueName, const T& record) {
  WriteSeed(file, valueName, &record, sizeof record);
}

// Cuts a text to room - 1 characters and ends it with a NUL. Bytes behind the NUL are not cleared:
// "E:" written over "C:System [NTFS]" leaves "ystem [NTFS]" after it.
static void Text(char* field, size_t room, const char* text) { snprintf(field, room, "%s", text); }

static void WriteFixedRecords() {
  MibStatsRecord stats = {};
  stats.mibNumber = kHostMibNumber;
  stats.condition = 2;
  stats.interval = 60;
  WriteRecord("real-mibstats", "MibStats", stats);

  // Seven passes of a process made an hour before the count began, the
  // last timed and whole.
  PassStampRecord stamp = {};
  stamp.format = kPassStampFormat;
  stamp.processId = 4242;
  stamp.processCreated = 133800000000000000ull;
  stamp.sequenceStarted = stamp.processCreated + 3600 * kFileTimePerSecond;
  stamp.passCount = 7;
  stamp.wholeCount = 7;
  stamp.lastKind = kStampPassTimed;
  // Seven passes have six gaps between them; at the 60-second interval of the MibStats seed that
  // makes 6 * 60 = 360 seconds.
  stamp.lastEnded = stamp.sequenceStarted + 360 * kFileTimePerSecond;
  stamp.lastWholeEnded = stamp.lastEnded;
  WriteRecord("real-passstamp", TVX_PASS_STAMP_VALUE, stamp);

  SoftwareRevisionsRecord revisions = {};
  revisions.revisionMajor = kHostMibRevisionMajor;
  revisions.revisionMinor = kHostMibRevisionMinor;
  revisions.entryCount = 1;
  Text(revisions.fileName, sizeof revisions.fileName, TVX_HOST_MODULE_FILE);
  // The major number is padded with a space and the minor with a zero: 7 and 5 would give " 7.05".
  snprintf(revisions.version, sizeof revisions.version, "%2u.%02u", TVX_VERSION_MAJOR, TVX_VERSION_MINOR);
  Text(revisions.description, sizeof revisions.description, TVX_HOST_MODULE_DESCRIPTION);
  WriteRecord("real-softwarerevisions", "SoftwareRevisions", revisions);

  OsInformationRecord os = {};
  Text(os.name, sizeof os.name, "Microsoft Windows Server 2019 Standard");
  Text(os.version, sizeof os.version, "10.0");
  Text(os.build, sizeof os.build, "17763 Multiprocessor Free");
  os.osType = 17;
  os.port23 = 3;
  static const uint8_t guid[16] = {0x4c, 0x4c, 0x45, 0x44, 0x00, 0x35, 0x48, 0x10,
                                   0x80, 0x39, 0xb8, 0xc0, 0x4f, 0x37, 0x32, 0x31};
  memcpy(os.hostGuid, guid, sizeof guid);
  // High byte first: 2027 is 0x07EB, stored as 0x07 and 0xEB.
  os.startYear[0] = 2027 >> 8;
  os.startYear[1] = 2027 & 0xFF;
  os.startMonth = 1;
  os.startDay = 4;
  os.startHour = 17;
  os.startMinute = 55;
  os.startSecond = 9;
  os.suiteShareCount = 2;
  os.always1 = 1;
  os.httpPort = 2381;
  os.totalPhysMb = 16375;
  os.availPhysMb = 9012;
  os.totalPageMb = 18807;
  os.availPageMb = 10544;
  WriteRecord("real-osinformation", "OSInformation", os);
  // The second seed changes four fields and keeps the rest of os, so it must follow the first
  // write. This port value stands for "not filled", as on a host without a web agent.
  os.httpPort = 0xFFFFFFFFu;
  os.suiteShareCount = 0;
  os.osType = 3;
  os.port23 = 2;
  WriteRecord("real-osinformation-noweb", "OSInformation", os);

  char trap[kTrapDataSize] = {};
  Text(trap, sizeof trap, "Backup of volume D: finished with 3 warnings");
  WriteSeed("real-trapdata", "TrapData", trap, sizeof trap);
  char error[kAppErrorSize] = {};
  // Must be written before the text goes into the same buffer: this seed is the empty, all-zero
  // value.
  WriteSeed("real-apperror-start", "AppError", error, sizeof error);
  Text(error, sizeof error, "The service TvxWebAgent stopped unexpectedly");
  WriteSeed("real-apperror", "AppError", error, sizeof error);
  uint8_t update[kCriticalSoftwareUpdateSize] = {};
  WriteSeed("real-criticalsoftwareupdatedata", "CriticalSoftwareUpdateData", update, sizeof update);
  char version[kAgentsVerSize] = {};
  // Leaves out the literal's NUL; the zeroed buffer fills the rest. memcpy checks no bound, so the
  // text must not exceed kAgentsVerSize.
  memcpy(version, TVX_AGENTS_VERSION_TEXT, sizeof TVX_AGENTS_VERSION_TEXT - 1);
  WriteSeed("real-agentsver", "AgentsVer", version, sizeof version);

  ApliMiscRecord appliance = {};
  appliance.productId = 4711;
  Text(appliance.productName, sizeof appliance.productName, "Tarvex StorageWorks NAS 1200s");
  WriteRecord("real-aplimisc", "ApliMisc", appliance);
  appliance.productId = -1;
  WriteRecord("real-aplimisc-noid", "ApliMisc", appliance);
}

static void WriteRows() {
  // One row per processor, one column per window. The third row has real zeros beside a missing
  // figure, two cases that a decoder must tell apart.
  static const uint32_t busy[4][kCpuWindowCount] = {
      {37, 21, 12, 9}, {100, 64, 20, kCpuFigureNotAvailable}, {0, 0, 1, kCpuFigureNotAvailable},
      {5, kCpuFigureNotAvailable, kCpuFigureNotAvailable, kCpuFigureNotAvailable}};
  for (uint32_t i = 0; i < 4; i++) {
    CpuUsageRecord cpu = {};
    cpu.index = i;
    memcpy(cpu.utilisation, busy[i], sizeof cpu.utilisation);
    char file[32], value[32];
    snprintf(file, sizeof file, "real-cpuusage%03X", i);
    // The row number is hexadecimal here but decimal in the client and software names below: row
    // 10 would be 00A here and 010 there.
    snprintf(value, sizeof value, "%s%03X", TVX_CPU_USAGE_VALUE_PREFIX, i);
    WriteRecord(file, value, cpu);
  }

  FileSystemRecord volume = {};
  volume.index = 0;
  Text(volume.description, sizeof volume.description, "C:System [NTFS]");
  // The figures agree with one another: at 256 clusters to a megabyte, 15619072 / 256 = 61012, and
  // 61012 of 152529 is 40 %.
  volume.totalMb = 152529;
  volume.usedMb = 61012;
  volume.percentUsed = 40;
  volume.totalClusters = 39047423;
  volume.usedClusters = 15619072;
  WriteRecord("real-filesystem000", TVX_FILESYSTEM_ROW_PREFIX "000", volume);
  volume.index = 1;
  Text(volume.description, sizeof volume.description, "E:");
  volume.totalMb = volume.usedMb = volume.percentUsed = kVolumeNotMeasured;
  volume.totalClusters = volume.usedClusters = kVolumeNotMeasured;
  WriteRecord("real-filesystem001", TVX_FILESYSTEM_ROW_PREFIX "001", volume);

  // Client rows as the collector builds them from a client's file.
  struct Client {
    const char* computer;
    const char* ipx;
    uint8_t ipv4[4];
    const char* community;
    const char* guid;
  };
  static const Client clients[] = {
      {"WKS-0142", "00A0C9112233@0000ABCD", {10, 20, 30, 142}, "7075626C6963",
       "3F2504E04F8941D39A0C0305E82C3301"},
      {"LAB-PRINTER", "", {192, 168, 4, 17}, "", "6B29FC40CA471067B31D00DD010662DA"},
      {"ACCT-LAPTOP-07", "0010A4FFEE01@00000001", {0xFF, 0xFF, 0xFF, 0xFF}, "7076743B6F70733A32303237",
       "00000000000000000000000000000001"},
  };
  uint32_t index = 0;
  for (const Client& client : clients) {
    ClientRow row;
    // Must come first, as row has no initial value of its own.
    PrepareClientRow(&row);
    row.index = index;
    Text(row.computerName, sizeof row.computerName, client.computer);
    FillClientIpx(&row, client.ipx, strlen(client.ipx));
    // In this table a first byte of 0xFF means "no address": the copy is skipped and the row keeps
    // what PrepareClientRow left there.
    if (client.ipv4[0] != 0xFF) memcpy(row.ipv4, client.ipv4, sizeof row.ipv4);
    FillClientCommunity(&row, client.community, strlen(client.community));
    FillClientGuid(&row, client.guid, strlen(client.guid));
    char file[32], value[32];
    snprintf(file, sizeof file, "real-clienttable%03u", index);
    snprintf(value, sizeof value, "ClientTable%03u", index);
    WriteRecord(file, value, row);
    index++;
  }
  ClientModTimeRecord changed = {};
  changed.year[0] = 2027 >> 8;
  changed.year[1] = 2027 & 0xFF;
  // This record holds month and day plus one, so 2 and 5 mean 4 January; the start time in
  // OSInformation holds them plain.
  changed.month = 1 + 1;
  changed.day = 4 + 1;
  changed.hour = 16;
  changed.minute = 58;
  changed.second = 41;
  WriteRecord("real-clientmodtime", "ClientModTime", changed);

  struct Program {
    uint8_t state, previous, flags;
    const char* name;
  };
  static const Program programs[] = {
      {1, 1, 0, "system"},
      {1, 2, kMonitorBothTraps, "sqlservr.exe"},
      {2, 1, kMonitorStopTrap, "backupexec.exe"},
      {1, 0, 0x80 | kMonitorStartTrap, "notepad.exe"},
  };
  // The client loop leaves index at 3; without this reset the software rows would start at 003.
  index = 0;
  for (const Program& program : programs) {
    SoftwareRunningRecord row = {};
    row.index = index;
    row.state = program.state;
    row.previousState = program.previous;
    row.monitorFlags = program.flags;
    Text(row.name, sizeof row.name, program.name);
    char file[32], value[32];
    snprintf(file, sizeof file, "real-softwarerunning%03u", index);
    snprintf(value, sizeof value, "SoftwareRunning%03u", index);
    WriteRecord(file, value, row);
    index++;
  }
}

// The status array as the MIB status collector builds it from the records
// of the host, the appliance and a storage agent.
static void WriteStatusArray() {
  MibStatusArrayRecord array = {};
  static const uint8_t agents[][2] = {{kHostMibNumber, 2}, {kApplianceMibNumber, 2}, {5, 3}, {15, 4}};
  // Matched to agents by position, so both tables need the same length and order.
  static const uint8_t revisions[][2] = {
      {kHostMibRevisionMajor, kHostMibRevisionMinor}, {kApplianceMibRevisionMajor, kApplianceMibRevisionMinor},
      {2, 7}, {1, 3}};
  for (size_t i = 0; i < sizeof agents / sizeof agents[0]; i++) {
    MibStatsRecord stats = {};
    stats.mibNumber = agents[i][0];
    stats.condition = agents[i][1];
    stats.interval = 60;
    // A result of 0 or more is the MIB number under which the revisions are placed next; a
    // negative one means that the record was refused.
    int mib = PlaceAgentMibStats(&array, (const uint8_t*)&stats, sizeof stats);
    if (mib < 0) {
      fprintf(stderr, "make_store_seeds: MIB %u was not placed\n", agents[i][0]);
      exit(1);
    }
    PlaceAgentRevisions(&array, (uint32_t)mib, revisions[i], sizeof revisions[i]);
  }
  SetHostFlag(&array, kHostFlagSuiteShares, 1);
  SetHostFlag(&array, kHostFlagWebAgent, 1);
  static const uint8_t type198[11] = {198, 11, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  uint8_t code = 0;
  // If no code can be read from the structure, the array is still written, without this status.
  if (SmbiosStatusCode(type198, sizeof type198, &code)) PlaceSmbiosStatus(&array, code);
  // Runs once the conditions and the SMBIOS status are in the array; keep new placements above it.
  FinishServerCondition(&array);
  WriteRecord("real-mibstatusarray", "MibStatusArray", array);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: make_store_seeds CORPUS_DIR\n");
    return 2;
  }
  // The directory must exist already, since fopen creates files but no directories.
  g_dir = argv[1];
  WriteFixedRecords();
  WriteRows();
  WriteStatusArray();
  return 0;
}
