// Name and security of the host mutex.
#include "frame/hostmutex.h"

#include <sddl.h>
#include <stdio.h>

#include "contract/events.h"
#include "platform/platform.h"

void FormHostMutexName(char* name) {
  if (g_plat.isTerminalServicesEnabled()) {
    g_plat.makeGlobalMutex(TVX_HOST_MUTEX_BASE_NAME, name);
  } else {
    snprintf(name, ZQ_MUTEX_NAME_MAX, "%s", TVX_HOST_MUTEX_BASE_NAME);
  }
}

// Protected DACL: SYSTEM and Administrators full control (GA), Everyone
// SYNCHRONIZE | MUTEX_MODIFY_STATE (0x00100001). Nobody but the two
// privileged groups may change the mutex's security or take ownership.
static const char kHostMutexSddl[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;WD)";
static_assert(TVX_HOST_MUTEX_CLIENT_ACCESS == 0x00100001, "client rights match the DACL");
static_assert(TVX_HOST_MUTEX_CLIENT_ACCESS == (SYNCHRONIZE | MUTEX_MODIFY_STATE),
              "client rights: wait and release");

uint32_t CreateHostMutex(HANDLE* mutex) {
  *mutex = NULL;
  char name[ZQ_MUTEX_NAME_MAX];
  FormHostMutexName(name);
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kHostMutexSddl, SDDL_REVISION_1,
                                                            &descriptor, NULL)) {
    // Without the descriptor the mutex would get the creator's default DACL,
    // which other accounts cannot open; better no mutex than a wrong one.
    g_plat.reportError(kEvHostMutexCreate, name, g_plat.getLastError());
    return kEvHostMutexCreate;
  }
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor, FALSE};
  HANDLE made = g_plat.createMutex(&security, FALSE, name);
  DWORD error = g_plat.getLastError();
  LocalFree(descriptor);
  if (made != NULL && error != ERROR_ALREADY_EXISTS) {
    *mutex = made;
    return 0;
  }
  // A handle with ERROR_ALREADY_EXISTS is a mutex that someone else made:
  // another instance, or a process squatting on the name. ERROR_ACCESS_DENIED
  // is such a mutex that denies us, ERROR_INVALID_HANDLE an object of
  // another type under the name.
  if (made != NULL) g_plat.closeHandle(made);
  if (made != NULL || error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE) {
    g_plat.reportError(kEvHostMutexTaken, name, made != NULL ? (uint32_t)ERROR_ALREADY_EXISTS : error);
    return kEvHostMutexTaken;
  }
  g_plat.reportError(kEvHostMutexCreate, name, error);
  return kEvHostMutexCreate;
}
