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

  // Long names that sort first, each with a record of its own: passed over
  // unread, and every record after them still found.
  DeleteValue("SYSTEM\\Foreign", "MibStats");
  DeleteLink(TARVEX_HOST_PATH "\\AAAA");
  DeleteLink(TARVEX_HOST_PATH "\\Bravo");
  ClearReports();
  Agent("A012345678901234567890123456789012345678", MibStats(4, 4));         // 40 characters
  Agent("A01234567890123456789012345678901234567890123", MibStats(6, 4));    // 45
  Agent("A01234567890123456789012345678901234567", MibStats(7, 2));          // 39: fits
  ASSERT_EQ(Update(), 0u);
  Put(&expected, 7, {1, 2, 0, 0});
  EXPECT_EQ(Stored(), expected);
  EXPECT_TRUE(Reports().empty());
}

// The host's own record stays found behind a planted subkey of 45
// characters that sorts before it.
TEST_F(MibStatusTest, HostRecordFoundBehindALongSubkey) {
  Agent("Aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", MibStats(7, 4));  // 45 characters
  Agent("Host", MibStats(11, 1), Revisions(1, 22));
  ASSERT_EQ(Update(), 0u);
  ByteVec expected = ServerOnly(1);
  Put(&expected, 11, {1, 1, 1, 22});
  EXPECT_EQ(Stored(), expected);
}

// SMBIOS type 198: byte 10 of a structure of 11 bytes or more maps to a
// status code in byte 3 with flag bit 0; the access is closed in every case.
TEST_F(MibStatusTest, SmbiosStatus) {
  struct Case {
    const char* name;
    bool initOk;
    bool available;
    ByteVec structure;
    uint8_t flags;
    uint8_t status;
  };
  const Case cases[] = {
      {"byte 0", true, true, StatusStructure(11, 0), 0x01, 0},
      {"byte 1", true, true, StatusStructure(11, 1), 0x00, 0},
      {"byte 2", true, true, StatusStructure(16, 2), 0x01, 3},
      {"byte 3", true, true, StatusStructure(11, 3), 0x01, 2},
      {"byte 4", true, true, StatusStructure(11, 4), 0x00, 0},
      {"byte 255", true, true, StatusStructure(11, 255), 0x00, 0},
      {"ten bytes long", true, true, StatusStructure(10, 2), 0x00, 0},
      {"no structure", true, true, {}, 0x00, 0},
      {"not available", true, false, StatusStructure(11, 2), 0x00, 0},
      {"init fails", false, true, StatusStructure(11, 2), 0x00, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_manager.smbiosInitOk = c.initOk;
    g_manager.smbiosAvailable = c.available;
    g_manager.statusStructure = c.structure;
    g_manager.smbiosDeinits = 0;
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Stored(), ServerOnly(0, c.flags, c.status));
    EXPECT_EQ(g_manager.smbiosDeinits, 1);
  }
  EXPECT_EQ(g_manager.smbiosTypeAsked, 198);
}

// "IRC": only a value that fits the one-byte buffer and is 4 sets bit 1.
TEST_F(MibStatusTest, IrcByte) {
  struct Case {
    const char* name;
    DWORD type;
    ByteVec data;
    uint8_t flags;
  };
  const Case cases[] = {
      {"binary 04", REG_BINARY, {4}, 0x02},
      {"binary 03", REG_BINARY, {3}, 0x00},
      {"DWORD 4", REG_DWORD, {4, 0, 0, 0}, 0x00},
      {"binary 04 00", REG_BINARY, {4, 0}, 0x00},
      {"empty binary", REG_BINARY, {}, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteValue(IRC_PATH, "IRC", c.type, c.data.data(), (DWORD)c.data.size());
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Stored(), ServerOnly(0, c.flags));
  }
  DeleteKeyTree("SYSTEM\\TarvexServer");
  ASSERT_EQ(Update(), 0u);
  EXPECT_EQ(Stored(), ServerOnly());
}

