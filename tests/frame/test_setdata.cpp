// Set requests and user traps, as another process makes them: the host
// mutex opened with the client rights only, the state check, the wait and
// its failures, each writable object's copy rules and store, bad values,
// and the user trap's results. The mutex is a real one of the test's own,
// handed out by the fake open; waits can be made to fail.
#include <string.h>

#include <string>
#include <vector>

#include "contract/events.h"
#include "contract/settings.h"
#include "frame/hostmutex.h"
#include "frame/setdata.h"
#include "frame/shared.h"
#include "platform/faultmemory.h"
#include "store/clienttable.h"
#include "store/store.h"
#include "support.h"

namespace {

using ByteVec = std::vector<uint8_t>;

// The reports name this key without the leading SYSTEM part, so tests that look for a store report
// spell the shorter path out instead of using this macro.
#define TRAP_PATH "SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap"
#define TABLE_PATH "SYSTEM\\TarvexPermanent\\Host\\Component\\Clients\\Table"

// Shared by the fakes, which count and record into it, and by the tests, which steer it. SetUp
// replaces it whole; a test that loops over cases has to clear the counters it checks itself,
// since they add up across calls.
struct MutexFake {
  HANDLE mutex = NULL;        // the test's own mutex, duplicated for each open
  bool exists = true;
  DWORD access = 0;
  BOOL inherit = TRUE;
  std::string name;
  int attempts = 0;
  int opens = 0;              // opens that handed out a handle
  // While this is false a wait goes to the real mutex, and waitResult and waitError have no
  // effect.
  bool forceWait = false;
  DWORD waitResult = WAIT_OBJECT_0;
  DWORD waitError = 0;        // last error set by a forced wait
  int waits = 0;
  DWORD waitMs = 0;
  // Handles are added here on open and stay listed after their close, until SetUp replaces the
  // struct. The other fakes use the list to tell the host mutex from unrelated handles.
  std::vector<HANDLE> handedOut;
  int releases = 0;
  int closes = 0;
};
MutexFake g_mutex;

HANDLE WINAPI FakeOpenMutex(DWORD access, BOOL inherit, LPCSTR name) {
  // Counted and recorded before the existence check, so attempts also covers opens that fail. A
  // test that expects no open at all has to check attempts, not opens.
  g_mutex.attempts++;
  g_mutex.access = access;
  g_mutex.inherit = inherit;
  g_mutex.name = name;
  if (!g_mutex.exists) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return NULL;
  }
  g_mutex.opens++;
  HANDLE copy = NULL;
  // The code under test closes what it gets, so it gets a duplicate; g_mutex.mutex stays valid for
  // the later checks and for TearDown. DUPLICATE_SAME_ACCESS ignores the requested rights, so
  // asking for too few would not make a later call fail here. The recorded access value is what a
  // test must compare.
  DuplicateHandle(GetCurrentProcess(), g_mutex.mutex, GetCurrentProcess(), &copy, 0, FALSE,
                  DUPLICATE_SAME_ACCESS);
  g_mutex.handedOut.push_back(copy);
  return copy;
}

bool HandedOut(HANDLE h) {
  for (HANDLE mine : g_mutex.handedOut) {
    if (mine == h) return true;
  }
  return false;
}

DWORD WINAPI FakeWait(HANDLE h, DWORD ms) {
  // Waits on other handles go straight through, uncounted, even while a result is being forced.
  if (!HandedOut(h)) return PlatDefault()->waitForSingleObject(h, ms);
  g_mutex.waits++;
  g_mutex.waitMs = ms;
  if (!g_mutex.forceWait) return PlatDefault()->waitForSingleObject(h, ms);
  // A wait that ends with WAIT_ABANDONED still makes the caller the owner. The fake therefore
  // really takes the mutex, so that the release expected from the code under test has something to
  // release. A forced time-out or failure leaves it untaken.
  if (g_mutex.waitResult == WAIT_ABANDONED) PlatDefault()->waitForSingleObject(h, 0);
  // Set last, because the real wait above may change the thread's last error. With waitError 0 the
  // caller finds a failed wait that has no error code.
  SetLastError(g_mutex.waitError);
  return g_mutex.waitResult;
}

