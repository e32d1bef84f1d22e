// The data area's fixed records, the one-time gathering at start, the fixed
// order of a refresh pass and the release of the gathered lists.
#include <stdio.h>
#include <string.h>

#include "frame/hostctx.h"
#include "frame/shared.h"
#include "identity/identity.h"
#include "platform/platform.h"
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
  CollectOsIdentity(data);
  uint32_t status = CreateStoreKeys();
  if (status != 0) return status;
  return 0;
}

// The values written once per start, in the pass that the start runs.
static uint32_t StoreStartValues(DataArea* data) {
  uint32_t status = StoreSoftwareRevisions(&data->hostRevisions);
  if (status != 0) return status;
  if (g_plat.isAppliance()) {
    status = StoreApplianceSoftwareRevisions(&data->applianceRevisions);
    if (status != 0) return status;
  }
  // The text of the last generic trap goes back into the store after a start.
  status = StoreTrapData(g_shared.trapText);
  if (status != 0) return status;
  status = StoreCriticalSoftwareUpdate();
  if (status != 0) return status;
  status = StoreAgentsVersion();
  if (status != 0) return status;
  uint8_t noError[kAppErrorSize];
  memset(noError, 0, sizeof noError);
  return StoreAppError(noError);
}

// The steps of a pass in their fixed order; the first failing step that ends
// the pass gives the result.
static uint32_t RunPassSteps(DataArea* data, uint32_t firstPass, uint32_t runningSoftware) {
  uint32_t status;
  if (firstPass) {
    status = StoreStartValues(data);
    if (status != 0) return status;
  }
  // A failed identity step still lets the port 23 indicator be brought up to
  // date, and then ends the pass before "OSInformation" is stored.
  uint32_t identity = CollectSystemIdentity(data, firstPass, runningSoftware);
  if (identity == 0) CollectMemory(&data->osInfo);
  data->osInfo.port23 = Port23Indicator();
  if (identity != 0) return identity;
  status = StoreOsInformation(&data->osInfo);
  if (status != 0) return status;
  status = StoreMibStats(&data->hostMibStats);
  if (status != 0) return status;
  if (g_plat.isAppliance()) {
    status = StoreApplianceMibStats(&data->applianceMibStats);
    if (status != 0) return status;
    status = CollectApplianceInfo(&data->applianceMisc);
    if (status != 0) return status;
  }
  return 0;
}

uint32_t RefreshHostData(DataArea* data, uint32_t firstPass, uint32_t runningSoftware) {
  uint32_t result = RunPassSteps(data, firstPass, runningSoftware);
  g_firstPassFlag = 0;
  return result;
}

// Frees a singly linked list whose nodes start with the next pointer.
static void FreeList(void** head) {
  void* node = *head;
  while (node != NULL) {
    void* next;
    memcpy(&next, node, sizeof next);
    g_plat.memFree(node);
    node = next;
  }
  *head = NULL;
}

void FreeHostLists(DataArea* data) {
  FreeList((void**)&data->fileSystemList);
  FreeList((void**)&data->cpuList);
  FreeList((void**)&data->softwareList);
}
