// The data area's fixed records, the start pass and the order of a pass, and
// a start walked through every registry failure point.
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include <stdlib.h>

#include "contract/events.h"
#include "contract/settings.h"
#include "contract/software.h"
#include "frame_fixture.h"
#include "frame/shared.h"
#include "hoststart.h"
#include "store/passstamp.h"
#include "store/store.h"

namespace {

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  return std::vector<uint8_t>((const uint8_t*)p, (const uint8_t*)p + n);
}

TEST(FixedRecords, MibStatsCarryTheIntervalInWholeSeconds) {
  const struct {
    uint32_t timeout;
    uint32_t seconds;
  } cases[] = {{60000, 60}, {999, 0}, {1000, 1}, {0, 0}, {4294967295u, 4294967}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    DataArea data;
    memset(&data, 0, sizeof data);
    SetFixedRecordBytes(&data, c.timeout);
    uint8_t s = (uint8_t)c.seconds, s1 = (uint8_t)(c.seconds >> 8), s2 = (uint8_t)(c.seconds >> 16),
            s3 = (uint8_t)(c.seconds >> 24);
    EXPECT_EQ(Bytes(&data.hostMibStats, 8), std::vector<uint8_t>({11, 1, 0, 0, s, s1, s2, s3}));
    EXPECT_EQ(Bytes(&data.applianceMibStats, 8),
              std::vector<uint8_t>({21, 1, 0, 0, s, s1, s2, s3}));
  }
}

TEST(FixedRecords, SoftwareRevisionsOfHostAndAppliance) {
  static DataArea data;
  memset(&data, 0, sizeof data);
  SetFixedRecordBytes(&data, 60000);
  std::vector<uint8_t> appliance = Bytes(&data.applianceRevisions, 3984);
  std::vector<uint8_t> expected(3984, 0);
  expected[0] = 1;
  EXPECT_EQ(appliance, expected);

  std::vector<uint8_t> host = Bytes(&data.hostRevisions, 3984);
  EXPECT_EQ(host[0], 1);
  EXPECT_EQ(host[1], 22);
}

class RefreshTest : public FrameTest {};

TEST_F(RefreshTest, StartPassStoresTheRecordsByteForByte) {
  Settings(60000);
  ASSERT_EQ(Start(), 0u);
  std::vector<uint8_t> value;
  DWORD type = 0;

  ASSERT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host", "SoftwareRevisions", &value, &type));
  EXPECT_EQ(type, (DWORD)REG_BINARY);
  std::vector<uint8_t> expected(3984, 0);
  expected[0] = 1;
  expected[1] = 22;
  expected[2] = 1;
  memcpy(&expected[4], "TVXMHOST.DLL", 12);
  memcpy(&expected[132], " 7.40", 5);
  memcpy(&expected[146], "Tarvex Host Agent", 17);
  EXPECT_EQ(value, expected);

  ASSERT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host", "MibStats", &value, &type));
  EXPECT_EQ(value, std::vector<uint8_t>({11, 1, 0, 0, 60, 0, 0, 0}));

  // The shared trap text goes back into the store, 255 bytes of it.
  ASSERT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap", "TrapData", &value,
                        &type));
  EXPECT_EQ(value, std::vector<uint8_t>(255, 0));
  ASSERT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host\\Component\\AppError", "AppError", &value,
                        &type));
  EXPECT_EQ(value, std::vector<uint8_t>(255, 0));
  ASSERT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host\\Component\\CriticalSoftwareUpdate",
                        "CriticalSoftwareUpdateData", &value, &type));
  EXPECT_EQ(value, std::vector<uint8_t>(513, 0));
  ASSERT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host\\Component", "OSInformation", &value, &type));
  EXPECT_EQ(value.size(), 824u);
  EXPECT_FALSE(KeyExists("SYSTEM\\TarvexHost\\Appliance"));
}

