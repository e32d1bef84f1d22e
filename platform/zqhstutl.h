// zqhstutl: the suite's utility library. Event reporting, global object
// names, the task list, SMBIOS access, the local SNMP community and lock, and
// the appliance test. tvxmhost.dll imports it; the suite's other agents use it
// the same way.
#ifndef TVX_ZQHSTUTL_H
#define TVX_ZQHSTUTL_H

#include <stdint.h>

#ifdef ZQHSTUTL_BUILD
#define ZQAPI __declspec(dllexport)
#else
#define ZQAPI __declspec(dllimport)
#endif

// Size of the buffer that MakeGlobalMutex writes into.
#define ZQ_MUTEX_NAME_MAX 260

// One entry of the block that GetTaskList returns: a process id, then the
// NUL-terminated image name.
struct ZqTaskEntry {
  uint32_t processId;
  char imageName[260];
};
static_assert(sizeof(ZqTaskEntry) == 264, "task entry is 264 bytes");

// A report as the event log receives it; handed to a capture hook as well.
typedef void (*ZqReportHook)(uint32_t code, const char* text, uint32_t detail,
                             int debugLevel, void* context);

#ifdef __cplusplus
extern "C" {
#endif

// Logs an event under the suite's event source. text may be null.
ZQAPI void TvxMgmtReportError(uint32_t code, const char* text, uint32_t detail);
// The same at debug level (an informational entry, only logged when the
// setting "DebugEvents" asks for it; the capture hook always sees it).
ZQAPI void TvxMgmtReportErrorDebug(uint32_t code, const char* text, uint32_t detail);

// Non-zero when named objects must live in the global namespace.
ZQAPI int IsTerminalServicesEnabled(void);
// Writes the global-namespace form of baseName into buffer
// (ZQ_MUTEX_NAME_MAX bytes).
ZQAPI void MakeGlobalMutex(const char* baseName, char* buffer);
// Non-zero on an appliance edition of the system.
ZQAPI int IsAppliance(void);

// A malloc'd block of *count ZqTaskEntry records, or null; the caller frees it.
ZQAPI void* GetTaskList(uint32_t* count);
// Records that a removable drive was seen, where the suite can read it.
ZQAPI void SetRemoveableDrivePresent(void);

// SMBIOS access over the firmware table 'RSMB'.
ZQAPI int InitSMBIOS(void);
ZQAPI int IsSMBIOSAvailable(void);
// Finds the first structure of the given type; *record then addresses its
// formatted area (type byte, length byte, handle, ...) until DeinitSMBIOS.
ZQAPI int SmbGetRecordByType(uint8_t type, int instance, const uint8_t** record);
ZQAPI void DeinitSMBIOS(void);

// Writes a community accepted by the local SNMP agent into buffer.
ZQAPI void GetCommunityString(char* buffer, uint32_t size, uint32_t* flags);
// The suite-wide lock around use of the local SNMP agent.
ZQAPI void SnmpMutexWait(void);
ZQAPI void SnmpMutexRelease(void);
// Memory that SnmpUtilVarBindListFree can release.
ZQAPI void* TvxSnmpAlloc(uint32_t size);

// Installs (or, with null, removes) a hook that sees every report of both
// report functions, before it goes to the event log.
ZQAPI void TvxMgmtSetReportHook(ZqReportHook hook, void* context);

#ifdef __cplusplus
}
#endif

#endif
