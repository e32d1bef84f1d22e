// End to end under Wine, with two processes: this one loads the built
// tvxmhost.dll and runs the agent through SubServiceControl; a second
// process (e2e_setdata_client.exe, or the agent host) loads the same file
// and calls SubServiceSetData and sendTvxUserTrap, reaching the instance
// through the shared section "hostdata", the host mutex and the real
// registry of the Wine prefix. Client pickup runs in the start pass, from
// the default drop directory of the prefix.
#include <windows.h>
#include <sddl.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "childproc.h"
#include "e2esettings.h"
#include "contract/clients.h"
#include "contract/keytable.h"
#include "contract/setdata.h"
#include "contract/shared_section.h"
#include "jsonparse.h"
#include "tools/agentdll.h"
#include "tools/storeread.h"

namespace {

#define E2E_SETTINGS_PATH "SOFTWARE\\TvxEndToEndClients\\Parameters"
#define TRAP_KEY "SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap"
#define CLIENTS_KEY "SYSTEM\\TarvexPermanent\\Host\\Component\\Clients"
#define ROLE_KEY "SOFTWARE\\Tarvex Vistrel Agent"
#define HOST_SETTINGS "System\\CurrentControlSet\\Services\\ZqMgHost\\TVXMHOST"
const DWORD kTestTimeoutMs = 45000;

using ByteVec = std::vector<uint8_t>;

// A request made by the second process; its result.
DWORD Request(const std::string& args) {
  std::string output;
  return RunProgram("e2e_setdata_client.exe", args, &output);
}

ByteVec ReadHklm(const char* path, const char* name, DWORD* type = NULL) {
  ByteVec data;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return data;
  DWORD size = 0;
  DWORD t = 0;
  if (RegQueryValueExA(key, name, NULL, &t, NULL, &size) == ERROR_SUCCESS) {
    data.resize(size);
    if (RegQueryValueExA(key, name, NULL, &t, data.data(), &size) != ERROR_SUCCESS) data.clear();
  }
  RegCloseKey(key);
  if (type != NULL) *type = t;
  return data;
}

ByteVec Padded(const std::string& text, size_t size) {
  ByteVec bytes(text.begin(), text.end());
  bytes.resize(size, 0);
  return bytes;
}

// The first case of the program, before this process starts any worker: no
// host mutex exists on the system, and the open's error comes back.
TEST(NoAgentYet, UserTrapBeforeAnyWorkerEverRanGetsTheOpenError) {
  char name[64];
  snprintf(name, sizeof name, "%s", TVX_HOST_MUTEX_BASE_NAME);
  HANDLE probe = OpenMutexA(SYNCHRONIZE, FALSE, name);
  if (probe != NULL) CloseHandle(probe);
  ASSERT_EQ(probe, (HANDLE)NULL) << "a host mutex exists already: another agent runs on this system";
  EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, Request("trap hello"));
  EXPECT_EQ((DWORD)kSetResultNoAgent, Request("set 1120 4 hello"));
}

class ClientsEndToEnd : public ::testing::Test {
 protected:
  static HMODULE module_;
  static SubServiceControlFn control_;
  static volatile SharedSection* shared_;

  static void SetUpTestSuite() {
    module_ = LoadAgentDll(ProgramPath(TVX_AGENT_DLL_NAME).c_str());
    if (module_ == NULL) return;
    control_ = (SubServiceControlFn)(void*)GetProcAddress(module_, TVX_CONTROL_EXPORT);
    volatile uint32_t* state = FindSharedState(module_);
    if (state != NULL)
      shared_ = (volatile SharedSection*)((volatile uint8_t*)state - offsetof(SharedSection, SharedState));
  }

