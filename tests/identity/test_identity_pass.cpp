// The identity collectors in their places in the start and in the refresh
// pass: the stored "OSInformation" byte for byte, a failed identity step,
// "AgentsVer" in the start pass and "ApliMisc" after the appliance MibStats.
#include <string.h>

#include "contract/events.h"
#include "hoststart.h"
#include "identity_fixture.h"
#include "store/store.h"

namespace {

using ByteVec = std::vector<uint8_t>;

#define COMPONENT_PATH "SYSTEM\\TarvexHost\\Host\\Component"
#define APPLIANCE_PATH "SYSTEM\\TarvexHost\\Appliance"

const ByteVec kSmbiosUuid = {0x4C, 0x4C, 0x45, 0x44, 0x00, 0x31, 0x10, 0x80,
                             0x80, 0x33, 0xB7, 0xC0, 0x4F, 0x4E, 0x31, 0x32};

// Builders of an expected record image: bytes, a text, a little-endian word.
void Put(ByteVec* image, size_t offset, const void* p, size_t n) {
  memcpy(image->data() + offset, p, n);
}
void PutText(ByteVec* image, size_t offset, const char* text) {
  Put(image, offset, text, strlen(text));
}
void PutU32(ByteVec* image, size_t offset, uint32_t v) {
  const uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  Put(image, offset, b, 4);
}

class IdentityPassTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    UseFakeVersion();
    UseFakeSmbios();
    UseFakeUuid();
    UseFakeShares();
    UseFakeClock();
    UseFakeMemory();
    UseFakeProfile();
    g_fakes.version.csd = "Service Pack 1";
    g_fakes.version.suiteMask = VER_SUITE_ENTERPRISE;
    g_fakes.smbios.structure = SystemStructure(27, kSmbiosUuid);
    g_fakes.localTime = {2006, 3, 3, 15, 9, 30, 45, 0};
    g_fakes.memory.ullTotalPhys = 6442450944ull;
    g_fakes.memory.ullAvailPhys = 1572864ull;
    g_fakes.memory.ullTotalPageFile = 10ull << 30;
    g_fakes.memory.ullAvailPageFile = 3ull << 30;
    g_fakes.sockets.bindResult = SOCKET_ERROR;
    WriteString(CURRENT_VERSION_PATH, "CurrentType", "Multiprocessor Free");
    // The management service's settings key, as on an installed host: a
    // pass reports it once when it is missing.
    CreateKey(TVX_HOST_SETTINGS_KEY);
    memset(&context_, 0, sizeof context_);
    SetFixedRecordBytes(&context_.data, 60000);
  }
  void TearDown() override {
    FreeHostLists(&context_.data);
    IdentityTest::TearDown();
  }
  // The start as StartAgent runs it: the one-time gathering, then the start
  // pass.
  uint32_t Start() { return StartPasses(&context_); }
  static ByteVec Stored(const char* path, const char* name) { return ReadBinaryValue(path, name); }
  static HostContext context_;
};
HostContext IdentityPassTest::context_;

// "OSInformation" of the start pass on the faked host.
ByteVec StartRecord() {
  ByteVec r(824, 0);
  PutText(&r, 0, "Microsoft Windows Server 2003, Enterprise Edition Service Pack 1 (64-bit)");
  PutText(&r, 256, "5.2");
  PutText(&r, 512, "Service Pack 1, Build 3790 Multiprocessor Free");
  r[768] = 17;
  r[769] = 2;
  Put(&r, 770, kSmbiosUuid.data(), 16);
  const uint8_t time[] = {0x07, 0xD6, 0x03, 0x0F, 0x09, 0x1E, 0x2D};
  Put(&r, 786, time, sizeof time);
  r[800] = 1;
  PutU32(&r, 804, 0xFFFFFFFF);
  PutU32(&r, 808, 6144);
  PutU32(&r, 812, 1);
  PutU32(&r, 816, 10240);
  PutU32(&r, 820, 3072);
  return r;
}

TEST_F(IdentityPassTest, EveryPassStoresTheWholeRecord) {
  ASSERT_EQ(Start(), 0u);
  ByteVec expected = StartRecord();
  EXPECT_EQ(Stored(COMPONENT_PATH, "OSInformation"), expected);
  ByteVec agents = {'7', '.', '4', '0', '.', '0', '.', '0'};
  agents.resize(50, 0);
  EXPECT_EQ(Stored(COMPONENT_PATH "\\SoftwareVersion", "AgentsVer"), agents);
  EXPECT_FALSE(KeyExists(APPLIANCE_PATH));
  EXPECT_TRUE(Reports().empty());

  // A timed pass: shares counted, the web port and memory read afresh, the
  // port probed again; identity and start time stay.
  WriteDword(TVX_WEB_AGENT_KEY, "HTTPPort", 2381);
  g_fakes.shares.names = {L"TVXIS1", L"tvxis1$", L"PUBLIC"};
  g_fakes.memory.ullAvailPhys = 2ull << 30;
  g_fakes.sockets.bindResult = 0;
  g_fakes.localTime = {2007, 1, 1, 1, 0, 0, 0, 0};
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  expected[769] = 3;
  PutU32(&expected, 796, 2);
  PutU32(&expected, 804, 2381);
  PutU32(&expected, 812, 2048);
  EXPECT_EQ(Stored(COMPONENT_PATH, "OSInformation"), expected);
  EXPECT_EQ(g_fakes.shares.freed.size(), 1u);
}