BOOL WINAPI FakeRelease(HANDLE h) {
  if (HandedOut(h)) g_mutex.releases++;
  return PlatDefault()->releaseMutex(h);
}

BOOL WINAPI FakeClose(HANDLE h) {
  if (HandedOut(h)) g_mutex.closes++;
  return PlatDefault()->closeHandle(h);
}

// An octet-string value over bytes the test keeps.
SetRequestValue Octets(const std::string& bytes, uint8_t type = kAsnOctetString) {
  SetRequestValue value;
  memset(&value, 0, sizeof value);
  value.asnType = type;
  // The value borrows the string's bytes, so the string must outlive the use of the value. The
  // length leaves out the string's closing NUL, and a NUL inside the text counts as an ordinary
  // byte.
  value.stream = (const uint8_t*)bytes.data();
  value.length = (uint32_t)bytes.size();
  return value;
}

class SetDataTest : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    g_mutex = MutexFake();
    // Created without an owner, so the first real wait succeeds at once.
    g_mutex.mutex = CreateMutexA(NULL, FALSE, NULL);
    g_plat.openMutex = FakeOpenMutex;
    g_plat.waitForSingleObject = FakeWait;
    g_plat.releaseMutex = FakeRelease;
    g_plat.closeHandle = FakeClose;
    ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
    // Gives the store a known earlier text. Tests of refused requests compare against it to show
    // that TrapData was left alone.
    ASSERT_EQ(StoreTrapData(kOldTrap), 0u);
    g_shared.SharedState = kStateRunning;
    // Comes last, so that anything reported while the keys were set up does not count in a test
    // that expects no reports.
    ClearReports();
  }
  void TearDown() override {
    CloseHandle(g_mutex.mutex);
    ScenarioTest::TearDown();
  }

  uint32_t Set(uint32_t id, const std::string& bytes, uint8_t type = kAsnOctetString) {
    // The value lives on this stack frame and points into the caller's string. A temporary passed
    // as bytes lasts until the end of the caller's full expression, which covers the call.
    SetRequestValue value = Octets(bytes, type);
    return SubServiceSetData(id, NULL, &value);
  }
  static ByteVec TrapData() {
    ByteVec value;
    // An unreadable value comes back as an empty vector. That differs from the 255-byte texts the
    // tests expect, so a missing TrapData fails the comparison instead of passing unnoticed.
    if (!ReadValue(TRAP_PATH, "TrapData", &value, NULL)) value.clear();
    return value;
  }
  // Takes a copy of all 256 bytes, so a snapshot taken before a request can be compared with the
  // field afterwards.
  static ByteVec SharedTrapText() { return ByteVec(g_shared.trapText, g_shared.trapText + 256); }
  static ByteVec Padded(const std::string& text, size_t size) {
    ByteVec bytes(text.begin(), text.end());
    // Fills up with zeros, or cuts if the text is longer than size. Padded("abc", 255) is three
    // letters and 252 zeros. The tests use 255 for the stored trap text and 256 for the shared
    // field.
    bytes.resize(size, 0);
    return bytes;
  }
  // Every open was matched by one close, every taken mutex released.
  static void ExpectMutexGivenBack(int released) {
    // Compares running totals, so a loop that calls this for each case must first clear the
    // counters or expect the sum.
    EXPECT_EQ(g_mutex.closes, g_mutex.opens);
    EXPECT_EQ(g_mutex.releases, released);
    EXPECT_EQ(WaitForSingleObject(g_mutex.mutex, 0), WAIT_OBJECT_0);  // not held
    // Undoes the wait just above, which took the mutex for the check. Both calls go to Windows
    // directly and not through g_plat, so they leave the counters alone.
    ReleaseMutex(g_mutex.mutex);
  }

  // 13 characters, the rest zeros. Passed to Padded it turns into a string that ends at the first
  // NUL, so Padded(kOldTrap, 255) is the 13 characters and 242 zeros.
  static constexpr char kOldTrap[256] = "an older trap";
};

