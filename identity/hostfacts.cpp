// The small host facts: the memory figures of the "OSInformation" record,
// the port 23 (telnet) probe, the appliance record "ApliMisc" and the suite
// version "AgentsVer".
#include <stddef.h>
#include <string.h>

#include "identity/identity.h"
#include "platform/platform.h"

enum : uint32_t {
  kMegabyteShift = 20,
  kTelnetPort = 23,
};

static_assert(sizeof(TVX_AGENTS_VERSION_TEXT) <= kAgentsVerSize, "AgentsVer text fits");

// Library-wide state of the probe, zero when the library is loaded and kept
// until it is unloaded; a new start does not reset it.
static uint32_t s_probeSettingTaken;  // "HostFlags" read or found missing
static uint32_t s_probeOff;           // bit 0 of "HostFlags" as last taken
static uint32_t s_socketsStarted;     // WSAStartup done by the probe

// Forgets the probe's once-per-load state; only tests of load-time
// behaviour call it.
void ResetPortProbeState(void) {
  s_probeSettingTaken = 0;
  s_probeOff = 0;
  s_socketsStarted = 0;
}

// Stores the physical and paging figures in whole megabytes. The structure
// starts zeroed, so a failed call, whose result is not consulted, gives zero
// figures rather than stack contents.
void CollectMemory(OsInformationRecord* record) {
  MEMORYSTATUSEX status;
  memset(&status, 0, sizeof status);
  status.dwLength = sizeof status;
  g_plat.globalMemoryStatusEx(&status);
  record->totalPhysMb = (uint32_t)(status.ullTotalPhys >> kMegabyteShift);
  record->availPhysMb = (uint32_t)(status.ullAvailPhys >> kMegabyteShift);
  record->totalPageMb = (uint32_t)(status.ullTotalPageFile >> kMegabyteShift);
  record->availPageMb = (uint32_t)(status.ullAvailPageFile >> kMegabyteShift);
}

// Takes "HostFlags" once per load: a value read, or one found missing, holds
// from then on; any other failure leaves the setting to the next call.
static void TakeProbeSetting(void) {
  HKEY key = NULL;
  if (g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_HOST_SETTINGS_KEY, &key) != ERROR_SUCCESS) return;
  uint32_t flags = 0;
  DWORD size = sizeof flags;
  DWORD type = REG_NONE;
  LONG status = g_plat.regQueryValueEx(key, "HostFlags", NULL, &type, (LPBYTE)&flags, &size);
  g_plat.regCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) {
    s_probeOff = 0;
    s_probeSettingTaken = 1;
  } else if (status == ERROR_SUCCESS) {
    s_probeOff = flags & 1;
    s_probeSettingTaken = 1;
  }
}

// Tells whether TCP port 23 is taken by trying to bind it once, unless
// "HostFlags" switches the probe off. Never listens, connects or waits.
uint32_t ProbePort23(void) {
  if (!s_probeSettingTaken) TakeProbeSetting();
  if (s_probeOff) return 0;

  if (!s_socketsStarted) {
    WSADATA wsa;
    if (g_plat.wsaStartup(MAKEWORD(1, 1), &wsa) != 0) return 0;
    // Sockets stay started until the library is unloaded.
    s_socketsStarted = 1;
  }

  SOCKET probe = g_plat.socketCreate(AF_INET, SOCK_STREAM, 0);
  if (probe == INVALID_SOCKET) return 0;
  // Port 23 on every local address (INADDR_ANY is zero), in network order.
  struct sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  uint8_t port[2] = {(uint8_t)(kTelnetPort >> 8), (uint8_t)kTelnetPort};
  memcpy(&address.sin_port, port, sizeof port);
  int bound = g_plat.socketBind(probe, (const struct sockaddr*)&address, sizeof address);
  g_plat.socketClose(probe);
  return bound != 0 ? 1 : 0;
}

uint8_t Port23Indicator(void) { return ProbePort23() != 0 ? 2 : 3; }

// Fills the appliance misc record from the appliance file.
void CollectApplianceInfo(ApliMiscRecord* record) {
  memset(record->productName, 0, sizeof record->productName);
  g_plat.getPrivateProfileString(TVX_APPLIANCE_SECTION, "ProductName", "Tarvex Appliance",
                                 record->productName, sizeof record->productName,
                                 TVX_APPLIANCE_FILE);
  record->productName[sizeof record->productName - 1] = 0;
  record->productId =
      (int32_t)g_plat.getPrivateProfileInt(TVX_APPLIANCE_SECTION, "ProductId", -1,
                                           TVX_APPLIANCE_FILE);
  memset(record->zero85, 0, sizeof record->zero85);
}
