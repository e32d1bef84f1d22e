// System identity: the host GUID and its choice between the SMBIOS UUID, a
// stored GUID and a generated one, across starts; the start time; the suite
// shares; the web agent's port.
#include <string.h>

#include "contract/events.h"
#include "identity_fixture.h"

namespace {

using ByteVec = std::vector<uint8_t>;

// Neither all zeros nor all 0xFF, so it passes as valid. The tests expect these bytes in the
// record and the registry in this same order, with no swapping.
const ByteVec kSmbiosUuid = {0x4C, 0x4C, 0x45, 0x44, 0x00, 0x31, 0x10, 0x80,
                             0x80, 0x33, 0xB7, 0xC0, 0x4F, 0x4E, 0x31, 0x32};
// Differs from kSmbiosUuid, so a test can tell from the record which source was used.
const ByteVec kStoredGuid = {0x9A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                             0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
// All zeros and all 0xFF are the two patterns that count as no GUID, both in the SMBIOS structure
// and in the registry.
const ByteVec kZeroGuid(16, 0x00);
const ByteVec kOnesGuid(16, 0xFF);

// The default host has working SMBIOS with a valid UUID and a fixed clock. Tests change single
// fakes from there and call StartPass again to act out a restart.
class SystemIdentityTest : public IdentityTest {
 protected:
  void SetUp() override {
    IdentityTest::SetUp();
    UseFakeVersion();
    UseFakeSmbios();
    UseFakeUuid();
    UseFakeShares();
    UseFakeClock();
    g_fakes.smbios.structure = SystemStructure(27, kSmbiosUuid);
    // The fields are in SYSTEMTIME order, so the second 3 is the day of the week and 15 is the
    // day: 15 March 2006, 09:30:45.500.
    g_fakes.localTime = {2006, 3, 3, 15, 9, 30, 45, 500};
  }

  // A start: the data area zeroed as StartAgent leaves it, then the start pass.
  uint32_t StartPass() {
    // Only the data area is cleared. The registry keeps its values between calls, which is what
    // makes a second call a later start of the same host.
    memset(&data_, 0, sizeof data_);
    return CollectSystemIdentity(&data_.osInfo, 1, 0);
  }
  ByteVec RecordGuid() { return Bytes(os().hostGuid, 16); }
  static bool Stored(const char* name, ByteVec* value, DWORD* type) {
    return ReadValue(TVX_IDENTITY_KEY, name, value, type);
  }
  // "UseSMBIOSGuid" and "hostGUID" as written: REG_DWORD and REG_BINARY.
  void ExpectStoredIdentity(uint32_t flag, const ByteVec& guid) {
    ByteVec value;
    DWORD type = 0;
    // A failed ASSERT leaves only this helper; the calling test goes on with its next line.
    ASSERT_TRUE(Stored("UseSMBIOSGuid", &value, &type));
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    // The switch is compared as its four bytes in memory, so the size of the stored value is
    // checked along with the number.
    EXPECT_EQ(value, Bytes(&flag, 4));
    ASSERT_TRUE(Stored("hostGUID", &value, &type));
    EXPECT_EQ(type, (DWORD)REG_BINARY);
    EXPECT_EQ(value, guid);
  }
};

// Without an identity key the SMBIOS UUID is taken if it can be read and is valid; otherwise one
// is generated. The choice is stored as UseSMBIOSGuid 1 or 0 and steers the later starts.
TEST_F(SystemIdentityTest, FirstStartTakesAValidSmbiosUuidElseGeneratesOne) {
  struct Case {
    const char* what;
    bool initOk, available, hasRecord;
    ByteVec structure;
    bool smbios;  // the SMBIOS UUID is taken
  };
  // In a type-1 structure the UUID starts at offset 8 and takes 16 bytes, so 24 is the shortest
  // length that holds it and 23 is one byte short.
  const Case cases[] = {
      {"valid UUID, shortest structure", true, true, true, SystemStructure(24, kSmbiosUuid), true},
      {"valid UUID", true, true, true, SystemStructure(27, kSmbiosUuid), true},
      {"UUID all 0xFF", true, true, true, SystemStructure(27, kOnesGuid), false},
      {"UUID all 0x00", true, true, true, SystemStructure(27, kZeroGuid), false},
      {"structure too short for the UUID", true, true, true, SystemStructure(23, kSmbiosUuid),
       false},
      {"structure of the bare header", true, true, true, SystemStructure(4, kSmbiosUuid), false},
      {"SMBIOS does not start", false, true, true, SystemStructure(27, kSmbiosUuid), false},
      {"SMBIOS not available", true, false, true, SystemStructure(27, kSmbiosUuid), false},
      {"no type-1 structure", true, true, false, SystemStructure(27, kSmbiosUuid), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the key makes every case a first start; otherwise the switch stored by the case
    // before would decide.
    DeleteKeyTree(TVX_IDENTITY_KEY);
    g_fakes.smbios = SmbiosFake();
    g_fakes.smbios.initOk = c.initOk;
    g_fakes.smbios.available = c.available;
    g_fakes.smbios.hasSystemRecord = c.hasRecord;
    g_fakes.smbios.structure = c.structure;
    // The new fake counts from the beginning, so a generated GUID is FakeUuidBytes(1) in each
    // case.
    g_fakes.uuid = UuidFake();
    ASSERT_EQ(StartPass(), 0u);
    ByteVec expected = c.smbios ? kSmbiosUuid : FakeUuidBytes(1);
    EXPECT_EQ(RecordGuid(), expected);
    ExpectStoredIdentity(c.smbios ? 1 : 0, expected);
    EXPECT_EQ(g_fakes.uuid.calls, c.smbios ? 0 : 1);
    // The release call is expected once in every case, also when SMBIOS did not start.
    EXPECT_EQ(g_fakes.smbios.deinitCalls, 1);
  }
  EXPECT_TRUE(Reports().empty());
}

// The first-start choice depends on the key being absent, not on the GUID being absent. A key that
// holds only ServerRole already counts as an earlier start.
TEST_F(SystemIdentityTest, KeyMadeByAServerRoleRequestGetsAGeneratedGuid) {
  WriteDword(TVX_IDENTITY_KEY, "ServerRole", 2);
  ASSERT_EQ(StartPass(), 0u);
  // The host has a valid SMBIOS UUID, but the existing key's missing switch
  // reads as 0.
  EXPECT_EQ(RecordGuid(), FakeUuidBytes(1));
  ExpectStoredIdentity(0, FakeUuidBytes(1));
  ByteVec value;
  ASSERT_TRUE(Stored("ServerRole", &value, NULL));
  // The pass adds its two values to the key and leaves the role as it was, 2 in little-endian
  // order.
  EXPECT_EQ(value, ByteVec({2, 0, 0, 0}));
}

TEST_F(SystemIdentityTest, GuidStaysTheSameAcrossStarts) {
  // A host without SMBIOS: generated once, then reused even after SMBIOS
  // turns up, since the stored switch says 0.
  g_fakes.smbios.initOk = false;
  ASSERT_EQ(StartPass(), 0u);
  ByteVec first = RecordGuid();
  EXPECT_EQ(first, FakeUuidBytes(1));
  g_fakes.smbios.initOk = true;
  // SMBIOS now offers a valid UUID in each of these starts, and the stored switch of 0 must keep
  // it out.
  for (int start = 2; start <= 4; start++) {
    SCOPED_TRACE(start);
    ASSERT_EQ(StartPass(), 0u);
    EXPECT_EQ(RecordGuid(), first);
    ExpectStoredIdentity(0, first);
  }
  // The four starts so far needed one generated GUID; the later three read it back.
  EXPECT_EQ(g_fakes.uuid.calls, 1);

  // A host with SMBIOS follows its UUID of the moment, say after a board swap.
  DeleteKeyTree(TVX_IDENTITY_KEY);
  ASSERT_EQ(StartPass(), 0u);
  EXPECT_EQ(RecordGuid(), kSmbiosUuid);
  ByteVec swapped = kSmbiosUuid;
  // Changes the last byte from 0x32 to 0x67, which gives another valid UUID.
  swapped[15] ^= 0x55;
  g_fakes.smbios.structure = SystemStructure(27, swapped);
  ASSERT_EQ(StartPass(), 0u);
  // With the switch at 1 the stored GUID is not used as a source; it is overwritten with the one
  // just read from SMBIOS.
  EXPECT_EQ(RecordGuid(), swapped);
  ExpectStoredIdentity(1, swapped);
}

TEST_F(SystemIdentityTest, ValidStoredGuidIsTakenAsStoredAndNotWrittenAgain) {
  // Stored as REG_NONE: any type is read, and the type stays, so nothing
  // wrote the value again.
  WriteDword(TVX_IDENTITY_KEY, "UseSMBIOSGuid", 0);
  WriteValue(TVX_IDENTITY_KEY, "hostGUID", REG_NONE, kStoredGuid.data(), 16);
  ASSERT_EQ(StartPass(), 0u);
  EXPECT_EQ(RecordGuid(), kStoredGuid);
  ByteVec value;
  DWORD type = 0;
  ASSERT_TRUE(Stored("hostGUID", &value, &type));
  // A new write would have left REG_BINARY here, the type the pass uses for hostGUID.
  EXPECT_EQ(type, (DWORD)REG_NONE);
  EXPECT_EQ(value, kStoredGuid);
  EXPECT_EQ(g_fakes.uuid.calls, 0);
}

// The switch is 0 in all cases, so the stored value is judged first and a GUID is generated only
// if it does not pass.
TEST_F(SystemIdentityTest, InvalidStoredGuidIsReplaced) {
  struct Case {
    const char* what;
    ByteVec stored;  // empty: no "hostGUID"
    bool replaced;
    ByteVec record;
  };
  // 17 bytes do not fit the 16-byte read, so the value is treated like a missing one, although its
  // first 16 bytes would be valid.
  ByteVec longer = kStoredGuid;
  longer.push_back(0x10);
  ByteVec shorter(kStoredGuid.begin(), kStoredGuid.begin() + 8);
  // What the record should hold for the 8-byte value. The bytes are not all zero, so the padded
  // GUID passes as valid.
  ByteVec padded = shorter;
  padded.resize(16, 0);
  const Case cases[] = {
      {"16 zero bytes", kZeroGuid, true, FakeUuidBytes(1)},
      {"16 0xFF bytes", kOnesGuid, true, FakeUuidBytes(1)},
      {"longer than 16 bytes", longer, true, FakeUuidBytes(1)},
      {"missing", {}, true, FakeUuidBytes(1)},
      // A shorter value fits the 16-byte read: its bytes, then zeros.
      {"8 bytes", shorter, false, padded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteKeyTree(TVX_IDENTITY_KEY);
    WriteDword(TVX_IDENTITY_KEY, "UseSMBIOSGuid", 0);
    if (!c.stored.empty()) {
      WriteValue(TVX_IDENTITY_KEY, "hostGUID", REG_BINARY, c.stored.data(),
                 (DWORD)c.stored.size());
    }
    g_fakes.uuid = UuidFake();
    ASSERT_EQ(StartPass(), 0u);
    EXPECT_EQ(RecordGuid(), c.record);
    // A value that passes is not rewritten: the registry still has its 8 bytes while the record
    // has 16.
    ExpectStoredIdentity(0, c.replaced ? c.record : c.stored);
    EXPECT_EQ(g_fakes.uuid.calls, c.replaced ? 1 : 0);
  }
}

// The switch is read as up to four raw bytes without regard to its type, and any nonzero result
// selects SMBIOS. The number is written back as a REG_DWORD just as it was read, so 7 stays 7.
TEST_F(SystemIdentityTest, SwitchOfAnyTypeChoosesTheSource) {
  struct Case {
    const char* what;
    DWORD type;  // REG_NONE: no "UseSMBIOSGuid"
    ByteVec data;
    uint32_t flag;  // as read and written back
  };
  // The REG_SZ "1" is the bytes 0x31 and 0, which read as 0x31 and select SMBIOS. The eight bytes
  // of the REG_QWORD do not fit, so it reads as 0 although its first byte is 1.
  const Case cases[] = {
      {"missing", REG_NONE, {}, 0},
      {"REG_DWORD 0", REG_DWORD, {0, 0, 0, 0}, 0},
      {"REG_DWORD 7", REG_DWORD, {7, 0, 0, 0}, 7},
      {"REG_SZ \"1\"", REG_SZ, {'1', 0}, 0x31},
      {"REG_SZ \"\"", REG_SZ, {0}, 0},
      {"one-byte REG_BINARY 1", REG_BINARY, {1}, 1},
      {"one-byte REG_BINARY 0", REG_BINARY, {0}, 0},
      {"REG_QWORD, too long to read", REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteKeyTree(TVX_IDENTITY_KEY);
    // With a valid stored GUID in place, a switch of 0 leads to kStoredGuid and no case has to
    // generate one.
    WriteValue(TVX_IDENTITY_KEY, "hostGUID", REG_BINARY, kStoredGuid.data(), 16);
    if (c.type != REG_NONE) {
      WriteValue(TVX_IDENTITY_KEY, "UseSMBIOSGuid", c.type, c.data.data(), (DWORD)c.data.size());
    }
    ASSERT_EQ(StartPass(), 0u);
    ByteVec expected = c.flag ? kSmbiosUuid : kStoredGuid;
    EXPECT_EQ(RecordGuid(), expected);
    ExpectStoredIdentity(c.flag, expected);
  }
  EXPECT_EQ(g_fakes.uuid.calls, 0);
}

TEST_F(SystemIdentityTest, SmbiosSwitchWithoutSmbiosKeepsAValidStoredGuid) {
  // Every way an SMBIOS UUID can be missing at a start, with the GUID that
  // an earlier start stored from SMBIOS: it stays, in the record and the
  // store.
  struct Miss {
    const char* what;
    bool initOk, available, hasRecord;
    ByteVec structure;
  };
  const Miss misses[] = {
      {"SMBIOS does not start", false, true, true, SystemStructure(27, kSmbiosUuid)},
      {"SMBIOS not available", true, false, true, SystemStructure(27, kSmbiosUuid)},
      {"no type-1 structure", true, true, false, SystemStructure(27, kSmbiosUuid)},
      {"structure too short", true, true, true, SystemStructure(23, kSmbiosUuid)},
      {"UUID all 0xFF", true, true, true, SystemStructure(27, kOnesGuid)},
  };
  for (const Miss& m : misses) {
    SCOPED_TRACE(m.what);
    DeleteKeyTree(TVX_IDENTITY_KEY);
    WriteDword(TVX_IDENTITY_KEY, "UseSMBIOSGuid", 1);
    WriteValue(TVX_IDENTITY_KEY, "hostGUID", REG_BINARY, kStoredGuid.data(), 16);
    g_fakes.smbios = SmbiosFake();
    g_fakes.smbios.initOk = m.initOk;
    g_fakes.smbios.available = m.available;
    g_fakes.smbios.hasSystemRecord = m.hasRecord;
    g_fakes.smbios.structure = m.structure;
    g_fakes.uuid = UuidFake();
    ASSERT_EQ(StartPass(), 0u);
    EXPECT_EQ(RecordGuid(), kStoredGuid);
    ExpectStoredIdentity(1, kStoredGuid);
    EXPECT_EQ(g_fakes.uuid.calls, 0);
    EXPECT_EQ(g_fakes.smbios.deinitCalls, 1);
  }
  // The switch stays on: once SMBIOS reads again, its UUID of the moment
  // is the host GUID.
  g_fakes.smbios = SmbiosFake();
  g_fakes.smbios.structure = SystemStructure(27, kSmbiosUuid);
  ASSERT_EQ(StartPass(), 0u);
  EXPECT_EQ(RecordGuid(), kSmbiosUuid);
  ExpectStoredIdentity(1, kSmbiosUuid);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SystemIdentityTest, SmbiosSwitchWithoutSmbiosOrAValidStoredGuidStoresZero) {
  // Only a stored GUID as the agent writes one stands in for SMBIOS: a
  // REG_BINARY of exactly 16 bytes that is neither all 0x00 nor all 0xFF.
  struct Case {
    const char* what;
    DWORD type;
    ByteVec stored;  // empty: no "hostGUID"
  };
  ByteVec longer = kStoredGuid;
  longer.push_back(0x10);
  ByteVec shorter(kStoredGuid.begin(), kStoredGuid.begin() + 8);
  const Case cases[] = {
      {"missing", REG_BINARY, {}},
      {"16 zero bytes", REG_BINARY, kZeroGuid},
      {"16 0xFF bytes", REG_BINARY, kOnesGuid},
      {"8 bytes", REG_BINARY, shorter},
      {"17 bytes", REG_BINARY, longer},
      {"16 bytes as REG_NONE", REG_NONE, kStoredGuid},
      {"16 bytes as REG_SZ", REG_SZ, kStoredGuid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteKeyTree(TVX_IDENTITY_KEY);
    WriteDword(TVX_IDENTITY_KEY, "UseSMBIOSGuid", 1);
    if (!c.stored.empty()) {
      WriteValue(TVX_IDENTITY_KEY, "hostGUID", c.type, c.stored.data(), (DWORD)c.stored.size());
    }
    g_fakes.smbios.initOk = false;
    g_fakes.uuid = UuidFake();
    ASSERT_EQ(StartPass(), 0u);
    EXPECT_EQ(RecordGuid(), kZeroGuid);
    ExpectStoredIdentity(1, kZeroGuid);
    EXPECT_EQ(g_fakes.uuid.calls, 0);
  }
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SystemIdentityTest, UuidCreateStatuses) {
  g_fakes.smbios.initOk = false;
  // This status means that the UUID is unique on this computer only. It is accepted like success
  // and nothing is reported.
  g_fakes.uuid.status = RPC_S_UUID_LOCAL_ONLY;
  ASSERT_EQ(StartPass(), 0u);
  EXPECT_EQ(RecordGuid(), FakeUuidBytes(1));
  ExpectStoredIdentity(0, FakeUuidBytes(1));
  EXPECT_TRUE(Reports().empty());

  // A failure is reported, and the GUID is zero in the record and the store,
  // so that the next start generates one again.
  DeleteKeyTree(TVX_IDENTITY_KEY);
  g_fakes.uuid.status = RPC_S_UUID_NO_ADDRESS;
  ASSERT_EQ(StartPass(), 0u);
  EXPECT_EQ(RecordGuid(), kZeroGuid);
  ExpectStoredIdentity(0, kZeroGuid);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(HasReportNoText(kEvUuidCreate, RPC_S_UUID_NO_ADDRESS));
  EXPECT_TRUE(Reports()[0].debug);
  // The start time is still taken.
  EXPECT_EQ(os().startMonth, 3);

  g_fakes.uuid.status = RPC_S_OK;
  ASSERT_EQ(StartPass(), 0u);
  // The fake was not reset in this test, so this is its third call. It was made because the zeros
  // stored by the failed start do not pass as a GUID.
  EXPECT_EQ(RecordGuid(), FakeUuidBytes(3));
  ExpectStoredIdentity(0, FakeUuidBytes(3));
}

TEST_F(SystemIdentityTest, StartTimeInTheDateAndTimeLayout) {
  WriteDword(TVX_WEB_AGENT_KEY, "HTTPPort", 2381);
  // The one matching share shows that a count of 0 after the start pass means not counted, rather
  // than none found.
  g_fakes.shares.names = {L"TVXIS1$"};
  ASSERT_EQ(StartPass(), 0u);
  // The year is stored high byte first: 2006 is 0x07D6, then month 3, day 0x0F, and 9, 30 and 45
  // as 0x09, 0x1E and 0x2D. The weekday and the milliseconds are dropped, and the three bytes that
  // follow stay zero.
  EXPECT_EQ(Bytes(&os().startYear, 10),
            ByteVec({0x07, 0xD6, 0x03, 0x0F, 0x09, 0x1E, 0x2D, 0, 0, 0}));
  // The start pass counts no shares.
  EXPECT_EQ(os().suiteShareCount, 0u);
  EXPECT_EQ(g_fakes.shares.calls, 0);
  EXPECT_EQ(os().httpPort, 2381u);

  // The start time is settled in the start pass only.
  g_fakes.localTime = {2007, 1, 1, 1, 0, 0, 0, 0};
  // A worker pass: the start flag is off and the running-software flag is on, so shares are
  // counted while the start time must stay at the 2006 values.
  ASSERT_EQ(CollectSystemIdentity(&data_.osInfo, 0, 1), 0u);
  EXPECT_EQ(Bytes(&os().startYear, 7), ByteVec({0x07, 0xD6, 0x03, 0x0F, 0x09, 0x1E, 0x2D}));
  EXPECT_EQ(os().suiteShareCount, 1u);
}

// Failing to open the key or to write hostGUID is reported, returned and ends the pass before the
// time is taken. A failed write of UseSMBIOSGuid is passed over without a report.
TEST_F(SystemIdentityTest, FailuresToOpenTheKeyOrWriteTheGuidEndThePass) {
  struct Case {
    const char* what;
    bool createFails;
    const char* failedValue;  // the write that fails, or null
    uint32_t result;
    uint32_t event;           // 0: no report
    bool timeTaken;
  };
  const Case cases[] = {
      {"identity key", true, NULL, ERROR_ACCESS_DENIED, kEvIdentityKey, false},
      {"hostGUID write", false, "hostGUID", ERROR_ACCESS_DENIED, kEvHostGuidWrite, false},
      {"UseSMBIOSGuid write", false, "UseSMBIOSGuid", 0, 0, true},
  };
  // The replacements below are lambdas without captures, as a plain function pointer needs. A
  // static variable can be used in them without being captured.
  static const Case* current;
  g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD z, LPSTR cl, DWORD o, REGSAM a,
                             LPSECURITY_ATTRIBUTES sa, PHKEY r, LPDWORD d) -> LONG {
    if (current->createFails && strcmp(s, TVX_IDENTITY_KEY) == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regCreateKeyEx(k, s, z, cl, o, a, sa, r, d);
  };
  g_plat.regSetValueEx = [](HKEY k, LPCSTR n, DWORD z, DWORD t, const BYTE* p, DWORD s) -> LONG {
    if (current->failedValue && strcmp(n, current->failedValue) == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regSetValueEx(k, n, z, t, p, s);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    current = &c;
    ClearReports();
    memset(&data_, 0, sizeof data_);
    // Marker values, so that the checks below can tell a field that was left alone from one that
    // was set.
    os().httpPort = 0x12345678;
    os().suiteShareCount = 77;
    EXPECT_EQ(CollectSystemIdentity(&data_.osInfo, 1, 0), c.result);
    if (c.event) {
      EXPECT_TRUE(HasReport(c.event, TVX_IDENTITY_KEY, ERROR_ACCESS_DENIED));
      EXPECT_EQ(Reports().size(), 1u);
      EXPECT_FALSE(Reports()[0].debug);
    } else {
      EXPECT_TRUE(Reports().empty());
    }
    // 0xD6 is the low byte of the year 2006; it stays 0 in the zeroed data if the pass ended
    // before the time was taken.
    EXPECT_EQ(os().startYear[1] == 0xD6, c.timeTaken);
    // The port and the share count are left alone by a failed call.
    EXPECT_EQ(os().httpPort, c.timeTaken ? 0xFFFFFFFFu : 0x12345678u);
    EXPECT_EQ(os().suiteShareCount, c.timeTaken ? 0u : 77u);
  }
}

TEST_F(SystemIdentityTest, SuiteShareNames) {
  // A name counts if it begins with TVXIS1 in any case: tvxis1$, TVXIS10 and TvXiS1 make 3. The
  // prefix inside a name, as in XTVXIS1, does not count, and a null name is skipped.
  g_fakes.shares.names = {L"tvxis1$", L"TVXIS10", L"TVXIS", L"ADMIN$", L"TvXiS1", NULL,
                          L"",        L"XTVXIS1", L"TVXIS2", L"TVXI", L"C$"};
  EXPECT_EQ(CountSuiteShares(), 3u);
  EXPECT_EQ(g_fakes.shares.freed, std::vector<void*>({g_fakes.shares.handedOut}));

  // An empty answer still comes in a buffer to free.
  g_fakes.shares = ShareFake();
  EXPECT_EQ(CountSuiteShares(), 0u);
  ASSERT_NE(g_fakes.shares.handedOut, (void*)NULL);
  EXPECT_EQ(g_fakes.shares.freed, std::vector<void*>({g_fakes.shares.handedOut}));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SystemIdentityTest, SharesThatCannotBeListedCountZero) {
  // ERROR_MORE_DATA comes with a partial list, and even then the matching share in it is not
  // counted.
  for (NET_API_STATUS status : {(NET_API_STATUS)ERROR_ACCESS_DENIED,
                                (NET_API_STATUS)ERROR_MORE_DATA}) {
    SCOPED_TRACE(status);
    ClearReports();
    g_fakes.shares = ShareFake();
    g_fakes.shares.names = {L"TVXIS1"};
    g_fakes.shares.status = status;
    g_fakes.shares.lastError = 1234;
    EXPECT_EQ(CountSuiteShares(), 0u);
    // The detail is the status NetShareEnum returned, not the last error.
    EXPECT_TRUE(HasReportNoText(kEvShareEnum, status));
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Reports()[0].debug);
    // A partial answer's buffer goes back too.
    EXPECT_EQ(g_fakes.shares.freed.size(), g_fakes.shares.handedOut ? 1u : 0u);
  }

  // Wine answers ERROR_NOT_SUPPORTED.
  g_plat.netShareEnum = PlatDefault()->netShareEnum;
  // Both calls are switched together, since a buffer must go back to the same library that handed
  // it out.
  g_plat.netApiBufferFree = PlatDefault()->netApiBufferFree;
  ClearReports();
  EXPECT_EQ(CountSuiteShares(), 0u);
  EXPECT_EQ(CountReports(kEvShareEnum), 1);
  EXPECT_TRUE(HasReportNoText(kEvShareEnum, ERROR_NOT_SUPPORTED));
}

TEST_F(SystemIdentityTest, SharesAreCountedInWorkerPassesFromNt351On) {
  struct Case {
    DWORD major, minor;
    bool counted;
  };
  // The cases put the limit for major 3 between minor 5 and 6, compared as plain numbers: 51 and 6
  // pass, 5 and 0 do not. A high minor does not help a lower major, as 2.99 shows.
  const Case cases[] = {{5, 2, true},  {4, 0, true},  {3, 51, true}, {3, 6, true},
                        {3, 5, false}, {3, 0, false}, {2, 99, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.major << "." << c.minor);
    // Set before the start pass, which saves the version that the worker passes then go by.
    g_fakes.version.major = c.major;
    g_fakes.version.minor = c.minor;
    ASSERT_EQ(StartPass(), 0u);
    g_fakes.shares = ShareFake();
    g_fakes.shares.names = {L"TVXIS1", L"tvxis1b", L"OTHER"};
    // Starting from 99 shows that on an old version the count is set to 0 and not just skipped.
    os().suiteShareCount = 99;
    ASSERT_EQ(CollectSystemIdentity(&data_.osInfo, 0, 1), 0u);
    EXPECT_EQ(os().suiteShareCount, c.counted ? 2u : 0u);
    // On versions below the limit the shares are not even listed.
    EXPECT_EQ(g_fakes.shares.calls, c.counted ? 1 : 0);
    // A pass without the running-software flag leaves the count alone.
    os().suiteShareCount = 99;
    ASSERT_EQ(CollectSystemIdentity(&data_.osInfo, 0, 0), 0u);
    EXPECT_EQ(os().suiteShareCount, 99u);
  }
}

TEST_F(SystemIdentityTest, FailedVersionCallKeepsTheSavedVersion) {
  g_fakes.version.major = 5;
  ASSERT_EQ(StartPass(), 0u);
  g_fakes.version.basicFails = true;
  ASSERT_EQ(StartPass(), 0u);
  EXPECT_TRUE(HasReportNoText(kEvVersionRead, ERROR_INVALID_PARAMETER));
  EXPECT_TRUE(Reports()[0].debug);
  g_fakes.shares.names = {L"TVXIS1"};
  ASSERT_EQ(CollectSystemIdentity(&data_.osInfo, 0, 1), 0u);
  // The count of 1 proves that version 5 from the first start was kept. A version reset to 0 by
  // the failed call would have switched counting off.
  EXPECT_EQ(os().suiteShareCount, 1u);
}

TEST_F(SystemIdentityTest, WebAgentPortOnlyFromAFourByteInteger) {
  struct Case {
    const char* what;
    bool key;
    DWORD type;  // REG_NONE: no "HTTPPort"
    ByteVec data;
    uint32_t port;
  };
  // The size must be exactly four bytes and the type must not be REG_SZ; a REG_BINARY will do. The
  // bytes are little-endian: 0x4D, 0x09 is 0x094D = 2381 and 0x90, 0x1F is 0x1F90 = 8080. A stored
  // 0 is kept as port 0, while 0xFFFFFFFF stands for no usable value.
  const Case cases[] = {
      {"no settings key", false, REG_NONE, {}, 0xFFFFFFFF},
      {"no HTTPPort", true, REG_NONE, {}, 0xFFFFFFFF},
      {"REG_DWORD 2381", true, REG_DWORD, {0x4D, 0x09, 0, 0}, 2381},
      {"REG_DWORD 0", true, REG_DWORD, {0, 0, 0, 0}, 0},
      {"4-byte REG_BINARY", true, REG_BINARY, {0x90, 0x1F, 0, 0}, 8080},
      {"2-byte REG_BINARY", true, REG_BINARY, {0x90, 0x1F}, 0xFFFFFFFF},
      {"REG_QWORD", true, REG_QWORD, {0x90, 0x1F, 0, 0, 0, 0, 0, 0}, 0xFFFFFFFF},
      {"REG_SZ", true, REG_SZ, {'8', '0', '8', '0', 0}, 0xFFFFFFFF},
      {"4-byte REG_SZ", true, REG_SZ, {'8', '0', '8', 0}, 0xFFFFFFFF},
      {"1-byte REG_DWORD", true, REG_DWORD, {0x50}, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears what the case before left, so the first case has no settings key and the second has a
    // key without the value.
    DeleteKeyTree("System\\CurrentControlSet\\Services\\TVXWebMgmt");
    if (c.key) CreateKey(TVX_WEB_AGENT_KEY);
    if (c.type != REG_NONE) {
      WriteValue(TVX_WEB_AGENT_KEY, "HTTPPort", c.type, c.data.data(), (DWORD)c.data.size());
    }
    // Read afresh in every pass, whatever the previous pass found.
    os().httpPort = 0x5A5A5A5A;
    // Both flags are off, which shows that the port is read in every kind of pass.
    ASSERT_EQ(CollectSystemIdentity(&data_.osInfo, 0, 0), 0u);
    EXPECT_EQ(os().httpPort, c.port);
  }
  // A missing or unusable port is a normal state and gives no report.
  EXPECT_TRUE(Reports().empty());
}

}  // namespace
