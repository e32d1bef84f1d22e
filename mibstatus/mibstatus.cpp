// "MibStatusArray": rebuilt from zero in every pass from the agents' records
// below "TarvexHost", the answers of the host's own SNMP agent, SMBIOS, the
// web agent's event, the "IRC" value and the suite share count, then stored
// whole. A source that fails leaves its bytes at 0, and only the keys the
// value needs end the call with their status; the one report is the SNMP
// lock that cannot be had.
#include <stdio.h>
#include <string.h>

#include "contract/events.h"
#include "contract/keytable.h"
#include "contract/suitemibs.h"
#include "mibstatus/mibarray.h"
#include "mibstatus/mibstatus.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"
#include "store/store.h"
#include "store/treekey.h"

uint32_t g_mibSnmpSkip = 1;

enum : uint32_t {
  kAgentKeyNameChars = 40,  // name buffer of the agents' subkeys, NUL included
  kSmbiosTypeStatus = 198,
  kIrcAlarm = 4,            // the one "IRC" byte that sets its flag
};

#define TVX_SNMP_SERVICE "SNMP"
#define TVX_WEB_AGENT_EVENT "TvxWebAgent running"
#define TVX_IRC_VALUE "IRC"

// Standing while the suite's SNMP lock could not be had, so that a lock
// held for good is reported once and not in every pass.
static FaultMemory s_snmpLockFault;
// Standing while the scan of the agents' records meets a subkey that does
// not open: the first such subkey of a scan is reported once per change.
static FaultMemory s_agentKeyFault;

void ResetMibStatusState(void) {
  g_mibSnmpSkip = 1;
  ClearFault(&s_snmpLockFault);
  ClearFault(&s_agentKeyFault);
  CloseSnmpServiceHandles();
  memset(&g_snmpManager, 0, sizeof g_snmpManager);
}

// Reads a value of any type into a zeroed buffer of size bytes. Returns the
// number of bytes read, or -1 when the read fails (a longer value does not
// fit and fails).
static long ReadRecord(HKEY key, const char* name, uint8_t* buffer, DWORD size) {
  memset(buffer, 0, size);
  DWORD type = REG_NONE;
  DWORD read = size;
  if (g_plat.regQueryValueEx(key, name, NULL, &type, buffer, &read) != ERROR_SUCCESS) return -1;
  return read <= size ? (long)read : -1;
}

// Opens the agent's subkey name of "TarvexHost" for reading; one reached
// through a registry link is another program's key and refused
// (TVX_ERROR_KEY_IS_LINK). Returns the status.
static LONG OpenAgentKey(HKEY tarvexHost, const char* name, HKEY* agent) {
  char path[(size_t)kKeyTableSlot + kAgentKeyNameChars];
  snprintf(path, sizeof path, "%s\\%s", KeyTable[kKeyTarvexHost], name);
  return CheckOpenedTreeKey(g_plat.regOpenKeyEx(tarvexHost, name, 0, KEY_READ, agent), agent, path);
}

// Reads the records of the agents below "TarvexHost", subkey by subkey in
// enumeration order, until there are no more subkeys. A name of 40
// characters or more is no suite agent's: it is passed over, so that a
// subkey planted with a long name cannot hide the records enumerated after
// it; so is a subkey that does not open (a dangling registry link, a key
// whose ACL refuses the agent, a link to another program's key): the first
// of a scan is reported at debug level once per change, and the records
// after it are read.
static void ScanAgentRecords(HKEY tarvexHost, MibStatusArrayRecord* array) {
  bool refused = false;
  for (DWORD index = 0;; index++) {
    char name[kAgentKeyNameChars];
    DWORD nameChars = sizeof name;
    LONG status = g_plat.regEnumKeyEx(tarvexHost, index, name, &nameChars, NULL, NULL, NULL, NULL);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) break;  // no more subkeys, or the key failed
    HKEY agent = NULL;
    status = OpenAgentKey(tarvexHost, name, &agent);
    if (status != ERROR_SUCCESS) {
      if (!refused) {
        char path[(size_t)kKeyTableSlot + kAgentKeyNameChars];
        snprintf(path, sizeof path, "%s\\%s", KeyTable[kKeyTarvexHost], name);
        ReportFaultDebug(&s_agentKeyFault, kEvStoreKeyOpen, path, (uint32_t)status);
      }
      refused = true;
      continue;
    }
    uint8_t mibStats[kMibStatsReadSize];
    long size = ReadRecord(agent, "MibStats", mibStats, sizeof mibStats);
    int mib = size >= 0 ? PlaceAgentMibStats(array, mibStats, (size_t)size) : -1;
    if (mib >= 0) {
      uint8_t revisions[kSoftwareRevisionsReadSize];
      size = ReadRecord(agent, "SoftwareRevisions", revisions, sizeof revisions);
      if (size >= 0) PlaceAgentRevisions(array, (uint32_t)mib, revisions, (size_t)size);
    }
    g_plat.regCloseKey(agent);
  }
  if (!refused) ClearFault(&s_agentKeyFault);
}

