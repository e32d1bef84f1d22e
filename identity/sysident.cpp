// System identity: the host GUID, which must stay the same across restarts
// and reboots and so lives in an ordinary registry key, the agent's start
// time, the suite share count and the web agent's HTTP port.
#include <string.h>

#include "contract/events.h"
#include "identity/identity.h"
#include "identity/smbiosuuid.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"

enum : uint32_t {
  kGuidSize = 16,
  kNotAvailable = 0xFFFFFFFF,
};

static_assert(sizeof(OsInformationRecord::hostGuid) == kGuidSize, "host GUID is 16 bytes");
static_assert(sizeof(UUID) == kGuidSize, "a UUID is 16 bytes");
static_assert((uint32_t)kSmbiosUuidSize == (uint32_t)kGuidSize, "the SMBIOS UUID is the host GUID");

// Library-wide state, zero when the library is loaded. The saved version is
// read in the first pass of each start; later passes use its major and minor
// version for the share count.
static OSVERSIONINFOA s_savedVersion;
// The GUID being settled, zero at the beginning of every call.
static uint8_t s_workingGuid[kGuidSize];

// Copies the SMBIOS system UUID into uuid and returns true when the first
// type-1 structure is long enough to hold it and holds a valid one. The
// SMBIOS access is closed again in every case.
static bool FindSmbiosUuid(uint8_t* uuid) {
  bool found = false;
  if (g_plat.initSmbios() && g_plat.isSmbiosAvailable()) {
    const uint8_t* structure = NULL;
    // The utility library hands over whole formatted areas only, so every
    // byte below the length byte may be read.
    if (g_plat.smbGetRecordByType(kSmbiosSystemType, 0, &structure)) {
      found = ReadSmbiosSystemUuid(structure, uuid);
    }
  }
  g_plat.deinitSmbios();
  return found;
}

// Reads "UseSMBIOSGuid" with a 4-byte buffer of any type; a shorter value
// fills the low bytes, and a failed read counts as 0.
static uint32_t ReadSmbiosSwitch(HKEY key) {
  uint32_t flag = 0;
  DWORD size = sizeof flag;
  DWORD type = REG_NONE;
  if (g_plat.regQueryValueEx(key, "UseSMBIOSGuid", NULL, &type, (LPBYTE)&flag, &size) !=
      ERROR_SUCCESS) {
    return 0;
  }
  return flag;
}

// Reads a stored "hostGUID" with a 16-byte buffer of any type into guid and
// returns true when the read succeeds and the bytes are a valid GUID. A
// shorter value fills the first bytes and leaves the rest zero; a longer
// one does not fit and is not taken.
static bool ReadStoredGuid(HKEY key, uint8_t* guid) {
  uint8_t stored[kGuidSize];
  memset(stored, 0, sizeof stored);
  DWORD size = sizeof stored;
  DWORD type = REG_NONE;
  if (g_plat.regQueryValueEx(key, "hostGUID", NULL, &type, stored, &size) != ERROR_SUCCESS ||
      !IsValidGuid(stored)) {
    return false;
  }
  memcpy(guid, stored, kGuidSize);
  return true;
}

// Reads a stored "hostGUID" that may stand in for an SMBIOS UUID that could
// not be read at this start, into guid. Only what the agent itself writes
// counts: a REG_BINARY value of exactly 16 bytes that is a valid GUID
// (neither all 0x00 nor all 0xFF). Returns true when it is one.
static bool ReadKeptGuid(HKEY key, uint8_t* guid) {
  uint8_t stored[kGuidSize];
  memset(stored, 0, sizeof stored);
  DWORD size = sizeof stored;
  DWORD type = REG_NONE;
  if (g_plat.regQueryValueEx(key, "hostGUID", NULL, &type, stored, &size) != ERROR_SUCCESS ||
      type != REG_BINARY || size != kGuidSize || !IsValidGuid(stored)) {
    return false;
  }
  memcpy(guid, stored, kGuidSize);
  return true;
}