TEST_F(SetDataTest, OpensTheHostMutexWithTheClientRightsOnly) {
  ASSERT_EQ(Set(kSetGenericTrapText, "disk full"), 0u);
  EXPECT_EQ(g_mutex.access, (DWORD)TVX_HOST_MUTEX_CLIENT_ACCESS);
  // Spells the rights out as well, so that a changed constant fails here even though the line
  // above would still agree with it.
  EXPECT_EQ(g_mutex.access, (DWORD)(SYNCHRONIZE | MUTEX_MODIFY_STATE));
  EXPECT_FALSE(g_mutex.inherit);
  char name[ZQ_MUTEX_NAME_MAX];
  FormHostMutexName(name);
  EXPECT_EQ(g_mutex.name, name);
  // Set requests wait up to 13 seconds; user traps have a longer limit of their own, checked in
  // their test.
  EXPECT_EQ(g_mutex.waitMs, 13000u);
  ExpectMutexGivenBack(1);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SetDataTest, WithoutARunningInstanceTheResultIsThreeAndNothingIsStored) {
  memcpy(g_shared.trapText, "shared", 7);
  ByteVec shared = SharedTrapText();
  const struct {
    const char* what;
    uint32_t state;
    bool mutexExists;
  } cases[] = {
      {"never started", kStateInitial, true},
      {"started or paused", kStateStarted, true},
      {"stopped, mutex still there", kStateStopped, true},
      {"running, but no mutex", kStateRunning, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The releases counter is left out on purpose of the check: no case may take the mutex, so it
    // has to stay 0 over the whole loop.
    g_mutex.opens = g_mutex.closes = g_mutex.waits = 0;
    g_mutex.exists = c.mutexExists;
    g_shared.SharedState = c.state;
    ClearReports();
    EXPECT_EQ(Set(kSetGenericTrapText, "new text"), kSetResultNoAgent);
    EXPECT_TRUE(HasReportNoText(kEvSetRequestNoAgent, kSetGenericTrapText));
    EXPECT_EQ(Reports().size(), 1u);
    // The request is turned down before the wait. Whether the mutex was opened first is left open,
    // as long as each open has its close.
    EXPECT_EQ(g_mutex.waits, 0);
    EXPECT_EQ(TrapData(), Padded(kOldTrap, 255));
    EXPECT_EQ(SharedTrapText(), shared);
    ExpectMutexGivenBack(0);
  }
}

// An abandoned mutex counts as a failure although the wait made the caller its owner: nothing is
// stored, but the mutex must be released. After a time-out or a failed wait there is nothing to
// release.
TEST_F(SetDataTest, AWaitThatDoesNotSucceedGivesTwo) {
  const struct {
    const char* what;
    DWORD result;
    int released;  // an abandoned mutex is ours and is given back
  } cases[] = {{"time-out", WAIT_TIMEOUT, 0}, {"failed", WAIT_FAILED, 0}, {"abandoned", WAIT_ABANDONED, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_mutex.opens = g_mutex.closes = g_mutex.releases = 0;
    g_mutex.forceWait = true;
    g_mutex.waitResult = c.result;
    ClearReports();
    EXPECT_EQ(Set(kSetGenericTrapText, "new text"), kSetResultFailed);
    EXPECT_TRUE(HasReportNoText(kEvSetRequestFailed, kSetGenericTrapText));
    EXPECT_EQ(TrapData(), Padded(kOldTrap, 255));
    ExpectMutexGivenBack(c.released);
  }
}

TEST_F(SetDataTest, GenericTrapTextIsCutAt255BytesAndPaddedWithNul) {
  std::string longText(300, 'x');
  // Changing letters make a shifted or wrongly cut text visible, which a run of one letter would
  // hide. Byte 254, the last one kept, is 'U' (254 % 26 = 20); byte 255 would be 'V'.
  for (size_t i = 0; i < longText.size(); i++) longText[i] = (char)('A' + i % 26);
  memset(g_shared.trapText, 0, sizeof g_shared.trapText);
  ASSERT_EQ(Set(kSetGenericTrapText, longText), 0u);
  EXPECT_EQ(SharedTrapText(), Padded(longText.substr(0, 255), 256));  // byte 255 stays 0
  // The stored value is one byte shorter than the shared field: it holds the 255 text bytes
  // without the closing zero.
  EXPECT_EQ(TrapData(), Padded(longText.substr(0, 255), 255));

  // Ten bytes without a NUL over a longer text: exactly those ten, then NUL.
  ASSERT_EQ(Set(kSetGenericTrapText, "0123456789"), 0u);
  EXPECT_EQ(SharedTrapText(), Padded("0123456789", 256));
  EXPECT_EQ(TrapData(), Padded("0123456789", 255));

  // A NUL ends the text within the length.
  ASSERT_EQ(Set(kSetGenericTrapText, std::string("abc\0def", 7)), 0u);
  // Seven bytes were sent. The three before the NUL are kept, "def" is dropped, and 252 zeros
  // follow.
  EXPECT_EQ(TrapData(), Padded("abc", 255));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SetDataTest, GenericTrapTextWhoseKeyIsGoneFails) {
  DeleteKeyTree(TRAP_PATH);
  EXPECT_EQ(Set(kSetGenericTrapText, "text"), kSetResultFailed);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\GenericTrap", ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(HasReportNoText(kEvSetRequestFailed, kSetGenericTrapText));
  // The store fails after the mutex was taken, so this path has to release it as well.
  ExpectMutexGivenBack(1);
}

// The value name whose writes the registry refuses, as a key whose DACL
// denies KEY_SET_VALUE does to an account that may open it; null for none.
const char* g_refusedValue;

LONG WINAPI RefusingSetValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                             DWORD size) {
  // Goes by the value name alone, whatever the key. The null check on name is needed because a
  // key's default value may be written with a null name, which strcmp cannot take.
  if (g_refusedValue != NULL && name != NULL && strcmp(name, g_refusedValue) == 0) {
    return ERROR_ACCESS_DENIED;
  }
  return PlatDefault()->regSetValueEx(key, name, reserved, type, data, size);
}

// Rows ClientTable000 onwards of those names, GUID bytes 1, 2, ...
void ClientTable(const std::vector<const char*>& names) {
  // Starts from an empty table, so rows left by an earlier call cannot mix with the new ones.
  DeleteKeyTree(TABLE_PATH);
  CreateKey(TABLE_PATH);
  for (uint32_t i = 0; i < names.size(); i++) {
    ClientRow row;
    memset(&row, 0, sizeof row);
    row.index = i;
    strcpy(row.computerName, names[i]);
    memset(row.guid, (int)i + 1, sizeof row.guid);
    char value[32];
    // The row number is written as three uppercase hexadecimal digits: row 10 is ClientTable00A.
    snprintf(value, sizeof value, "ClientTable%03X", i);
    WriteValue(TABLE_PATH, value, REG_BINARY, &row, sizeof row);
  }
  // The count has to match the rows written, as it is kept apart from the table.
  g_shared.clientCount = (uint32_t)names.size();
}

// A request whose store write is refused gets the failure that a store
// error gives (2 for a set request, the registry error for a user trap),
// never 0; the store write's fault is reported once per change, and the
// request's own report comes with every failed set request.
TEST_F(SetDataTest, ARefusedStoreWriteIsAFailureNeverASuccess) {
  const struct {
    const char* what;
    const char* refused;
    const char* key;
    // Called four times per case: refused, refused again, accepted, refused. A request must
    // therefore set up whatever an accepted call uses up.
    uint32_t (*request)();
    uint32_t failure;
    uint32_t setId;  // 0: a user trap, which reports nothing of its own
  } cases[] = {
      {"generic trap text", "TrapData", "TarvexHost\\Host\\Component\\GenericTrap",
       []() -> uint32_t {
         static const std::string text = "disk full";  // outlives the request's value
         SetRequestValue value = Octets(text);
         return SubServiceSetData(kSetGenericTrapText, NULL, &value);
       },
       kSetResultFailed, kSetGenericTrapText},
      {"user trap", "TrapData", "TarvexHost\\Host\\Component\\GenericTrap",
       []() { return sendTvxUserTrap("disk full"); }, (uint32_t)ERROR_ACCESS_DENIED, 0},
      {"client removal", "ClientTable000", "TarvexPermanent\\Host\\Component\\Clients\\Table",
       []() -> uint32_t {
         // Rebuilt on each call, because the call that succeeds removes HOST1 and the next one
         // would not find it.
         ClientTable({"HOST1", "HOST2"});
         // HOST2 moves to the place of the removed HOST1, which refuses it.
         static const std::string name = "HOST1";  // outlives the request's value
         SetRequestValue value = Octets(name);
         return SubServiceSetData(kSetRemoveClient, NULL, &value);
       },
       kSetResultFailed, kSetRemoveClient},
  };
  g_plat.regSetValueEx = RefusingSetValue;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first two cases fail on the same key, and each needs its own first refusal to be
    // reported, so no fault from an earlier case may still count as standing.
    ForgetStandingFaults();
    // Must come before the store below: the previous case may have left TrapData refused, and the
    // old text could then not be written.
    g_refusedValue = nullptr;
    ASSERT_EQ(StoreTrapData(kOldTrap), 0u);
    ClearReports();
    g_refusedValue = c.refused;
    EXPECT_EQ(c.request(), c.failure);
    EXPECT_EQ(TrapData(), Padded(kOldTrap, 255));
    EXPECT_TRUE(HasReport(kEvStoreKeyOpen, c.key, ERROR_ACCESS_DENIED));
    EXPECT_EQ(c.request(), c.failure);
    // Two refusals in a row give one store report, while the set request's own report comes both
    // times.
    EXPECT_EQ(CountReports(kEvStoreKeyOpen), 1) << "the standing fault is reported again";
    EXPECT_EQ(CountReports(kEvSetRequestFailed), c.setId != 0 ? 2 : 0);
    if (c.setId != 0) {
      EXPECT_TRUE(HasReportNoText(kEvSetRequestFailed, c.setId));
    }
    // Stored once the key takes values again; refused after that, reported again.
    g_refusedValue = nullptr;
    // The accepted write ends the standing fault, so the refusal after it counts as a new change
    // and brings the store reports to two.
    EXPECT_EQ(c.request(), 0u);
    g_refusedValue = c.refused;
    EXPECT_EQ(c.request(), c.failure);
    EXPECT_EQ(CountReports(kEvStoreKeyOpen), 2);
    // Passing opens asks for one release per open, whatever the number of requests made.
    ExpectMutexGivenBack(g_mutex.opens);
    g_mutex.opens = g_mutex.closes = g_mutex.releases = 0;
  }
  // The variable is global and outlives the test, so it is put back to refusing nothing.
  g_refusedValue = nullptr;
}