  void SetUp() override {
    ASSERT_NE(nullptr, module_);
    ASSERT_NE(nullptr, control_);
    ASSERT_NE(nullptr, shared_);
    ASSERT_NO_FATAL_FAILURE(WriteAgentTimeout(E2E_SETTINGS_PATH, kTestTimeoutMs));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, E2E_SETTINGS_PATH, 0, KEY_ALL_ACCESS, &settings_));
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, CLIENTS_KEY);
  }

  void TearDown() override {
    uint32_t state = shared_ != nullptr ? shared_->SharedState : 0;
    if (control_ != nullptr && (state == kStateStarted || state == kStateRunning)) control_(4, NULL);
    if (module_ != NULL) WaitForModuleThreads(module_, 13000);
    if (settings_ != NULL) RegCloseKey(settings_);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TvxEndToEndClients");
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, CLIENTS_KEY);
    HKEY role;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ROLE_KEY, 0, KEY_ALL_ACCESS, &role) == ERROR_SUCCESS) {
      RegDeleteValueA(role, TVX_SERVER_ROLE_VALUE);
      RegDeleteValueA(role, TVX_SERVER_ROLE_DETAIL_VALUE);
      RegCloseKey(role);
    }
  }

  uint32_t Code(uint16_t code) { return control_(code, NULL); }
  uint32_t Start() { return control_(1, &settings_); }
  void StartAndRun() {
    ASSERT_EQ(0u, Start());
    ASSERT_EQ(0u, Code(2));
  }
  static ByteVec TrapData() { return ReadHklm(TRAP_KEY, "TrapData"); }
  static ByteVec SharedTrapText() {
    return ByteVec((const uint8_t*)shared_->trapText, (const uint8_t*)shared_->trapText + 256);
  }

  HKEY settings_ = NULL;
};

HMODULE ClientsEndToEnd::module_;
SubServiceControlFn ClientsEndToEnd::control_;
volatile SharedSection* ClientsEndToEnd::shared_;

TEST_F(ClientsEndToEnd, SetRequestsWhileStartedOrPausedGetThree) {
  ASSERT_EQ(0u, Start());
  ByteVec before = TrapData();
  EXPECT_EQ((DWORD)kSetResultNoAgent, Request("set 1120 4 started"));
  ASSERT_EQ(0u, Code(2));
  ASSERT_EQ(0u, Code(3));
  EXPECT_EQ((DWORD)kSetResultNoAgent, Request("set 1120 4 paused"));
  EXPECT_EQ(before, TrapData());
  // Resumed, the same request is taken.
  ASSERT_EQ(0u, Code(2));
  EXPECT_EQ(0u, Request("set 1120 4 resumed"));
  EXPECT_EQ(Padded("resumed", 255), TrapData());
}

TEST_F(ClientsEndToEnd, SetRequestAfterAStopGetsThreeAlthoughTheMutexExists) {
  StartAndRun();
  ASSERT_EQ(0u, Code(4));
  char name[64];
  snprintf(name, sizeof name, "%s", TVX_HOST_MUTEX_BASE_NAME);
  HANDLE mutex = OpenMutexA(TVX_HOST_MUTEX_CLIENT_ACCESS, FALSE, name);
  EXPECT_NE((HANDLE)NULL, mutex);
  if (mutex != NULL) CloseHandle(mutex);
  EXPECT_EQ((DWORD)kSetResultNoAgent, Request("set 1120 4 stopped"));
  // A user trap needs only the mutex.
  EXPECT_EQ(0u, Request("trap after-stop"));
  EXPECT_EQ(Padded("after-stop", 255), TrapData());
}

// A set-request or user-trap sender, or any program, keeps the host mutex
// open while the agent stops and its library is unloaded, as the
// management service does before it starts the agent again: the mutex
// outlives its instance, and the next start takes it over. Requests reach
// the new instance through it; a second instance in another process is
// still refused while this one runs.
TEST_F(ClientsEndToEnd, RestartWhileAnotherProcessKeepsTheMutexOpenSucceeds) {
  StartAndRun();
  HANDLE held = CreateEventA(NULL, TRUE, FALSE, "TvxE2eHostMutexHeld");
  ASSERT_NE(held, (HANDLE)NULL);
  Child holder;
  ASSERT_TRUE(StartProgram("e2e_setdata_client.exe", "hold TvxE2eHostMutexHeld 300000",
                           ChildOutput::kNowhere, &holder));
  struct EndHolder {
    Child* child;
    HANDLE event;
    ~EndHolder() {
      TerminateProcess(child->pi.hProcess, 1);
      WaitForSingleObject(child->pi.hProcess, 20000);
      CloseChild(child);
      CloseHandle(event);
    }
  } endHolder{&holder, held};
  ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(held, 60000)) << "the holder did not open the mutex";

  // Stopped and unloaded: nothing of this process holds the mutex now, yet
  // it exists.
  ASSERT_EQ(0u, Code(4));
  ASSERT_EQ(0, WaitForModuleThreads(module_, 13000));
  ASSERT_TRUE(FreeLibrary(module_));
  ASSERT_EQ(GetModuleHandleA(TVX_AGENT_DLL_NAME), (HMODULE)NULL);
  module_ = NULL;
  HANDLE probe = OpenMutexA(SYNCHRONIZE, FALSE, TVX_HOST_MUTEX_BASE_NAME);
  ASSERT_NE(probe, (HANDLE)NULL) << "the holder's handle should keep the mutex alive";
  CloseHandle(probe);

  SetUpTestSuite();
  ASSERT_NE(nullptr, control_);
  ASSERT_NE(nullptr, shared_);
  EXPECT_EQ(0u, Start());
  ASSERT_EQ(0u, Code(2));
  EXPECT_EQ(0u, Request("set 1120 4 adopted"));
  EXPECT_EQ(Padded("adopted", 255), TrapData());
  EXPECT_EQ(0u, Request("trap adopted-trap"));
  EXPECT_EQ(Padded("adopted-trap", 255), TrapData());

  std::string output;
  ASSERT_EQ(0u, RunProgram("e2e_second_process.exe", "start " E2E_SETTINGS_PATH, &output)) << output;
  EXPECT_NE(std::string::npos, output.find("start 0x8435080D")) << output;
  EXPECT_EQ(2u, shared_->SharedState);
  EXPECT_EQ(0u, Code(5));
}

