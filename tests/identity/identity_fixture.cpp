// Fakes of the identity tests behind the platform seam.
#include "identity_fixture.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

Fakes g_fakes;
DataArea IdentityTest::data_;

// The n bytes at p, for comparing records byte for byte.
std::vector<uint8_t> Bytes(const void* p, size_t n) {
  return std::vector<uint8_t>((const uint8_t*)p, (const uint8_t*)p + n);
}

// ---- Version ----------------------------------------------------------------

// Answers the basic or the extended structure, told apart by its size.
static BOOL WINAPI FakeGetVersionEx(LPOSVERSIONINFOA info) {
  VersionFake& f = g_fakes.version;
  bool extended = info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA);
  if (!extended && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  (extended ? f.extendedCalls : f.basicCalls)++;
  if (extended ? f.extendedFails : f.basicFails) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  info->dwMajorVersion = f.major;
  info->dwMinorVersion = f.minor;
  info->dwBuildNumber = f.build;
  info->dwPlatformId = VER_PLATFORM_WIN32_NT;
  memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  memcpy(info->szCSDVersion, f.csd.data(),
         f.csd.size() < sizeof info->szCSDVersion ? f.csd.size() : sizeof info->szCSDVersion);
  if (extended) {
    OSVERSIONINFOEXA* ex = (OSVERSIONINFOEXA*)info;
    ex->wProductType = f.productType;
    ex->wSuiteMask = f.suiteMask;
  }
  return TRUE;
}

// Points the version call at the fake.
void UseFakeVersion(void) { g_plat.getVersionEx = FakeGetVersionEx; }

// ---- SMBIOS -----------------------------------------------------------------

// A type-1 structure: header, UUID at offset 8 as far as the length reaches,
// and an empty string set.
std::vector<uint8_t> SystemStructure(uint8_t length, const std::vector<uint8_t>& uuid) {
  std::vector<uint8_t> s(length, 0);
  s[0] = 1;
  s[1] = length;
  s[2] = 0x01;  // handle
  for (size_t i = 0; i < uuid.size() && 8 + i < length; i++) s[8 + i] = uuid[i];
  s.push_back(0);
  s.push_back(0);
  return s;
}

// SMBIOS access that hands out the fake's type-1 structure.
void UseFakeSmbios(void) {
  g_plat.initSmbios = []() { return g_fakes.smbios.initOk ? 1 : 0; };
  g_plat.isSmbiosAvailable = []() { return g_fakes.smbios.available ? 1 : 0; };
  g_plat.smbGetRecordByType = [](uint8_t type, int instance, const uint8_t** record) {
    SmbiosFake& f = g_fakes.smbios;
    if (type != 1 || instance != 0 || !f.hasSystemRecord || f.structure.empty()) return 0;
    *record = f.structure.data();
    return 1;
  };
  g_plat.deinitSmbios = []() { g_fakes.smbios.deinitCalls++; };
}

// ---- UUID generation --------------------------------------------------------

// Distinct, valid bytes for every call of the fake UuidCreate.
std::vector<uint8_t> FakeUuidBytes(int call) {
  std::vector<uint8_t> b(16);
  for (int i = 0; i < 16; i++) b[i] = (uint8_t)(0x40 + i + 16 * call);
  return b;
}

// Fills the UUID and answers the fake's status; a failed call leaves junk.
static RPC_STATUS RPC_ENTRY FakeUuidCreate(UUID* uuid) {
  UuidFake& f = g_fakes.uuid;
  f.calls++;
  if (f.status == RPC_S_OK || f.status == RPC_S_UUID_LOCAL_ONLY) {
    memcpy(uuid, FakeUuidBytes(f.calls).data(), 16);
  } else {
    memset(uuid, 0xAB, 16);  // a failed call leaves no defined bytes
  }
  return f.status;
}

// Points UuidCreate at the fake.
void UseFakeUuid(void) { g_plat.uuidCreate = FakeUuidCreate; }

// ---- Shares -----------------------------------------------------------------

// Answers with one malloc'd block: the SHARE_INFO_2 array, then the names.
static NET_API_STATUS NET_API_FUNCTION FakeNetShareEnum(LMSTR server, DWORD level, LPBYTE* buffer,
                                                        DWORD preferred, LPDWORD entriesRead,
                                                        LPDWORD totalEntries, LPDWORD resume) {
  ShareFake& f = g_fakes.shares;
  f.calls++;
  if (server != NULL || level != 2 || preferred != MAX_PREFERRED_LENGTH || resume != NULL) {
    return ERROR_INVALID_PARAMETER;
  }
  *buffer = NULL;
  *entriesRead = *totalEntries = 0;
  if (f.status != NERR_Success && f.status != ERROR_MORE_DATA) {
    SetLastError(f.lastError);
    return f.status;
  }
  size_t size = f.names.size() * sizeof(SHARE_INFO_2);
  for (const wchar_t* n : f.names) size += n ? (wcslen(n) + 1) * sizeof(wchar_t) : 0;
  uint8_t* block = (uint8_t*)malloc(size ? size : 1);
  SHARE_INFO_2* entries = (SHARE_INFO_2*)block;
  wchar_t* text = (wchar_t*)(block + f.names.size() * sizeof(SHARE_INFO_2));
  for (size_t i = 0; i < f.names.size(); i++) {
    memset(&entries[i], 0, sizeof entries[i]);
    if (f.names[i] == NULL) continue;
    wcscpy(text, f.names[i]);
    entries[i].shi2_netname = text;
    text += wcslen(f.names[i]) + 1;
  }
  *buffer = block;
  *entriesRead = *totalEntries = (DWORD)f.names.size();
  f.handedOut = block;
  if (f.status != NERR_Success) SetLastError(f.lastError);
  return f.status;
}