TEST_F(RefreshTest, StartPassStoresTheSharedTrapTextOverAnOlderTrap) {
  Settings(60000);
  const char text[] = "disk array degraded";
  memcpy(g_shared.trapText, text, sizeof text);
  ASSERT_EQ(Start(), 0u);
  std::vector<uint8_t> value;
  ASSERT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap", "TrapData", &value,
                        NULL));
  std::vector<uint8_t> expected(255, 0);
  memcpy(expected.data(), text, sizeof text - 1);
  EXPECT_EQ(value, expected);
}

TEST_F(RefreshTest, TimedPassesSkipTheOncePerStartValues) {
  Settings(30000);
  ASSERT_EQ(Start(), 0u);
  ClearWrites();
  ASSERT_EQ(SubServiceControl(kCodeRun, NULL), 0u);
  RunFor(60000);
  std::vector<std::string> names;
  for (const ValueWrite& w : Writes()) names.push_back(w.name);
  for (const char* once : {"SoftwareRevisions", "TrapData", "CriticalSoftwareUpdateData",
                           "AppError"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), once), 0) << once;
  }
  EXPECT_EQ(std::count(names.begin(), names.end(), "OSInformation"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "MibStats"), 1);
}

TEST_F(RefreshTest, ApplianceGetsItsOwnRecords) {
  g_plat.isAppliance = []() { return 1; };
  Settings(60000);
  ASSERT_EQ(Start(), 0u);
  EXPECT_TRUE(IsVolatileKey("SYSTEM\\TarvexHost\\Appliance"));
  EXPECT_TRUE(IsVolatileKey("SYSTEM\\TarvexHost\\Appliance\\Component"));
  std::vector<uint8_t> value;
  ASSERT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Appliance", "MibStats", &value, NULL));
  EXPECT_EQ(value, std::vector<uint8_t>({21, 1, 0, 0, 60, 0, 0, 0}));
  ASSERT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Appliance", "SoftwareRevisions", &value, NULL));
  std::vector<uint8_t> expected(3984, 0);
  expected[0] = 1;
  EXPECT_EQ(value, expected);
}

TEST_F(RefreshTest, MissingGenericTrapKeyEndsTheStartPass) {
  Settings(60000);
  ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
  DeleteKeyTree("SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap");
  ClearWrites();
  static DataArea data;
  memset(&data, 0, sizeof data);
  SetFixedRecordBytes(&data, 60000);
  EXPECT_EQ(RefreshHostData(&data, kPassStart), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\GenericTrap",
                        ERROR_FILE_NOT_FOUND));
  // Only the step before it wrote anything, and then the stamp that ends
  // every pass, whole or not.
  std::vector<std::string> names;
  for (const ValueWrite& w : Writes()) names.push_back(w.name);
  EXPECT_EQ(names, std::vector<std::string>({"SoftwareRevisions", "PassStamp"}));
  EXPECT_EQ(g_firstPassFlag, 0u);
}

TEST_F(RefreshTest, MissingTrapKeyMakesTheStartFail) {
  // The start creates its keys anew, so the key must vanish between the key
  // creation and the first pass: fail its open.
  Settings(60000);
  g_plat.regOpenKey = [](HKEY k, LPCSTR s, PHKEY r) -> LONG {
    if (strstr(s, "GenericTrap")) return ERROR_FILE_NOT_FOUND;
    return PlatDefault()->regOpenKey(k, s, r);
  };
  EXPECT_EQ(Start(), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(g_HostContext.workerThread, (HANDLE)NULL);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\GenericTrap",
                        ERROR_FILE_NOT_FOUND));
}