TEST_F(ClientsEndToEnd, GenericTrapTextReachesTheSharedSectionAndTrapData) {
  StartAndRun();
  EXPECT_EQ(0u, Request("setn 1120 4 x 300"));
  EXPECT_EQ(Padded(std::string(255, 'x'), 256), SharedTrapText());  // byte 255 stays 0
  EXPECT_EQ(ByteVec(255, 'x'), TrapData());
  EXPECT_EQ(0u, Request("set 1120 4 0123456789"));
  EXPECT_EQ(Padded("0123456789", 256), SharedTrapText());
  EXPECT_EQ(Padded("0123456789", 255), TrapData());
  // The next start stores the shared text again.
  ASSERT_EQ(0u, Code(4));
  ASSERT_EQ(0u, Request("trap overwritten"));
  ASSERT_EQ(0u, Start());
  EXPECT_EQ(Padded("0123456789", 255), TrapData());
}

TEST_F(ClientsEndToEnd, RemovalByNameTakesFifteenCharactersAndTheSharedCount) {
  const char* names[2] = {"ABCDEFGHIJKLMNO", "OTHER"};
  for (uint32_t i = 0; i < 2; i++) {
    ClientRow row;
    memset(&row, 0, sizeof row);
    row.index = i;
    strcpy(row.computerName, names[i]);
    memset(row.guid, (int)i + 1, sizeof row.guid);
    char value[32];
    snprintf(value, sizeof value, "ClientTable%03X", i);
    HKEY table;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, CLIENTS_KEY "\\Table", 0, NULL, 0, KEY_ALL_ACCESS,
                                             NULL, &table, NULL));
    RegSetValueExA(table, value, 0, REG_BINARY, (const BYTE*)&row, sizeof row);
    RegCloseKey(table);
  }
  StartAndRun();
  EXPECT_EQ(2u, shared_->clientCount);
  EXPECT_EQ(0u, Request("set 1127 4 abcdefghijklmnopqrst"));
  EXPECT_STREQ("abcdefghijklmno", (const char*)shared_->clientName);
  EXPECT_EQ(1u, shared_->clientCount);  // seen by the agent's process
  ByteVec row = ReadHklm(CLIENTS_KEY "\\Table", "ClientTable000");
  ASSERT_EQ(100u, row.size());
  EXPECT_STREQ("OTHER", (const char*)&row[4]);
  EXPECT_TRUE(ReadHklm(CLIENTS_KEY "\\Table", "ClientTable001").empty());
  EXPECT_EQ(8u, ReadHklm(CLIENTS_KEY, "ClientModTime").size());
}

