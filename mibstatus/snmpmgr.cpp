// The local SNMP manager session: the manager library loaded once from the
// system directory, the SNMP service's state, a session to the host's own
// agent, and the three GET requests that fill one entry of the MIB status
// array.
//
// The manager library loads under the process's normal default DACL: none of
// its trap functions is used, and the SNMP service and this library run
// under the same service account, so nothing needs objects without a DACL.
#include <stdio.h>
#include <string.h>

#include "mibstatus/mibarray.h"
#include "mibstatus/mibstatus.h"
#include "platform/platform.h"

SnmpManagerApi g_snmpManager;

enum : BYTE { kPduGetRequest = 0xA0 };

// The last error of a failed call, or fallback when the call left none: a
// failure must never read as 0.
static uint32_t FailureStatus(uint32_t fallback) {
  uint32_t error = g_plat.getLastError();
  return error != 0 ? error : fallback;
}

// The full path of the manager library in the system directory. The
// loader's own restriction to that folder (LOAD_LIBRARY_SEARCH_SYSTEM32) is
// refused outright by Windows versions without the loader update; a full
// path has the same effect everywhere. Returns 0, or the error why the path
// cannot be formed: nothing is loaded by a bare name instead.
static uint32_t SnmpManagerPath(char* path, size_t size) {
  static const char kFile[] = "\\" TVX_SNMP_MANAGER_DLL;
  UINT length = g_plat.getSystemDirectory(path, (UINT)size);
  if (length == 0) return FailureStatus(ERROR_PATH_NOT_FOUND);
  if ((size_t)length + sizeof kFile > size) return ERROR_BUFFER_OVERFLOW;
  memcpy(path + length, kFile, sizeof kFile);
  return 0;
}

uint32_t LoadSnmpManager(void) {
  if (g_snmpManager.module != NULL) return 0;
  char path[MAX_PATH];
  uint32_t status = SnmpManagerPath(path, sizeof path);
  if (status != 0) return status;
  // By its full path, and its own imports looked for from its folder on: the
  // system directory's copy and nothing that lies beside the program or in
  // the current directory.
  HMODULE module = g_plat.loadLibraryEx(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == NULL) return FailureStatus(ERROR_MOD_NOT_FOUND);
  SnmpMgrOpenFn open = (SnmpMgrOpenFn)(void*)g_plat.getProcAddress(module, "SnmpMgrOpen");
  SnmpMgrCloseFn close =
      open != NULL ? (SnmpMgrCloseFn)(void*)g_plat.getProcAddress(module, "SnmpMgrClose") : NULL;
  SnmpMgrRequestFn request =
      close != NULL ? (SnmpMgrRequestFn)(void*)g_plat.getProcAddress(module, "SnmpMgrRequest")
                    : NULL;
  if (request == NULL) {
    uint32_t error = FailureStatus(ERROR_PROC_NOT_FOUND);
    g_plat.freeLibrary(module);
    memset(&g_snmpManager, 0, sizeof g_snmpManager);
    return error;
  }
  // All four at once: the API is either wholly loaded or not at all.
  g_snmpManager.module = module;
  g_snmpManager.open = open;
  g_snmpManager.close = close;
  g_snmpManager.request = request;
  return 0;
}

// The SNMP service's handles, opened at the first status query of a run and
// kept for it: only the status is queried in each pass. The manager is kept
// also while the service is not installed, which each pass looks for again.
static SC_HANDLE s_serviceManager;
static SC_HANDLE s_service;
// The service manager said the service does not exist: until a key of
// that name appears below the services' key (every installed service has
// one), the manager is not asked again.
static bool s_serviceAbsent;

void CloseSnmpServiceHandles(void) {
  if (s_service != NULL) g_plat.closeServiceHandle(s_service);
  if (s_serviceManager != NULL) g_plat.closeServiceHandle(s_serviceManager);
  s_service = NULL;
  s_serviceManager = NULL;
  s_serviceAbsent = false;
}

// False when the service has no key below
// HKEY_LOCAL_MACHINE\System\CurrentControlSet\Services; true when it has
// one, or when the key cannot be asked for (the manager then answers).
static bool ServiceKeyExists(const char* name) {
  char path[256];
  int n = snprintf(path, sizeof path, "System\\CurrentControlSet\\Services\\%s", name);
  if (n <= 0 || (size_t)n >= sizeof path) return true;
  HKEY key = NULL;
  LONG status = g_plat.regOpenKeyEx(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key);
  if (status == ERROR_SUCCESS) g_plat.regCloseKey(key);
  return status != ERROR_FILE_NOT_FOUND;
}

