// What a Windows administrator meets: the described events (the message
// table of zqhstutl.dll, found as Event Viewer finds it), --install and
// --uninstall of the agent host, and the version resources of every module.
#include <gtest/gtest.h>

#include <windows.h>
#include <stdio.h>
#include <string.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "childproc.h"
#include "contract/eventdetail.h"
#include "importpatch.h"
#include "contract/events.h"
#include "contract/settings.h"
#include "contract/version.h"
#include "tools/agentdll.h"
#include "tools/agentinstall.h"
#include "zqhstutl/zqhstutl.h"

namespace {

// ---- Registry trees --------------------------------------------------------

// A key tree as text: "path" for each key, "path|name" -> type and data for
// each value, so that two trees compare whole.
typedef std::map<std::string, std::string> Tree;

// Adds the key path below root, and everything below it, to tree. A
// missing key adds nothing.
void Snapshot(HKEY root, const std::string& path, Tree* tree) {
  HKEY key;
  if (RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  (*tree)[path] = "key";
  for (DWORD i = 0;; i++) {
    char name[16384];
    BYTE data[65536];
    DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
    if (RegEnumValueA(key, i, name, &nameSize, NULL, &type, data, &dataSize) != ERROR_SUCCESS) break;
    (*tree)[path + "|" + name] = std::to_string(type) + ":" + std::string((const char*)data, dataSize);
  }
  std::vector<std::string> subkeys;
  for (DWORD i = 0;; i++) {
    char name[256];
    DWORD nameSize = sizeof name;
    if (RegEnumKeyExA(key, i, name, &nameSize, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
    subkeys.push_back(name);
  }
  RegCloseKey(key);
  for (const std::string& sub : subkeys) Snapshot(root, path + "\\" + sub, tree);
}

// The lines on which two trees differ, for a failure message.
std::string Differences(const Tree& a, const Tree& b) {
  std::string out;
  for (const auto& e : a) {
    auto f = b.find(e.first);
    if (f == b.end()) out += "  only before: " + e.first + "\n";
    else if (f->second != e.second) out += "  changed: " + e.first + "\n";
  }
  for (const auto& e : b) {
    if (a.find(e.first) == a.end()) out += "  only after: " + e.first + "\n";
  }
  return out;
}

// Creates a key (and its parents) below root; volatile when asked.
void MakeKey(HKEY root, const char* path, bool isVolatile = false) {
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(root, path, 0, NULL,
                                           isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, NULL, &key, NULL))
      << path;
  RegCloseKey(key);
}

void SetDword(HKEY root, const char* path, const char* name, DWORD value) {
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(root, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL)) << path;
  RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof value);
  RegCloseKey(key);
}

// A value's type and bytes; false when it cannot be read.
bool GetValue(HKEY root, const char* path, const char* name, DWORD* type, std::string* data) {
  HKEY key;
  if (RegOpenKeyExA(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  BYTE buffer[4096];
  DWORD size = sizeof buffer;
  LONG status = RegQueryValueExA(key, name, NULL, type, buffer, &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return false;
  data->assign((const char*)buffer, size);
  return true;
}

void DeleteTree(HKEY root, const char* path) { RegDeleteTreeA(root, path); }

// What a function printed to a FILE*, through a temporary file.
struct Captured {
  FILE* file = tmpfile();
  ~Captured() {
    if (file != NULL) fclose(file);
  }
  std::string Text() {
    std::string text;
    fflush(file);
    rewind(file);
    char buffer[1024];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
    return text;
  }
};

#define SOURCE_PATH TVX_EVENT_LOG_APPLICATION_KEY "\\" TVX_EVENT_SOURCE
// The library's settings key as the snapshots name it (below "SYSTEM").
#define TVX_HOST_SETTINGS_KEY_SYSTEM "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost\\TVXMHOST"
#define SUBKEY_PATH TVX_SERVICE_PARAMETERS_KEY "\\" TVX_SETTINGS_SUBKEY
const char kServicesPath[] = "SYSTEM\\CurrentControlSet\\Services";
const char kMessageFile[] = "C:\\Program Files\\Tarvex\\zqhstutl.dll";

// ---- Install and uninstall on a scratch machine key ------------------------

// A private stand-in for HKEY_LOCAL_MACHINE: a fresh key with the two keys
// every Windows system has (the services and the Application log).
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snprintf(path_, sizeof path_, "Software\\TvxAdminTest\\%lu", (unsigned long)GetCurrentProcessId());
    DeleteTree(HKEY_CURRENT_USER, path_);
    ASSERT_EQ(ERROR_SUCCESS,
              RegCreateKeyExA(HKEY_CURRENT_USER, path_, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &machine_, NULL));
    MakeKey(machine_, TVX_EVENT_LOG_APPLICATION_KEY);
    // The agent's store and client table, which nothing here may touch.
    SetDword(machine_, "SYSTEM\\TarvexHost\\Host\\Component", "Marker", 1);
    SetDword(machine_, "SYSTEM\\TarvexHost\\Host\\Clients\\Table", "ClientTable000", 2);
  }
  void TearDown() override {
    RegCloseKey(machine_);
    DeleteTree(HKEY_CURRENT_USER, path_);
  }
  Tree Whole() {
    Tree tree;
    Snapshot(machine_, "SYSTEM", &tree);
    return tree;
  }
  LONG Install(std::string* text = NULL) {
    Captured out, err;
    LONG status = InstallAgent(machine_, kMessageFile, out.file, err.file);
    if (text != NULL) *text = out.Text() + err.Text();
    return status;
  }
  LONG Uninstall(std::string* text = NULL) {
    Captured out, err;
    LONG status = UninstallAgent(machine_, out.file, err.file);
    if (text != NULL) *text = out.Text() + err.Text();
    return status;
  }
  HKEY machine_ = NULL;
  char path_[64];
};

// Install registers the source as the event log reads it and writes the
// default interval; twice, then one uninstall, leaves every key and value as
// before, from a bare system and from one with the service's keys there.
TEST_F(InstallTest, InstallTwiceThenUninstallRestoresTheRegistry) {
  struct Case {
    const char* what;
    bool serviceKeys;    // ZqMgHost\Parameters there before, with a setting
    bool settingsKey;    // TVXMHost there before, empty
  } cases[] = {
      {"bare system", false, false},
      {"service keys there", true, false},
      {"settings subkey there", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteTree(machine_, "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost");
    MakeKey(machine_, kServicesPath);
    if (c.serviceKeys) SetDword(machine_, TVX_SERVICE_PARAMETERS_KEY, "DebugEvents", 1);
    if (c.settingsKey) MakeKey(machine_, SUBKEY_PATH);
    Tree before = Whole();

    std::string text;
    ASSERT_EQ(ERROR_SUCCESS, Install(&text)) << text;
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(GetValue(machine_, SOURCE_PATH, "EventMessageFile", &type, &data));
    EXPECT_EQ((DWORD)REG_EXPAND_SZ, type);
    EXPECT_STREQ(kMessageFile, data.c_str());
    ASSERT_TRUE(GetValue(machine_, SOURCE_PATH, "TypesSupported", &type, &data));
    EXPECT_EQ((DWORD)REG_DWORD, type);
    EXPECT_EQ(7u, *(const DWORD*)data.data());
    ASSERT_TRUE(GetValue(machine_, SUBKEY_PATH, TVX_TIMEOUT_VALUE, &type, &data));
    EXPECT_EQ((DWORD)REG_DWORD, type);
    EXPECT_EQ(60000u, *(const DWORD*)data.data());
    EXPECT_NE(std::string::npos, text.find("created")) << text;
    EXPECT_TRUE(Whole().count(TVX_HOST_SETTINGS_KEY_SYSTEM)) << "install does not make the library's settings key\n"
                                                             << text;

    Tree once = Whole();
    ASSERT_EQ(ERROR_SUCCESS, Install(&text)) << text;
    EXPECT_EQ(once, Whole()) << "a second install changes nothing:\n" << Differences(once, Whole());

    ASSERT_EQ(ERROR_SUCCESS, Uninstall(&text)) << text;
    EXPECT_EQ(before, Whole()) << text << Differences(before, Whole());
    // And once more: nothing left to remove, nothing changed.
    ASSERT_EQ(ERROR_SUCCESS, Uninstall(&text)) << text;
    EXPECT_NE(std::string::npos, text.find("Nothing to uninstall")) << text;
    EXPECT_EQ(before, Whole()) << Differences(before, Whole());
  }
}

// What the administrator set is kept: a "Timeout" there before install, and
// after install a changed "Timeout" and a setting added to a key that
// install created.
TEST_F(InstallTest, UninstallKeepsTheAdministratorsSettings) {
  MakeKey(machine_, kServicesPath);
  SetDword(machine_, SUBKEY_PATH, TVX_TIMEOUT_VALUE, 30000);
  Tree before = Whole();
  ASSERT_EQ(ERROR_SUCCESS, Install());
  DWORD type = 0;
  std::string data;
  ASSERT_TRUE(GetValue(machine_, SUBKEY_PATH, TVX_TIMEOUT_VALUE, &type, &data));
  EXPECT_EQ(30000u, *(const DWORD*)data.data()) << "install overwrote the interval";
  ASSERT_EQ(ERROR_SUCCESS, Uninstall());
  EXPECT_EQ(before, Whole()) << Differences(before, Whole());

  // Installed from scratch, then changed by hand.
  DeleteTree(machine_, "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost");
  ASSERT_EQ(ERROR_SUCCESS, Install());
  SetDword(machine_, SUBKEY_PATH, TVX_TIMEOUT_VALUE, 5000);
  SetDword(machine_, TVX_SERVICE_PARAMETERS_KEY, "Appliance", 1);
  Tree changed = Whole();
  std::string text;
  ASSERT_EQ(ERROR_SUCCESS, Uninstall(&text)) << text;
  Tree after = Whole();
  EXPECT_TRUE(after.count(SUBKEY_PATH "|" TVX_TIMEOUT_VALUE)) << text;
  EXPECT_TRUE(after.count(TVX_SERVICE_PARAMETERS_KEY "|Appliance")) << text;
  EXPECT_FALSE(after.count(SOURCE_PATH)) << text;
  for (const auto& e : after) EXPECT_TRUE(changed.count(e.first)) << e.first;
  EXPECT_NE(std::string::npos, text.find("kept")) << text;
}

// Install records that another process planted are refused whole, saying
// so: no setting, no key and no value of the source is removed, neither the
// operator's (a Timeout of the default, which the agent host writes too,
// and empty settings keys) nor another program's message file.
TEST_F(InstallTest, PlantedRecordsRemoveNothing) {
  const char kOtherFile[] = "C:\\Other\\othermsg.dll";
  const DWORD kAllBits = 0x3F;
  struct Case {
    const char* what;
    const char* messageFile;  // the source's EventMessageFile
    DWORD recordType;
    std::string record;       // the planted record's bytes
    const char* says;
  } cases[] = {
      {"text record in another program's source", kOtherFile, REG_SZ, std::string("31", 3), "not the REG_DWORD"},
      {"binary record in another program's source", kOtherFile, REG_BINARY, std::string((const char*)&kAllBits, 4),
       "not the REG_DWORD"},
      {"every bit in another program's source", kOtherFile, REG_DWORD, std::string((const char*)&kAllBits, 4),
       "othermsg.dll"},
      {"bits install never sets", kMessageFile, REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4), "never makes"},
      {"keys made without the Timeout in them", kMessageFile, REG_DWORD, std::string("\x0F\0\0\0", 4),
       "not the \"Timeout\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteTree(machine_, "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost");
    DeleteTree(machine_, SOURCE_PATH);
    MakeKey(machine_, kServicesPath);
    // The operator's settings, as the agent host makes them when it runs.
    SetDword(machine_, SUBKEY_PATH, TVX_TIMEOUT_VALUE, 60000);
    MakeKey(machine_, TVX_HOST_SETTINGS_KEY_SYSTEM);
    MakeKey(machine_, SOURCE_PATH);
    HKEY source;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(machine_, SOURCE_PATH, 0, KEY_SET_VALUE, &source));
    RegSetValueExA(source, "EventMessageFile", 0, REG_EXPAND_SZ, (const BYTE*)c.messageFile,
                   (DWORD)strlen(c.messageFile) + 1);
    DWORD types = 7;
    RegSetValueExA(source, "TypesSupported", 0, REG_DWORD, (const BYTE*)&types, sizeof types);
    RegSetValueExA(source, TVX_INSTALL_RECORD_VALUE, 0, c.recordType, (const BYTE*)c.record.data(),
                   (DWORD)c.record.size());
    RegCloseKey(source);
    Tree before = Whole();
    std::string text;
    EXPECT_NE(ERROR_SUCCESS, Uninstall(&text)) << text;
    EXPECT_NE(std::string::npos, text.find("--uninstall refused")) << text;
    EXPECT_NE(std::string::npos, text.find(c.says)) << text;
    EXPECT_NE(std::string::npos, text.find("Nothing was removed")) << text;
    EXPECT_EQ(before, Whole()) << text << Differences(before, Whole());
  }
}

// An event source that install did not register is left alone.
TEST_F(InstallTest, UninstallLeavesAForeignEventSource) {
  SetDword(machine_, SOURCE_PATH, "TypesSupported", 7);
  Tree before = Whole();
  std::string text;
  ASSERT_EQ(ERROR_SUCCESS, Uninstall(&text));
  EXPECT_NE(std::string::npos, text.find("not registered by --install")) << text;
  EXPECT_EQ(before, Whole());
}

// A registry that refuses a key fails install with the key's path and the
// error; what install did up to there is undone by uninstall.
TEST_F(InstallTest, RefusedKeyFailsClearlyAndUninstallUndoesTheRest) {
  // A volatile key takes no lasting subkeys: Parameters cannot be created
  // below this ZqMgHost.
  MakeKey(machine_, "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost", true);
  Tree before = Whole();
  std::string text;
  LONG status = Install(&text);
  EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE, status) << text;
  EXPECT_NE(std::string::npos, text.find("HKEY_LOCAL_MACHINE\\" TVX_SERVICE_PARAMETERS_KEY ":")) << text;
  EXPECT_NE(std::string::npos, text.find("error 1021")) << text;
  EXPECT_EQ(std::string::npos, text.find("Installed.")) << text;
  ASSERT_EQ(ERROR_SUCCESS, Uninstall(&text)) << text;
  EXPECT_EQ(before, Whole()) << Differences(before, Whole());
}

// ---- The installed agent host, on the prefix's registry --------------------

// The strings zqhstutl logs with every event: the code, the text, the
// detail (see zqhstutl.h).
struct EventStrings {
  char code[16];
  char text[64];
  char detail[32];
};

void MakeStrings(uint32_t code, uint32_t detail, EventStrings* s) {
  snprintf(s->code, sizeof s->code, "0x%08X", (unsigned)code);
  snprintf(s->text, sizeof s->text, "TarvexHost\\Host\\Component\\FileSystem");
  snprintf(s->detail, sizeof s->detail, "%u (0x%08X)", (unsigned)detail, (unsigned)detail);
}

// The message as it must read: the listed text with the strings in place.
std::string Expected(const char* message, const EventStrings& s) {
  std::string out;
  for (const char* p = message; *p != 0; p++) {
    if (p[0] == '%' && p[1] >= '1' && p[1] <= '3') {
      out += p[1] == '1' ? s.code : p[1] == '2' ? s.text : s.detail;
      p++;
    } else if (p[0] == '%' && p[1] == '%') {
      out += '%';
      p++;
    } else {
      out += *p;
    }
  }
  return out;
}

struct ListedEvent {
  const char* name;
  uint32_t code;
  const char* message;
};
#define TVX_LISTED_EVENT(name, code, severity, type, detail, message) {#name, code, message},
const ListedEvent kListedEvents[] = {TVX_EVENTS(TVX_LISTED_EVENT)};
#undef TVX_LISTED_EVENT

// The codes an administrator can act on, each with the words of its message
// that say what to do, and the codes where there is nothing to do but read
// (a fault of the system that the agent only reports). Every listed code is
// in exactly one of the two, so that a new code is sorted too.
struct EventAction {
  uint32_t code;
  const char* says;
};
const EventAction kActionable[] = {
    {kEvNodeAlloc, "free memory on the server"},
    {kEvRowKeyDelete, "Give the account the management service runs as full control"},
    {kEvSystemKeyOpen, "Run the management service as an account that may open"},
    {kEvStoreKeyCreate, "Give the account the management service runs as full control"},
    {kEvStoreKeysMadeAgain, "find and stop the program that deletes the agent's keys"},
    {kEvPassStampWrite, "the right to set values in that key"},
    {kEvStoreKeyOpen, "run tvxagenthost --install as an administrator"},
    {kEvStoreKeyOpen, "or create the key"},
    {kEvTimeoutRead, "Run tvxagenthost --install as an administrator"},
    {kEvTimeoutRead, "create it as a REG_DWORD number of milliseconds"},
    {kEvTimeoutRead, "ZqMgHost\\Parameters\\TVXMHost"},
    {kEvTimeoutType, "Make it a REG_DWORD number of milliseconds"},
    {kEvTimeoutType, "ZqMgHost\\Parameters\\TVXMHost"},
    {kEvEventCreate, "then start the agent again"},
    {kEvCommandSignal, "Start the agent again"},
    {kEvThreadCreate, "then start the agent again"},
    {kEvStopFailed, "Wait for it before starting the agent again"},
    {kEvReplyTimeout, "Send the command again"},
    {kEvUnknownCommand, "check the program that drives the agent"},
    {kEvHostMutexTaken, "stop the other instance"},
    {kEvHostMutexCreate, "run the management service as LocalSystem or an administrator"},
    {kEvAlreadyStarted, "stop it first"},
    {kEvSnmpLockBusy, "end the process that keeps the lock"},
    {kEvWorkerLingers, "Start the agent again in a few seconds"},
    {kEvSetRequestFailed, "Send the request again with an octet string"},
    {kEvSetRequestNoAgent, "Start it (command 1, then 2)"},
    {kEvShareEnum, "Check that the Server service"},
    {kEvIdentityKey, "Give the account the management service runs as full control"},
    {kEvHostGuidWrite, "Give the account the management service runs as full control"},
    {kEvNullDevice, "Check that the Null driver runs"},
    {kEvVolumeQuery, "Check the volume"},
    {kEvClientFileRefused, "Give the file a ComputerName"},
    {kEvClientCommunitySetting, "Make it a REG_SZ of 12 hexadecimal digits"},
    {kEvClientCommunitySetting, "a value of the wrong type"},
    {kEvClientCommunityRead, "could not be read"},
    {kEvClientCommunityRead, "Give the account the management service runs as read access"},
    {kEvMetricsWrite, "Check that the folder exists"},
    {kEvMetricsState, "Put tvxmhost.dll beside tvxstore.exe"},
    {kEvMetricsService, "install it again as an administrator"},
};
const uint32_t kNothingToDo[] = {kEvWorkerWait, kEvVersionRead, kEvUuidCreate, kEvProcessorCount,
                                 kEvDriveStrings};

// Every code is sorted into one of the tables above, and each actionable
// message holds its words; a message that writes its detail as an error or
// a type has the detail kind that adds the system's text or the type's name.
TEST(EventMessages, EachOneAnAdministratorCanActOnSaysWhatToDo) {
  for (const ListedEvent& e : kListedEvents) {
    SCOPED_TRACE(e.name);
    int actions = 0, idle = 0;
    for (const EventAction& a : kActionable) {
      if (a.code != e.code) continue;
      actions++;
      EXPECT_NE(nullptr, strstr(e.message, a.says)) << "the message does not say: " << a.says << "\n" << e.message;
    }
    for (uint32_t code : kNothingToDo) idle += code == e.code;
    EXPECT_EQ(1, (actions > 0) + idle) << "sort the code into kActionable or kNothingToDo";

    EventDetailKind kind = EventDetailKindOf(e.code);
    if (strstr(e.message, "error %3") != NULL || strstr(e.message, "status %3") != NULL) {
      EXPECT_TRUE(kind == kEventDetailWinError || kind == kEventDetailWait) << e.message;
    }
    if (strstr(e.message, "wait result %3") != NULL || strstr(e.message, "wait result or error %3") != NULL) {
      EXPECT_EQ(kEventDetailWait, kind) << e.message;
    }
    if (strstr(e.message, "type is %3") != NULL) {
      EXPECT_EQ(kEventDetailRegType, kind) << e.message;
    }
    if (kind == kEventDetailRegType) {
      EXPECT_NE(nullptr, strstr(e.message, "type is %3")) << e.message;
    }
  }
}

// The prefix's registry without the event source (left by an earlier run
// that stopped half-way, if at all), and what it holds of the agent's keys
// before the test.
class InstalledAgentHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string output;
    if (GetValue(HKEY_LOCAL_MACHINE, SOURCE_PATH, TVX_INSTALL_RECORD_VALUE, &type_, &output)) {
      RunProgram("tvxagenthost.exe", "--uninstall", &output);
    }
    DeleteTree(HKEY_LOCAL_MACHINE, SOURCE_PATH);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, SOURCE_PATH);
    before_ = Now();
  }
  Tree Now() {
    Tree tree;
    Snapshot(HKEY_LOCAL_MACHINE, SOURCE_PATH, &tree);
    Snapshot(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost", &tree);
    Snapshot(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost", &tree);
    return tree;
  }
  Tree before_;
  DWORD type_ = 0;
};

// Event Viewer's road to a description: the message file of the registered
// source, loaded as a data file, formatted with the event's three strings.
// Every listed code finds its own message, with the strings it uses; then
// --install twice and --uninstall leave the registry as they found it.
TEST_F(InstalledAgentHost, EveryEventIsDescribedThroughTheRegisteredSource) {
  std::string output;
  ASSERT_EQ(0u, RunProgram("tvxagenthost.exe", "--install", &output)) << output;
  ASSERT_EQ(0u, RunProgram("tvxagenthost.exe", "--install", &output)) << output;
  EXPECT_NE(std::string::npos, output.find("already there")) << output;

  DWORD type = 0;
  std::string data;
  ASSERT_TRUE(GetValue(HKEY_LOCAL_MACHINE, SOURCE_PATH, "EventMessageFile", &type, &data));
  EXPECT_EQ((DWORD)REG_EXPAND_SZ, type);
  char path[MAX_PATH];
  ASSERT_NE(0u, ExpandEnvironmentStringsA(data.c_str(), path, sizeof path));
  EXPECT_STRCASEEQ(ProgramPath("zqhstutl.dll").c_str(), path);
  HMODULE module = LoadLibraryExA(path, NULL, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE((HMODULE)NULL, module) << path << " error " << GetLastError();

  for (const ListedEvent& e : kListedEvents) {
    SCOPED_TRACE(e.name);
    EventStrings s;
    MakeStrings(e.code, 1021, &s);
    const char* inserts[3] = {s.code, s.text, s.detail};
    char text[4096];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, e.code, 0, text,
                             sizeof text, (va_list*)inserts);
    ASSERT_NE(0u, n) << "no message for " << std::hex << e.code << ": error " << std::dec << GetLastError();
    std::string got(text, n);
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
    EXPECT_EQ(Expected(e.message, s), got);
    if (strstr(e.message, "%2") != NULL) {
      EXPECT_NE(std::string::npos, got.find(s.text)) << got;
    }
    if (strstr(e.message, "%3") != NULL) {
      EXPECT_NE(std::string::npos, got.find(s.detail)) << got;
    }
    EXPECT_EQ(std::string::npos, got.find('%')) << "an insert was left unfilled: " << got;
  }
  // A code outside the list has no message: the table answers only its own.
  char text[256];
  EXPECT_EQ(0u, FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, module, 0x843508FFu, 0,
                               text, sizeof text, NULL));
  FreeLibrary(module);

  ASSERT_EQ(0u, RunProgram("tvxagenthost.exe", "--uninstall", &output)) << output;
  EXPECT_EQ(before_, Now()) << output << Differences(before_, Now());
  ASSERT_EQ(0u, RunProgram("tvxagenthost.exe", "--uninstall", &output)) << output;
  EXPECT_EQ(before_, Now()) << Differences(before_, Now());
}