// The order of the running-software and client steps, seen through the
// task list and the listing of the client drop directory. Pickup is on and
// its directory is a fake one: the listing finds nothing.
class PassOrderTest : public WithHostPasses<ScenarioTest> {
 protected:
  void SetUp() override {
    WithHostPasses<ScenarioTest>::SetUp();
    calls_.clear();
    failNode_ = false;
    WriteString(TVX_HOST_SETTINGS_KEY, "ClientIni", "1");
    g_plat.netShareGetInfo = [](LMSTR, LMSTR, DWORD, LPBYTE*) -> NET_API_STATUS {
      return NERR_NetNameNotFound;
    };
    g_plat.expandEnvironmentStrings = [](LPCSTR, LPSTR out, DWORD size) -> DWORD {
      static const char kDirectory[] = "C:\\tvxclients";
      snprintf(out, size, "%s", kDirectory);
      return (DWORD)sizeof kDirectory;
    };
    g_plat.findFirstFile = [](LPCSTR, LPWIN32_FIND_DATAA) -> HANDLE {
      calls_.push_back("client files");
      return INVALID_HANDLE_VALUE;
    };
    // One task; with failNode_ its node cannot be allocated, which ends
    // the pass on the software step.
    g_plat.getTaskList = [](uint32_t* count) -> void* {
      calls_.push_back("task list");
      uint8_t* block = (uint8_t*)calloc(1, kTaskEntrySize);
      memcpy(block + kTaskNameOffset, "a.exe", 5);
      *count = 1;
      if (failNode_) FailAllocationAt(1);
      return block;
    };
  }

  static inline std::vector<std::string> calls_;
  static inline bool failNode_;
};

TEST_F(PassOrderTest, RunningSoftwareComesBeforeTheClientFiles) {
  ASSERT_EQ(Start(), 0u);
  // The start pass has no software step.
  EXPECT_EQ(calls_, std::vector<std::string>({"client files"}));
  calls_.clear();
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_EQ(calls_, std::vector<std::string>({"task list", "client files"}));
}

TEST_F(PassOrderTest, PassThatEndsOnTheSoftwareStepTakesNoClientFile) {
  ASSERT_EQ(Start(), 0u);
  calls_.clear();
  failNode_ = true;
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), (uint32_t)kEvNodeAlloc);
  EXPECT_EQ(calls_, std::vector<std::string>({"task list"}));
  // The next pass takes them.
  failNode_ = false;
  FailAllocationAt(0);
  calls_.clear();
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_EQ(calls_, std::vector<std::string>({"task list", "client files"}));
}

// The store deleted while the agent runs: the next timed pass makes every
// key of the start again, with one report, and writes its values; set
// requests and user traps find their key again. A second pass has nothing
// to make and reports nothing.
class StoreHealTest : public WithHostPasses<ScenarioTest> {
 protected:
  void SetUp() override {
    WithHostPasses<ScenarioTest>::SetUp();
    ResetStoreHealState();
  }
  static void ExpectStartKeys() {
    for (const char* key : {"SYSTEM\\TarvexHost\\Host", "SYSTEM\\TarvexHost\\Host\\Component\\CPUUsage",
                            "SYSTEM\\TarvexHost\\Host\\Component\\FileSystem",
                            "SYSTEM\\TarvexHost\\Host\\Component\\SoftwareRunning",
                            "SYSTEM\\TarvexHost\\Host\\Component\\SoftwareRunningTrap",
                            "SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap",
                            "SYSTEM\\TarvexHost\\Host\\Component\\CriticalSoftwareUpdate",
                            "SYSTEM\\TarvexHost\\Host\\Component\\SoftwareVersion",
                            "SYSTEM\\TarvexHost\\Host\\Component\\AppError"}) {
      EXPECT_TRUE(IsVolatileKey(key)) << key;
    }
  }
};