// Takes the suite's SNMP lock, waiting a bounded time: any process can
// create or hold its name, and an endless wait would stop every pass and
// leave every command unanswered. When the lock cannot be had, the pass does
// without the SNMP agent, as when its service is stopped; that is reported
// at debug level once per change (again only after the lock was had in
// between, or when the wait result changes), with the lock's name and the
// wait result or error.
static bool TakeSnmpLock(void) {
  uint32_t status = g_plat.snmpMutexWait(kSnmpLockWaitMs);
  if (status == 0) {
    ClearFault(&s_snmpLockFault);
    return true;
  }
  ReportFaultDebug(&s_snmpLockFault, kEvSnmpLockBusy, TVX_SNMP_LOCK_NAME, status);
  return false;
}

// Asks the host's SNMP agent for the suite MIBs that keep no records here,
// under the suite's SNMP lock. Left out in the first call after load.
static_assert(sizeof(UINT) == sizeof(uint32_t), "the API's sub-identifiers are 32-bit");

static void QuerySuiteAgents(MibStatusArrayRecord* array) {
  if (g_mibSnmpSkip) {
    g_mibSnmpSkip = 0;
    return;
  }
  if (g_snmpManager.open == NULL) LoadSnmpManager();
  if (!IsServiceRunning(TVX_SNMP_SERVICE) || g_snmpManager.open == NULL) return;

  if (!TakeSnmpLock()) return;
  SnmpManagerSession session = NULL;
  if (OpenLocalSession(&session) == 0) {
    for (uint32_t i = 0; i < kSnmpQueriedMibCount; i++) {
      uint32_t mib = kSnmpQueriedMibs[i];
      UINT ids[kMibObjectsPerMib][kMibObjectIdLength];
      for (uint32_t object = 0; object < kMibObjectsPerMib; object++) {
        FillMibObjectId(ids[object], mib, object + 1);
      }
      QueryMibEntry(session, &array->entries[mib], ids[0], kMibObjectIdLength, ids[1],
                    kMibObjectIdLength, ids[2], kMibObjectIdLength);
    }
    g_snmpManager.close(session);
  }
  g_plat.snmpMutexRelease();
}

// The status code of the SMBIOS structure of type 198, when there is one.
static void ReadSmbiosStatus(MibStatusArrayRecord* array) {
  uint8_t code = 0;
  bool found = false;
  if (g_plat.initSmbios() && g_plat.isSmbiosAvailable()) {
    const uint8_t* structure = NULL;
    // The utility library hands over whole formatted areas: the bytes up to
    // the length byte may be read.
    if (g_plat.smbGetRecordByType(kSmbiosTypeStatus, 0, &structure) && structure != NULL) {
      found = SmbiosStatusCode(structure, structure[1], &code) != 0;
    }
  }
  g_plat.deinitSmbios();
  if (found) PlaceSmbiosStatus(array, code);
}

// Bit 3: the web agent runs when its event exists. The bit is cleared
// first: an agent's record for MIB 0 may have set the byte.
static void ReadWebAgentFlag(MibStatusArrayRecord* array) {
  SetHostFlag(array, kHostFlagWebAgent, 0);
  HANDLE event = g_plat.openEvent(SYNCHRONIZE, FALSE, TVX_WEB_AGENT_EVENT);
  if (event != NULL) {
    SetHostFlag(array, kHostFlagWebAgent, 1);
    g_plat.closeHandle(event);
  }
}

// Bit 1: "IRC" read with a one-byte buffer, whatever its type, is 4.
static void ReadIrcFlag(HKEY system, MibStatusArrayRecord* array) {
  HKEY key = NULL;
  if (g_plat.regOpenKeyEx(system, KeyTable[kKeyServerIrc], 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  uint8_t irc = 0;
  DWORD size = sizeof irc;
  DWORD type = REG_NONE;
  if (g_plat.regQueryValueEx(key, TVX_IRC_VALUE, NULL, &type, &irc, &size) == ERROR_SUCCESS &&
      size == sizeof irc && irc == kIrcAlarm) {
    SetHostFlag(array, kHostFlagIrc, 1);
  }
  g_plat.regCloseKey(key);
}

uint32_t UpdateMibStatusArray(const OsInformationRecord* osInfo) {
  // "SYSTEM" and "TarvexHost" as the pass keeps them open for its writers.
  HKEY system = NULL;
  LONG status = OpenStoreSystemKey(&system);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  HKEY tarvexHost = NULL;
  // "TarvexHost" reached through a link holds another program's keys.
  status = OpenStoreTreeKey(system, kKeyTarvexHost, &tarvexHost);
  if (status != ERROR_SUCCESS) {
    CloseStoreKey(system);
    return (uint32_t)status;
  }

  MibStatusArrayRecord array;
  memset(&array, 0, sizeof array);
  ScanAgentRecords(tarvexHost, &array);
  CloseStoreKey(tarvexHost);

  QuerySuiteAgents(&array);
  FinishServerCondition(&array);
  ReadSmbiosStatus(&array);
  ReadWebAgentFlag(&array);
  ReadIrcFlag(system, &array);
  SetHostFlag(&array, kHostFlagSuiteShares, osInfo->suiteShareCount != 0);
  CloseStoreKey(system);

  return StoreMibStatusArray(&array);
}
