// The scripted SNMP manager behind the platform seam: the manager library
// that the load finds (or not, or without one of its functions), a session
// to an agent whose answers each test scripts by object identifier
// (integers of any tag, error statuses, failed exchanges, answers without a
// binding), the SNMP allocator with a count of live blocks, the service
// control manager with the SNMP service's state, the suite's SNMP lock, the
// web agent's event and the SMBIOS structure of type 198.
#ifndef TVX_FAKE_MANAGER_H
#define TVX_FAKE_MANAGER_H

#include <map>
#include <set>
#include <string>
#include <vector>

#include "mibstatus/mibstatus.h"
#include "support.h"

// What the agent does with a GET of one identifier.
struct ScriptedAnswer {
  enum Kind { kValue, kErrorStatus, kExchangeFails, kNoBinding } kind = kValue;
  BYTE type = ASN_INTEGER;   // tag of a kValue answer
  AsnInteger32 number = 0;   // its integer; an octet string answers "text"
  AsnInteger errorStatus = SNMP_ERRORSTATUS_NOSUCHNAME;
};

// One request as the agent received it.
struct SeenRequest {
  std::string oid;            // dotted
  BYTE pduType;
  UINT bindings;
  BYTE valueType;             // of the binding sent
  bool lockHeld;              // the suite's SNMP lock was held
  bool fromAllocator;         // binding and identifier from the SNMP allocator
};

struct FakeManagerState {
  // The system directory that GetSystemDirectoryA answers; its failure.
  std::string systemDirectory = "C:\\windows\\system32";
  bool systemDirectoryFails = false;
  int systemDirectoryCalls = 0;

  // The library.
  bool loadFails = false;
  DWORD loadError = ERROR_MOD_NOT_FOUND;
  std::set<std::string> missingFunctions;
  int loadCalls = 0;
  std::string loadedName;
  HANDLE loadFile = (HANDLE)1;
  DWORD loadFlags = 0;
  std::vector<std::string> functionsAsked;
  int freeLibraryCalls = 0;
  HMODULE freedModule = NULL;
  // A hook run inside the load, while the library "initialises".
  void (*duringLoad)(void) = NULL;

  // The session.
  bool openFails = false;
  DWORD openError = ERROR_TIMEOUT;
  int openCalls = 0;
  std::string agent;
  std::string community;
  int timeoutMs = -1;
  int retries = -1;
  bool lockHeldAtOpen = false;
  int closeCalls = 0;
  bool closedOpenSession = false;
  bool lockHeldAtClose = false;

  // The agent: answers by dotted identifier; every other identifier gets
  // unscripted.
  std::map<std::string, ScriptedAnswer> answers;
  ScriptedAnswer unscripted = {ScriptedAnswer::kExchangeFails};
  std::vector<SeenRequest> requests;

  // The SNMP allocator and the release of binding lists.
  std::set<void*> liveBlocks;
  int allocations = 0;
  int failAllocationAt = 0;  // 1-based; 0: never
  int listFrees = 0;
  bool freedUnknownBlock = false;

  // The service control manager.
  bool scmOpens = true;
  bool serviceInstalled = true;
  DWORD serviceOpenError = ERROR_SERVICE_DOES_NOT_EXIST;  // the error of a service not installed
  bool queryFails = false;
  DWORD serviceState = SERVICE_RUNNING;
  std::string scmMachine = "(null)";
  std::string scmDatabase = "(null)";
  DWORD scmAccess = 0;
  std::string serviceName;
  DWORD serviceAccess = 0;
  int serviceHandlesOpen = 0;  // manager and service handles not yet closed
  int scmOpenCalls = 0;
  int serviceOpenCalls = 0;
  int statusQueries = 0;

  // The suite's SNMP lock: what each wait returns (0: the lock is had) and
  // the time-out it was given.
  uint32_t lockStatus = 0;
  uint32_t lockWaitMs = 0;
  int lockWaits = 0;
  int lockReleases = 0;
  bool lockHeld = false;

  // The web agent's event.
  bool webAgentRunning = false;
  std::string eventName;
  DWORD eventAccess = 0;
  BOOL eventInherit = TRUE;
  int eventCloses = 0;

  // SMBIOS: the structure of type 198 handed out, when not empty.
  bool smbiosInitOk = true;
  bool smbiosAvailable = true;
  std::vector<uint8_t> statusStructure;
  int smbiosTypeAsked = -1;
  int smbiosDeinits = 0;

  // The community that GetCommunityString hands out.
  std::string communityString = "tvx-test";
};
extern FakeManagerState g_manager;

// The module handle and session that the fakes hand out.
extern const HMODULE kFakeManagerModule;
extern const SnmpManagerSession kFakeSession;

// Points the collector's platform entries (library, service control
// manager, event, SMBIOS, SNMP lock, allocator, community) at the fakes and
// resets their state.
void UseFakeManager(void);

// Dotted form of an identifier; the identifier of object (1 to 3) of MIB.
std::string DottedOid(const UINT* ids, UINT count);
std::string MibOid(uint32_t mib, uint32_t object);

// Scripts an integer answer for object (1 to 3) of MIB.
void Answer(uint32_t mib, uint32_t object, AsnInteger32 number, BYTE type = ASN_INTEGER);
void AnswerError(uint32_t mib, uint32_t object, AsnInteger status = SNMP_ERRORSTATUS_NOSUCHNAME);
void AnswerFails(uint32_t mib, uint32_t object);

// A type-198 SMBIOS structure of the given length byte with byte 10 (when
// it reaches that far) set to status.
std::vector<uint8_t> StatusStructure(uint8_t length, uint8_t status);

#endif