// Bit 2 follows the suite share count, bit 3 the web agent's event, which
// is opened for SYNCHRONIZE, not inheritable, and closed at once.
TEST_F(MibStatusTest, ShareAndWebAgentFlags) {
  struct Case {
    uint32_t shares;
    bool web;
    uint8_t flags;
  };
  const Case cases[] = {{0, false, 0x00}, {3, false, 0x04}, {0, true, 0x08}, {1, true, 0x0C}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    os_.suiteShareCount = c.shares;
    g_manager.webAgentRunning = c.web;
    g_manager.eventCloses = 0;
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Stored(), ServerOnly(0, c.flags));
    EXPECT_EQ(g_manager.eventCloses, c.web ? 1 : 0);
  }
  EXPECT_EQ(g_manager.eventName, "TvxWebAgent running");
  EXPECT_EQ(g_manager.eventAccess, (DWORD)SYNCHRONIZE);
  EXPECT_EQ(g_manager.eventInherit, FALSE);
}

// A record for MIB 0 fills entry 0 like any other; the host signals then
// only set bits 0 and 1, set or clear bits 2 and 3, and replace byte 3 only
// with a status code.
TEST_F(MibStatusTest, RecordForMibZero) {
  Agent("Server", MibStats(0, 2), Revisions(0x0F, 7));
  ASSERT_EQ(Update(), 0u);
  EXPECT_EQ(Stored(), ServerOnly(2, 0x03, 7));

  g_manager.statusStructure = StatusStructure(11, 2);
  g_manager.webAgentRunning = true;
  os_.suiteShareCount = 1;
  Agent("Server", MibStats(0, 2), Revisions(0x00, 7));
  ASSERT_EQ(Update(), 0u);
  EXPECT_EQ(Stored(), ServerOnly(2, 0x0D, 3));
}