TEST_F(IdentityPassTest, FailedIdentityStepUpdatesThePortIndicatorAndEndsThePass) {
  ASSERT_EQ(Start(), 0u);
  ByteVec before = Stored(COMPONENT_PATH, "OSInformation");
  ASSERT_EQ(before.size(), 824u);
  ASSERT_EQ(before[769], 2);
  DeleteValue("SYSTEM\\TarvexHost\\Host", "MibStats");

  // A later start whose identity key cannot be opened.
  g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD z, LPSTR c, DWORD o, REGSAM a,
                             LPSECURITY_ATTRIBUTES sa, PHKEY r, LPDWORD d) -> LONG {
    if (strcmp(s, TVX_IDENTITY_KEY) == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regCreateKeyEx(k, s, z, c, o, a, sa, r, d);
  };
  g_fakes.sockets.bindResult = 0;
  g_fakes.memory.ullTotalPhys = 1ull << 40;
  EXPECT_EQ(RefreshHostData(&context_.data, kPassStart), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HasReport(kEvIdentityKey, TVX_IDENTITY_KEY, ERROR_ACCESS_DENIED));
  // In memory the indicator is up to date, the memory figures are not.
  EXPECT_EQ(context_.data.osInfo.port23, 3);
  EXPECT_EQ(context_.data.osInfo.totalPhysMb, 6144u);
  // Nothing from the record onwards was stored in this pass.
  EXPECT_EQ(Stored(COMPONENT_PATH, "OSInformation"), before);
  EXPECT_TRUE(Stored("SYSTEM\\TarvexHost\\Host", "MibStats").empty());
}

TEST_F(IdentityPassTest, MissingSoftwareVersionKeyFailsTheStartPass) {
  ASSERT_EQ(InitHostData(&context_), 0u);
  DeleteKeyTree(COMPONENT_PATH "\\SoftwareVersion");
  EXPECT_EQ(RefreshHostData(&context_.data, kPassStart), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\SoftwareVersion",
                        ERROR_FILE_NOT_FOUND));
  // The step before it ran, the step after it did not.
  EXPECT_EQ(Stored(COMPONENT_PATH "\\CriticalSoftwareUpdate", "CriticalSoftwareUpdateData").size(),
            513u);
  EXPECT_TRUE(Stored(COMPONENT_PATH "\\AppError", "AppError").empty());
  EXPECT_TRUE(Stored(COMPONENT_PATH, "OSInformation").empty());
}

TEST_F(IdentityPassTest, ApplianceStoresApliMiscAfterItsMibStats) {
  g_fakes.appliance = 1;
  g_fakes.profile.keys["ProductId"] = "12";
  ASSERT_EQ(Start(), 0u);
  ByteVec misc(88, 0);
  misc[0] = 12;
  PutText(&misc, 4, "Tarvex Appliance");
  EXPECT_EQ(Stored(APPLIANCE_PATH "\\Component", "ApliMisc"), misc);
  // On an appliance the record's texts come from the appliance file.
  ByteVec record = Stored(COMPONENT_PATH, "OSInformation");
  ASSERT_EQ(record.size(), 824u);
  EXPECT_STREQ((const char*)record.data(), "Tarvex Appliance Operating System");
  EXPECT_EQ(record[768], 1);

  // Without its key "ApliMisc" ends the pass, after the appliance MibStats.
  DeleteValue(APPLIANCE_PATH, "MibStats");
  DeleteKeyTree(APPLIANCE_PATH "\\Component");
  // The timed pass makes a deleted store key again; this one cannot be made.
  g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD r, LPSTR c, DWORD o, REGSAM a,
                             LPSECURITY_ATTRIBUTES sa, PHKEY out, LPDWORD d) -> LONG {
    // "TarvexHost\Appliance\Component", made below its parent.
    if (strcmp(s, "Component") == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regCreateKeyEx(k, s, r, c, o, a, sa, out, d);
  };
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Appliance\\Component",
                        ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Stored(APPLIANCE_PATH, "MibStats").size(), 8u);
  EXPECT_FALSE(KeyExists(APPLIANCE_PATH "\\Component"));
}

}  // namespace