// Frees a fake answer and remembers which one.
static NET_API_STATUS NET_API_FUNCTION FakeNetApiBufferFree(LPVOID buffer) {
  g_fakes.shares.freed.push_back(buffer);
  free(buffer);
  return NERR_Success;
}

// Points the share listing and its buffer release at the fakes.
void UseFakeShares(void) {
  g_plat.netShareEnum = FakeNetShareEnum;
  g_plat.netApiBufferFree = FakeNetApiBufferFree;
}

// ---- Sockets ----------------------------------------------------------------

// Sockets that record what the probe asks for and bind as the fake says.
void UseFakeSockets(void) {
  g_plat.wsaStartup = [](WORD version, LPWSADATA) -> int {
    g_fakes.sockets.startupCalls++;
    if (version != MAKEWORD(1, 1)) return WSAVERNOTSUPPORTED;
    return g_fakes.sockets.startupResult;
  };
  g_plat.socketCreate = [](int family, int type, int protocol) -> SOCKET {
    SocketFake& f = g_fakes.sockets;
    f.createCalls++;
    f.lastFamily = family;
    f.lastType = type;
    f.lastProtocol = protocol;
    return f.createFails ? INVALID_SOCKET : (SOCKET)0x1234;
  };
  g_plat.socketBind = [](SOCKET s, const struct sockaddr* address, int length) -> int {
    SocketFake& f = g_fakes.sockets;
    f.bindCalls++;
    if (s != (SOCKET)0x1234 || length != (int)sizeof(sockaddr_in)) return SOCKET_ERROR;
    memcpy(&f.lastAddress, address, sizeof f.lastAddress);
    return f.bindResult;
  };
  g_plat.socketClose = [](SOCKET) -> int {
    g_fakes.sockets.closeCalls++;
    return 0;
  };
}

// ---- Appliance file, clock, memory, appliance test ------------------------------

// Behaves as GetPrivateProfileStringA does: the key's text or the default,
// cut to size - 1 characters and NUL-terminated.
static DWORD WINAPI FakeProfileString(LPCSTR section, LPCSTR key, LPCSTR defaultText,
                                      LPSTR buffer, DWORD size, LPCSTR file) {
  ProfileFake& f = g_fakes.profile;
  f.filesRead.push_back(file);
  std::string text = defaultText ? defaultText : "";
  auto it = f.keys.find(key);
  if (strcmp(section, TVX_APPLIANCE_SECTION) == 0 && it != f.keys.end()) text = it->second;
  if (size == 0) return 0;
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return (DWORD)n;
}

// Behaves as GetPrivateProfileIntA does for decimal texts.
static UINT WINAPI FakeProfileInt(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR file) {
  ProfileFake& f = g_fakes.profile;
  f.filesRead.push_back(file);
  auto it = f.keys.find(key);
  if (strcmp(section, TVX_APPLIANCE_SECTION) != 0 || it == f.keys.end()) return (UINT)defaultValue;
  return (UINT)atoi(it->second.c_str());
}

// Points both appliance-file reads at the fakes.
void UseFakeProfile(void) {
  g_plat.getPrivateProfileString = FakeProfileString;
  g_plat.getPrivateProfileInt = FakeProfileInt;
}

// A local time of the test's choice.
void UseFakeClock(void) {
  g_plat.getLocalTime = [](LPSYSTEMTIME t) { *t = g_fakes.localTime; };
}

// Memory figures of the test's choice, for a correctly sized structure.
void UseFakeMemory(void) {
  g_plat.globalMemoryStatusEx = [](LPMEMORYSTATUSEX m) -> BOOL {
    if (m->dwLength != sizeof(MEMORYSTATUSEX)) return FALSE;
    *m = g_fakes.memory;
    m->dwLength = sizeof(MEMORYSTATUSEX);
    return TRUE;
  };
}

// The appliance test answers the fake's flag.
void UseFakeAppliance(void) {
  g_plat.isAppliance = []() { return g_fakes.appliance; };
}

// ---- Fixture ------------------------------------------------------------------

// Fresh fakes, a zeroed data area and the probe as just after loading.
void IdentityTest::SetUp() {
  ScenarioTest::SetUp();
  g_fakes = Fakes();
  memset(&data_, 0, sizeof data_);
  ResetPortProbeState();
  // The probe runs in every pass; keep it off the real port 23 unless a test
  // asks for it.
  UseFakeSockets();
  UseFakeAppliance();
}

// Leaves the probe as just after loading for whatever runs next.
void IdentityTest::TearDown() {
  ResetPortProbeState();
  ScenarioTest::TearDown();
}