TEST_F(ClientsEndToEnd, ServerRoleValuesEmptyNormalAndOverLong) {
  StartAndRun();
  const struct {
    const char* args;
    const char* value;
    std::string stored;
  } cases[] = {
      {"set 1142 4 \"\"", "ServerRole", ""},
      {"set 1142 4 \"Mail server\"", "ServerRole", "Mail server"},
      {"setn 1142 4 r 100", "ServerRole", std::string(64, 'r')},
      {"set 1143 4 \"\"", "ServerRoleDetail", ""},
      {"set 1143 4 \"Front end of the shop\"", "ServerRoleDetail", "Front end of the shop"},
      {"setn 1143 4 d 600", "ServerRoleDetail", std::string(512, 'd')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ASSERT_EQ(0u, Request(c.args));
    DWORD type = 0;
    EXPECT_EQ(Padded(c.stored, c.stored.size() + 1), ReadHklm(ROLE_KEY, c.value, &type));
    EXPECT_EQ((DWORD)REG_SZ, type);
  }
}

TEST_F(ClientsEndToEnd, BadRequestsGetTwoAndChangeNothing) {
  StartAndRun();
  ASSERT_EQ(0u, Request("set 1120 4 kept"));
  ByteVec shared = SharedTrapText();
  for (const char* args : {"set 1120 2 other", "set 1142 6 other", "set 1127 0 OTHER", "set 1121 4 other",
                           "setnull 1120"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ((DWORD)kSetResultFailed, Request(args));
  }
  EXPECT_EQ(shared, SharedTrapText());
  EXPECT_EQ(Padded("kept", 255), TrapData());
  EXPECT_TRUE(ReadHklm(ROLE_KEY, "ServerRole").empty());
}

TEST_F(ClientsEndToEnd, UserTrapsGoStraightToTrapDataUntilTheirKeyIsGone) {
  StartAndRun();
  ASSERT_EQ(0u, Request("set 1120 4 generic"));
  EXPECT_EQ(0u, Request("trapn u 300"));
  EXPECT_EQ(ByteVec(255, 'u'), TrapData());
  EXPECT_EQ(Padded("generic", 256), SharedTrapText());  // the shared text is not touched
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, TRAP_KEY));
  EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, Request("trap lost"));
  EXPECT_EQ((DWORD)kSetResultFailed, Request("set 1120 4 lost"));
  // A start makes the key again.
  ASSERT_EQ(0u, Code(4));
  ASSERT_EQ(0u, Start());
  EXPECT_EQ(0u, Request("trap back"));
}

// The security of a key replaced for the length of a scope: the key's
// DACL, as an SDDL text, then the DACL it had put back.
struct KeyDaclForScope {
  std::vector<uint8_t> saved;
  std::string path;
  LONG status = ERROR_INVALID_FUNCTION;  // of setting the new DACL

  KeyDaclForScope(const char* keyPath, const char* sddl) : path(keyPath) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyPath, 0, READ_CONTROL | WRITE_DAC, &key) != ERROR_SUCCESS) return;
    DWORD size = 0;
    RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, NULL, &size);
    saved.resize(size);
    if (size == 0 || RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, saved.data(), &size) != ERROR_SUCCESS) {
      saved.clear();
    }
    PSECURITY_DESCRIPTOR descriptor = NULL;
    if (!saved.empty() &&
        ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl, SDDL_REVISION_1, &descriptor, NULL)) {
      status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor);
      LocalFree(descriptor);
    }
    RegCloseKey(key);
  }
  ~KeyDaclForScope() {
    HKEY key;
    if (saved.empty() || RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, WRITE_DAC, &key) != ERROR_SUCCESS)
      return;
    RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, saved.data());
    RegCloseKey(key);
  }
};

// On Windows an ordinary account may open the GenericTrap key but not set
// its values. A DACL that denies KEY_SET_VALUE to everyone (the registry of
// Wine enforces it) does the same here: the key opens, "TrapData" cannot be
// set, and a user trap and set request 1120 from another process fail
// instead of reporting a trap as stored that never was.
TEST_F(ClientsEndToEnd, ATrapKeyThatRefusesValuesFailsUserTrapsAndSetRequests) {
  StartAndRun();
  ASSERT_EQ(0u, Request("set 1120 4 before"));
  {
    KeyDaclForScope refusing(TRAP_KEY, "D:(D;;0x0002;;;WD)(A;;KA;;;WD)");
    ASSERT_EQ(ERROR_SUCCESS, refusing.status);
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyA(HKEY_LOCAL_MACHINE, TRAP_KEY, &key)) << "the key must still open";
    EXPECT_EQ(ERROR_ACCESS_DENIED, RegSetValueExA(key, "Probe", 0, REG_BINARY, (const BYTE*)"x", 1))
        << "the DACL does not refuse values";
    RegCloseKey(key);

    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, Request("trap refused"));
    EXPECT_EQ((DWORD)kSetResultFailed, Request("set 1120 4 refused"));
    EXPECT_EQ(Padded("before", 255), TrapData());
  }
  // The key takes values again: so do the requests.
  EXPECT_EQ(0u, Request("trap allowed"));
  EXPECT_EQ(Padded("allowed", 255), TrapData());
  EXPECT_EQ(0u, Request("set 1120 4 allowed-too"));
  EXPECT_EQ(Padded("allowed-too", 255), TrapData());
}