// Takes the local time into the record in the layout of the SNMP
// DateAndTime: a big-endian year, then month, day, hour, minute and second.
static void StoreStartTime(OsInformationRecord* record) {
  SYSTEMTIME now;
  memset(&now, 0, sizeof now);
  g_plat.getLocalTime(&now);
  record->startYear[0] = (uint8_t)(now.wYear >> 8);
  record->startYear[1] = (uint8_t)now.wYear;
  record->startMonth = (uint8_t)now.wMonth;
  record->startDay = (uint8_t)now.wDay;
  record->startHour = (uint8_t)now.wHour;
  record->startMinute = (uint8_t)now.wMinute;
  record->startSecond = (uint8_t)now.wSecond;
}

// Settles the identity in the first pass of a start: the saved OS version,
// the host GUID and its stored values, and the start time. Returns 0 or the
// registry status that ends the pass.
static uint32_t SettleIdentity(OsInformationRecord* record) {
  OSVERSIONINFOA version;
  memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  if (g_plat.getVersionEx(&version)) {
    s_savedVersion = version;
  } else {
    g_plat.reportErrorDebug(kEvVersionRead, NULL, g_plat.getLastError());
  }

  uint32_t smbiosFlag = 0;
  bool smbiosFound = FindSmbiosUuid(s_workingGuid);
  if (smbiosFound) {
    memcpy(record->hostGuid, s_workingGuid, kGuidSize);
    smbiosFlag = 1;
  }

  HKEY key = NULL;
  DWORD disposition = 0;
  LONG status = g_plat.regCreateKeyEx(HKEY_LOCAL_MACHINE, TVX_IDENTITY_KEY, 0, NULL,
                                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &key,
                                      &disposition);
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(kEvIdentityKey, TVX_IDENTITY_KEY, (uint32_t)status);
    return (uint32_t)status;
  }
  bool existed = disposition == REG_OPENED_EXISTING_KEY;
  // Once the key exists, its switch decides, whatever SMBIOS offers now.
  if (existed) smbiosFlag = ReadSmbiosSwitch(key);
  g_plat.regSetValueEx(key, "UseSMBIOSGuid", 0, REG_DWORD, (const BYTE*)&smbiosFlag,
                       sizeof smbiosFlag);

  if (existed && smbiosFlag == 0 && ReadStoredGuid(key, s_workingGuid)) {
    memcpy(record->hostGuid, s_workingGuid, kGuidSize);
  } else if (existed && smbiosFlag != 0 && !smbiosFound && ReadKeptGuid(key, s_workingGuid)) {
    // The switch asks for the SMBIOS UUID, but none could be read at this
    // start (a firmware or driver hiccup): the host keeps the identity it
    // has, and the stored value stays for the starts that read SMBIOS again.
    memcpy(record->hostGuid, s_workingGuid, kGuidSize);
  } else {
    if (smbiosFlag == 0) {
      RPC_STATUS rpc = g_plat.uuidCreate((UUID*)s_workingGuid);
      if (rpc == RPC_S_OK || rpc == RPC_S_UUID_LOCAL_ONLY) {
        memcpy(record->hostGuid, s_workingGuid, kGuidSize);
      } else {
        g_plat.reportErrorDebug(kEvUuidCreate, NULL, (uint32_t)rpc);
        // A failed generation leaves no defined bytes: store the invalid
        // all-zero GUID, so that the next start generates one again.
        memset(s_workingGuid, 0, sizeof s_workingGuid);
        memset(record->hostGuid, 0, sizeof record->hostGuid);
      }
    } else {
      // The SMBIOS UUID of this start, or zero when the host has none now
      // and no valid GUID of its own was stored before.
      memcpy(record->hostGuid, s_workingGuid, kGuidSize);
    }
    status = g_plat.regSetValueEx(key, "hostGUID", 0, REG_BINARY, s_workingGuid, kGuidSize);
    if (status != ERROR_SUCCESS) {
      g_plat.reportError(kEvHostGuidWrite, TVX_IDENTITY_KEY, (uint32_t)status);
      g_plat.regCloseKey(key);
      return (uint32_t)status;
    }
  }
  g_plat.regCloseKey(key);

  StoreStartTime(record);
  record->suiteShareCount = 0;
  return 0;
}