TEST_F(StoreHealTest, ATimedPassMakesTheDeletedStoreAgainOnce) {
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  DeleteKeyTree("SYSTEM\\TarvexHost");
  DeleteKeyTree("SYSTEM\\TarvexPermanent");
  char text[kTrapDataSize] = "after the store came back";
  EXPECT_EQ(StoreTrapData(text), (uint32_t)ERROR_FILE_NOT_FOUND);
  ClearReports();
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  ExpectStartKeys();
  EXPECT_EQ(CountReports(kEvStoreKeysMadeAgain), 1);
  // Nine volatile keys and the client table's keys.
  EXPECT_TRUE(HasReport(kEvStoreKeysMadeAgain, "TarvexHost\\Host", 10));
  EXPECT_EQ(CountReports(kEvStoreKeyOpen), 0);
  std::vector<uint8_t> value;
  EXPECT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host", "MibStats", &value, NULL));
  EXPECT_TRUE(ReadValue("SYSTEM\\TarvexHost\\Host\\Component", "MibStatusArray", &value, NULL));
  EXPECT_TRUE(ReadValue("SYSTEM\\TarvexPermanent\\Host\\Component\\Clients", "ClientModTime", &value, NULL));
  EXPECT_FALSE(IsVolatileKey("SYSTEM\\TarvexPermanent\\Host\\Component\\Clients\\Table"));
  EXPECT_EQ(StoreTrapData(text), 0u);

  ClearReports();
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_EQ(CountReports(kEvStoreKeysMadeAgain), 0);
  EXPECT_EQ(CountReports(kEvStoreKeyOpen), 0);
  EXPECT_EQ(CountReports(kEvStoreKeyCreate), 0);

  // One key alone: only it is made again.
  DeleteKeyTree("SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap");
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_TRUE(HasReport(kEvStoreKeysMadeAgain, "TarvexHost\\Host\\Component\\GenericTrap", 1));
  EXPECT_EQ(CountReports(kEvStoreKeysMadeAgain), 1);
  EXPECT_TRUE(IsVolatileKey("SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap"));
}

// The registry opens of a pass, counted through the platform table: the
// key paths each open names, and the handles opened and not yet closed.
struct OpenCount {
  static inline std::vector<std::string> paths;
  static inline int live = 0;
  static void Install() {
    paths.clear();
    live = 0;
    g_plat.regOpenKey = [](HKEY k, LPCSTR s, PHKEY r) -> LONG {
      paths.push_back(s != NULL ? s : "");
      LONG status = PlatDefault()->regOpenKey(k, s, r);
      if (status == ERROR_SUCCESS) live++;
      return status;
    };
    g_plat.regOpenKeyEx = [](HKEY k, LPCSTR s, DWORD o, REGSAM a, PHKEY r) -> LONG {
      paths.push_back(s != NULL ? s : "");
      LONG status = PlatDefault()->regOpenKeyEx(k, s, o, a, r);
      if (status == ERROR_SUCCESS) live++;
      return status;
    };
    g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD r, LPSTR c, DWORD o, REGSAM a, LPSECURITY_ATTRIBUTES sa,
                               PHKEY out, LPDWORD d) -> LONG {
      paths.push_back(s != NULL ? s : "");
      LONG status = PlatDefault()->regCreateKeyEx(k, s, r, c, o, a, sa, out, d);
      if (status == ERROR_SUCCESS) live++;
      return status;
    };
    g_plat.regCloseKey = [](HKEY k) -> LONG {
      live--;
      return PlatDefault()->regCloseKey(k);
    };
  }
  static int Opens(const std::string& path) { return (int)std::count(paths.begin(), paths.end(), path); }
};

// A steady timed pass opens "SYSTEM" once and each store key that its
// writers share once, reads the parents of the keys it would make again
// instead of opening each of those, and closes every key it opened.
TEST_F(StoreHealTest, ASteadyPassOpensEachKeyOnceAndKeepsNoneOpen) {
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  OpenCount::Install();
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  PlatReset();
  EXPECT_EQ(OpenCount::live, 0);
  EXPECT_EQ(OpenCount::Opens("SYSTEM"), 1);
  for (const char* key : {"TarvexHost", "TarvexHost\\Host", "TarvexHost\\Host\\Component",
                          "TarvexHost\\Host\\Component\\CPUUsage"}) {
    EXPECT_LE(OpenCount::Opens(key), 1) << key;
  }
  for (const char* key : {"TarvexHost\\Host\\Component\\GenericTrap", "TarvexHost\\Host\\Component\\AppError",
                          "TarvexHost\\Host\\Component\\SoftwareVersion",
                          "TarvexHost\\Host\\Component\\CriticalSoftwareUpdate",
                          "TarvexHost\\Host\\Component\\SoftwareRunningTrap",
                          "TarvexPermanent\\Host\\Component\\Clients\\Table"}) {
    EXPECT_EQ(OpenCount::Opens(key), 0) << key;
  }
  EXPECT_EQ(CountReports(kEvStoreKeysMadeAgain), 0);
}

