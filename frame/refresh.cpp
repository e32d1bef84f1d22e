// The data area's fixed records, the one-time gathering at start, the refresh
// pass as an ordered table of steps, and the release of the gathered lists.
#include <stdio.h>
#include <string.h>

#include "filesys/filesys.h"
#include "frame/hostctx.h"
#include "frame/shared.h"
#include "identity/identity.h"
#include "mibstatus/mibstatus.h"
#include "clients/clients.h"
#include "store/clienttable.h"
#include "platform/platform.h"
#include "store/cpustore.h"
#include "software/software.h"
#include "store/passstamp.h"
#include "store/store.h"

uint32_t g_firstPassFlag = 1;

void SetFixedRecordBytes(DataArea* data, uint32_t timeoutMs) {
  data->hostMibStats.mibNumber = kHostMibNumber;
  data->hostMibStats.condition = 1;
  data->hostMibStats.interval = timeoutMs / 1000;
  data->applianceMibStats.mibNumber = kApplianceMibNumber;
  data->applianceMibStats.condition = 1;
  data->applianceMibStats.interval = timeoutMs / 1000;
  data->hostRevisions.revisionMajor = kHostMibRevisionMajor;
  data->hostRevisions.revisionMinor = kHostMibRevisionMinor;
  data->applianceRevisions.revisionMajor = kApplianceMibRevisionMajor;
  data->applianceRevisions.revisionMinor = kApplianceMibRevisionMinor;
}

// Module entry 0 of the host "SoftwareRevisions" record: this library.
static void FillHostModuleEntry(SoftwareRevisionsRecord* record) {
  record->entryCount = 1;
  snprintf(record->fileName, sizeof record->fileName, "%s", TVX_HOST_MODULE_FILE);
  snprintf(record->version, sizeof record->version, "%2u.%02u", TVX_VERSION_MAJOR,
           TVX_VERSION_MINOR);
  snprintf(record->description, sizeof record->description, "%s", TVX_HOST_MODULE_DESCRIPTION);
}

uint32_t InitHostData(HostContext* context) {
  DataArea* data = &context->data;
  FillHostModuleEntry(&data->hostRevisions);
  CollectOsIdentity(&data->osInfo);
  if (uint32_t cpuStatus = InitCpuUsage(&data->cpu); cpuStatus != 0) return cpuStatus;
  uint32_t status = CollectFileSystems(&data->fileSystems);
  if (status != 0) return status;
  // The client count that the key creation sets lives in the shared section.
  status = CreateStoreKeys(&g_shared.clientCount);
  if (status != 0) return status;
  LoadProcessMonitorSettings(&data->softwareList);
  return 0;
}

// ---- Steps of a pass --------------------------------------------------------
// Each hands one collector or writer its own record; pass tells the kind of
// pass and whether it is the first since the library was loaded.

struct PassInfo {
  uint32_t kind;            // kPassStart, kPassTimed or kPassUntimed
  uint32_t firstAfterLoad;  // the library-wide first-pass flag
  bool appliance;           // the appliance setting, asked once per pass
};

typedef uint32_t (*PassStepFn)(DataArea* data, const PassInfo* pass);

static uint32_t StepHostRevisions(DataArea* data, const PassInfo*) {
  return StoreSoftwareRevisions(&data->hostRevisions);
}

static uint32_t StepApplianceRevisions(DataArea* data, const PassInfo*) {
  return StoreApplianceSoftwareRevisions(&data->applianceRevisions);
}

// The text of the last generic trap goes back into the store after a start.
static uint32_t StepGenericTrapText(DataArea*, const PassInfo*) {
  return StoreTrapData(g_shared.trapText);
}

static uint32_t StepCriticalSoftwareUpdate(DataArea*, const PassInfo*) {
  return StoreCriticalSoftwareUpdate();
}

static uint32_t StepAgentsVersion(DataArea*, const PassInfo*) { return StoreAgentsVersion(); }

static uint32_t StepAppError(DataArea*, const PassInfo*) {
  uint8_t noError[kAppErrorSize];
  memset(noError, 0, sizeof noError);
  return StoreAppError(noError);
}

