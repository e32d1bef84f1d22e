// The catalogue of the values that this agent stores: each value's name (or
// the prefix of a table's numbered rows), the key that holds it, its fixed
// size and the table of its fields. The store reader decodes, and the agent
// host summarises, every value through it. Standard headers only.
#ifndef TVX_STORECATALOG_H
#define TVX_STORECATALOG_H

#include <stddef.h>
#include <stdint.h>

#include "contract/clients.h"
#include "contract/passstamp.h"
#include "contract/keytable.h"
#include "contract/recordfields.h"
#include "contract/records.h"
#include "contract/software.h"

#define TVX_FIELDS(table) table, (uint8_t)(sizeof table / sizeof table[0])

// Exact names first, then the table rows. A value is this record only in
// the key given here: the store reader decodes nothing elsewhere.
inline constexpr RecordDesc kStoreCatalog[] = {
    {"MibStats", kKeyHost, sizeof(MibStatsRecord), 0, TVX_FIELDS(kMibStatsFields), nullptr},
    {"SoftwareRevisions", kKeyHost, sizeof(SoftwareRevisionsRecord), 0, TVX_FIELDS(kSoftwareRevisionsFields),
     nullptr},
    // Written at the end of every pass, by the agent's pass alone.
    {TVX_PASS_STAMP_VALUE, kKeyHost, sizeof(PassStampRecord), 0, TVX_FIELDS(kPassStampFields), nullptr},
    // The appliance's own records, the same layouts in the appliance key.
    {"MibStats", kKeyAppliance, sizeof(MibStatsRecord), 0, TVX_FIELDS(kMibStatsFields), nullptr},
    {"SoftwareRevisions", kKeyAppliance, sizeof(SoftwareRevisionsRecord), 0, TVX_FIELDS(kSoftwareRevisionsFields),
     nullptr},
    {"OSInformation", kKeyHostComponent, sizeof(OsInformationRecord), 0, TVX_FIELDS(kOsInformationFields),
     nullptr},
    {"TrapData", kKeyGenericTrap, kTrapDataSize, 0, TVX_FIELDS(kTrapDataFields), nullptr},
    // The process traps' text, the same record in a key of its own.
    {"TrapData", kKeySoftwareRunningTrap, kTrapDataSize, 0, TVX_FIELDS(kTrapDataFields), nullptr},
    {"AppError", kKeyAppError, kAppErrorSize, 0, TVX_FIELDS(kAppErrorFields), nullptr},
    {"CriticalSoftwareUpdateData", kKeyCriticalSoftwareUpdate, kCriticalSoftwareUpdateSize, 0,
     TVX_FIELDS(kCriticalSoftwareUpdateFields), nullptr},
    {"AgentsVer", kKeySoftwareVersion, kAgentsVerSize, 0, TVX_FIELDS(kAgentsVerFields), nullptr},
    {"ApliMisc", kKeyApplianceComponent, sizeof(ApliMiscRecord), 0, TVX_FIELDS(kApliMiscFields), nullptr},
    {"MibStatusArray", kKeyMibStatusArray, sizeof(MibStatusArrayRecord), 0, TVX_FIELDS(kMibStatusArrayFields),
     &kMibStatusEntries},
    {TVX_CLIENT_MODTIME_VALUE, kKeyClients, sizeof(ClientModTimeRecord), 0, TVX_FIELDS(kClientModTimeFields),
     nullptr},
    {TVX_CPU_USAGE_VALUE_PREFIX, kKeyCpuUsage, sizeof(CpuUsageRecord), 1, TVX_FIELDS(kCpuUsageFields), nullptr},
    {TVX_FILESYSTEM_ROW_PREFIX, kKeyFileSystem, sizeof(FileSystemRecord), 1, TVX_FIELDS(kFileSystemFields),
     nullptr},
    {TVX_CLIENT_ROW_PREFIX, kKeyClientsTable, sizeof(ClientRow), 1, TVX_FIELDS(kClientRowFields), nullptr},
    {TVX_SOFTWARE_ROW_PREFIX, kKeySoftwareRunning, sizeof(SoftwareRunningRecord), 1,
     TVX_FIELDS(kSoftwareRunningFields), nullptr},
};
inline constexpr size_t kStoreCatalogCount = sizeof kStoreCatalog / sizeof kStoreCatalog[0];

#undef TVX_FIELDS

// Every field of every table lies within its record.
constexpr bool CatalogFieldsFit() {
  for (const RecordDesc& d : kStoreCatalog) {
    for (uint8_t i = 0; i < d.fieldCount; i++) {
      if ((uint32_t)d.fields[i].offset + d.fields[i].width > d.size) return false;
      if (d.fields[i].ref >= d.fieldCount) return false;
    }
  }
  return true;
}
static_assert(CatalogFieldsFit(), "a field of the catalogue lies outside its record");

// The entries of "MibStatusArray" lie within it, and each field within its entry.
constexpr bool MibEntriesFit() {
  const RecordEntries& e = kMibStatusEntries;
  if (e.offset + (uint32_t)e.count * e.stride > sizeof(MibStatusArrayRecord)) return false;
  for (uint8_t i = 0; i < e.fieldCount; i++) {
    if ((uint32_t)e.fields[i].offset + e.fields[i].width > e.stride) return false;
  }
  return true;
}
static_assert(MibEntriesFit(), "a MIB status entry lies outside the record");

#endif