// However a store key goes while the passes are steady (deleted alone,
// deleted with another key made in the same parent so that the number of
// subkeys stays, replaced by a link, its parent deleted with it), the next
// timed pass makes it again.
TEST_F(StoreHealTest, AKeyGoneBetweenSteadyPassesIsMadeAgainByTheNext) {
  struct Case {
    const char* what;
    const char* gone;   // the key deleted
    const char* added;  // a key made beside it, or NULL
    bool link;          // a link stands where it was
  };
#define COMPONENT_KEY "SYSTEM\\TarvexHost\\Host\\Component"
#define CLIENTS_KEY "SYSTEM\\TarvexPermanent\\Host\\Component\\Clients"
  const Case cases[] = {
      {"a trap key", COMPONENT_KEY "\\GenericTrap", NULL, false},
      {"the error key", COMPONENT_KEY "\\AppError", NULL, false},
      {"the processor rows", COMPONENT_KEY "\\CPUUsage", NULL, false},
      {"the volume rows", COMPONENT_KEY "\\FileSystem", NULL, false},
      {"the version key, another made beside it", COMPONENT_KEY "\\SoftwareVersion", COMPONENT_KEY "\\Other",
       false},
      {"the trap key of programs, a link in its place", COMPONENT_KEY "\\SoftwareRunningTrap", NULL, true},
      {"the component key", COMPONENT_KEY, NULL, false},
      {"the client table", CLIENTS_KEY "\\Table", NULL, false},
      {"the client table, another made beside it", CLIENTS_KEY "\\Table", CLIENTS_KEY "\\Other", false},
      {"the client keys", CLIENTS_KEY, NULL, false},
  };
  ASSERT_EQ(Start(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
    ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
    DeleteKeyTree(c.gone);
    if (c.added != NULL) {
      HKEY added = NULL;
      ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, c.added, 0, NULL, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL,
                                &added, NULL),
                ERROR_SUCCESS);
      RegCloseKey(added);
    }
    if (c.link) CreateLink(c.gone, "SYSTEM\\TarvexHost\\Host");
    ClearReports();
    EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
    EXPECT_TRUE(KeyExists(c.gone));
    EXPECT_FALSE(IsLink(c.gone));
    EXPECT_EQ(CountReports(kEvStoreKeysMadeAgain), 1);
    if (c.added != NULL) DeleteKeyTree(c.added);
  }
  ExpectStartKeys();
}

// A link planted where a row key belongs after the pass's look for gone
// keys (here while the volumes are listed, right before their rows are
// written) is never written through: the row write makes the key the long
// way, the link goes, the key it named keeps what it held.
TEST_F(StoreHealTest, ALinkPlantedWhereARowKeyBelongsDuringAPassIsNotWrittenThrough) {
  ASSERT_EQ(Start(), 0u);
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  HKEY foreign = NULL;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\ForeignRows", 0, NULL, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                            NULL, &foreign, NULL),
            ERROR_SUCCESS);
  RegSetValueExA(foreign, "Theirs", 0, REG_SZ, (const BYTE*)"kept", 5);
  RegCloseKey(foreign);
  static bool s_planted;
  s_planted = false;
  g_plat.getLogicalDriveStrings = [](DWORD size, LPSTR buffer) -> DWORD {
    if (!s_planted) {
      s_planted = true;
      DeleteKeyTree(COMPONENT_KEY "\\FileSystem");
      CreateLink(COMPONENT_KEY "\\FileSystem", "SYSTEM\\ForeignRows");
    }
    return PlatDefault()->getLogicalDriveStrings(size, buffer);
  };
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_TRUE(s_planted);
  EXPECT_FALSE(IsLink(COMPONENT_KEY "\\FileSystem"));
  std::vector<uint8_t> row;
  EXPECT_TRUE(ReadValue(COMPONENT_KEY "\\FileSystem", "FileSystem000", &row, NULL));
  std::vector<uint8_t> theirs;
  EXPECT_TRUE(ReadValue("SYSTEM\\ForeignRows", "Theirs", &theirs, NULL));
  EXPECT_FALSE(ReadValue("SYSTEM\\ForeignRows", "FileSystem000", &row, NULL));
  DeleteKeyTree("SYSTEM\\ForeignRows");
}