// Store keys that another program deleted while the agent runs are made
// again before anything is written, so that this pass's writers, and set
// requests and user traps after it, find them.
static uint32_t StepStoreKeys(DataArea*, const PassInfo* pass) {
  HealStoreKeys(&g_shared.clientCount, pass->appliance);
  return 0;
}

// A processor reading when one is due, stored when taken; the first pass
// after the library is loaded stores the rows in any case, so that they
// exist from the start.
static uint32_t StepCpuUsage(DataArea* data, const PassInfo* pass) {
  uint32_t sampled = SampleCpuUsage(&data->cpu);
  if (sampled == 0 && !pass->firstAfterLoad) return 0;
  return StoreCpuUsage(data->cpu.head);
}

// The identity is settled in the start pass and the suite shares are counted
// in timed passes. A failed identity step skips the memory figures but still
// brings the port 23 indicator up to date; its status then ends the pass
// before "OSInformation" is stored.
static uint32_t StepSystemIdentity(DataArea* data, const PassInfo* pass) {
  uint32_t status = CollectSystemIdentity(&data->osInfo, pass->kind == kPassStart ? 1 : 0,
                                          pass->kind == kPassTimed ? 1 : 0);
  if (status == 0) CollectMemory(&data->osInfo);
  data->osInfo.port23 = Port23Indicator();
  return status;
}

static uint32_t StepOsInformation(DataArea* data, const PassInfo*) {
  return StoreOsInformation(&data->osInfo);
}

// The volume table is built afresh in every pass: the list of the last
// collection goes first, then the rows are collected and stored.
static uint32_t StepFileSystems(DataArea* data, const PassInfo*) {
  FreeFileSystems(&data->fileSystems);
  uint32_t status = CollectFileSystems(&data->fileSystems);
  if (status != 0) return status;
  return StoreFileSystems(data->fileSystems.head);
}

// Client files dropped on the host become rows of the client table, whose
// count is shared with the processes that remove clients.
static uint32_t StepClients(DataArea*, const PassInfo*) {
  return CollectClients(&g_shared.clientCount);
}

// Merges the task list into the program table, stores its rows and raises
// the process traps; only timed passes run it.
static uint32_t StepRunningSoftware(DataArea* data, const PassInfo*) {
  return CollectRunningSoftware(&data->softwareList);
}

static uint32_t StepHostMibStats(DataArea* data, const PassInfo*) {
  return StoreMibStats(&data->hostMibStats);
}

static uint32_t StepApplianceMibStats(DataArea* data, const PassInfo*) {
  return StoreApplianceMibStats(&data->applianceMibStats);
}

static uint32_t StepApplianceInfo(DataArea* data, const PassInfo*) {
  CollectApplianceInfo(&data->applianceMisc);
  return StoreApliMisc(&data->applianceMisc);
}

// The last step: its status is the result of the pass.
static uint32_t StepMibStatusArray(DataArea* data, const PassInfo*) {
  return UpdateMibStatusArray(&data->osInfo);
}

// When a step runs: the kinds of pass, and whether only on an appliance.
enum : uint32_t {
  kEveryPass = kPassStart | kPassTimed | kPassUntimed,
  kStartPassOnly = kPassStart,
  kTimedPassesOnly = kPassTimed,
  kApplianceOnly = 1u << 8,
};

// How a step's status acts on the pass.
enum : uint32_t {
  kStatusEnds = 1,     // a non-zero status ends the pass and is its result
  kStatusIgnored = 0,  // the step reports its own problems; the pass goes on
};

struct PassStep {
  const char* name;
  uint32_t when;
  uint32_t status;
  PassStepFn run;
};

