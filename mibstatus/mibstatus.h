// The MIB status collector: for each MIB of the agent suite, whether its
// agent is present, its condition and its revision, with one overall
// condition and a few host flags, published as "MibStatusArray". Agents that
// keep records below "TarvexHost" are read from the store; the others are
// asked through the host's own SNMP agent, as a manager of the platform's
// SNMP Manager API ("mgmtapi.dll", loaded from the system directory when
// first needed).
#ifndef TVX_MIBSTATUS_H
#define TVX_MIBSTATUS_H

#include <windows.h>
#include <snmp.h>
#include <stdint.h>

#include "contract/records.h"

// ---- MIB status array ----------------------------------------------------

// Rebuilds "MibStatusArray" from zero and stores it. Of the data area it
// reads only the suite share count of the OS information record. Returns 0,
// the registry status when "SYSTEM", "TarvexHost" or the component key does
// not open, or the status of the value write. Reports only the suite's SNMP
// lock that cannot be had and the first subkey of "TarvexHost" in a scan
// that does not open (both at debug level, once per change).
uint32_t UpdateMibStatusArray(const OsInformationRecord* osInfo);

// Forgets the once-per-load state (the SNMP step left out of the first call,
// the loaded manager API; the kept service handles are closed), as if the
// library had just been loaded. For tests of load-time behaviour only; the
// library itself never calls it.
void ResetMibStatusState(void);

// 1 until the first call of UpdateMibStatusArray after load, which leaves
// out the SNMP step and clears it.
extern uint32_t g_mibSnmpSkip;

// ---- Local SNMP manager session ------------------------------------------

typedef LPVOID SnmpManagerSession;
typedef SnmpManagerSession(SNMP_FUNC_TYPE* SnmpMgrOpenFn)(LPSTR agent, LPSTR community,
                                                           INT timeoutMs, INT retries);
typedef BOOL(SNMP_FUNC_TYPE* SnmpMgrCloseFn)(SnmpManagerSession session);
typedef SNMPAPI(SNMP_FUNC_TYPE* SnmpMgrRequestFn)(SnmpManagerSession session, BYTE pduType,
                                                   SnmpVarBindList* bindings,
                                                   AsnInteger* errorStatus,
                                                   AsnInteger* errorIndex);

// The loaded manager API: all four members set, or all null. It counts as
// loaded when open is set, and stays loaded for the life of the library.
struct SnmpManagerApi {
  HMODULE module;
  SnmpMgrOpenFn open;
  SnmpMgrCloseFn close;
  SnmpMgrRequestFn request;
};
extern SnmpManagerApi g_snmpManager;

// The manager library's file, loaded from the system directory only.
#define TVX_SNMP_MANAGER_DLL "mgmtapi.dll"

// Session parameters of the local agent.
#define TVX_LOCAL_AGENT_ADDRESS "127.0.0.1"
// The suite's SNMP lock, as named in reports.
#define TVX_SNMP_LOCK_NAME "TarvexSnmpMutex"

// The SNMP step waits at most kSnmpLockWaitMs for the suite's SNMP lock and
// then, against an agent that answers nothing, costs 15 first requests of
// 100 ms and one retry of 200 ms each (the manager API doubles the time-out
// on each retry): at most 3 s + 4.5 s, well inside the 13000 ms that a
// command waits for the worker.
enum : uint32_t {
  kSnmpLockWaitMs = 3000,
  kLocalAgentTimeoutMs = 100,
  kLocalAgentRetries = 1,
  kCommunityBufferSize = 80,
};
static_assert(kSnmpLockWaitMs + 15 * (kLocalAgentTimeoutMs + 2 * kLocalAgentTimeoutMs) <= 13000 * 2 / 3,
              "the SNMP step stays well inside the hand-over's 13000 ms");

// Loads the manager library and its three functions once. Returns 0 when
// the API is loaded (at once when it already was), else the last error with
// the API left unloaded.
uint32_t LoadSnmpManager(void);

// 1 when the named service runs, or when the service control manager cannot
// be opened; 0 when the service is not installed, stopped, starting or
// stopping, or its state cannot be read. The manager and service handles
// are opened once and kept, so that later calls only query the status; a
// status query that fails closes both and the next call opens them again.
// While the service is not installed, the manager's handle is kept and
// each call looks for the service again: first for its key below
// HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services, and only when one
// is there through the manager.
// The handles are of one service: every call names the same one.
uint32_t IsServiceRunning(const char* name);

// Closes the kept handles of IsServiceRunning, if any: at the end of a run
// (the worker's end, or the release of a run's lists), so that none
// outlives it.
void CloseSnmpServiceHandles(void);

// Opens a session to the local agent with the community of the utility
// library. Returns 0 with *session set; else the last error (1 when that is
// 0) with *session null. The caller closes it with the API's close.
uint32_t OpenLocalSession(SnmpManagerSession* session);

// Asks the three objects of one MIB, one GET request each, and places the
// answers in entry. A failed exchange ends the requests for this MIB and
// returns 1; an error status leaves only its own byte. Returns 0 otherwise,
// also when the API is not loaded.
uint32_t QueryMibEntry(SnmpManagerSession session, MibStatusEntry* entry, const UINT* id1,
                       UINT count1, const UINT* id2, UINT count2, const UINT* id3, UINT count3);

#endif