// A key that cannot be made again is reported once, not in every pass (the
// writers that need it still fail the pass as before); once it can be made,
// it is.
TEST_F(StoreHealTest, AKeyThatCannotBeMadeAgainIsReportedOnce) {
  ASSERT_EQ(Start(), 0u);
  DeleteKeyTree("SYSTEM\\TarvexHost");
  g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD r, LPSTR c, DWORD o, REGSAM a,
                             LPSECURITY_ATTRIBUTES sa, PHKEY out, LPDWORD d) -> LONG {
    // "TarvexHost\Host", made below "TarvexHost".
    if ((o & REG_OPTION_VOLATILE) && strcmp(s, "Host") == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regCreateKeyEx(k, s, r, c, o, a, sa, out, d);
  };
  ClearReports();
  EXPECT_NE(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_NE(RefreshHostData(&context_.data, kPassTimed), 0u);
  EXPECT_EQ(CountReports(kEvStoreKeyCreate), 1);
  EXPECT_TRUE(HasReport(kEvStoreKeyCreate, "TarvexHost\\Host", ERROR_ACCESS_DENIED));
  EXPECT_EQ(CountReports(kEvStoreKeysMadeAgain), 0);
  g_plat.regCreateKeyEx = PlatDefault()->regCreateKeyEx;
  ClearReports();
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  ExpectStartKeys();
  EXPECT_EQ(CountReports(kEvStoreKeysMadeAgain), 1);
}

// Walks a start through each of its registry calls failing in turn: every
// failure either leaves the start successful (value writes are not examined)
// or fails it with the injected error and a report; the next start succeeds.
TEST_F(RefreshTest, StartSurvivesEveryRegistryFailurePoint) {
  Settings(60000);
  FailRegistryCallAt(0, ERROR_ACCESS_DENIED);
  ASSERT_EQ(Start(), 0u);
  int calls = RegistryCallCount();
  ASSERT_GT(calls, 10);
  ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);

  for (int n = 1; n <= calls; n++) {
    SCOPED_TRACE(n);
    ClearReports();
    ClearWrites();
    FailRegistryCallAt(n, ERROR_ACCESS_DENIED);
    uint32_t result = Start();
    if (result == 0) {
      ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
    } else {
      EXPECT_EQ(result, (uint32_t)ERROR_ACCESS_DENIED);
      bool reported = false;
      for (const CapturedReport& r : Reports()) reported |= r.detail == ERROR_ACCESS_DENIED;
      // The MIB status array, the step after "MibStats", reports nothing:
      // its failure shows in the result only.
      bool mibStatusStep = false;
      for (const ValueWrite& w : Writes()) mibStatusStep |= w.name == "MibStats";
      EXPECT_TRUE(reported || mibStatusStep);
    }
    FailRegistryCallAt(0, ERROR_SUCCESS);
    ASSERT_EQ(Start(), 0u) << "no recovery after failure " << n;
    ASSERT_EQ(SubServiceControl(kCodeStop, NULL), 0u);
  }
}

}  // namespace

