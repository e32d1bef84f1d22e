// The MIB status array: the agents' records below "TarvexHost", the SNMP
// step and its first-pass skip, the overall condition, SMBIOS, the web
// agent's event, "IRC", the share flag, and the keys that end the call.
#include "contract/events.h"
#include "contract/suitemibs.h"
#include "store/treekey.h"
#include "mibstatus_fixture.h"

namespace {

// Agents that keep records here, and a silent SNMP agent: only the records
// show, and each asked MIB costs its first request and no more.
TEST_F(MibStatusTest, RecordsOnlyWithSilentAgent) {
  Agent("Host", MibStats(11, 1), Revisions(1, 22));
  ASSERT_EQ(Update(), 0u);
  ByteVec expected = ServerOnly(1);
  Put(&expected, 11, {1, 1, 1, 22});
  EXPECT_EQ(Stored(), expected);

  ASSERT_EQ(Update(), 0u);  // the SNMP step runs now, and nothing answers
  EXPECT_EQ(Stored(), expected);
  ASSERT_EQ(g_manager.requests.size(), 15u);
  for (size_t i = 0; i < 15; i++) EXPECT_EQ(g_manager.requests[i].oid, MibOid(kSnmpQueriedMibs[i], 1));

  // On an appliance the appliance MIB keeps its record too.
  Agent("Appliance", MibStats(21, 1), Revisions(1, 0));
  ASSERT_EQ(Update(), 0u);
  Put(&expected, 21, {1, 1, 1, 0});
  EXPECT_EQ(Stored(), expected);
  EXPECT_TRUE(Reports().empty());
}

// The first call after load asks nothing and does not even load the
// manager; the next one does. A later start in the same load asks at once.
TEST_F(MibStatusTest, FirstCallAfterLoadLeavesOutSnmp) {
  for (uint32_t object = 1; object <= 3; object++) Answer(2, object, (AsnInteger32)(4 + object));
  ASSERT_EQ(Update(), 0u);
  EXPECT_EQ(Entry(Stored(), 2), ByteVec({0, 0, 0, 0}));
  EXPECT_EQ(g_manager.loadCalls, 0);
  EXPECT_EQ(g_manager.serviceName, "");
  EXPECT_EQ(g_manager.lockWaits, 0);
  EXPECT_EQ(g_mibSnmpSkip, 0u);

  ASSERT_EQ(Update(), 0u);
  EXPECT_EQ(Entry(Stored(), 2), ByteVec({1, 7, 5, 6}));
  EXPECT_EQ(Stored()[1], 7);  // the overall condition counts the answer
  EXPECT_EQ(g_manager.loadCalls, 1);
}

// A full answering agent: 45 requests in the order of the MIB list, each a
// GET of one binding with a NULL value, the session opened with the local
// address, the community, 100 ms and one retry, and everything under the
// suite's SNMP lock; every binding list released.
TEST_F(MibStatusTest, AnsweringAgentFillsEveryAskedMib) {
  for (uint32_t i = 0; i < kSnmpQueriedMibCount; i++) {
    uint32_t mib = kSnmpQueriedMibs[i];
    Answer(mib, 1, (AsnInteger32)mib);
    Answer(mib, 2, (AsnInteger32)(mib + 100));
    Answer(mib, 3, 2);
  }
  ASSERT_EQ(UpdateAfterFirst(), 0u);
  ByteVec expected = ServerOnly(2);
  for (uint32_t i = 0; i < kSnmpQueriedMibCount; i++) {
    uint32_t mib = kSnmpQueriedMibs[i];
    Put(&expected, mib, {1, 2, (uint8_t)mib, (uint8_t)(mib + 100)});
  }
  EXPECT_EQ(Stored(), expected);

  ASSERT_EQ(g_manager.requests.size(), 45u);
  for (size_t i = 0; i < 45; i++) {
    const SeenRequest& r = g_manager.requests[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.oid, MibOid(kSnmpQueriedMibs[i / 3], (uint32_t)(i % 3 + 1)));
    EXPECT_EQ(r.pduType, 0xA0);
    EXPECT_EQ(r.bindings, 1u);
    EXPECT_EQ(r.valueType, ASN_NULL);
    EXPECT_TRUE(r.lockHeld);
    EXPECT_TRUE(r.fromAllocator);
  }
  EXPECT_EQ(MibOid(5, 3), "1.3.6.1.4.1." + std::to_string(kSuiteEnterprise) + ".5.1.3.0");
  EXPECT_EQ(g_manager.openCalls, 1);
  EXPECT_EQ(g_manager.agent, "127.0.0.1");
  EXPECT_EQ(g_manager.community, "tvx-test");
  EXPECT_EQ(g_manager.timeoutMs, 100);
  EXPECT_EQ(g_manager.retries, 1);
  EXPECT_TRUE(g_manager.lockHeldAtOpen);
  EXPECT_EQ(g_manager.closeCalls, 1);
  EXPECT_TRUE(g_manager.closedOpenSession);
  EXPECT_TRUE(g_manager.lockHeldAtClose);
  EXPECT_EQ(g_manager.lockWaits, 1);
  EXPECT_EQ(g_manager.lockReleases, 1);
  EXPECT_FALSE(g_manager.lockHeld);
  EXPECT_EQ(g_manager.listFrees, 45);
  EXPECT_TRUE(g_manager.liveBlocks.empty());
  EXPECT_FALSE(g_manager.freedUnknownBlock);
  EXPECT_EQ(g_manager.serviceName, "SNMP");
  // The service's handles are kept for the next pass, until the run ends.
  EXPECT_EQ(g_manager.serviceHandlesOpen, 2);
  CloseSnmpServiceHandles();
  EXPECT_EQ(g_manager.serviceHandlesOpen, 0);
}

// Answers overwrite the bytes a record gave; an error status for the
// condition leaves the found byte as the records left it.
TEST_F(MibStatusTest, AnswersOverRecordsAndErrorStatus) {
  Agent("Storage", MibStats(5, 2), Revisions(1, 1));
  Answer(5, 1, 3);
  Answer(5, 2, 4);
  Answer(5, 3, 5);
  Agent("Nic", MibStats(6, 3), Revisions(9, 9));
  Answer(6, 1, 2);
  Answer(6, 2, 7);
  AnswerError(6, 3);
  Answer(8, 1, 2);  // no record: the found byte stays 0
  Answer(8, 2, 7);
  AnswerError(8, 3, 5);
  ASSERT_EQ(UpdateAfterFirst(), 0u);
  ByteVec array = Stored();
  EXPECT_EQ(Entry(array, 5), ByteVec({1, 5, 3, 4}));
  EXPECT_EQ(Entry(array, 6), ByteVec({1, 3, 2, 7}));
  EXPECT_EQ(Entry(array, 8), ByteVec({0, 0, 2, 7}));
  EXPECT_EQ(array[1], 5);
}

// The overall condition: the largest of entries 1 to 22 but 15, from
// records and answers alike, compared unsigned; a record for MIB 0 gives the
// starting value.
TEST_F(MibStatusTest, OverallCondition) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint8_t, uint8_t>> records;  // MIB, condition
    uint8_t overall;
  };
  const Case cases[] = {
      {"no records", {}, 0},
      {"15 left out", {{15, 4}, {11, 1}}, 1},
      {"16 counts", {{16, 4}, {11, 1}}, 4},
      {"22 counts", {{22, 3}}, 3},
      {"unsigned", {{3, 200}, {4, 2}}, 200},
      {"MIB 0 starts it", {{0, 6}, {11, 1}}, 6},
      {"MIB 0 below others", {{0, 1}, {12, 5}}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteKeyTree(TARVEX_HOST_PATH);
    CreateKey(COMPONENT_PATH);
    int n = 0;
    for (auto [mib, condition] : c.records) {
      std::string name = "Agent" + std::to_string(n++);
      Agent(name.c_str(), MibStats(mib, condition));
    }
    ASSERT_EQ(Update(), 0u);
    ByteVec array = Stored();
    ASSERT_EQ(array.size(), 92u);
    EXPECT_EQ(array[0], 1);
    EXPECT_EQ(array[1], c.overall);
  }
  // From an answer as well.
  DeleteKeyTree(TARVEX_HOST_PATH);
  CreateKey(COMPONENT_PATH);
  NoSuchNameAgent();
  Answer(16, 3, 4);
  ASSERT_EQ(UpdateAfterFirst(), 0u);
  EXPECT_EQ(Stored()[1], 4);
}