// The agent's whole store tree deleted by another program while it runs:
// set requests and user traps fail while it is gone, the next timed pass (a
// minute after run) makes it again as the start does, and they work again
// without a restart.
TEST_F(ClientsEndToEnd, TheStoreDeletedWhileRunningComesBackAtTheNextPass) {
  StartAndRun();
  ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost"));
  EXPECT_EQ((DWORD)kSetResultFailed, Request("set 1120 4 gone"));
  EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, Request("trap gone"));
  bool back = false;
  for (int i = 0; i < 900 && !back; i++) {
    back = !ReadHklm("SYSTEM\\TarvexHost\\Host\\Component", "MibStatusArray").empty();
    if (!back) Sleep(100);
  }
  ASSERT_TRUE(back) << "no pass made the store again";
  EXPECT_EQ(8u, ReadHklm("SYSTEM\\TarvexHost\\Host", "MibStats").size());
  EXPECT_EQ(0u, Request("set 1120 4 back-again"));
  EXPECT_EQ(Padded("back-again", 255), TrapData());
  EXPECT_EQ(0u, Request("trap and-a-trap"));
  EXPECT_EQ(Padded("and-a-trap", 255), TrapData());
}

TEST_F(ClientsEndToEnd, AgentHostCommandsPrintTheResultAndItsMeaning) {
  std::string output;
  StartAndRun();
  EXPECT_EQ(0u, RunProgram("tvxagenthost.exe", "--set 1120 \"from the agent host\"", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("Set request 1120: result 0 (taken and stored)")) << output;
  EXPECT_EQ(Padded("from the agent host", 255), TrapData());
  EXPECT_EQ(0u, RunProgram("tvxagenthost.exe", "--user-trap \"disk replaced\"", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("User trap: result 0 (stored as \"TrapData\")")) << output;
  EXPECT_EQ(Padded("disk replaced", 255), TrapData());
  EXPECT_EQ(1u, RunProgram("tvxagenthost.exe", "--set 1121 x", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("Set request 1121: result 2 (refused or failed")) << output;
  ASSERT_EQ(0u, Code(3));
  EXPECT_EQ(1u, RunProgram("tvxagenthost.exe", "--set 1142 role", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("Set request 1142: result 3 (no running instance")) << output;
}

// Rows HOST0, HOST1 and HOST2, written as an earlier run left them.
void WriteThreeRows() {
  HKEY table;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, CLIENTS_KEY "\\Table", 0, NULL, 0, KEY_ALL_ACCESS,
                                           NULL, &table, NULL));
  for (uint32_t i = 0; i < 3; i++) {
    ClientRow row;
    memset(&row, 0, sizeof row);
    row.index = i;
    snprintf(row.computerName, sizeof row.computerName, "HOST%u", (unsigned)i);
    memset(row.guid, (int)i + 1, sizeof row.guid);
    char value[32];
    snprintf(value, sizeof value, "ClientTable%03X", (unsigned)i);
    RegSetValueExA(table, value, 0, REG_BINARY, (const BYTE*)&row, sizeof row);
  }
  RegCloseKey(table);
}

// Every value name of the client table with the computer name of its row,
// in enumeration order.
std::vector<std::string> TableRows() {
  std::vector<std::string> rows;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CLIENTS_KEY "\\Table", 0, KEY_READ, &key) != ERROR_SUCCESS) return rows;
  for (DWORD i = 0;; i++) {
    char name[64];
    DWORD nameSize = sizeof name;
    uint8_t data[128];
    DWORD size = sizeof data;
    if (RegEnumValueA(key, i, name, &nameSize, NULL, NULL, data, &size) != ERROR_SUCCESS) break;
    rows.push_back(std::string(name) + "=" + std::string((const char*)data + 4, strnlen((const char*)data + 4, 16)));
  }
  RegCloseKey(key);
  return rows;
}

// A request made by the second process, ended when it has not answered
// within ms (a guard against a removal that hangs, not a measure): its
// result, or kRunNoExit.
DWORD RequestWithin(const std::string& args, DWORD ms) {
  Child child;
  if (!StartProgram("e2e_setdata_client.exe", args, ChildOutput::kNowhere, &child)) return kRunNotStarted;
  DWORD result = kRunNoExit;
  if (WaitForSingleObject(child.pi.hProcess, ms) == WAIT_OBJECT_0) {
    GetExitCodeProcess(child.pi.hProcess, &result);
  } else {
    TerminateProcess(child.pi.hProcess, 1);
    WaitForSingleObject(child.pi.hProcess, 5000);
  }
  CloseChild(&child);
  return result;
}

