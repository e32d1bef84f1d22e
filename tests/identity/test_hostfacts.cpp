// The memory figures, the port 23 probe and its "HostFlags" setting, the
// appliance record "ApliMisc" and the suite version "AgentsVer".
#include <string.h>

#include "contract/events.h"
#include "identity_fixture.h"
#include "store/store.h"

namespace {

using ByteVec = std::vector<uint8_t>;

#define APPLIANCE_COMPONENT_PATH "SYSTEM\\TarvexHost\\Appliance\\Component"
#define SOFTWARE_VERSION_PATH "SYSTEM\\TarvexHost\\Host\\Component\\SoftwareVersion"

// The 16 bytes compared are the four adjacent 32-bit figures in little-endian order, each the byte
// count divided by 2^20 with the rest dropped: 6 GiB gives 6144 (0x1800), 1.5 MiB gives 1, 2^44
// gives 2^24, and one byte short of a megabyte gives 0.
TEST_F(IdentityTest, MemoryFiguresInWholeMegabytes) {
  UseFakeMemory();
  g_fakes.memory.ullTotalPhys = 6442450944ull;       // 6 GiB
  g_fakes.memory.ullAvailPhys = 1572864ull;          // 1.5 MiB
  g_fakes.memory.ullTotalPageFile = 1ull << 44;      // 16 TiB
  g_fakes.memory.ullAvailPageFile = (1ull << 20) - 1;
  CollectMemory(&os());
  EXPECT_EQ(Bytes(&os().totalPhysMb, 16),
            ByteVec({0x00, 0x18, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}));

  // The real figures of the Wine host.
  PlatReset();
  CollectMemory(&os());
  // The real values vary by machine, so only relations that must hold on any host are checked.
  EXPECT_GT(os().totalPhysMb, 0u);
  EXPECT_LE(os().availPhysMb, os().totalPhysMb);
  EXPECT_LE(os().availPageMb, os().totalPageMb);
}

// Starts each test with the port taken, so a result of 1 proves that the probe really tried to
// bind, while a switched-off probe gives 0.
class ProbeTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    // Must come after the base SetUp, which replaces g_fakes and with it sets bindResult back to
    // 0, a free port.
    g_fakes.sockets.bindResult = SOCKET_ERROR;  // the port is taken
  }
};