namespace {

// ---- The pass stamp -------------------------------------------------------

// The stamp that ends every pass, read back from the store.
PassStampRecord StoredStamp() {
  std::vector<uint8_t> bytes = ReadBinaryValue("SYSTEM\\TarvexHost\\Host", "PassStamp");
  PassStampRecord stamp = {};
  if (bytes.size() == sizeof stamp) memcpy(&stamp, bytes.data(), sizeof stamp);
  return stamp;
}

// A clock that moves one second at each reading, a process id and a
// process time of the test's own.
constexpr uint64_t kStampClockBase = 133500000000000000ull;  // a FILETIME in 2024
constexpr DWORD kStampProcessId = 4242;
uint64_t s_stampClock;
void WINAPI FakeFileTimeNow(LPFILETIME t) {
  s_stampClock += kFileTimePerSecond;
  t->dwLowDateTime = (DWORD)s_stampClock;
  t->dwHighDateTime = (DWORD)(s_stampClock >> 32);
}
BOOL WINAPI FakeProcessTimes(HANDLE, LPFILETIME created, LPFILETIME, LPFILETIME, LPFILETIME) {
  created->dwLowDateTime = (DWORD)kStampClockBase;
  created->dwHighDateTime = (DWORD)(kStampClockBase >> 32);
  return TRUE;
}

class PassStampTest : public FrameTest {
 protected:
  void SetUp() override {
    FrameTest::SetUp();
    ForgetPassStamp();
    s_stampClock = kStampClockBase;
    g_plat.getSystemTimeAsFileTime = FakeFileTimeNow;
    g_plat.getCurrentProcessId = []() -> DWORD { return kStampProcessId; };
    g_plat.getProcessTimes = FakeProcessTimes;
    Settings(60000);
    ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
    memset(&data_, 0, sizeof data_);
    SetFixedRecordBytes(&data_, 60000);
  }
  void TearDown() override {
    FreeHostLists(&data_);
    ForgetPassStamp();
    FrameTest::TearDown();
  }
  static DataArea data_;
};
DataArea PassStampTest::data_;

// Every pass ends with its stamp, the last value it writes: the count goes
// up by one a pass, whole or not; a pass that ends early keeps the whole
// count and time of the one before and names its own status.
TEST_F(PassStampTest, EveryPassEndsWithItsStamp) {
  ASSERT_EQ(RefreshHostData(&data_, kPassStart), 0u);
  PassStampRecord start = StoredStamp();
  EXPECT_EQ(start.format, kPassStampFormat);
  EXPECT_EQ(start.processId, kStampProcessId);
  EXPECT_EQ(start.processCreated, kStampClockBase);
  EXPECT_EQ(start.passCount, 1u);
  EXPECT_EQ(start.wholeCount, 1u);
  EXPECT_EQ(start.lastKind, (uint32_t)kStampPassStart);
  EXPECT_EQ(start.lastResult, 0u);
  EXPECT_EQ(start.lastEnded, s_stampClock);
  EXPECT_EQ(start.lastWholeEnded, s_stampClock);
  EXPECT_EQ(start.sequenceStarted, s_stampClock);
  ASSERT_FALSE(Writes().empty());
  EXPECT_EQ(Writes().back().name, "PassStamp");

  ClearWrites();
  ASSERT_EQ(RefreshHostData(&data_, kPassTimed), 0u);
  PassStampRecord timed = StoredStamp();
  EXPECT_EQ(timed.passCount, 2u);
  EXPECT_EQ(timed.wholeCount, 2u);
  EXPECT_EQ(timed.lastKind, (uint32_t)kStampPassTimed);
  EXPECT_EQ(timed.sequenceStarted, start.sequenceStarted);
  EXPECT_GT(timed.lastWholeEnded, start.lastWholeEnded);
  EXPECT_EQ(Writes().back().name, "PassStamp");

  // The drive list fails: the pass ends at the file systems, stamped.
  g_plat.getLogicalDriveStrings = [](DWORD, LPSTR) -> DWORD {
    SetLastError(ERROR_NOT_READY);
    return 0;
  };
  uint32_t failed = RefreshHostData(&data_, kPassTimed);
  ASSERT_NE(failed, 0u);
  PassStampRecord early = StoredStamp();
  EXPECT_EQ(early.passCount, 3u);
  EXPECT_EQ(early.wholeCount, 2u);
  EXPECT_EQ(early.lastResult, failed);
  EXPECT_EQ(early.lastWholeEnded, timed.lastWholeEnded);
  EXPECT_GT(early.lastEnded, timed.lastEnded);
}

// A refused write of the stamp is the result of a pass that ran whole, and
// is reported once while it lasts, again after a success.
TEST_F(PassStampTest, ARefusedStampIsReportedOnceAndReturned) {
  static bool refuse;
  refuse = true;
  g_plat.regSetValueEx = [](HKEY k, LPCSTR n, DWORD r, DWORD t, const BYTE* d, DWORD s) -> LONG {
    if (refuse && n != NULL && strcmp(n, "PassStamp") == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regSetValueEx(k, n, r, t, d, s);
  };
  EXPECT_EQ(RefreshHostData(&data_, kPassStart), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_EQ(RefreshHostData(&data_, kPassTimed), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_EQ(CountReports(kEvPassStampWrite), 1);
  EXPECT_TRUE(HasReport(kEvPassStampWrite, "TarvexHost\\Host", ERROR_ACCESS_DENIED));
  EXPECT_TRUE(ReadBinaryValue("SYSTEM\\TarvexHost\\Host", "PassStamp").empty());
  refuse = false;
  EXPECT_EQ(RefreshHostData(&data_, kPassTimed), 0u);
  // The passes whose stamp was refused still count.
  EXPECT_EQ(StoredStamp().passCount, 3u);
  refuse = true;
  EXPECT_EQ(RefreshHostData(&data_, kPassTimed), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_EQ(CountReports(kEvPassStampWrite), 2);
}

// The host key gone (deleted by another program) and not made again: the
// stamp's own report stands beside the key healing's, each once.
TEST_F(PassStampTest, AMissingHostKeyIsReportedOnce) {
  DeleteKeyTree("SYSTEM\\TarvexHost\\Host");
  g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD r, LPSTR c, DWORD o, REGSAM a, LPSECURITY_ATTRIBUTES sa,
                             PHKEY out, LPDWORD d) -> LONG {
    // Store keys are made one level at a time: "Host" below "TarvexHost".
    if (strstr(s, "TarvexHost\\Host") != NULL || strcmp(s, "Host") == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regCreateKeyEx(k, s, r, c, o, a, sa, out, d);
  };
  EXPECT_NE(RefreshHostData(&data_, kPassTimed), 0u);
  EXPECT_NE(RefreshHostData(&data_, kPassTimed), 0u);
  int hostKeyReports = 0;
  for (const CapturedReport& r : Reports())
    hostKeyReports += r.code == kEvStoreKeyOpen && r.text == "TarvexHost\\Host";
  EXPECT_EQ(hostKeyReports, 1) << "the stamp's open failure, once";
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host", ERROR_FILE_NOT_FOUND));
}

// The count of one load of the library goes on over a stop and a later
// start, and starts again, with a new sequence, only when it is forgotten
// (the library loaded again); it goes round past 2^32 without reading 0.
TEST_F(PassStampTest, TheCountGrowsForTheWholeLoad) {
  ASSERT_EQ(RefreshHostData(&data_, kPassStart), 0u);
  ASSERT_EQ(RefreshHostData(&data_, kPassTimed), 0u);
  PassStampRecord before = StoredStamp();
  ASSERT_EQ(RefreshHostData(&data_, kPassStart), 0u);  // a later start in the same process
  PassStampRecord after = StoredStamp();
  EXPECT_EQ(after.passCount, before.passCount + 1);
  EXPECT_EQ(after.sequenceStarted, before.sequenceStarted);
  ForgetPassStamp();
  ASSERT_EQ(RefreshHostData(&data_, kPassStart), 0u);
  PassStampRecord reloaded = StoredStamp();
  EXPECT_EQ(reloaded.passCount, 1u);
  EXPECT_GT(reloaded.sequenceStarted, before.sequenceStarted);

  PassStampRecord stamp = {};
  AdvancePassStamp(&stamp, kStampPassTimed, 0, 100, 1, 50);
  stamp.passCount = 0xFFFFFFFFu;
  AdvancePassStamp(&stamp, kStampPassTimed, 5, 200, 1, 50);
  EXPECT_EQ(stamp.passCount, 1u);
  EXPECT_EQ(stamp.sequenceStarted, 100u);
  EXPECT_EQ(stamp.lastResult, 5u);
  EXPECT_EQ(stamp.lastWholeEnded, 100u);
}

}  // namespace