// Another process writes the shared client count, as any process that loads
// the library can. A removal from a third process then reads the rows there
// are: it returns at once, drops only the row of its name and puts the count
// right, whatever the forged word said.
TEST_F(ClientsEndToEnd, AForgedClientCountChangesNoRowAndARemovalReturnsPromptly) {
  ASSERT_NO_FATAL_FAILURE(WriteThreeRows());
  StartAndRun();
  ASSERT_EQ(3u, shared_->clientCount);
  std::string output;
  for (uint32_t forged : {0x7FFFFFFFu, 0xFFFFFFFFu}) {
    SCOPED_TRACE(forged);
    ASSERT_EQ(0u, RunProgram("e2e_forge_count.exe", std::to_string(forged), &output)) << output;
    ASSERT_EQ(forged, shared_->clientCount);  // the agent's process sees the forged word
    EXPECT_EQ(0u, RequestWithin("set 1127 4 NOBODY", 30000));
    EXPECT_EQ(3u, shared_->clientCount);
    EXPECT_EQ(std::vector<std::string>({"ClientTable000=HOST0", "ClientTable001=HOST1", "ClientTable002=HOST2"}),
              TableRows());
  }
  ASSERT_EQ(0u, RunProgram("e2e_forge_count.exe", "0", &output)) << output;
  EXPECT_EQ(0u, Request("set 1127 4 host1"));  // a forged 0 does not turn removal off either
  EXPECT_EQ(2u, shared_->clientCount);
  EXPECT_EQ(std::vector<std::string>({"ClientTable000=HOST0", "ClientTable001=HOST2"}), TableRows());
}

// The row of client n of a large table: HOSTn, a GUID of its own.
ClientRow LargeTableRow(uint32_t n) {
  ClientRow row;
  memset(&row, 0, sizeof row);
  row.index = n;
  snprintf(row.computerName, sizeof row.computerName, "HOST%u", (unsigned)n);
  memcpy(row.guid, &n, sizeof n);
  row.guid[15] = 0xA5;
  return row;
}

// Rows of clients 0 to n - 1, as an earlier run left them.
void WriteLargeTable(uint32_t n) {
  HKEY table;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, CLIENTS_KEY "\\Table", 0, NULL, 0, KEY_ALL_ACCESS,
                                           NULL, &table, NULL));
  for (uint32_t i = 0; i < n; i++) {
    ClientRow row = LargeTableRow(i);
    char value[32];
    snprintf(value, sizeof value, "ClientTable%03X", (unsigned)i);
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(table, value, 0, REG_BINARY, (const BYTE*)&row, sizeof row));
  }
  RegCloseKey(table);
}

// The computer name of the row under a value name; empty when there is none.
std::string RowNameAt(const char* value) {
  ByteVec row = ReadHklm(CLIENTS_KEY "\\Table", value);
  if (row.size() != sizeof(ClientRow)) return "";
  return std::string((const char*)&row[4], strnlen((const char*)&row[4], 16));
}