// The SNMP service not running: the manager library is loaded all the same
// when it is not yet, but no session is opened and the lock is not taken.
// Without the service control manager the agent is tried.
TEST_F(MibStatusTest, SnmpServiceState) {
  NoSuchNameAgent();
  Answer(1, 3, 2);
  struct Case {
    const char* name;
    bool scmOpens;
    bool installed;
    DWORD state;
    int sessions;
  };
  const Case cases[] = {
      {"stopped", true, true, SERVICE_STOPPED, 0},
      {"start pending", true, true, SERVICE_START_PENDING, 0},
      {"not installed", true, false, SERVICE_RUNNING, 0},
      {"running", true, true, SERVICE_RUNNING, 1},
      {"no service control manager", false, true, SERVICE_STOPPED, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_manager.scmOpens = c.scmOpens;
    g_manager.serviceInstalled = c.installed;
    g_manager.serviceState = c.state;
    g_manager.openCalls = 0;
    g_manager.lockWaits = 0;
    CloseSnmpServiceHandles();  // each case a run of its own
    ASSERT_EQ(UpdateAfterFirst(), 0u);
    EXPECT_EQ(g_manager.loadCalls, 1);  // once, at the first of these calls
    EXPECT_NE(g_snmpManager.open, nullptr);
    EXPECT_EQ(g_manager.openCalls, c.sessions);
    EXPECT_EQ(g_manager.lockWaits, c.sessions);
    EXPECT_EQ(Entry(Stored(), 1), c.sessions ? ByteVec({1, 2, 0, 0}) : ByteVec({0, 0, 0, 0}));
  }
}

// A manager library that cannot be loaded, or lacks a function, means no
// requests in that pass; the next pass tries the load again.
TEST_F(MibStatusTest, ManagerNotLoadedMeansNoRequests) {
  NoSuchNameAgent();
  Answer(1, 3, 2);
  g_manager.missingFunctions = {"SnmpMgrRequest"};
  ASSERT_EQ(UpdateAfterFirst(), 0u);
  EXPECT_EQ(g_manager.openCalls, 0);
  EXPECT_EQ(g_manager.lockWaits, 0);
  EXPECT_EQ(Stored(), ServerOnly());
  g_manager.missingFunctions.clear();
  g_manager.loadFails = true;
  ASSERT_EQ(Update(), 0u);
  EXPECT_EQ(g_manager.loadCalls, 2);
  EXPECT_EQ(g_manager.openCalls, 0);
  g_manager.loadFails = false;
  ASSERT_EQ(Update(), 0u);
  EXPECT_EQ(g_manager.loadCalls, 3);
  EXPECT_EQ(Entry(Stored(), 1), ByteVec({1, 2, 0, 0}));
}

// The suite's SNMP lock is waited for a bounded time; when another process
// holds it, or its name is taken by an object of another type, the pass
// does without the agent as when the SNMP service is stopped (the records
// still count, the array is stored) and says so at debug level, once until
// the lock has been had again.
TEST_F(MibStatusTest, SnmpLockThatCannotBeHadSkipsTheRequests) {
  const uint32_t kNotHad[] = {WAIT_TIMEOUT, ERROR_INVALID_HANDLE};
  Agent("Host", MibStats(11, 1), Revisions(1, 22));
  ByteVec recordsOnly = ServerOnly(1);
  Put(&recordsOnly, 11, {1, 1, 1, 22});
  ByteVec answered = recordsOnly;
  Put(&answered, 1, {1, 2, 0, 0});
  answered[1] = 2;  // the overall condition counts the answer
  NoSuchNameAgent();
  Answer(1, 3, 2);
  g_mibSnmpSkip = 0;
  for (uint32_t status : kNotHad) {
    SCOPED_TRACE(status);
    ClearReports();
    g_manager.lockStatus = status;
    for (int pass = 0; pass < 3; pass++) {
      g_manager.lockWaits = 0;
      g_manager.requests.clear();
      ASSERT_EQ(Update(), 0u);
      EXPECT_EQ(g_manager.lockWaits, 1);
      EXPECT_EQ(g_manager.lockWaitMs, (uint32_t)kSnmpLockWaitMs);
      EXPECT_EQ(g_manager.openCalls, 0);
      EXPECT_TRUE(g_manager.requests.empty());
      EXPECT_EQ(g_manager.lockReleases, 0);
      EXPECT_EQ(Stored(), recordsOnly);
    }
    ASSERT_EQ(Reports().size(), 1u);
    EXPECT_TRUE(Reports()[0].debug);
    EXPECT_TRUE(HasReport(kEvSnmpLockBusy, "TarvexSnmpMutex", status));

    // Had again: the requests are made, nothing is reported, and the next
    // miss is reported anew.
    g_manager.lockStatus = 0;
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Stored(), answered);
    EXPECT_EQ(g_manager.lockReleases, 1);
    EXPECT_EQ(Reports().size(), 1u);
    g_manager.lockReleases = 0;
    g_manager.openCalls = 0;
  }
}

// A session that cannot be opened: no requests, and the lock is given back.
TEST_F(MibStatusTest, SessionThatDoesNotOpen) {
  NoSuchNameAgent();
  Answer(1, 3, 2);
  g_manager.openFails = true;
  ASSERT_EQ(UpdateAfterFirst(), 0u);
  EXPECT_EQ(g_manager.openCalls, 1);
  EXPECT_TRUE(g_manager.requests.empty());
  EXPECT_EQ(g_manager.closeCalls, 0);
  EXPECT_EQ(g_manager.lockWaits, 1);
  EXPECT_EQ(g_manager.lockReleases, 1);
  EXPECT_EQ(Stored(), ServerOnly());
}