TEST_F(SetDataTest, RemoveClientTakesTheFirstFifteenCharactersOfTheName) {
  ClientRow rows[2];
  const char* names[2] = {"ABCDEFGHIJKLMNO", "OTHER"};
  for (uint32_t i = 0; i < 2; i++) {
    memset(&rows[i], 0, sizeof rows[i]);
    rows[i].index = i;
    strcpy(rows[i].computerName, names[i]);
    memset(rows[i].guid, (int)i + 1, 16);
    char value[32];
    snprintf(value, sizeof value, "ClientTable%03X", i);
    WriteValue(TABLE_PATH, value, REG_BINARY, &rows[i], sizeof rows[i]);
  }
  g_shared.clientCount = 2;
  // The filler shows which bytes the request writes. The 16-byte comparison below passes only if
  // the last byte was set to zero too.
  memset(g_shared.clientName, 'Z', sizeof g_shared.clientName);
  // 20 characters, cut to the 15 of "abcdefghijklmno". They match the uppercase row, so names are
  // compared without regard to case.
  ASSERT_EQ(Set(kSetRemoveClient, "abcdefghijklmnopqrst"), 0u);
  EXPECT_EQ(ByteVec(g_shared.clientName, g_shared.clientName + 16), Padded("abcdefghijklmno", 16));
  EXPECT_EQ(g_shared.clientCount, 1u);
  ByteVec row;
  ASSERT_TRUE(ReadValue(TABLE_PATH, "ClientTable000", &row, NULL));
  // The name follows the 4-byte index in the row. OTHER has moved from row 1 to row 0, and its old
  // value is gone.
  EXPECT_STREQ((const char*)&row[4], "OTHER");
  EXPECT_FALSE(ReadValue(TABLE_PATH, "ClientTable001", &row, NULL));

  // A removal that fails fails the request.
  DeleteKeyTree(TABLE_PATH);
  EXPECT_EQ(Set(kSetRemoveClient, "OTHER"), kSetResultFailed);
  EXPECT_TRUE(HasReportNoText(kEvSetRequestFailed, kSetRemoveClient));
}

