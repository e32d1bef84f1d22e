// Fixture of the identity tests: a zeroed data area, the probe's load-time
// state forgotten, and fakes behind the platform seam for what Wine cannot
// vary: version structures, SMBIOS, UUID generation, shares, the clock, the
// appliance file, the memory figures and the probe's sockets.
#ifndef TVX_IDENTITY_FIXTURE_H
#define TVX_IDENTITY_FIXTURE_H

#include <map>
#include <string>
#include <vector>

#include "frame/hostctx.h"
#include "identity/identity.h"
#include "support.h"

#define CURRENT_VERSION_PATH "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"
#define PRODUCT_OPTIONS_PATH "System\\CurrentControlSet\\Control\\ProductOptions"

// What the fake GetVersionExA answers; it tells the basic from the extended
// structure by dwOSVersionInfoSize.
struct VersionFake {
  DWORD major = 5;
  DWORD minor = 2;
  DWORD build = 3790;
  std::string csd;
  BYTE productType = VER_NT_SERVER;
  WORD suiteMask = 0;
  bool basicFails = false;
  bool extendedFails = false;
  int basicCalls = 0;
  int extendedCalls = 0;
};

// What the fake SMBIOS access answers.
struct SmbiosFake {
  bool initOk = true;
  bool available = true;
  bool hasSystemRecord = true;
  std::vector<uint8_t> structure;  // the type-1 structure handed out
  int deinitCalls = 0;
};

struct UuidFake {
  RPC_STATUS status = RPC_S_OK;
  int calls = 0;
};

struct ShareFake {
  NET_API_STATUS status = NERR_Success;
  DWORD lastError = 0;                // set as the last error of a failed call
  std::vector<const wchar_t*> names;  // null for an entry without a name
  int calls = 0;
  void* handedOut = NULL;             // the buffer of the last answer
  std::vector<void*> freed;
};

struct SocketFake {
  int startupResult = 0;
  int startupCalls = 0;
  bool createFails = false;
  int createCalls = 0;
  int bindResult = 0;                 // 0: the port is free
  int bindCalls = 0;
  int closeCalls = 0;
  sockaddr_in lastAddress = {};
  int lastFamily = 0, lastType = 0, lastProtocol = 0;
};

struct ProfileFake {
  std::map<std::string, std::string> keys;  // keys of section "TvxAppliance"
  std::vector<std::string> filesRead;
};

// The fakes' state, reset by the fixture.
struct Fakes {
  VersionFake version;
  SmbiosFake smbios;
  UuidFake uuid;
  ShareFake shares;
  SocketFake sockets;
  ProfileFake profile;
  SYSTEMTIME localTime = {};
  MEMORYSTATUSEX memory = {};
  int appliance = 0;
};
extern Fakes g_fakes;

// Points the g_plat entries at the fakes.
void UseFakeVersion(void);
void UseFakeSmbios(void);
void UseFakeUuid(void);
void UseFakeShares(void);
void UseFakeSockets(void);
void UseFakeProfile(void);
void UseFakeClock(void);
void UseFakeMemory(void);
void UseFakeAppliance(void);

// A type-1 SMBIOS structure with the given length byte and UUID at offset 8
// (as far as the length reaches), followed by an empty string set.
std::vector<uint8_t> SystemStructure(uint8_t length, const std::vector<uint8_t>& uuid);
// The bytes that the fake UuidCreate hands out at its n-th call (1-based).
std::vector<uint8_t> FakeUuidBytes(int call);
std::vector<uint8_t> Bytes(const void* p, size_t n);

class IdentityTest : public ScenarioTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The data area as StartAgent leaves it before InitHostData.
  static DataArea data_;
  OsInformationRecord& os() { return data_.osInfo; }
};

#endif
