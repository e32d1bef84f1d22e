// Names and security of the host mutex and the instance marker, and the
// claim of the system's one agent instance.
#include "frame/hostmutex.h"

#include <sddl.h>
#include <stdio.h>

#include "contract/events.h"
#include "platform/platform.h"

// The instance marker's base name.
static const char kInstanceMarkerBaseName[] = "TarvexHostInstance";

// Writes baseName, or its global-namespace form under Terminal Services,
// into name (ZQ_MUTEX_NAME_MAX bytes).
static void FormObjectName(const char* baseName, char* name) {
  if (g_plat.isTerminalServicesEnabled()) {
    g_plat.makeGlobalMutex(baseName, name);
  } else {
    snprintf(name, ZQ_MUTEX_NAME_MAX, "%s", baseName);
  }
}

void FormHostMutexName(char* name) { FormObjectName(TVX_HOST_MUTEX_BASE_NAME, name); }

void FormInstanceMarkerName(char* name) { FormObjectName(kInstanceMarkerBaseName, name); }

// Protected DACL: SYSTEM and Administrators full control (GA), Everyone
// SYNCHRONIZE | MUTEX_MODIFY_STATE (0x00100001). Nobody but the two
// privileged groups may change the mutex's security or take ownership.
static const char kHostMutexSddl[] = "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;WD)";
static_assert(TVX_HOST_MUTEX_CLIENT_ACCESS == 0x00100001, "client rights match the DACL");
static_assert(TVX_HOST_MUTEX_CLIENT_ACCESS == (SYNCHRONIZE | MUTEX_MODIFY_STATE),
              "client rights: wait and release");

// Protected empty DACL: no right for anyone, so no other process can open
// the marker, not even a second instance of the agent under the same
// account (its create asks for full access). Only the owner, the agent's
// own account, keeps the implicit right to read and change the security.
static const char kInstanceMarkerSddl[] = "D:P";

// Creates a mutex, not owned, with the security of sddl under name. Returns
// the handle, or null; *error is the last error of the create (
// ERROR_ALREADY_EXISTS beside a handle to a mutex that existed).
static HANDLE CreateSecuredMutex(const char* sddl, const char* name, DWORD* error) {
  PSECURITY_DESCRIPTOR descriptor = NULL;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor,
                                                            NULL)) {
    // Without the descriptor the mutex would get the creator's default DACL,
    // which is not the one asked for; better no mutex than a wrong one.
    *error = g_plat.getLastError();
    return NULL;
  }
  SECURITY_ATTRIBUTES security = {sizeof security, descriptor, FALSE};
  HANDLE made = g_plat.createMutex(&security, FALSE, name);
  *error = g_plat.getLastError();
  LocalFree(descriptor);
  return made;
}

// True for the errors of a create that found the name taken by something
// that cannot be ours: a mutex that denies us (ERROR_ACCESS_DENIED), an
// object of another type (ERROR_INVALID_HANDLE).
static bool NameIsTaken(DWORD error) {
  return error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_HANDLE;
}

// Creates the instance marker. Returns 0 with its handle, or the reported
// failure. Any object that already has the name refuses the claim: the
// marker of a live instance, which denies us, or one that another process
// made first, whatever it grants.
static uint32_t CreateInstanceMarker(HANDLE* marker) {
  char name[ZQ_MUTEX_NAME_MAX];
  FormInstanceMarkerName(name);
  DWORD error = 0;
  HANDLE made = CreateSecuredMutex(kInstanceMarkerSddl, name, &error);
  if (made != NULL && error != ERROR_ALREADY_EXISTS) {
    *marker = made;
    return 0;
  }
  if (made != NULL) g_plat.closeHandle(made);
  if (made != NULL || NameIsTaken(error)) {
    g_plat.reportError(kEvHostMutexTaken, name, made != NULL ? (uint32_t)ERROR_ALREADY_EXISTS : error);
    return kEvHostMutexTaken;
  }
  g_plat.reportError(kEvHostMutexCreate, name, error);
  return kEvHostMutexCreate;
}

// Creates the host mutex, or adopts the mutex of that name that another
// process keeps open. Returns 0 with its handle, or the reported failure.
static uint32_t OpenOrCreateHostMutex(HANDLE* mutex) {
  char name[ZQ_MUTEX_NAME_MAX];
  FormHostMutexName(name);
  DWORD error = 0;
  HANDLE made = CreateSecuredMutex(kHostMutexSddl, name, &error);
  if (made != NULL) {
    // ERROR_ALREADY_EXISTS: the mutex of an instance that is gone, kept
    // alive by a process that has it open. The marker says that no instance
    // holds it now, so it is this instance's.
    *mutex = made;
    return 0;
  }
  if (NameIsTaken(error)) {
    g_plat.reportError(kEvHostMutexTaken, name, error);
    return kEvHostMutexTaken;
  }
  g_plat.reportError(kEvHostMutexCreate, name, error);
  return kEvHostMutexCreate;
}

uint32_t ClaimHostInstance(HANDLE* marker, HANDLE* mutex) {
  *marker = NULL;
  *mutex = NULL;
  uint32_t result = CreateInstanceMarker(marker);
  if (result != 0) return result;
  result = OpenOrCreateHostMutex(mutex);
  if (result != 0) {
    g_plat.closeHandle(*marker);
    *marker = NULL;
  }
  return result;
}