// Records that add nothing, and records read within their own bytes: a
// short record gives 0 for the bytes it lacks, never the bytes of the
// agent read before it.
TEST_F(MibStatusTest, OtherAgentsRecordsOfAnyShape) {
  struct Case {
    const char* name;
    ByteVec mibStats;
    DWORD type;
    ByteVec revisions;
    uint32_t mib;        // entry to check; 0: the array holds entry 0 only
    ByteVec entry;
  };
  const ByteVec nine = {7, 3, 0, 0, 60, 0, 0, 0, 0};
  const ByteVec oversizedRevisions(3985, 9);
  const Case cases[] = {
      {"MIB 255", MibStats(255, 3), REG_BINARY, Revisions(1, 2), 0, {}},
      {"MIB 23", MibStats(23, 3), REG_BINARY, Revisions(1, 2), 0, {}},
      {"MIB 200", MibStats(200, 3), REG_BINARY, {}, 0, {}},
      {"nine bytes", nine, REG_BINARY, Revisions(1, 2), 0, {}},
      {"empty value", {}, REG_NONE, Revisions(1, 2), 0, {}},
      {"no revisions", MibStats(7, 3), REG_BINARY, {}, 7, {1, 3, 0, 0}},
      {"revisions too long", MibStats(7, 3), REG_BINARY, oversizedRevisions, 7, {1, 3, 0, 0}},
      {"one byte", {7}, REG_BINARY, Revisions(1, 2), 7, {1, 0, 1, 2}},
      {"one byte of revision", MibStats(7, 3), REG_BINARY, {4}, 7, {1, 3, 4, 0}},
      {"a DWORD", {7, 3, 0, 0}, REG_DWORD, Revisions(2, 5), 7, {1, 3, 2, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteKeyTree(TARVEX_HOST_PATH);
    CreateKey(COMPONENT_PATH);
    // Enumerated first: a full record of another MIB, so that stale bytes
    // would show.
    Agent("A-Full", MibStats(9, 8), Revisions(8, 8));
    Agent("B-Agent", c.mibStats, c.revisions, c.type);
    ASSERT_EQ(Update(), 0u);
    ByteVec expected = ServerOnly(8);
    Put(&expected, 9, {1, 8, 8, 8});
    if (c.mib != 0) Put(&expected, c.mib, c.entry);
    EXPECT_EQ(Stored(), expected);
  }
}

// A subkey of "TarvexHost" that does not open is passed over and the
// records enumerated after it are read: one whose ACL refuses the agent, a
// dangling registry link, a link to another program's key (whose record is
// not taken as an agent's). The first of a scan is reported once, at debug
// level, until it opens again. A name of 40 characters or more (no suite
// agent's) is passed over too.
TEST_F(MibStatusTest, ScanPassesOverSubkeysThatDoNotOpenAndLongNames) {
  Agent("Alpha", MibStats(1, 1));
  Agent("Bravo", MibStats(2, 2));
  Agent("Charlie", MibStats(3, 3));
  g_plat.regOpenKeyEx = [](HKEY k, LPCSTR s, DWORD o, REGSAM a, PHKEY r) -> LONG {
    if (s != NULL && strcmp(s, "Bravo") == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regOpenKeyEx(k, s, o, a, r);
  };
  ByteVec expected = ServerOnly(3);
  Put(&expected, 1, {1, 1, 0, 0});
  Put(&expected, 3, {1, 3, 0, 0});
  for (int pass = 0; pass < 2; pass++) {
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Stored(), expected);
  }
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(Reports()[0].debug);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Bravo", ERROR_ACCESS_DENIED));

  // Once it opens, a later fault is reported again.
  g_plat.regOpenKeyEx = PlatDefault()->regOpenKeyEx;
  ClearReports();
  ASSERT_EQ(Update(), 0u);
  EXPECT_TRUE(Reports().empty());

  // Registry links: a dangling one, and one to another program's key that
  // holds a record.
  Agent("Other", MibStats(5, 5));
  CreateKey("SYSTEM\\Foreign");
  WriteValue("SYSTEM\\Foreign", "MibStats", REG_BINARY, MibStats(9, 4).data(), 8);
  DeleteKeyTree(TARVEX_HOST_PATH "\\Bravo");
  CreateLink(TARVEX_HOST_PATH "\\AAAA", "SYSTEM\\Nowhere");
  CreateLink(TARVEX_HOST_PATH "\\Bravo", "SYSTEM\\Foreign");
  Agent("Host", MibStats(11, 1), Revisions(1, 22));
  ASSERT_EQ(Update(), 0u);
  expected = ServerOnly(5);
  Put(&expected, 1, {1, 1, 0, 0});
  Put(&expected, 3, {1, 3, 0, 0});
  Put(&expected, 5, {1, 5, 0, 0});
  Put(&expected, 11, {1, 1, 1, 22});
  EXPECT_EQ(Stored(), expected);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\AAAA", ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_FALSE(KeyExists("SYSTEM\\Nowhere"));

  // A store without "TarvexHost" at all.
  DeleteValue("SYSTEM\\Foreign", "MibStats");
  ClearReports();
  DeleteLink(TARVEX_HOST_PATH "\\AAAA");
  DeleteLink(TARVEX_HOST_PATH "\\Bravo");
  DeleteKeyTree(TARVEX_HOST_PATH);
  EXPECT_EQ(Update(), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(Reports().empty());
}

// "TarvexHost" itself a registry link to another program's key: its records
// are not read, the array is not written through it, and the call fails as
// for a "TarvexHost" that does not open.
TEST_F(MibStatusTest, TarvexHostThatIsALinkIsNotRead) {
  CreateKey("SYSTEM\\Foreign\\Host\\Component");
  WriteValue("SYSTEM\\Foreign\\Host", "MibStats", REG_BINARY, MibStats(11, 1).data(), 8);
  DeleteKeyTree(TARVEX_HOST_PATH);
  CreateLink(TARVEX_HOST_PATH, "SYSTEM\\Foreign");
  EXPECT_EQ(Update(), (uint32_t)TVX_ERROR_KEY_IS_LINK);
  EXPECT_EQ(ValueCount("SYSTEM\\Foreign\\Host\\Component"), 0);
}

// Each registry call of a call failing in turn: the call either succeeds
// with a whole array or fails with the injected error, reports nothing but
// an agent's subkey that did not open, and the next call recovers.
TEST_F(MibStatusTest, SurvivesEveryRegistryFailurePoint) {
  Agent("Host", MibStats(11, 1), Revisions(1, 22));
  WriteValue(IRC_PATH, "IRC", REG_BINARY, "\x04", 1);
  FailRegistryCallAt(0, ERROR_ACCESS_DENIED);
  ASSERT_EQ(Update(), 0u);
  const ByteVec whole = Stored();
  int calls = RegistryCallCount();
  ASSERT_GT(calls, 8);
  for (int n = 1; n <= calls; n++) {
    SCOPED_TRACE(n);
    FailRegistryCallAt(n, ERROR_ACCESS_DENIED);
    uint32_t result = Update();
    EXPECT_TRUE(result == 0 || result == (uint32_t)ERROR_ACCESS_DENIED) << result;
    FailRegistryCallAt(0, ERROR_SUCCESS);
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Stored(), whole);
  }
  for (const CapturedReport& report : Reports()) {
    EXPECT_EQ(report.code, kEvStoreKeyOpen);
    EXPECT_EQ(report.text, "TarvexHost\\Host");
  }
}

}  // namespace