// A removal of HOST0 from a table of 20000 rows moves every other row down
// by one. Its process (the set-request sender) is killed once the removal
// has moved a given row, at three points: every kept row is still there,
// whole, and the next removal leaves exactly them, numbered from 0.
// (Where the kill lands is a matter of timing; what is checked holds for
// any point.)
TEST_F(ClientsEndToEnd, ARemovalProcessKilledHalfWayLosesNoRow) {
  const uint32_t kRows = 20000;
  StartAndRun();
  for (uint32_t killAt : {500u, 9000u, 18000u}) {
    SCOPED_TRACE(killAt);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, CLIENTS_KEY "\\Table");
    ASSERT_NO_FATAL_FAILURE(WriteLargeTable(kRows));
    Child child;
    ASSERT_TRUE(StartProgram("e2e_setdata_client.exe", "set 1127 4 HOST0", ChildOutput::kNowhere, &child));
    char watched[32];
    snprintf(watched, sizeof watched, "ClientTable%03X", (unsigned)killAt);
    std::string moved = "HOST" + std::to_string(killAt + 1);
    bool ended = false;
    for (DWORD waited = 0; waited < 120000 && !ended; waited++) {
      if (RowNameAt(watched) == moved) break;
      ended = WaitForSingleObject(child.pi.hProcess, 1) == WAIT_OBJECT_0;
    }
    TerminateProcess(child.pi.hProcess, 1);
    WaitForSingleObject(child.pi.hProcess, 10000);
    CloseChild(&child);
    EXPECT_FALSE(ended) << "the removal ended before it was killed";

    std::vector<bool> present(kRows, false);
    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, CLIENTS_KEY "\\Table", 0, KEY_READ, &key));
    for (DWORD i = 0;; i++) {
      char name[64];
      DWORD nameSize = sizeof name;
      ClientRow row;
      DWORD size = sizeof row;
      if (RegEnumValueA(key, i, name, &nameSize, NULL, NULL, (BYTE*)&row, &size) != ERROR_SUCCESS) break;
      uint32_t n = 0;
      memcpy(&n, row.guid, sizeof n);
      ClientRow want = n < kRows ? LargeTableRow(n) : row;
      want.index = row.index;
      if (size == sizeof row && n < kRows && memcmp(&want, &row, sizeof row) == 0) present[n] = true;
    }
    RegCloseKey(key);
    int lost = 0;
    for (uint32_t n = 1; n < kRows; n++) lost += present[n] ? 0 : 1;
    EXPECT_EQ(0, lost);

    // The killed process held the host mutex: the next request finds it
    // abandoned and fails (result 2), the one after it runs.
    DWORD result = RequestWithin("set 1127 4 HOST0", 120000);
    EXPECT_EQ(2u, result);
    if (result == 2) result = RequestWithin("set 1127 4 HOST0", 120000);
    EXPECT_EQ(0u, result);
    EXPECT_EQ(kRows - 1, shared_->clientCount);
    for (uint32_t k : {0u, killAt - 1, killAt, kRows - 2}) {
      char value[32];
      snprintf(value, sizeof value, "ClientTable%03X", (unsigned)k);
      EXPECT_EQ("HOST" + std::to_string(k + 1), RowNameAt(value)) << value;
    }
    char tail[32];
    snprintf(tail, sizeof tail, "ClientTable%03X", (unsigned)(kRows - 1));
    EXPECT_EQ("", RowNameAt(tail));
  }
}

// The prefix's default drop directory, made when missing.
std::string DropDirectory() {
  char dir[MAX_PATH];
  if (ExpandEnvironmentStringsA(TVX_CLIENT_DEFAULT_DIRECTORY, dir, sizeof dir) == 0) return "";
  std::string drop = dir;
  for (size_t at = drop.find('\\', 3); at != std::string::npos; at = drop.find('\\', at + 1))
    CreateDirectoryA(drop.substr(0, at).c_str(), NULL);
  CreateDirectoryA(drop.c_str(), NULL);
  return drop;
}

// Turns client pickup on or off through "ClientIni".
void SetClientPickup(bool on) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, HOST_SETTINGS, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) !=
      ERROR_SUCCESS)
    return;
  if (on) RegSetValueExA(key, "ClientIni", 0, REG_SZ, (const BYTE*)"1", 2);
  else RegDeleteValueA(key, "ClientIni");
  RegCloseKey(key);
}

// Files of the drop directory that match a pattern.
int CountFiles(const std::string& pattern) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA(pattern.c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return 0;
  int n = 0;
  do n++;
  while (FindNextFileA(h, &found));
  FindClose(h);
  return n;
}

