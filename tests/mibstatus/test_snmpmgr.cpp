// The local SNMP manager session: the library loaded once from the system
// directory under the normal default DACL, the SNMP service's state, the
// session parameters, and the three requests of one MIB entry.
#include "contract/suitemibs.h"
#include "mibstatus_fixture.h"

namespace {

class SnmpManagerTest : public MibStatusTest {
 protected:
  // The three identifiers of MIB 5, and QueryMibEntry on them.
  uint32_t Query(MibStatusEntry* entry) {
    UINT ids[3][kMibObjectIdLength];
    for (uint32_t object = 0; object < 3; object++) {
      uint32_t oid[kMibObjectIdLength];
      FillMibObjectId(oid, 5, object + 1);
      for (uint32_t k = 0; k < kMibObjectIdLength; k++) ids[object][k] = oid[k];
    }
    return QueryMibEntry(kFakeSession, entry, ids[0], kMibObjectIdLength, ids[1],
                         kMibObjectIdLength, ids[2], kMibObjectIdLength);
  }
  static ByteVec Bytes(const MibStatusEntry& e) {
    return {e.found, e.condition, e.revisionMajor, e.revisionMinor};
  }
  std::vector<std::string> Asked() {
    std::vector<std::string> oids;
    for (const SeenRequest& r : g_manager.requests) oids.push_back(r.oid);
    return oids;
  }
};

bool AllNull(const SnmpManagerApi& api) {
  return api.module == NULL && api.open == NULL && api.close == NULL && api.request == NULL;
}

// The library comes from the system directory only, by its full path (no
// LOAD_LIBRARY_SEARCH_SYSTEM32, which Windows without the loader update
// refuses), its own imports looked for from there on, with its three
// functions; a second call returns at once.
TEST_F(SnmpManagerTest, LoadsOnceFromTheSystemDirectory) {
  EXPECT_TRUE(AllNull(g_snmpManager));
  g_manager.systemDirectory = "D:\\WINNT\\system32";
  ASSERT_EQ(LoadSnmpManager(), 0u);
  EXPECT_EQ(g_manager.loadedName, "D:\\WINNT\\system32\\mgmtapi.dll");
  EXPECT_EQ(g_manager.loadFile, (HANDLE)NULL);
  EXPECT_EQ(g_manager.loadFlags, (DWORD)LOAD_WITH_ALTERED_SEARCH_PATH);
  EXPECT_EQ(g_manager.functionsAsked,
            std::vector<std::string>({"SnmpMgrOpen", "SnmpMgrClose", "SnmpMgrRequest"}));
  EXPECT_EQ(g_snmpManager.module, kFakeManagerModule);
  EXPECT_NE(g_snmpManager.open, nullptr);
  EXPECT_NE(g_snmpManager.close, nullptr);
  EXPECT_NE(g_snmpManager.request, nullptr);

  ASSERT_EQ(LoadSnmpManager(), 0u);
  EXPECT_EQ(g_manager.loadCalls, 1);
  EXPECT_EQ(g_manager.functionsAsked.size(), 3u);
}

// Without the system directory's path nothing is loaded, least of all by
// its bare name, which would search the program's and the current folder:
// the directory cannot be read, or its path and the file name do not fit.
TEST_F(SnmpManagerTest, NoSystemDirectoryPathLoadsNothing) {
  struct Case {
    const char* what;
    bool fails;
    size_t length;  // of the directory's path
    uint32_t result;
  };
  const Case cases[] = {
      {"unreadable", true, 19, ERROR_ACCESS_DENIED},
      {"path and name do not fit", false, MAX_PATH - 8, ERROR_BUFFER_OVERFLOW},
      {"longer than the buffer", false, MAX_PATH + 40, ERROR_BUFFER_OVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_manager.systemDirectoryFails = c.fails;
    g_manager.systemDirectory = "C:\\" + std::string(c.length - 3, 'd');
    g_manager.loadCalls = 0;
    EXPECT_EQ(LoadSnmpManager(), c.result);
    EXPECT_EQ(g_manager.loadCalls, 0);
    EXPECT_TRUE(AllNull(g_snmpManager));
  }
  // The longest path that fits, with its NUL, is taken whole.
  g_manager.systemDirectoryFails = false;
  g_manager.systemDirectory = "C:\\" + std::string(MAX_PATH - 13 - 3, 'd');
  ASSERT_EQ(LoadSnmpManager(), 0u);
  EXPECT_EQ(g_manager.loadedName, g_manager.systemDirectory + "\\mgmtapi.dll");
  EXPECT_EQ(g_manager.loadedName.size(), (size_t)MAX_PATH - 1);
}

// A library that does not load, or lacks a function, leaves all four null
// and is unloaded again; the look-ups stop at the first missing function.
TEST_F(SnmpManagerTest, IncompleteLibraryIsUnloaded) {
  struct Case {
    const char* missing;
    size_t asked;
  };
  const Case cases[] = {{"SnmpMgrOpen", 1}, {"SnmpMgrClose", 2}, {"SnmpMgrRequest", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    g_manager.missingFunctions = {c.missing};
    g_manager.functionsAsked.clear();
    g_manager.freeLibraryCalls = 0;
    EXPECT_EQ(LoadSnmpManager(), (uint32_t)ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(AllNull(g_snmpManager));
    EXPECT_EQ(g_manager.functionsAsked.size(), c.asked);
    EXPECT_EQ(g_manager.freeLibraryCalls, 1);
    EXPECT_EQ(g_manager.freedModule, kFakeManagerModule);
  }
  g_manager.missingFunctions.clear();
  g_manager.loadFails = true;
  g_manager.freeLibraryCalls = 0;
  EXPECT_EQ(LoadSnmpManager(), (uint32_t)ERROR_MOD_NOT_FOUND);
  EXPECT_TRUE(AllNull(g_snmpManager));
  EXPECT_EQ(g_manager.freeLibraryCalls, 0);

  // A failure that leaves no last error still reads as a failure.
  g_manager.loadError = 0;
  EXPECT_NE(LoadSnmpManager(), 0u);
  g_manager.loadFails = false;
  ASSERT_EQ(LoadSnmpManager(), 0u);
  EXPECT_EQ(g_manager.loadCalls, 6);
}

// The library loads under the process's normal default DACL: the token's
// default DACL is the same while the library initialises as before.
TEST_F(SnmpManagerTest, LoadsUnderTheNormalDefaultDacl) {
  static ByteVec s_before, s_during;
  auto readDacl = [](ByteVec* out) {
    out->clear();
    HANDLE token = NULL;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenDefaultDacl, NULL, 0, &size);
    ByteVec buffer(size ? size : 1);
    if (GetTokenInformation(token, TokenDefaultDacl, buffer.data(), size, &size)) {
      const TOKEN_DEFAULT_DACL* dacl = (const TOKEN_DEFAULT_DACL*)buffer.data();
      if (dacl->DefaultDacl != NULL) {
        const uint8_t* p = (const uint8_t*)dacl->DefaultDacl;
        out->assign(p, p + dacl->DefaultDacl->AclSize);
      } else {
        out->assign({0xDE, 0xAD});  // no default DACL at all
      }
    }
    CloseHandle(token);
  };
  readDacl(&s_before);
  if (s_before.empty()) GTEST_SKIP() << "the token's default DACL cannot be read here";
  static void (*s_read)(ByteVec*) = readDacl;
  g_manager.duringLoad = []() { s_read(&s_during); };
  ASSERT_EQ(LoadSnmpManager(), 0u);
  EXPECT_EQ(s_during, s_before);
}

// The service control manager is asked for the named service's state; each
// case is the first query of a run. The handles stay open exactly when the
// status could be read.
TEST_F(SnmpManagerTest, ServiceState) {
  struct Case {
    const char* name;
    bool scmOpens;
    bool installed;
    bool queryFails;
    DWORD state;
    uint32_t running;
  };
  const Case cases[] = {
      {"running", true, true, false, SERVICE_RUNNING, 1},
      {"stopped", true, true, false, SERVICE_STOPPED, 0},
      {"starting", true, true, false, SERVICE_START_PENDING, 0},
      {"stopping", true, true, false, SERVICE_STOP_PENDING, 0},
      {"paused", true, true, false, SERVICE_PAUSED, 0},
      {"status unreadable", true, true, true, SERVICE_RUNNING, 0},
      {"not installed", true, false, false, SERVICE_RUNNING, 0},
      {"no service control manager", false, true, false, SERVICE_STOPPED, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_manager.scmOpens = c.scmOpens;
    g_manager.serviceInstalled = c.installed;
    g_manager.queryFails = c.queryFails;
    g_manager.serviceState = c.state;
    EXPECT_EQ(IsServiceRunning("SNMP"), c.running);
    // The manager stays open while the service is not installed.
    EXPECT_EQ(g_manager.serviceHandlesOpen,
              !c.scmOpens || c.queryFails ? 0 : c.installed ? 2 : 1);
    CloseSnmpServiceHandles();
    EXPECT_EQ(g_manager.serviceHandlesOpen, 0);
  }
  EXPECT_EQ(g_manager.scmMachine, "");
  EXPECT_EQ(g_manager.scmDatabase, "ServicesActive");
  EXPECT_EQ(g_manager.scmAccess, (DWORD)GENERIC_READ);
  EXPECT_EQ(g_manager.serviceName, "SNMP");
  EXPECT_EQ(g_manager.serviceAccess, (DWORD)SERVICE_QUERY_STATUS);
}

// The handles are opened once and kept: later queries only ask the status,
// which may change between them. A query that fails closes both and
// answers "not running"; the next one opens them again. While the service
// is not installed only the manager is kept, and each query looks for the
// service again, so that one installed later is found; a service that does
// not open for another reason has the manager opened again too.
const char* const kSnmpServiceKey = "System\\CurrentControlSet\\Services\\SNMP";
TEST_F(SnmpManagerTest, ServiceHandlesKeptUntilAQueryFails) {
  EXPECT_EQ(IsServiceRunning("SNMP"), 1u);
  g_manager.serviceState = SERVICE_STOPPED;
  EXPECT_EQ(IsServiceRunning("SNMP"), 0u);
  g_manager.serviceState = SERVICE_RUNNING;
  EXPECT_EQ(IsServiceRunning("SNMP"), 1u);
  EXPECT_EQ(g_manager.scmOpenCalls, 1);
  EXPECT_EQ(g_manager.serviceOpenCalls, 1);
  EXPECT_EQ(g_manager.statusQueries, 3);
  EXPECT_EQ(g_manager.serviceHandlesOpen, 2);

  g_manager.queryFails = true;
  EXPECT_EQ(IsServiceRunning("SNMP"), 0u);
  EXPECT_EQ(g_manager.serviceHandlesOpen, 0);
  g_manager.queryFails = false;
  EXPECT_EQ(IsServiceRunning("SNMP"), 1u);
  EXPECT_EQ(g_manager.scmOpenCalls, 2);
  EXPECT_EQ(g_manager.serviceOpenCalls, 2);
  EXPECT_EQ(g_manager.serviceHandlesOpen, 2);

  CloseSnmpServiceHandles();
  EXPECT_EQ(g_manager.serviceHandlesOpen, 0);
  // Not installed: the manager says so once; later calls look for the
  // service's key, and ask the manager again only once it is there.
  g_manager.serviceInstalled = false;
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kSnmpServiceKey);
  EXPECT_EQ(IsServiceRunning("SNMP"), 0u);
  EXPECT_EQ(IsServiceRunning("SNMP"), 0u);
  EXPECT_EQ(IsServiceRunning("SNMP"), 0u);
  EXPECT_EQ(g_manager.serviceHandlesOpen, 1);
  EXPECT_EQ(g_manager.scmOpenCalls, 3);
  EXPECT_EQ(g_manager.serviceOpenCalls, 3);
  g_manager.serviceInstalled = true;
  EXPECT_EQ(IsServiceRunning("SNMP"), 0u);  // installed, but its key is not there yet
  EXPECT_EQ(g_manager.serviceOpenCalls, 3);
  HKEY service = NULL;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kSnmpServiceKey, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &service, NULL),
            ERROR_SUCCESS);
  RegCloseKey(service);
  EXPECT_EQ(IsServiceRunning("SNMP"), 1u);
  EXPECT_EQ(g_manager.scmOpenCalls, 3);
  EXPECT_EQ(g_manager.serviceOpenCalls, 4);
  EXPECT_EQ(g_manager.serviceHandlesOpen, 2);
  CloseSnmpServiceHandles();
  CloseSnmpServiceHandles();  // twice closes nothing twice
  EXPECT_EQ(g_manager.serviceHandlesOpen, 0);

  g_manager.serviceInstalled = false;
  g_manager.serviceOpenError = ERROR_ACCESS_DENIED;
  EXPECT_EQ(IsServiceRunning("SNMP"), 0u);
  EXPECT_EQ(g_manager.serviceHandlesOpen, 0);
  EXPECT_EQ(IsServiceRunning("SNMP"), 0u);
  EXPECT_EQ(g_manager.scmOpenCalls, 5);
}

// The session's result: the handle, or the last error (1 when there is
// none) with the handle null.
TEST_F(SnmpManagerTest, OpenLocalSession) {
  ASSERT_EQ(LoadSnmpManager(), 0u);
  SnmpManagerSession session = (SnmpManagerSession)1;
  ASSERT_EQ(OpenLocalSession(&session), 0u);
  EXPECT_EQ(session, kFakeSession);
  EXPECT_EQ(g_manager.agent, "127.0.0.1");
  EXPECT_EQ(g_manager.community, "tvx-test");

  g_manager.openFails = true;
  g_manager.openError = ERROR_TIMEOUT;
  EXPECT_EQ(OpenLocalSession(&session), (uint32_t)ERROR_TIMEOUT);
  EXPECT_EQ(session, (SnmpManagerSession)NULL);
  g_manager.openError = 0;
  session = (SnmpManagerSession)1;
  EXPECT_EQ(OpenLocalSession(&session), 1u);
  EXPECT_EQ(session, (SnmpManagerSession)NULL);

  // A community of 79 characters arrives whole.
  g_manager.openFails = false;
  g_manager.communityString = std::string(79, 'c');
  ASSERT_EQ(OpenLocalSession(&session), 0u);
  EXPECT_EQ(g_manager.community, std::string(79, 'c'));
}

// The three requests of one entry: an error status leaves its own byte and
// the next identifiers are still asked; a failed exchange ends the entry's
// requests; only integer answers set a byte, by their low 8 bits.
TEST_F(SnmpManagerTest, QueryMibEntry) {
  ASSERT_EQ(LoadSnmpManager(), 0u);
  const MibStatusEntry start = {9, 9, 9, 9};
  struct Case {
    const char* name;
    ScriptedAnswer a1, a2, a3;
    uint32_t result;
    size_t asked;
    ByteVec entry;
  };
  auto value = [](AsnInteger32 n, BYTE type = ASN_INTEGER) {
    ScriptedAnswer a;
    a.type = type;
    a.number = n;
    return a;
  };
  ScriptedAnswer noSuchName;
  noSuchName.kind = ScriptedAnswer::kErrorStatus;
  ScriptedAnswer genErr = noSuchName;
  genErr.errorStatus = 5;
  ScriptedAnswer timeout;
  timeout.kind = ScriptedAnswer::kExchangeFails;
  ScriptedAnswer noBinding;
  noBinding.kind = ScriptedAnswer::kNoBinding;
  const Case cases[] = {
      {"all answered", value(1), value(7), value(3), 0, 3, {1, 3, 1, 7}},
      {"noSuchName on 1", noSuchName, value(7), value(3), 0, 3, {1, 3, 9, 7}},
      {"error status on 3", value(1), value(7), genErr, 0, 3, {9, 9, 1, 7}},
      {"time-out on 2", value(1), timeout, value(3), 1, 2, {9, 9, 1, 9}},
      {"time-out on 1", timeout, value(7), value(3), 1, 1, {9, 9, 9, 9}},
      {"low 8 bits", value(0x1234), value(-1), value(256), 0, 3, {1, 0, 0x34, 0xFF}},
      {"gauge and ticks", value(2, ASN_GAUGE32), value(3, ASN_TIMETICKS), value(4, ASN_COUNTER32),
       0, 3, {1, 4, 2, 3}},
      {"string answer", value(0, ASN_OCTETSTRING), value(7), value(0, ASN_OCTETSTRING), 0, 3,
       {9, 9, 9, 7}},
      {"answer without binding", noBinding, value(7), value(3), 0, 3, {1, 3, 9, 7}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_manager.answers.clear();
    g_manager.answers[MibOid(5, 1)] = c.a1;
    g_manager.answers[MibOid(5, 2)] = c.a2;
    g_manager.answers[MibOid(5, 3)] = c.a3;
    g_manager.requests.clear();
    g_manager.listFrees = 0;
    MibStatusEntry entry = start;
    EXPECT_EQ(Query(&entry), c.result);
    EXPECT_EQ(Bytes(entry), c.entry);
    std::vector<std::string> expected = {MibOid(5, 1), MibOid(5, 2), MibOid(5, 3)};
    expected.resize(c.asked);
    EXPECT_EQ(Asked(), expected);
    EXPECT_EQ(g_manager.listFrees, (int)c.asked);
    EXPECT_TRUE(g_manager.liveBlocks.empty());
    EXPECT_FALSE(g_manager.freedUnknownBlock);
  }
}

// Without the loaded API nothing is asked and the entry stays; when the SNMP
// allocator runs out, the entry's requests end and nothing leaks.
TEST_F(SnmpManagerTest, QueryWithoutApiOrMemory) {
  MibStatusEntry entry = {9, 9, 9, 9};
  EXPECT_EQ(Query(&entry), 0u);
  EXPECT_EQ(Bytes(entry), ByteVec({9, 9, 9, 9}));
  EXPECT_TRUE(g_manager.requests.empty());

  ASSERT_EQ(LoadSnmpManager(), 0u);
  for (uint32_t object = 1; object <= 3; object++) Answer(5, object, 4);
  for (int failAt = 1; failAt <= 6; failAt++) {
    SCOPED_TRACE(failAt);
    g_manager.allocations = 0;
    g_manager.failAllocationAt = failAt;
    g_manager.requests.clear();
    entry = {0, 0, 0, 0};
    EXPECT_EQ(Query(&entry), 1u);
    EXPECT_EQ(g_manager.requests.size(), (size_t)((failAt - 1) / 2));
    EXPECT_TRUE(g_manager.liveBlocks.empty());
  }
}

}  // namespace