// Only the lowest bit of the first data byte counts, whatever the registry type: 3 switches the
// probe off, 2 does not, and the text "1" does because its character code 0x31 is odd. A setting
// that is missing or too long leaves the probe on.
TEST_F(ProbeTest, HostFlagsBitZeroSwitchesTheProbeOff) {
  struct Case {
    const char* what;
    bool key;
    DWORD type;  // REG_NONE: no "HostFlags"
    ByteVec data;
    bool probes;
  };
  const Case cases[] = {
      {"no settings key", false, REG_NONE, {}, true},
      {"no HostFlags", true, REG_NONE, {}, true},
      {"1", true, REG_DWORD, {1, 0, 0, 0}, false},
      {"3", true, REG_DWORD, {3, 0, 0, 0}, false},
      {"0xFFFFFFFF", true, REG_DWORD, {0xFF, 0xFF, 0xFF, 0xFF}, false},
      {"2", true, REG_DWORD, {2, 0, 0, 0}, true},
      {"0", true, REG_DWORD, {0, 0, 0, 0}, true},
      {"one-byte REG_BINARY 1", true, REG_BINARY, {1}, false},
      {"REG_SZ \"1\" (0x31, odd)", true, REG_SZ, {'1', 0}, false},
      {"REG_SZ \"2\" (0x32, even)", true, REG_SZ, {'2', 0}, true},
      {"REG_QWORD 1, too long to read", true, REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the setting taken in the previous row would still apply and the new registry
    // content would go unread.
    ResetPortProbeState();
    g_fakes.sockets = SocketFake();
    // The fresh SocketFake zeroes the call counters but also reports a free port, so the port has
    // to be marked as taken again.
    g_fakes.sockets.bindResult = SOCKET_ERROR;
    DeleteKeyTree(TVX_HOST_SETTINGS_KEY);
    if (c.key) CreateKey(TVX_HOST_SETTINGS_KEY);
    if (c.type != REG_NONE) {
      WriteValue(TVX_HOST_SETTINGS_KEY, "HostFlags", c.type, c.data.data(), (DWORD)c.data.size());
    }
    EXPECT_EQ(ProbePort23(), c.probes ? 1u : 0u);
    EXPECT_EQ(g_fakes.sockets.createCalls, c.probes ? 1 : 0);
    // A socket that was opened must be closed again even though its bind failed; for a
    // switched-off probe both counts are 0.
    EXPECT_EQ(g_fakes.sockets.closeCalls, g_fakes.sockets.createCalls);
    if (c.probes) {
      // TCP, port 23 in network order, every local address.
      EXPECT_EQ(g_fakes.sockets.lastFamily, AF_INET);
      EXPECT_EQ(g_fakes.sockets.lastType, SOCK_STREAM);
      EXPECT_EQ(g_fakes.sockets.lastProtocol, 0);
      const sockaddr_in& a = g_fakes.sockets.lastAddress;
      EXPECT_EQ(a.sin_family, AF_INET);
      EXPECT_EQ(Bytes(&a.sin_port, 2), ByteVec({0, 23}));
      EXPECT_EQ(Bytes(&a.sin_addr, 4), ByteVec({0, 0, 0, 0}));
    }
  }
  // A free port gives 0.
  ResetPortProbeState();
  // With the key gone the probe is on, so the 0 expected below comes from the successful bind and
  // not from the switch.
  DeleteKeyTree(TVX_HOST_SETTINGS_KEY);
  g_fakes.sockets.bindResult = 0;
  EXPECT_EQ(ProbePort23(), 0u);
}

// A setting that was read, or found missing under a key that opens, is settled until the state is
// reset. If the key does not open or the value cannot be read, nothing is settled and the next
// probe looks again, which is how a later change still takes effect.
TEST_F(ProbeTest, SettingIsTakenOncePerLoad) {
  struct Case {
    const char* what;
    bool key;
    DWORD type;  // REG_NONE: no "HostFlags"
    ByteVec data;
    bool offAfterChange;  // switched off once "HostFlags" becomes 1
  };
  const Case cases[] = {
      {"read as 0", true, REG_DWORD, {0, 0, 0, 0}, false},
      {"found missing", true, REG_NONE, {}, false},
      {"key does not open", false, REG_NONE, {}, true},
      {"value cannot be read", true, REG_QWORD, {0, 0, 0, 0, 0, 0, 0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResetPortProbeState();
    g_fakes.sockets.createCalls = 0;
    DeleteKeyTree(TVX_HOST_SETTINGS_KEY);
    if (c.key) CreateKey(TVX_HOST_SETTINGS_KEY);
    if (c.type != REG_NONE) {
      WriteValue(TVX_HOST_SETTINGS_KEY, "HostFlags", c.type, c.data.data(), (DWORD)c.data.size());
    }
    EXPECT_EQ(ProbePort23(), 1u);
    // Changes the setting after the first probe; only rows whose setting is not yet settled may
    // notice it.
    WriteDword(TVX_HOST_SETTINGS_KEY, "HostFlags", 1);
    // The call count checked below covers just the two probes that follow, not the first probe or
    // the write above.
    FailRegistryCallAt(0, ERROR_SUCCESS);
    EXPECT_EQ(ProbePort23(), c.offAfterChange ? 0u : 1u);
    EXPECT_EQ(ProbePort23(), c.offAfterChange ? 0u : 1u);
    // Once taken, the setting costs no registry call; until then each call
    // opens the key and reads the value.
    EXPECT_EQ(RegistryCallCount(), c.offAfterChange ? 2 : 0);
    // One socket is created per active probe: three if the old setting is kept, or just the first
    // if the change to 1 is picked up.
    EXPECT_EQ(g_fakes.sockets.createCalls, c.offAfterChange ? 1 : 3);
    // The reset also takes the fake sockets off the seam, so they are put back before the next row
    // probes.
    PlatReset();
    UseFakeSockets();
  }
}

// The first two probes each try the start, fail and give 0 without creating a socket. The third
// starts the sockets and the fourth reuses that start, which makes three start calls in all.
TEST_F(ProbeTest, SocketsStartOnceAndAFailedStartIsTriedAgain) {
  g_fakes.sockets.startupResult = WSASYSNOTREADY;
  EXPECT_EQ(ProbePort23(), 0u);
  EXPECT_EQ(ProbePort23(), 0u);
  EXPECT_EQ(g_fakes.sockets.startupCalls, 2);
  EXPECT_EQ(g_fakes.sockets.createCalls, 0);

  g_fakes.sockets.startupResult = 0;
  EXPECT_EQ(ProbePort23(), 1u);
  EXPECT_EQ(ProbePort23(), 1u);
  EXPECT_EQ(g_fakes.sockets.startupCalls, 3);

  // No socket: counts as a free port.
  g_fakes.sockets.createFails = true;
  EXPECT_EQ(ProbePort23(), 0u);
  // Both counts stay at 2 from the two successful probes above: without a socket there is nothing
  // to bind or close.
  EXPECT_EQ(g_fakes.sockets.bindCalls, 2);
  EXPECT_EQ(g_fakes.sockets.closeCalls, 2);
}

// A real listener on port 23 of every address, under Wine's Winsock.
TEST_F(ProbeTest, RealListenerOnPort23GivesIndicatorTwo) {
  // Removes the fixture's fake sockets so that the probe uses real ones. The appliance and version
  // fakes go as well and are set again below.
  PlatReset();
  CaptureReports();
  UseFakeAppliance();
  UseFakeVersion();
  WSADATA wsa;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  SOCKET listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_NE(listener, INVALID_SOCKET);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(23);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  // Another test program's probe may hold the port for the moment of one
  // bind; try a few times before giving up.
  int bound = SOCKET_ERROR, error = 0;
  // Up to 20 tries 50 ms apart, so about one second at most. An error other than an address in use
  // ends the loop at once, since waiting would not help.
  for (int attempt = 0; attempt < 20 && bound != 0; attempt++) {
    bound = bind(listener, (sockaddr*)&address, sizeof address);
    if (bound != 0) {
      error = WSAGetLastError();
      if (error != WSAEADDRINUSE) break;
      Sleep(50);
    }
  }
  if (bound != 0) {
    closesocket(listener);
    WSACleanup();
    GTEST_SKIP() << "port 23 cannot be bound here (Winsock error " << error
                 << "): a telnet listener cannot be set up";
  }
  ASSERT_EQ(listen(listener, 1), 0);

  CollectOsIdentity(&data_.osInfo);
  // The record holds 2 when the probe returns 1, and 3 when it returns 0, be it for a free port or
  // a switched-off probe.
  EXPECT_EQ(os().port23, 2);
  EXPECT_EQ(ProbePort23(), 1u);

  // Switched off, the probe does not see the listener.
  WriteDword(TVX_HOST_SETTINGS_KEY, "HostFlags", 1);
  // The pass above already settled the setting as missing, so the new value is seen only after a
  // reset.
  ResetPortProbeState();
  CollectOsIdentity(&data_.osInfo);
  EXPECT_EQ(os().port23, 3);

  // With the listener gone the port is free again.
  closesocket(listener);
  // Switches the probe back on, so that the 3 below comes from a real bind and not from the
  // switch.
  WriteDword(TVX_HOST_SETTINGS_KEY, "HostFlags", 0);
  ResetPortProbeState();
  CollectOsIdentity(&data_.osInfo);
  EXPECT_EQ(os().port23, 3);
  WSACleanup();
}

// The appliance step of a pass: the record is filled, then stored.
static uint32_t FillAndStoreApliMisc(ApliMiscRecord* record) {
  CollectApplianceInfo(record);
  return StoreApliMisc(record);
}

class ApplianceTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    UseFakeProfile();
    // Storing does not create this key, so it has to exist before a test can expect success.
    CreateKey(APPLIANCE_COMPONENT_PATH);
  }
};

// The 88 bytes of "ApliMisc" for a product id and name.
ByteVec ApliMisc(int32_t id, const std::string& name) {
  // The id takes bytes 0 to 3 and the name starts at byte 4. A name of 80 characters ends at byte
  // 83, leaving four zero bytes. The name must fit, as no length is checked here.
  ByteVec b(88, 0);
  memcpy(b.data(), &id, 4);
  memcpy(b.data() + 4, name.data(), name.size());
  return b;
}

TEST_F(ApplianceTest, ApliMiscFromTheApplianceFile) {
  struct Case {
    const char* what;
    const char* productId;    // null: no key
    std::string productName;  // empty: no key
    int32_t id;
    std::string name;
  };
  const Case cases[] = {
      {"file without the keys", NULL, "", -1, "Tarvex Appliance"},
      {"product 12", "12", "Tarvex NAS 200", 12, "Tarvex NAS 200"},
      {"80 characters", "7", std::string(80, 'P'), 7, std::string(80, 'P')},
      {"more than 80 characters", "7", std::string(200, 'P'), 7, std::string(80, 'P')},
      {"a shorter name after a long one", "7", "Short", 7, "Short"},
  };
  // Whatever the record held before, the stored bytes are only these.
  memset(&data_.applianceMisc, 0xCC, sizeof data_.applianceMisc);
  // The rows share one record on purpose: "Short" follows 80 letters, so letters left over from
  // the longer name would show up in the stored bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_fakes.profile = ProfileFake();
    if (c.productId) g_fakes.profile.keys["ProductId"] = c.productId;
    if (!c.productName.empty()) g_fakes.profile.keys["ProductName"] = c.productName;
    ASSERT_EQ(FillAndStoreApliMisc(&data_.applianceMisc), 0u);
    ByteVec value;
    DWORD type = 0;
    ASSERT_TRUE(ReadValue(APPLIANCE_COMPONENT_PATH, "ApliMisc", &value, &type));
    EXPECT_EQ(type, (DWORD)REG_BINARY);
    EXPECT_EQ(value, ApliMisc(c.id, c.name));
    // One read for the id and one for the name. The fake notes the file before it looks up the
    // key, so the count is the same for missing keys.
    EXPECT_EQ(g_fakes.profile.filesRead,
              std::vector<std::string>({"C:\\TARVEX\\QALINFO.INI", "C:\\TARVEX\\QALINFO.INI"}));
  }
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ApplianceTest, MissingKeysAreReportedAndNeverCreated) {
  DeleteKeyTree("SYSTEM\\TarvexHost");
  EXPECT_EQ(FillAndStoreApliMisc(&data_.applianceMisc), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Appliance\\Component", ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(KeyExists("SYSTEM\\TarvexHost"));
  // The record is filled all the same.
  EXPECT_EQ(data_.applianceMisc.productId, -1);

  // Drops the report of the first failure, so that the single report counted below belongs to the
  // second.
  ClearReports();
  // With the top key gone the failure comes one step earlier and is reported as a different event,
  // without a key name.
  DeleteKeyTree("SYSTEM");
  EXPECT_EQ(FillAndStoreApliMisc(&data_.applianceMisc), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReportNoText(kEvSystemKeyOpen, ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_FALSE(KeyExists("SYSTEM"));
}

TEST_F(IdentityTest, AgentsVersionBytes) {
  CreateKey(SOFTWARE_VERSION_PATH);
  ASSERT_EQ(StoreAgentsVersion(), 0u);
  ByteVec value;
  DWORD type = 0;
  ASSERT_TRUE(ReadValue(SOFTWARE_VERSION_PATH, "AgentsVer", &value, &type));
  EXPECT_EQ(type, (DWORD)REG_BINARY);
  ByteVec expected = {0x37, 0x2E, 0x34, 0x30, 0x2E, 0x30, 0x2E, 0x30};
  expected.resize(50, 0);
  EXPECT_EQ(value, expected);

  DeleteKeyTree(SOFTWARE_VERSION_PATH);
  EXPECT_EQ(StoreAgentsVersion(), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\SoftwareVersion",
                        ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(KeyExists(SOFTWARE_VERSION_PATH));
}

}  // namespace