// The pass, in its fixed order.
static const PassStep kPassSteps[] = {
    {"host SoftwareRevisions", kStartPassOnly, kStatusEnds, StepHostRevisions},
    {"appliance SoftwareRevisions", kStartPassOnly | kApplianceOnly, kStatusEnds,
     StepApplianceRevisions},
    {"generic trap text", kStartPassOnly, kStatusEnds, StepGenericTrapText},
    {"CriticalSoftwareUpdateData", kStartPassOnly, kStatusEnds, StepCriticalSoftwareUpdate},
    {"AgentsVer", kStartPassOnly, kStatusEnds, StepAgentsVersion},
    {"AppError", kStartPassOnly, kStatusEnds, StepAppError},
    {"store keys", kPassTimed | kPassUntimed, kStatusIgnored, StepStoreKeys},
    {"CPUUsage", kEveryPass, kStatusEnds, StepCpuUsage},
    {"system identity, memory, port 23", kEveryPass, kStatusEnds, StepSystemIdentity},
    {"OSInformation", kEveryPass, kStatusEnds, StepOsInformation},
    {"file systems", kEveryPass, kStatusEnds, StepFileSystems},
    {"running software", kTimedPassesOnly, kStatusEnds, StepRunningSoftware},
    // After the software step: a pass that ends there takes no client file.
    {"client files", kEveryPass, kStatusIgnored, StepClients},
    {"host MibStats", kEveryPass, kStatusEnds, StepHostMibStats},
    {"appliance MibStats", kEveryPass | kApplianceOnly, kStatusEnds, StepApplianceMibStats},
    {"ApliMisc", kEveryPass | kApplianceOnly, kStatusEnds, StepApplianceInfo},
    {"MibStatusArray", kEveryPass, kStatusEnds, StepMibStatusArray},
};

// Runs the steps of the table that belong to this kind of pass, in order,
// until one whose status ends the pass fails.
static uint32_t RunPassSteps(DataArea* data, const PassInfo* pass) {
  for (const PassStep& step : kPassSteps) {
    if ((step.when & pass->kind) == 0) continue;
    if ((step.when & kApplianceOnly) && !pass->appliance) continue;
    uint32_t status = step.run(data, pass);
    if (status != 0 && step.status == kStatusEnds) return status;
  }
  return 0;
}

static_assert((uint32_t)kPassStart == (uint32_t)kStampPassStart && (uint32_t)kPassTimed == (uint32_t)kStampPassTimed &&
                  (uint32_t)kPassUntimed == (uint32_t)kStampPassUntimed,
              "the stamp names the kinds of pass as the pass does");

// The stamp of the passes of this load of the library: it outlives a stop
// and a later start, so that its count only grows while the library stays
// loaded.
static PassStampRecord s_passStamp;

// A new count, as after the library is loaded again.
void ForgetPassStamp(void) { s_passStamp = PassStampRecord{}; }

// Ends a pass: the stamp names this process (its id and when it was made,
// 0 when that cannot be asked), this pass's kind and result and the time
// now. Returns the status of its write.
static uint32_t StampPassEnd(uint32_t passKind, uint32_t result) {
  uint64_t created = 0;
  FILETIME made, exited, kernel, user;
  if (g_plat.getProcessTimes(g_plat.getCurrentProcess(), &made, &exited, &kernel, &user))
    created = ((uint64_t)made.dwHighDateTime << 32) | made.dwLowDateTime;
  FILETIME now;
  g_plat.getSystemTimeAsFileTime(&now);
  AdvancePassStamp(&s_passStamp, passKind, result, ((uint64_t)now.dwHighDateTime << 32) | now.dwLowDateTime,
                   (uint32_t)g_plat.getCurrentProcessId(), created);
  return StorePassStamp(&s_passStamp);
}

uint32_t RefreshHostData(DataArea* data, uint32_t passKind) {
  // Asked once: the appliance setting does not change within a pass, and
  // every kind of pass has a step that only an appliance runs.
  PassInfo pass = {passKind, g_firstPassFlag, g_plat.isAppliance() != 0};
  // The pass's writers share "SYSTEM" and their keys, opened once each.
  BeginStorePass();
  uint32_t result = RunPassSteps(data, &pass);
  // Last of all, after every write of the pass, whether it ran whole or not.
  uint32_t stamped = StampPassEnd(passKind, result);
  EndStorePass();
  if (result == 0) result = stamped;
  g_firstPassFlag = 0;
  return result;
}

void FreeHostLists(DataArea* data) {
  CloseSnmpServiceHandles();
  FreeFileSystems(&data->fileSystems);
  FreeCpuUsage(&data->cpu);
  FreeSoftwareList(&data->softwareList);
  ReleaseClientTableRows();
}