// A thousand client files in the drop directory: each start pass takes its
// bounded share (200) and answers well within the 13000 ms hand-over, and
// all are rows after five passes. Start passes stand for the timed ones,
// which run the same step but come a minute apart.
TEST_F(ClientsEndToEnd, AThousandClientFilesHoldNoPassAndAreTakenInFivePasses) {
  std::string drop = DropDirectory();
  ASSERT_FALSE(drop.empty());
  for (int n = 0; n < 1000; n++) {
    char path[MAX_PATH + 32];
    snprintf(path, sizeof path, "%s\\e2e-bulk-%04d.ini", drop.c_str(), n);
    FILE* f = fopen(path, "wb");
    ASSERT_NE(nullptr, f) << path;
    fprintf(f, "[ClientData]\r\nComputerName=BULK%04d\r\nGUID=%032d\r\n", n, n + 1);
    fclose(f);
  }
  SetClientPickup(true);
  std::string pattern = drop + "\\e2e-bulk-*.ini";
  std::vector<int> left;
  std::vector<ULONGLONG> startMs;
  for (int pass = 0; pass < 5; pass++) {
    ULONGLONG begin = GetTickCount64();
    uint32_t started = Start();
    startMs.push_back(GetTickCount64() - begin);
    left.push_back(CountFiles(pattern));
    if (started != 0) break;
    Code(4);
    WaitForModuleThreads(module_, 13000);
  }
  SetClientPickup(false);
  uint32_t rows = shared_->clientCount;
  for (int n = 0; n < 1000; n++) {
    char path[MAX_PATH + 32];
    snprintf(path, sizeof path, "%s\\e2e-bulk-%04d.ini", drop.c_str(), n);
    DeleteFileA(path);
  }
  ASSERT_EQ(5u, left.size());
  EXPECT_EQ(std::vector<int>({800, 600, 400, 200, 0}), left);
  for (ULONGLONG ms : startMs) {
    printf("start pass with client files: %llu ms\n", (unsigned long long)ms);
    EXPECT_LT(ms, 13000u);
  }
  EXPECT_EQ(1000u, rows);
  EXPECT_EQ(1000u, TableRows().size());
}

// A client file in the prefix's default drop directory becomes a row in the
// start pass, and the store reader shows it with the community only as its
// length.
TEST_F(ClientsEndToEnd, ClientFileBecomesARowThatTheStoreReaderShows) {
  char dir[MAX_PATH];
  ASSERT_GT(ExpandEnvironmentStringsA(TVX_CLIENT_DEFAULT_DIRECTORY, dir, sizeof dir), 0u);
  std::string drop = dir;
  for (size_t at = drop.find('\\', 3); at != std::string::npos; at = drop.find('\\', at + 1))
    CreateDirectoryA(drop.substr(0, at).c_str(), NULL);
  CreateDirectoryA(drop.c_str(), NULL);
  std::string file = drop + "\\e2e-client.ini";
  FILE* f = fopen(file.c_str(), "wb");
  ASSERT_NE(nullptr, f) << file;
  fputs("[ClientData]\r\nComputerName=E2E-ADMIN\r\nNetworkAddressIP=10.1.2.3\r\nCommunity=73656372657421\r\n"
        "GUID=00112233445566778899AABBCCDDEEFF\r\n", f);
  fclose(f);
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, HOST_SETTINGS, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key,
                                           NULL));
  RegSetValueExA(key, "ClientIni", 0, REG_SZ, (const BYTE*)"1", 2);
  RegCloseKey(key);

  uint32_t started = Start();
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, HOST_SETTINGS, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
    RegDeleteValueA(key, "ClientIni");
    RegCloseKey(key);
  }
  bool left = GetFileAttributesA(file.c_str()) != INVALID_FILE_ATTRIBUTES;
  DeleteFileA(file.c_str());
  ASSERT_EQ(0u, started);
  EXPECT_FALSE(left);
  EXPECT_EQ(1u, shared_->clientCount);

  std::string output;
  ASSERT_EQ(0u, RunProgram("tvxstore.exe", "--json", &output)) << output;
  JsonValue doc;
  ASSERT_TRUE(JsonParser::Parse(output, &doc)) << output;
  const JsonValue* row = nullptr;
  const JsonValue* stamp = nullptr;
  for (const JsonValue& k : doc.Get("keys")->items) {
    const JsonValue* values = k.Get("values");
    if (values == nullptr) continue;
    for (const JsonValue& v : values->items) {
      if (v.Get("name")->text == "ClientTable000") row = v.Get("record");
      if (v.Get("name")->text == "ClientModTime") stamp = v.Get("record");
    }
  }
  ASSERT_NE(nullptr, row) << output;
  EXPECT_EQ("E2E-ADMIN", row->Get("computerName")->text);
  EXPECT_EQ("10.1.2.3", row->Get("ipv4")->text);
  EXPECT_EQ(7, row->Get("communityLength")->number);
  EXPECT_EQ("00112233445566778899AABBCCDDEEFF", row->Get("guid")->text);
  EXPECT_EQ(std::string::npos, output.find("secret")) << output;
  ASSERT_NE(nullptr, stamp) << output;
  EXPECT_EQ(JsonValue::kString, stamp->Get("changedUtc")->kind);

  ASSERT_EQ(0u, RunProgram("tvxstore.exe", "", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("community: 7 bytes (not shown)")) << output;
}

}  // namespace