// The reports of the agent's start, as the utility library hands them to
// the event log (its import of ReportEventA, pointed here; with
// "DebugEvents" set, debug reports are logged too).
struct Report {
  uint32_t code;
  std::string text;
};
std::mutex g_reportLock;
std::vector<Report> g_reports;
decltype(&ReportEventA) g_realReportEvent;
BOOL WINAPI CaptureReport(HANDLE log, WORD type, WORD category, DWORD id, PSID sid, WORD count,
                          DWORD dataSize, LPCSTR* strings, LPVOID data) {
  {
    std::lock_guard<std::mutex> hold(g_reportLock);
    g_reports.push_back({id, count > 1 && strings[1] != NULL ? strings[1] : ""});
  }
  return g_realReportEvent(log, type, category, id, sid, count, dataSize, strings, data);
}

// On a system where the management service's keys are not there at all,
// --install makes every settings key the agent reads, so that the start
// that follows reports no missing key (0x84350803); --uninstall then
// removes them again, the library's TVXMHOST key too.
TEST_F(InstalledAgentHost, CleanInstallThenStartReportsNoMissingKey) {
  const char kService[] = "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost";
  char aside[96];
  snprintf(aside, sizeof aside, "Software\\TvxAdminAside\\%lu", (unsigned long)GetCurrentProcessId());
  Tree serviceBefore;
  Snapshot(HKEY_LOCAL_MACHINE, kService, &serviceBefore);
  // The prefix's service keys go aside for the test and come back after it.
  HKEY serviceKey = NULL, asideKey = NULL;
  bool hadService = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kService, 0, KEY_READ, &serviceKey) == ERROR_SUCCESS;
  if (hadService) {
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, aside, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &asideKey, NULL));
    ASSERT_EQ(ERROR_SUCCESS, RegCopyTreeA(serviceKey, NULL, asideKey));
    RegCloseKey(serviceKey);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeA(HKEY_LOCAL_MACHINE, kService));
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kService);
  }
  std::string output;
  EXPECT_EQ(0u, RunProgram("tvxagenthost.exe", "--install", &output)) << output;
  Tree installed;
  Snapshot(HKEY_LOCAL_MACHINE, kService, &installed);
  EXPECT_TRUE(installed.count(TVX_HOST_SETTINGS_KEY_SYSTEM)) << output;

  HMODULE module = LoadLibraryA(ProgramPath(TVX_AGENT_DLL_NAME).c_str());
  ASSERT_NE((HMODULE)NULL, module) << GetLastError();
  typedef uint32_t(__stdcall * ControlFn)(uint16_t, void*);
  ControlFn control = (ControlFn)(void*)GetProcAddress(module, "SubServiceControl");
  ASSERT_NE(nullptr, (void*)control);
  HKEY settings;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, TVX_SERVICE_PARAMETERS_KEY, 0, KEY_ALL_ACCESS, &settings));
  // Debug reports are logged, and so seen, while the agent starts and
  // stops; the setting goes again before the uninstall.
  DWORD one = 1;
  ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(settings, "DebugEvents", 0, REG_DWORD, (const BYTE*)&one, sizeof one));
  g_reports.clear();
  g_realReportEvent = (decltype(g_realReportEvent))PatchImport(
      GetModuleHandleA("zqhstutl.dll"), "advapi32.dll", "ReportEventA", (void*)CaptureReport);
  ASSERT_NE(nullptr, (void*)g_realReportEvent);
  EXPECT_EQ(0u, control(1, &settings));
  // A report of the test's own, which the capture must see: without it an
  // empty list could mean a capture that sees nothing.
  TvxMgmtReportErrorDebug(0x04350846, "capture check", 0);
  control(4, NULL);
  // The worker holds the library until it has left.
  if (WaitForModuleThreads(module, 13000) == 0) FreeLibrary(module);
  PatchImport(GetModuleHandleA("zqhstutl.dll"), "advapi32.dll", "ReportEventA", (void*)g_realReportEvent);
  RegDeleteValueA(settings, "DebugEvents");
  RegCloseKey(settings);
  bool checkSeen = false;
  for (const Report& r : g_reports) checkSeen |= r.code == 0x04350846u && r.text == "capture check";
  EXPECT_TRUE(checkSeen) << "the capture of the utility library's reports saw nothing";
  std::string reports;
  for (const Report& r : g_reports) {
    char line[96];
    snprintf(line, sizeof line, "0x%08X ", (unsigned)r.code);
    reports += line + r.text + "\n";
    EXPECT_NE(0x84350803u, r.code) << r.text;
  }
  SCOPED_TRACE(reports);

  EXPECT_EQ(0u, RunProgram("tvxagenthost.exe", "--uninstall", &output)) << output;
  Tree after;
  Snapshot(HKEY_LOCAL_MACHINE, kService, &after);
  EXPECT_TRUE(after.empty()) << output << Differences(Tree(), after);

  if (hadService) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, kService);
    HKEY restored;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kService, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &restored, NULL));
    EXPECT_EQ(ERROR_SUCCESS, RegCopyTreeA(asideKey, NULL, restored));
    RegCloseKey(restored);
    RegCloseKey(asideKey);
    RegDeleteTreeA(HKEY_CURRENT_USER, aside);
    RegDeleteKeyA(HKEY_CURRENT_USER, aside);
  }
  Tree serviceAfter;
  Snapshot(HKEY_LOCAL_MACHINE, kService, &serviceAfter);
  EXPECT_EQ(serviceBefore, serviceAfter) << Differences(serviceBefore, serviceAfter);
}