// A neighbour that keeps writing the shared client name while a removal
// runs (here at every registry open of the removal) changes neither which
// rows go nor the result.
LONG WINAPI OpenWhileNeighbourWritesTheName(HKEY key, LPCSTR subKey, PHKEY result) {
  // Cleared first, so that nothing of a longer name remains behind "NEWONE".
  memset(g_shared.clientName, 0, sizeof g_shared.clientName);
  strcpy(g_shared.clientName, "NEWONE");
  return PlatDefault()->regOpenKey(key, subKey, result);
}

TEST_F(SetDataTest, RemovalActsOnTheNameAskedForWhateverTheSharedFieldHolds) {
  // The neighbour's name is a real row here. A removal that read the shared field again would take
  // NEWONE instead of C1, and the list at the end would show it.
  const char* names[3] = {"C1", "NEWONE", "C2"};
  for (uint32_t i = 0; i < 3; i++) {
    ClientRow row;
    memset(&row, 0, sizeof row);
    row.index = i;
    strcpy(row.computerName, names[i]);
    memset(row.guid, (int)i + 1, 16);
    char value[32];
    snprintf(value, sizeof value, "ClientTable%03X", i);
    WriteValue(TABLE_PATH, value, REG_BINARY, &row, sizeof row);
  }
  g_shared.clientCount = 3;
  g_plat.regOpenKey = OpenWhileNeighbourWritesTheName;
  ASSERT_EQ(Set(kSetRemoveClient, "c1"), 0u);
  g_plat.regOpenKey = PlatDefault()->regOpenKey;
  std::vector<std::string> left;
  for (uint32_t i = 0; i < 3; i++) {
    char value[32];
    snprintf(value, sizeof value, "ClientTable%03X", i);
    ByteVec row;
    if (ReadValue(TABLE_PATH, value, &row, NULL)) left.push_back((const char*)&row[4]);
  }
  // The order matters as well: the remaining rows keep theirs. Filling the gap with the last row
  // would give C2 before NEWONE.
  EXPECT_EQ(left, std::vector<std::string>({"NEWONE", "C2"}));
  EXPECT_EQ(g_shared.clientCount, 2u);
}

