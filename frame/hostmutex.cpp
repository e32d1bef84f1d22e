// Name and security of the host mutex.
#include "frame/hostmutex.h"

#include <sddl.h>
#include <stdio.h>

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

HANDLE CreateHostMutex(void) {
  char name[ZQ_MUTEX_NAME_MAX];
  FormHostMutexName(name);
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(kHostMutexSddl, SDDL_REVISION_1,
                                                            &descriptor, NULL)) {
    // Without the descriptor the mutex would get the creator's default DACL,
    // which other accounts cannot open; better no mutex than a wrong one.
    return NULL;
  }
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor, FALSE};
  HANDLE mutex = g_plat.createMutex(&security, FALSE, name);
  LocalFree(descriptor);
  return mutex;
}