uint32_t IsServiceRunning(const char* name) {
  // A registry open costs a fraction of a round trip to the service
  // manager, which a host without the service would make in every pass.
  if (s_service == NULL && s_serviceAbsent) {
    if (!ServiceKeyExists(name)) return 0;
    s_serviceAbsent = false;
  }
  if (s_serviceManager == NULL) {
    s_serviceManager = g_plat.openSCManager("", SERVICES_ACTIVE_DATABASEA, GENERIC_READ);
    // Without the service control manager the agent may still answer: try it.
    if (s_serviceManager == NULL) return 1;
  }
  if (s_service == NULL) {
    s_service = g_plat.openService(s_serviceManager, name, SERVICE_QUERY_STATUS);
    if (s_service == NULL) {
      // Not installed (yet): the manager is kept and the next pass looks
      // for the service again. Any other failure may be the manager's own:
      // it is opened again as well.
      if (g_plat.getLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
        CloseSnmpServiceHandles();
      } else {
        s_serviceAbsent = true;
      }
      return 0;
    }
  }
  SERVICE_STATUS status;
  memset(&status, 0, sizeof status);
  if (!g_plat.queryServiceStatus(s_service, &status)) {
    // A handle that no longer answers (the service was removed, the manager
    // went away) is given up; the next pass opens both again.
    CloseSnmpServiceHandles();
    return 0;
  }
  return status.dwCurrentState == SERVICE_RUNNING ? 1 : 0;
}

uint32_t OpenLocalSession(SnmpManagerSession* session) {
  char community[kCommunityBufferSize];
  memset(community, 0, sizeof community);
  uint32_t flags = 0;
  g_plat.getCommunityString(community, sizeof community, &flags);
  community[sizeof community - 1] = 0;
  char agent[] = TVX_LOCAL_AGENT_ADDRESS;
  *session = NULL;
  if (g_snmpManager.open != NULL) {
    *session = g_snmpManager.open(agent, community, kLocalAgentTimeoutMs, kLocalAgentRetries);
  }
  if (*session != NULL) return 0;
  uint32_t error = g_plat.getLastError();
  return error != 0 ? error : 1;
}

// Builds a one-binding list for a GET of the identifier: the binding and the
// sub-identifier array from the SNMP allocator, so that the list's release
// frees them with whatever the answer put in. Returns false, with nothing
// left allocated, when memory runs out.
static bool BuildRequestList(SnmpVarBindList* list, const UINT* id, UINT count) {
  list->list = NULL;
  list->len = 0;
  SnmpVarBind* binding = (SnmpVarBind*)g_plat.tvxSnmpAlloc(sizeof(SnmpVarBind));
  if (binding == NULL) return false;
  memset(binding, 0, sizeof *binding);
  list->list = binding;
  list->len = 1;
  UINT* ids = (UINT*)g_plat.tvxSnmpAlloc(count * sizeof(UINT));
  if (ids == NULL) {
    g_plat.snmpUtilVarBindListFree(list);
    return false;
  }
  memcpy(ids, id, count * sizeof(UINT));
  binding->name.idLength = count;
  binding->name.ids = ids;
  binding->value.asnType = ASN_NULL;
  return true;
}

uint32_t QueryMibEntry(SnmpManagerSession session, MibStatusEntry* entry, const UINT* id1,
                       UINT count1, const UINT* id2, UINT count2, const UINT* id3, UINT count3) {
  if (g_snmpManager.open == NULL) return 0;
  const UINT* ids[3] = {id1, id2, id3};
  const UINT counts[3] = {count1, count2, count3};
  for (uint32_t i = 0; i < 3; i++) {
    SnmpVarBindList list;
    if (!BuildRequestList(&list, ids[i], counts[i])) return 1;
    AsnInteger errorStatus = 0;
    AsnInteger errorIndex = 0;
    if (!g_snmpManager.request(session, kPduGetRequest, &list, &errorStatus, &errorIndex)) {
      g_plat.snmpUtilVarBindListFree(&list);
      return 1;
    }
    // Only an integer answer in the one binding asked for sets a byte; an
    // answer of another type or without the binding leaves it as it stands.
    if (errorStatus == 0 && list.len >= 1 && list.list != NULL &&
        IsIntegerAnswer(list.list[0].value.asnType)) {
      PlaceMibAnswer(entry, i + 1, (uint32_t)list.list[0].value.asnValue.number);
    }
    g_plat.snmpUtilVarBindListFree(&list);
  }
  return 0;
}