TEST_F(SetDataTest, ServerRoleValuesAreCutToTheirLimits) {
  const struct {
    uint32_t id;
    const char* value;
    std::string input;
    std::string stored;  // without the NUL
  } cases[] = {
      {kSetServerRole, "ServerRole", "", ""},
      {kSetServerRole, "ServerRole", "Web server", "Web server"},
      {kSetServerRole, "ServerRole", std::string(100, 'r'), std::string(64, 'r')},
      {kSetServerRole, "ServerRole", std::string("db\0xx", 5), "db"},
      {kSetServerRoleDetail, "ServerRoleDetail", "", ""},
      {kSetServerRoleDetail, "ServerRoleDetail", "Front end of the shop", "Front end of the shop"},
      {kSetServerRoleDetail, "ServerRoleDetail", std::string(600, 'd'), std::string(512, 'd')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + std::string(" ") + std::to_string(c.input.size()));
    ASSERT_EQ(Set(c.id, c.input), 0u);
    ByteVec stored;
    DWORD type = 0;
    ASSERT_TRUE(ReadValue(TVX_IDENTITY_KEY, c.value, &stored, &type));
    EXPECT_EQ(type, (DWORD)REG_SZ);
    // An empty input is stored as a single NUL, not left out or deleted.
    EXPECT_EQ(stored, Padded(c.stored, c.stored.size() + 1));
  }
  EXPECT_FALSE(IsVolatileKey(TVX_IDENTITY_KEY));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SetDataTest, AServerRoleThatCannotBeStoredFails) {
  const struct {
    const char* what;
    bool keyFails;
  } cases[] = {{"the key cannot be created", true}, {"the value cannot be set", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Drops the refusal set by the previous case, which would otherwise still act in the next one.
    // The fake open has to be put back by hand; wait, release and close are not, so this test
    // makes no claim about their counters.
    PlatReset();
    CaptureReports();
    g_plat.openMutex = FakeOpenMutex;
    if (c.keyFails) {
      g_plat.regCreateKeyEx = [](HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY,
                                 LPDWORD) -> LONG { return ERROR_ACCESS_DENIED; };
    } else {
      g_plat.regSetValueEx = [](HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD) -> LONG {
        return ERROR_ACCESS_DENIED;
      };
    }
    ClearReports();
    EXPECT_EQ(Set(kSetServerRole, "role"), kSetResultFailed);
    EXPECT_TRUE(HasReportNoText(kEvSetRequestFailed, kSetServerRole));
  }
}

TEST_F(SetDataTest, AValueThatIsNoOctetStringChangesNothing) {
  memcpy(g_shared.trapText, "shared", 7);
  ByteVec shared = SharedTrapText();
  // A count with no row behind it. It only has to be seen unchanged at the end, showing that the
  // removal did not touch it.
  g_shared.clientCount = 1;
  for (uint32_t id : {kSetGenericTrapText, kSetRemoveClient, kSetServerRole, kSetServerRoleDetail}) {
    for (uint8_t type : {0, 2, 5, 6, 0x40, 0x41}) {
      SCOPED_TRACE(std::to_string(id) + " type " + std::to_string(type));
      ClearReports();
      EXPECT_EQ(Set(id, "HOST1", type), kSetResultFailed);
      EXPECT_TRUE(HasReportNoText(kEvSetRequestFailed, id));
    }
  }
  EXPECT_EQ(SharedTrapText(), shared);
  EXPECT_EQ(TrapData(), Padded(kOldTrap, 255));
  EXPECT_EQ(g_shared.clientCount, 1u);
  ByteVec value;
  EXPECT_FALSE(ReadValue(TVX_IDENTITY_KEY, "ServerRole", &value, NULL));
  EXPECT_FALSE(ReadValue(TVX_IDENTITY_KEY, "ServerRoleDetail", &value, NULL));
}

TEST_F(SetDataTest, AnUnknownIdentifierGivesTwo) {
  for (uint32_t id : {1121u, 0u, 1119u, 1128u, 1141u, 1144u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(id);
    ClearReports();
    EXPECT_EQ(Set(id, "text"), kSetResultFailed);
    EXPECT_TRUE(HasReportNoText(kEvSetRequestFailed, id));
    EXPECT_EQ(Reports().size(), 1u);
  }
  EXPECT_EQ(TrapData(), Padded(kOldTrap, 255));
  // Seven identifiers, seven releases: an unknown identifier is turned down after the mutex was
  // taken, not before.
  ExpectMutexGivenBack(7);
}

TEST_F(SetDataTest, NullPointersGiveTwoAndChangeNothing) {
  memcpy(g_shared.trapText, "shared", 7);
  ByteVec shared = SharedTrapText();
  EXPECT_EQ(SubServiceSetData(kSetGenericTrapText, NULL, NULL), kSetResultFailed);
  EXPECT_TRUE(HasReportNoText(kEvSetRequestFailed, kSetGenericTrapText));
  // The temporary string is gone after this statement, so stream must be replaced before the value
  // is used, as happens two lines down.
  SetRequestValue noBytes = Octets("");
  noBytes.length = 12;
  noBytes.stream = NULL;
  for (uint32_t id : {kSetGenericTrapText, kSetRemoveClient, kSetServerRole, kSetServerRoleDetail}) {
    ClearReports();
    EXPECT_EQ(SubServiceSetData(id, NULL, &noBytes), kSetResultFailed) << id;
    EXPECT_TRUE(HasReportNoText(kEvSetRequestFailed, id));
  }
  // Covers the null value and the four null streams together, since attempts is not reset in
  // between. Null pointers are found before the mutex is opened.
  EXPECT_EQ(g_mutex.attempts, 0);
  EXPECT_EQ(SharedTrapText(), shared);
  EXPECT_EQ(TrapData(), Padded(kOldTrap, 255));

  // No bytes behind a length of 0 is an empty text.
  noBytes.length = 0;
  EXPECT_EQ(SubServiceSetData(kSetGenericTrapText, NULL, &noBytes), 0u);
  EXPECT_EQ(TrapData(), ByteVec(255, 0));
}

// ---- User traps -------------------------------------------------------------

TEST_F(SetDataTest, UserTrapGoesStraightToTrapData) {
  g_shared.SharedState = kStateInitial;  // not looked at
  memcpy(g_shared.trapText, "shared", 7);
  ByteVec shared = SharedTrapText();
  std::string text(300, 'u');
  EXPECT_EQ(sendTvxUserTrap(text.c_str()), 0u);
  // 300 characters are cut to 255, which fills the value with no zero at the end. A reader must go
  // by the size.
  EXPECT_EQ(TrapData(), ByteVec(255, 'u'));
  // Unlike a set request, a user trap leaves the shared text as it was.
  EXPECT_EQ(SharedTrapText(), shared);
  EXPECT_EQ(g_mutex.access, (DWORD)TVX_HOST_MUTEX_CLIENT_ACCESS);
  EXPECT_EQ(g_mutex.waitMs, 20000u);
  ExpectMutexGivenBack(1);
  EXPECT_EQ(sendTvxUserTrap("short"), 0u);
  EXPECT_EQ(TrapData(), Padded("short", 255));
  EXPECT_TRUE(Reports().empty());
}

// The caller gets the Windows code itself, so every way to fail needs a value other than 0. The
// case without an error is the delicate one: passing on a last error of 0 would read as success,
// so ERROR_GEN_FAILURE takes its place.
TEST_F(SetDataTest, UserTrapResultsNeverReadAsSuccessWhenNothingWasStored) {
  const struct {
    const char* what;
    bool exists;
    DWORD wait;
    DWORD error;
    uint32_t result;
    int released;
  } cases[] = {
      {"no mutex", false, WAIT_OBJECT_0, 0, ERROR_FILE_NOT_FOUND, 0},
      {"time-out", true, WAIT_TIMEOUT, 0, WAIT_TIMEOUT, 0},
      {"failed wait", true, WAIT_FAILED, ERROR_INVALID_HANDLE, ERROR_INVALID_HANDLE, 0},
      {"failed wait without an error", true, WAIT_FAILED, 0, ERROR_GEN_FAILURE, 0},
      {"abandoned", true, WAIT_ABANDONED, 0, WAIT_ABANDONED, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_mutex.opens = g_mutex.closes = g_mutex.releases = 0;
    g_mutex.exists = c.exists;
    g_mutex.forceWait = true;
    g_mutex.waitResult = c.wait;
    g_mutex.waitError = c.error;
    EXPECT_EQ(sendTvxUserTrap("lost trap"), c.result);
    EXPECT_EQ(TrapData(), Padded(kOldTrap, 255));
    ExpectMutexGivenBack(c.released);
  }
  // Reports are not cleared inside the loop, so this holds for all five cases: a user trap that
  // gets no mutex tells its caller and reports nothing.
  EXPECT_TRUE(Reports().empty());
}

TEST_F(SetDataTest, UserTrapWhoseKeyIsGoneGivesTheRegistryError) {
  DeleteKeyTree(TRAP_PATH);
  // The registry error reaches the caller unchanged, where a set request would turn it into
  // kSetResultFailed.
  EXPECT_EQ(sendTvxUserTrap("trap"), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\GenericTrap", ERROR_FILE_NOT_FOUND));
  ExpectMutexGivenBack(1);
}

TEST_F(SetDataTest, UserTrapWithoutATextIsRefused) {
  EXPECT_EQ(sendTvxUserTrap(NULL), (uint32_t)ERROR_INVALID_PARAMETER);
  // The null text is refused before the mutex is opened.
  EXPECT_EQ(g_mutex.attempts, 0);
  EXPECT_EQ(TrapData(), Padded(kOldTrap, 255));
}

}  // namespace