// Only the keys the value needs end the call, with their registry status
// and no report; a failed write returns its own status.
TEST_F(MibStatusTest, KeysThatEndTheCall) {
  Agent("Host", MibStats(11, 1), Revisions(1, 22));
  struct Case {
    const char* name;
    const char* failingKey;  // the open that fails, by either open call
  };
  const Case cases[] = {
      {"SYSTEM", "SYSTEM"},
      {"TarvexHost", "TarvexHost"},
      {"component key for writing", "TarvexHost\\Host\\Component"},
  };
  static const Case* s_case;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s_case = &c;
    g_plat.regOpenKeyEx = [](HKEY k, LPCSTR s, DWORD o, REGSAM a, PHKEY r) -> LONG {
      if (s != NULL && strcmp(s, s_case->failingKey) == 0) return ERROR_ACCESS_DENIED;
      return PlatDefault()->regOpenKeyEx(k, s, o, a, r);
    };
    g_plat.regOpenKey = [](HKEY k, LPCSTR s, PHKEY r) -> LONG {
      if (s != NULL && strcmp(s, s_case->failingKey) == 0) return ERROR_ACCESS_DENIED;
      return PlatDefault()->regOpenKey(k, s, r);
    };
    DeleteValue(COMPONENT_PATH, "MibStatusArray");
    g_manager.smbiosDeinits = 0;
    EXPECT_EQ(Update(), (uint32_t)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(Stored().empty());
  }
  g_plat.regOpenKey = PlatDefault()->regOpenKey;
  g_plat.regOpenKeyEx = PlatDefault()->regOpenKeyEx;
  EXPECT_TRUE(Reports().empty());
  // A value that cannot be set is the result, and reported as every store
  // write is: once while it stays refused.
  g_plat.regSetValueEx = [](HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD) -> LONG {
    return ERROR_DISK_FULL;
  };
  EXPECT_EQ(Update(), (uint32_t)ERROR_DISK_FULL);
  EXPECT_EQ(Update(), (uint32_t)ERROR_DISK_FULL);
  EXPECT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host\\Component", ERROR_DISK_FULL));
  g_plat.regSetValueEx = PlatDefault()->regSetValueEx;
  ClearReports();

  // A store without "TarvexHost" at all.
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
// the value write that failed and an agent's subkey that did not open, and
// the next call recovers.
TEST_F(MibStatusTest, SurvivesEveryRegistryFailurePoint) {
  Agent("Host", MibStats(11, 1), Revisions(1, 22));
  WriteValue(IRC_PATH, "IRC", REG_BINARY, "\x04", 1);
  FailRegistryCallAt(0, ERROR_ACCESS_DENIED);
  ASSERT_EQ(Update(), 0u);
  const ByteVec whole = Stored();
  int calls = RegistryCallCount();
  ASSERT_GT(calls, 8);
  int writeReports = 0;
  for (int n = 1; n <= calls; n++) {
    SCOPED_TRACE(n);
    ClearReports();
    FailRegistryCallAt(n, ERROR_ACCESS_DENIED);
    uint32_t result = Update();
    EXPECT_TRUE(result == 0 || result == (uint32_t)ERROR_ACCESS_DENIED) << result;
    FailRegistryCallAt(0, ERROR_SUCCESS);
    for (const CapturedReport& r : Reports()) {
      // The agent's own subkey that did not open is passed over (reported
      // at debug level); the array's write that failed is the result.
      bool subkey = r.code == kEvStoreKeyOpen && r.text == "TarvexHost\\Host" &&
                    r.detail == (uint32_t)ERROR_ACCESS_DENIED && r.debug;
      bool write = r.code == kEvStoreKeyOpen && r.text == "TarvexHost\\Host\\Component" &&
                   r.detail == (uint32_t)ERROR_ACCESS_DENIED && result != 0;
      EXPECT_TRUE(subkey || write) << std::hex << r.code << " " << r.text;
    }
    ASSERT_EQ(Update(), 0u);
    EXPECT_EQ(Stored(), whole);
    // The failed call's reports and the recovering call's together.
    for (const CapturedReport& r : Reports()) {
      if (r.text == "TarvexHost\\Host\\Component") writeReports++;
    }
  }
  EXPECT_EQ(writeReports, 1) << "the one value write, failed once";
}

}  // namespace
