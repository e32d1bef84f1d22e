// zqhstutl: the suite's utility library. Event reporting, global object
// names, the task list, SMBIOS access, the local SNMP community and lock, and
// the appliance test. tvxmhost.dll imports it; the suite's other agents use it
// the same way. All functions may be called from any thread.
//
// Registry it reads and writes, below HKEY_LOCAL_MACHINE:
//   System\CurrentControlSet\Services\ZqMgHost\Parameters (settings):
//     "DebugEvents" REG_DWORD  non-zero: debug reports go to the event log too
//     "Appliance"   REG_DWORD  non-zero: this host is an appliance edition
//     "Community"   REG_SZ     SNMP community to use when the SNMP service
//                              names none with read rights
//   System\CurrentControlSet\Services\ZqMgHost\Status (volatile, facts
//   of this boot):
//     "RemoveableDrivePresent" REG_DWORD 1 once a removable drive was seen
//   SYSTEM\CurrentControlSet\Services\SNMP\Parameters\ValidCommunities
//     (read only: the communities of the host's SNMP service)
#ifndef TVX_ZQHSTUTL_H
#define TVX_ZQHSTUTL_H

#include <stddef.h>
#include <stdint.h>

#include "zqhstutl/taskentry.h"

#ifdef ZQHSTUTL_BUILD
#define ZQAPI __declspec(dllexport)
#else
#define ZQAPI __declspec(dllimport)
#endif

// Size of the buffer that MakeGlobalMutex writes into.
#define ZQ_MUTEX_NAME_MAX 260

// The library has no test hooks of its own: it exports only what the
// suite's callers use (zqhstutl.def). A test or benchmark that observes its
// event-log entries or registry calls points the library's import slots of
// advapi32.dll elsewhere in its own process (tests/support/importpatch.h).

#ifdef __cplusplus
extern "C" {
#endif

// Logs an entry under the event source "TarvexHostAgent" in the
// Application log, of the type the event list gives the code (error,
// warning or information; error for a code it does not hold): event id =
// code; strings: the code ("0x%08X"), the text (empty when null) and the
// detail ("%u (0x%08X)", then ": " and the system's text when the list says
// the detail is a Windows error and the system has a text for it, or the
// name of a registry type); data: code and detail as two little-endian
// 32-bit words. text may be null.
ZQAPI void TvxMgmtReportError(uint32_t code, const char* text, uint32_t detail);
// The same at debug level: an informational entry, logged only when the
// setting "DebugEvents" is a non-zero REG_DWORD.
ZQAPI void TvxMgmtReportErrorDebug(uint32_t code, const char* text, uint32_t detail);

// Non-zero when named objects must live in the global namespace.
ZQAPI int IsTerminalServicesEnabled(void);
// Writes the global-namespace form of baseName, "Global\" + baseName, into
// buffer (ZQ_MUTEX_NAME_MAX bytes); a base name too long is cut so that the
// name and its NUL fit.
ZQAPI void MakeGlobalMutex(const char* baseName, char* buffer);
// Non-zero on an appliance edition of the system: the setting "Appliance"
// is a non-zero REG_DWORD.
ZQAPI int IsAppliance(void);

// A malloc'd block of *count ZqTaskEntry records, one per running process
// (the idle and System processes included), read with one native process
// query and named as the Toolhelp walk names them: the image name in the
// ANSI code page, at most 259 characters, "[System Process]" for the idle
// process. Null with *count 0 when the query fails; the caller frees the
// block with free().
ZQAPI void* GetTaskList(uint32_t* count);
// Records that a removable drive was seen: "RemoveableDrivePresent" = 1 in
// the volatile key ZqMgHost\Status.
ZQAPI void SetRemoveableDrivePresent(void);

// SMBIOS access over the firmware table 'RSMB'. InitSMBIOS reads the table
// (non-zero when one was read; a table already read is kept);
// IsSMBIOSAvailable is non-zero when it holds at least one whole structure.
ZQAPI int InitSMBIOS(void);
ZQAPI int IsSMBIOSAvailable(void);
// Finds the instance-th (0 = first) structure of the given type; *record
// then addresses its formatted area (type byte, length byte, handle, ...)
// until DeinitSMBIOS. The formatted area (length byte bytes) and the
// structure's strings lie inside the table; fields beyond the length byte
// are the caller's to check. *record is left alone when nothing is found.
ZQAPI int SmbGetRecordByType(uint8_t type, int instance, const uint8_t** record);
// Releases the table; harmless without one (after a failed Init, or twice).
ZQAPI void DeinitSMBIOS(void);

// Writes a community accepted by the local SNMP agent into buffer: the first
// of ValidCommunities with READ ONLY rights (4) or more, else the setting
// "Community", else the first of ValidCommunities whatever its rights, else
// "". Names that do not fit whole are passed over. Always NUL-terminated
// within size (when size > 0); *flags is set to 0.
ZQAPI void GetCommunityString(char* buffer, uint32_t size, uint32_t* flags);
// The suite-wide lock around use of the local SNMP agent: the named mutex
// "TarvexSnmpMutex" (in the global namespace when IsTerminalServicesEnabled),
// made on first use. Any process can create or hold that name.
// SnmpMutexWaitTimed waits at most timeoutMs (INFINITE: no limit) and
// returns 0 when the calling thread holds the lock (also when a holder died
// and abandoned it), WAIT_TIMEOUT (258) when another holder kept it, or the
// Windows error why the lock cannot be made (ERROR_INVALID_HANDLE when the
// name belongs to an object of another type, ERROR_ACCESS_DENIED when this
// account may not use the mutex). SnmpMutexWait is the same without a time
// limit and without a result, for the suite's other agents.
// SnmpMutexRelease is harmless on a thread that does not hold it.
ZQAPI uint32_t SnmpMutexWaitTimed(uint32_t timeoutMs);
ZQAPI void SnmpMutexWait(void);
ZQAPI void SnmpMutexRelease(void);
// Memory from the SNMP utility allocator (SnmpUtilMemAlloc), which
// SnmpUtilVarBindListFree and SnmpUtilMemFree release.
ZQAPI void* TvxSnmpAlloc(uint32_t size);

#ifdef __cplusplus
}
#endif

#endif
