// Set requests and user traps from other processes. Callers in any process
// serialise on the host mutex, which they open with only the rights that
// its DACL grants every account: wait for it and release it.
#include "frame/setdata.h"

#include <string.h>

#include "contract/events.h"
#include "contract/settings.h"
#include "frame/hostmutex.h"
#include "frame/setvalue.h"
#include "frame/shared.h"
#include "platform/platform.h"
#include "store/clienttable.h"
#include "store/store.h"

// 1120: the generic trap text, into the shared section and "TrapData".
static uint32_t SetGenericTrapText(const SetRequestValue* value, size_t maxChars) {
  memset(g_shared.trapText, 0, kTrapTextChars);
  CopySetRequestText(g_shared.trapText, value, maxChars);
  return StoreTrapData(g_shared.trapText) == 0 ? kSetResultDone : kSetResultFailed;
}

// 1127: the client to remove. The name goes into the shared client name,
// and the removal works on a copy of its own taken under the host mutex:
// any process that maps the library can write the shared field while the
// removal runs, and must not change which rows it removes.
static uint32_t SetRemoveClient(const SetRequestValue* value, size_t maxChars) {
  char name[sizeof g_shared.clientName];
  memset(name, 0, sizeof name);
  CopySetRequestText(name, value, maxChars);
  memcpy(g_shared.clientName, name, sizeof name);
  return RemoveClient(name, &g_shared.clientCount) == 0 ? kSetResultDone : kSetResultFailed;
}

// 1142 and 1143: "ServerRole" or "ServerRoleDetail" as REG_SZ in the
// server-role key. A value that cannot be set is a failed request.
static uint32_t SetServerRole(const char* valueName, const SetRequestValue* value,
                              size_t maxChars) {
  HKEY key = NULL;
  LONG status = g_plat.regCreateKeyEx(HKEY_LOCAL_MACHINE, TVX_IDENTITY_KEY, 0, NULL,
                                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &key, NULL);
  if (status != ERROR_SUCCESS) return kSetResultFailed;
  char text[kServerRoleDetailChars + 1];
  memset(text, 0, sizeof text);
  CopySetRequestText(text, value, maxChars);
  status = g_plat.regSetValueEx(key, valueName, 0, REG_SZ, (const BYTE*)text,
                                (DWORD)strlen(text) + 1);
  g_plat.regCloseKey(key);
  return status == ERROR_SUCCESS ? kSetResultDone : kSetResultFailed;
}

// Acts on a request whose mutex is held: an unknown id or a value that is
// not an octet string is refused; the others take their text.
static uint32_t ActOnSetRequest(uint32_t id, const SetRequestValue* value) {
  size_t maxChars = SetRequestTextChars(id, value);
  if (maxChars == 0) return kSetResultFailed;
  switch (id) {
    case kSetGenericTrapText: return SetGenericTrapText(value, maxChars);
    case kSetRemoveClient: return SetRemoveClient(value, maxChars);
    case kSetServerRole: return SetServerRole(TVX_SERVER_ROLE_VALUE, value, maxChars);
    default: return SetServerRole(TVX_SERVER_ROLE_DETAIL_VALUE, value, maxChars);
  }
}

extern "C" uint32_t SubServiceSetData(uint32_t id, void* reserved, const SetRequestValue* value) {
  (void)reserved;
  uint32_t result = kSetResultFailed;
  HANDLE mutex = NULL;
  bool owned = false;
  if (IsReadableSetValue(value)) {
    char name[ZQ_MUTEX_NAME_MAX];
    FormHostMutexName(name);
    mutex = g_plat.openMutex(TVX_HOST_MUTEX_CLIENT_ACCESS, FALSE, name);
    if (g_shared.SharedState != kStateRunning || mutex == NULL) {
      result = kSetResultNoAgent;
    } else {
      DWORD wait = g_plat.waitForSingleObject(mutex, kSetRequestWaitMs);
      // An abandoned mutex is ours all the same, and must be given back.
      owned = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
      result = wait == WAIT_OBJECT_0 ? ActOnSetRequest(id, value) : kSetResultFailed;
    }
  }
  if (result == kSetResultFailed) g_plat.reportErrorDebug(kEvSetRequestFailed, NULL, id);
  if (result == kSetResultNoAgent) g_plat.reportErrorDebug(kEvSetRequestNoAgent, NULL, id);
  if (owned) g_plat.releaseMutex(mutex);
  if (mutex != NULL) g_plat.closeHandle(mutex);
  return result;
}

// The last error of a failed call, never 0: a failure must not read as
// success.
static uint32_t FailureStatus(void) {
  uint32_t error = g_plat.getLastError();
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

extern "C" uint32_t sendTvxUserTrap(const char* text) {
  if (text == NULL) return ERROR_INVALID_PARAMETER;
  char name[ZQ_MUTEX_NAME_MAX];
  FormHostMutexName(name);
  HANDLE mutex = g_plat.openMutex(TVX_HOST_MUTEX_CLIENT_ACCESS, FALSE, name);
  if (mutex == NULL) return FailureStatus();

  uint32_t result;
  DWORD wait = g_plat.waitForSingleObject(mutex, kUserTrapWaitMs);
  if (wait == WAIT_OBJECT_0) {
    char buffer[kTrapDataSize];
    memset(buffer, 0, sizeof buffer);
    memcpy(buffer, text, strnlen(text, sizeof buffer));
    result = StoreTrapData(buffer);
  } else if (wait == WAIT_FAILED) {
    result = FailureStatus();
  } else {
    result = wait;  // WAIT_TIMEOUT, or WAIT_ABANDONED: nothing was stored
  }
  if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) g_plat.releaseMutex(mutex);
  g_plat.closeHandle(mutex);
  return result;
}