// Reads the web agent's "HTTPPort" into the record's port field. Only a
// 4-byte integer (REG_DWORD, or REG_BINARY of exactly 4 bytes) is a port;
// anything else, or no value, leaves the field at 0xFFFFFFFF.
static void ReadWebAgentPort(OsInformationRecord* record) {
  record->httpPort = kNotAvailable;
  HKEY key = NULL;
  if (g_plat.regOpenKeyEx(HKEY_LOCAL_MACHINE, TVX_WEB_AGENT_KEY, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  uint32_t port = 0;
  DWORD size = sizeof port;
  DWORD type = REG_NONE;
  if (g_plat.regQueryValueEx(key, "HTTPPort", NULL, &type, (LPBYTE)&port, &size) ==
          ERROR_SUCCESS &&
      size == sizeof port && (type == REG_DWORD || type == REG_BINARY)) {
    record->httpPort = port;
  }
  g_plat.regCloseKey(key);
}

// Settles the identity in the start pass, counts the suite shares in the
// worker's passes and reads the web port in every pass.
uint32_t CollectSystemIdentity(OsInformationRecord* record, uint32_t settleIdentity,
                               uint32_t countShares) {
  memset(s_workingGuid, 0, sizeof s_workingGuid);

  if (settleIdentity == 1) {
    uint32_t status = SettleIdentity(record);
    if (status != 0) return status;
  }

  if (countShares == 1) {
    // Shares with these names exist only from Windows NT 3.51 on.
    DWORD major = s_savedVersion.dwMajorVersion;
    DWORD minor = s_savedVersion.dwMinorVersion;
    record->suiteShareCount = (major > 3 || (major == 3 && minor > 5)) ? CountSuiteShares() : 0;
  }

  ReadWebAgentPort(record);
  return 0;
}

// True when a UTF-16 share name begins with "TVXIS1", compared without
// regard to case. The comparison stops at the first mismatch, so a shorter
// name is never read past its NUL.
static bool IsSuiteShareName(const wchar_t* name) {
  static const char kPrefix[] = "TVXIS1";
  for (size_t i = 0; i + 1 < sizeof kPrefix; i++) {
    wchar_t c = name[i];
    if (c >= L'a' && c <= L'z') c = (wchar_t)(c - (L'a' - L'A'));
    if (c != (wchar_t)kPrefix[i]) return false;
  }
  return true;
}

// The share listing's fault: it fails in every worker pass on a host
// without the server service (Wine answers ERROR_NOT_SUPPORTED), reported
// once per change.
static FaultMemory s_shareListFault;

// Counts the local shares named "TVXIS1..." from one level-2 listing and
// gives the listing's buffer back.
uint32_t CountSuiteShares(void) {
  LPBYTE buffer = NULL;
  DWORD entries = 0;
  DWORD total = 0;
  NET_API_STATUS status =
      g_plat.netShareEnum(NULL, 2, &buffer, MAX_PREFERRED_LENGTH, &entries, &total, NULL);
  if (status != NERR_Success) {
    // NetShareEnum gives its error as its status and sets no last error.
    ReportFaultDebug(&s_shareListFault, kEvShareEnum, NULL, status);
    // A partial answer still comes in a buffer of its own that must go back.
    if (status == ERROR_MORE_DATA && buffer != NULL) g_plat.netApiBufferFree(buffer);
    return 0;
  }
  ClearFault(&s_shareListFault);
  uint32_t count = 0;
  if (buffer != NULL) {
    const SHARE_INFO_2* shares = (const SHARE_INFO_2*)buffer;
    for (DWORD i = 0; i < entries; i++) {
      if (shares[i].shi2_netname != NULL && IsSuiteShareName(shares[i].shi2_netname)) count++;
    }
    g_plat.netApiBufferFree(buffer);
  }
  return count;
}