// The command line: --install takes --dll at most and wants zqhstutl.dll
// beside the library it names; nothing is written on a refusal.
TEST_F(InstalledAgentHost, BadInstallCommandLinesChangeNothing) {
  struct Case {
    const char* args;
    DWORD exitCode;
    const char* says;
  } cases[] = {
      {"--install --passes 0", 2, "--install goes alone"},
      {"--uninstall --dll tvxmhost.dll", 2, "--uninstall goes alone"},
      {"--install --uninstall", 2, "goes alone"},
      {"--install --dll C:\\nowhere\\tvxmhost.dll", 1, "no zqhstutl.dll at C:\\nowhere\\zqhstutl.dll"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string output;
    EXPECT_EQ(c.exitCode, RunProgram("tvxagenthost.exe", c.args, &output)) << output;
    EXPECT_NE(std::string::npos, output.find(c.says)) << output;
    EXPECT_EQ(before_, Now()) << Differences(before_, Now());
  }
}

// ---- Version resources -----------------------------------------------------

// A string of the US-English Unicode block of a version resource.
std::string VersionString(const std::vector<char>& block, const char* name) {
  std::string query = std::string("\\StringFileInfo\\040904B0\\") + name;
  char* value = NULL;
  UINT size = 0;
  if (!VerQueryValueA(block.data(), query.c_str(), (void**)&value, &size) || value == NULL) return "(none)";
  return std::string(value);
}

// Every module of the product carries the one version, 7.40, as numbers and
// as text, with its own file name and a description.
TEST(VersionResource, EveryModuleReads740) {
  const char* files[] = {"tvxmhost.dll", "zqhstutl.dll", "mgmtapi.dll", "tvxagenthost.exe", "tvxstore.exe"};
  EXPECT_STREQ("7.40", TVX_VERSION_TEXT);
  for (const char* file : files) {
    SCOPED_TRACE(file);
    std::string path = ProgramPath(file);
    DWORD handle = 0;
    DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
    ASSERT_NE(0u, size) << "no version resource: error " << GetLastError();
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = NULL;
    UINT fixedSize = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", (void**)&fixed, &fixedSize));
    ASSERT_GE(fixedSize, sizeof *fixed);
    EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
    EXPECT_EQ((7u << 16) | 40u, fixed->dwFileVersionMS);
    EXPECT_EQ(0u, fixed->dwFileVersionLS);
    EXPECT_EQ((7u << 16) | 40u, fixed->dwProductVersionMS);
    bool isDll = strstr(file, ".dll") != NULL;
    EXPECT_EQ(isDll ? (DWORD)VFT_DLL : (DWORD)VFT_APP, fixed->dwFileType);
    EXPECT_EQ("7.40", VersionString(block, "FileVersion"));
    EXPECT_EQ("7.40", VersionString(block, "ProductVersion"));
    EXPECT_EQ(file, VersionString(block, "OriginalFilename"));
    EXPECT_EQ(TVX_PRODUCT_NAME, VersionString(block, "ProductName"));
    std::string description = VersionString(block, "FileDescription");
    EXPECT_NE("(none)", description);
    EXPECT_FALSE(description.empty());
  }
}

}  // namespace
