// zqhstutl.dll under Wine: event reports (into the event log, seen at the
// library's imports), its export table, global names, the appliance setting, the task list, the
// removable-drive fact, SMBIOS from the firmware table, the SNMP community,
// lock and allocator. Registry cases run against the private
// HKEY_LOCAL_MACHINE of ScenarioTest.
#include "tests/support/support.h"

#include <snmp.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/importpatch.h"
#include "tools/peimage.h"
#include "zqhstutl/zqhstutl.h"

namespace {

const char kParameters[] = "System\\CurrentControlSet\\Services\\ZqMgHost\\Parameters";
const char kValidCommunities[] = "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ValidCommunities";

// ---- Event log spy -----------------------------------------------------------
//
// The event log cannot be read back under Wine, so the entries are observed
// where zqhstutl.dll hands them over: its imports of RegisterEventSourceA
// and ReportEventA are pointed at recorders that pass every call on.

struct LoggedEvent {
  std::string source;
  WORD type;
  DWORD id;
  std::vector<std::string> strings;
  std::vector<uint8_t> data;
};

std::mutex s_eventLock;
std::vector<LoggedEvent> s_events;
std::vector<std::pair<HANDLE, std::string>> s_sources;
decltype(&RegisterEventSourceA) s_realRegister;
decltype(&ReportEventA) s_realReport;

HANDLE WINAPI SpyRegisterEventSource(LPCSTR server, LPCSTR source) {
  HANDLE h = s_realRegister(server, source);
  std::lock_guard<std::mutex> hold(s_eventLock);
  s_sources.push_back({h, source != NULL ? source : ""});
  return h;
}

BOOL WINAPI SpyReportEvent(HANDLE log, WORD type, WORD category, DWORD id, PSID sid, WORD count,
                           DWORD dataSize, LPCSTR* strings, LPVOID data) {
  {
    std::lock_guard<std::mutex> hold(s_eventLock);
    LoggedEvent e;
    for (auto& s : s_sources)
      if (s.first == log) e.source = s.second;
    e.type = type;
    e.id = id;
    for (WORD i = 0; i < count; i++) e.strings.push_back(strings[i] != NULL ? strings[i] : "(null)");
    if (data != NULL) e.data.assign((uint8_t*)data, (uint8_t*)data + dataSize);
    s_events.push_back(e);
  }
  return s_realReport(log, type, category, id, sid, count, dataSize, strings, data);
}

}  // namespace

namespace {

// Installs the spy before any test runs, so the library's first
// registration of its event source is seen too.
bool InstallEventLogSpy() {
  HMODULE module = GetModuleHandleA("zqhstutl.dll");
  if (module == NULL) return false;
  s_realRegister = (decltype(s_realRegister))PatchImport(
      module, "advapi32.dll", "RegisterEventSourceA", (void*)SpyRegisterEventSource);
  s_realReport = (decltype(s_realReport))PatchImport(module, "advapi32.dll", "ReportEventA",
                                                     (void*)SpyReportEvent);
  return s_realRegister != NULL && s_realReport != NULL;
}
const bool s_spyInstalled = InstallEventLogSpy();

std::vector<LoggedEvent> TakeEvents() {
  std::lock_guard<std::mutex> hold(s_eventLock);
  std::vector<LoggedEvent> events;
  events.swap(s_events);
  return events;
}

// The system's own text for a Windows error, as FormatMessage gives it,
// without its line end and final full stop.
std::string SystemText(DWORD error) {
  char text[512];
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error,
                           MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, NULL);
  std::string s(text, n < sizeof text ? n : 0);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  return s;
}

// Private HKEY_LOCAL_MACHINE and nothing left over from an earlier test in
// the event spy.
class ReportTest : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    ASSERT_TRUE(s_spyInstalled);
    TakeEvents();
  }
};

TEST_F(ReportTest, ErrorReachesTheEventLogAsError) {
  TvxMgmtReportError(0x84350801, "SYSTEM\\TarvexHost\\Host", 5);

  std::vector<LoggedEvent> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].source, "TarvexHostAgent");
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(events[0].id, 0x84350801u);
  ASSERT_FALSE(SystemText(5).empty());
  EXPECT_EQ(events[0].strings, (std::vector<std::string>{"0x84350801", "SYSTEM\\TarvexHost\\Host",
                                                         "5 (0x00000005): " + SystemText(5)}));
  const uint8_t data[8] = {0x01, 0x08, 0x35, 0x84, 5, 0, 0, 0};
  EXPECT_EQ(events[0].data, std::vector<uint8_t>(data, data + 8));
}

TEST_F(ReportTest, NullTextIsLoggedAsEmpty) {
  WriteDword(kParameters, "DebugEvents", 1);
  TvxMgmtReportError(0x04350844, NULL, 0xFFFFFFFF);
  TvxMgmtReportErrorDebug(0x04350846, NULL, 1825);

  std::vector<LoggedEvent> events = TakeEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].strings,
            (std::vector<std::string>{"0x04350844", "", "4294967295 (0xFFFFFFFF)"}));
  EXPECT_EQ(events[0].type, EVENTLOG_ERROR_TYPE);
  ASSERT_FALSE(SystemText(1825).empty());
  EXPECT_EQ(events[1].strings,
            (std::vector<std::string>{"0x04350846", "", "1825 (0x00000721): " + SystemText(1825)}));
  EXPECT_EQ(events[1].type, EVENTLOG_INFORMATION_TYPE);
}

// The event log gets an informational entry for a debug report only when
// "DebugEvents" is a non-zero REG_DWORD.
TEST_F(ReportTest, DebugReportLoggedOnlyWhenDebugEventsAsks) {
  struct Case {
    const char* name;
    DWORD type;  // REG_NONE: no value
    DWORD value;
    bool logged;
  };
  const Case cases[] = {
      {"no setting", REG_NONE, 0, false},
      {"DebugEvents 0", REG_DWORD, 0, false},
      {"DebugEvents 1", REG_DWORD, 1, true},
      {"DebugEvents 0x10", REG_DWORD, 0x10, true},
      {"DebugEvents as text", REG_SZ, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteKeyTree("System\\CurrentControlSet\\Services\\ZqMgHost");
    if (c.type == REG_DWORD) WriteDword(kParameters, "DebugEvents", c.value);
    if (c.type == REG_SZ) WriteString(kParameters, "DebugEvents", "1");

    TvxMgmtReportErrorDebug(0x84350807, "C:\\", 87);

    std::vector<LoggedEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(events[0].type, EVENTLOG_INFORMATION_TYPE);
      EXPECT_EQ(events[0].id, 0x84350807u);
      EXPECT_EQ(events[0].strings,
                (std::vector<std::string>{"0x84350807", "C:\\", "87 (0x00000057): " + SystemText(87)}));
    }
  }
}

// The entry's type and its detail string follow the code's list entry: a
// Windows error carries the system's text (the number alone when the system
// has none), a wait result its meaning, a registry type its name, a count
// nothing; a healed store or a refused request is a warning.
TEST_F(ReportTest, DetailAndEntryTypeFollowTheCodesListEntry) {
  const std::string denied = SystemText(ERROR_ACCESS_DENIED), missing = SystemText(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(denied.empty());
  ASSERT_FALSE(missing.empty());
  ASSERT_TRUE(SystemText(0x2000ABCD).empty());
  const struct {
    uint32_t code;
    uint32_t detail;
    WORD type;
    std::string detailText;
  } cases[] = {
      {0x84350803, ERROR_FILE_NOT_FOUND, EVENTLOG_ERROR_TYPE, "2 (0x00000002): " + missing},
      {0x84350804, ERROR_ACCESS_DENIED, EVENTLOG_ERROR_TYPE, "5 (0x00000005): " + denied},
      {0x84350803, 0x2000ABCD, EVENTLOG_ERROR_TYPE, "536914893 (0x2000ABCD)"},
      {0x84350803, 0, EVENTLOG_ERROR_TYPE, "0 (0x00000000)"},
      {0x84350805, REG_SZ, EVENTLOG_ERROR_TYPE, "1 (0x00000001): REG_SZ"},
      {0x84350805, REG_MULTI_SZ, EVENTLOG_ERROR_TYPE, "7 (0x00000007): REG_MULTI_SZ"},
      {0x84350805, 99, EVENTLOG_ERROR_TYPE, "99 (0x00000063): no registry type"},
      {0x84350870, REG_BINARY, EVENTLOG_WARNING_TYPE, "3 (0x00000003): REG_BINARY"},
      {0x84350872, ERROR_ACCESS_DENIED, EVENTLOG_WARNING_TYPE, "5 (0x00000005): " + denied},
      {0x84350811, WAIT_TIMEOUT, EVENTLOG_WARNING_TYPE, "258 (0x00000102): the wait timed out"},
      {0x84350811, ERROR_ACCESS_DENIED, EVENTLOG_WARNING_TYPE, "5 (0x00000005): " + denied},
      {0x84350812, 3, EVENTLOG_WARNING_TYPE, "3 (0x00000003)"},
      {0x8435080f, 2, EVENTLOG_WARNING_TYPE, "2 (0x00000002)"},
      {0x84350809, WAIT_TIMEOUT, EVENTLOG_ERROR_TYPE, "258 (0x00000102)"},
      {0x843508FF, ERROR_ACCESS_DENIED, EVENTLOG_ERROR_TYPE, "5 (0x00000005)"},  // not listed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.code << " detail " << c.detail);
    TvxMgmtReportError(c.code, "Key", c.detail);
    std::vector<LoggedEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, c.type);
    ASSERT_EQ(events[0].strings.size(), 3u);
    EXPECT_EQ(events[0].strings[2], c.detailText);
    const uint8_t* data = events[0].data.data();
    ASSERT_EQ(events[0].data.size(), 8u);
    EXPECT_EQ(c.detail, (uint32_t)(data[4] | data[5] << 8 | data[6] << 16 | (uint32_t)data[7] << 24));
  }
}

// Reports from several threads at once: each one reaches the event log
// once, whole, with its own code and detail.
TEST_F(ReportTest, ReportsFromManyThreadsAreEachLoggedOnce) {
  WriteDword(kParameters, "DebugEvents", 1);
  const int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; i++) {
        if (i % 2) TvxMgmtReportErrorDebug(0x84350800 + t, NULL, i);
        else TvxMgmtReportError(0x84350800 + t, "t", i);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<LoggedEvent> events = TakeEvents();
  ASSERT_EQ(events.size(), (size_t)(kThreads * kEach));
  std::vector<int> seen(kThreads * kEach, 0);
  for (const LoggedEvent& e : events) {
    ASSERT_EQ(e.strings.size(), 3u);
    unsigned t = e.id - 0x84350800u, detail = 0;
    ASSERT_LT(t, (unsigned)kThreads) << e.strings[0];
    ASSERT_EQ(1, sscanf(e.strings[2].c_str(), "%u", &detail)) << e.strings[2];
    ASSERT_LT(detail, (unsigned)kEach);
    EXPECT_EQ(e.type, detail % 2 ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(e.strings[1], detail % 2 ? "" : "t");
    seen[t * kEach + detail]++;
  }
  for (int i = 0; i < kThreads * kEach; i++) EXPECT_EQ(seen[i], 1) << "report " << i;
}

// ---- Export table ----------------------------------------------------------------

// The names of the export directory of a loaded module.
std::set<std::string> ExportNames(HMODULE module) {
  std::set<std::string> names;
  const uint8_t* image = (const uint8_t*)module;
  uint32_t size = PeImageSize(image, 4096);
  EXPECT_NE(size, 0u);
  VisitPeExports(image, size,
                 [](const char* name, void* context) {
                   ((std::set<std::string>*)context)->insert(name);
                   return 0;
                 },
                 &names);
  return names;
}

// The names a loaded module imports from dll.
std::set<std::string> ImportNames(HMODULE module, const char* dll) {
  std::set<std::string> names;
  uint8_t* base = (uint8_t*)module;
  IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
  IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return names;
  for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress);
       d->Name != 0; d++) {
    if (_stricmp((const char*)(base + d->Name), dll) != 0) continue;
    for (IMAGE_THUNK_DATA* t = (IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
         t->u1.AddressOfData != 0; t++) {
      if (IMAGE_SNAP_BY_ORDINAL(t->u1.Ordinal)) continue;
      names.insert((const char*)((IMAGE_IMPORT_BY_NAME*)(base + t->u1.AddressOfData))->Name);
    }
  }
  return names;
}

// The library exports exactly what its callers use: every call that
// tvxmhost.dll imports from it, and the calls the suite's other agents make
// (the documented interface of the utility library). Nothing else, so that
// no process that loads it finds a way to reroute its reports or its
// registry calls.
TEST(Exports, ExactlyTheCallersCalls) {
  const std::set<std::string> kSuiteCalls = {
      "TvxMgmtReportError", "TvxMgmtReportErrorDebug", "IsTerminalServicesEnabled",
      "MakeGlobalMutex",    "IsAppliance",             "GetTaskList",
      "SetRemoveableDrivePresent", "InitSMBIOS",       "IsSMBIOSAvailable",
      "SmbGetRecordByType", "DeinitSMBIOS",            "GetCommunityString",
      "SnmpMutexWait",      "SnmpMutexRelease",        "TvxSnmpAlloc"};
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(NULL, path, sizeof(path));
  ASSERT_GT(length, 0u);
  char* slash = strrchr(path, '\\');
  ASSERT_NE(slash, nullptr);
  snprintf(slash + 1, sizeof(path) - (slash + 1 - path), "tvxmhost.dll");
  HMODULE agent = LoadLibraryA(path);
  ASSERT_NE(agent, (HMODULE)NULL) << path << ": " << GetLastError();
  std::set<std::string> agentCalls = ImportNames(agent, "zqhstutl.dll");
  FreeLibrary(agent);
  EXPECT_FALSE(agentCalls.empty());

  std::set<std::string> callers = kSuiteCalls;
  callers.insert(agentCalls.begin(), agentCalls.end());
  std::set<std::string> exported = ExportNames(GetModuleHandleA("zqhstutl.dll"));
  std::string unused, missing;
  for (const std::string& name : exported)
    if (!callers.count(name)) unused += " " + name;
  for (const std::string& name : callers)
    if (!exported.count(name)) missing += " " + name;
  EXPECT_EQ(unused, "") << "exported, but no caller uses it";
  EXPECT_EQ(missing, "") << "a caller uses it, but it is not exported";
}

// ---- Names and editions --------------------------------------------------------

TEST(Names, TerminalServicesMatchesTheSuiteMask) {
  OSVERSIONINFOEXA info;
  memset(&info, 0, sizeof(info));
  info.dwOSVersionInfoSize = sizeof(info);
  ASSERT_TRUE(GetVersionExA((OSVERSIONINFOA*)&info));
  EXPECT_EQ(IsTerminalServicesEnabled() != 0, (info.wSuiteMask & VER_SUITE_TERMINAL) != 0);
}

TEST(Names, GlobalMutexNameFormAndTruncation) {
  struct Case {
    std::string base;
    std::string expected;
  };
  const std::string fits(ZQ_MUTEX_NAME_MAX - 1 - 7, 'a');  // "Global\" is 7 bytes
  const Case cases[] = {
      {"TarvexHostMutex", "Global\\TarvexHostMutex"},
      {"", "Global\\"},
      {fits, "Global\\" + fits},
      {fits + "b", "Global\\" + fits},
      {std::string(1000, 'c'), "Global\\" + std::string(ZQ_MUTEX_NAME_MAX - 8, 'c')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base.size());
    char buffer[ZQ_MUTEX_NAME_MAX + 16];
    memset(buffer, 0x5A, sizeof(buffer));
    MakeGlobalMutex(c.base.c_str(), buffer);
    EXPECT_EQ(std::string(buffer), c.expected);
    for (size_t i = ZQ_MUTEX_NAME_MAX; i < sizeof(buffer); i++) ASSERT_EQ(buffer[i], 0x5A) << i;
  }
}

// The name made is one the system takes for a named object, seen by a
// second open under the same name.
TEST(Names, GlobalMutexNameNamesAMutex) {
  char base[64], name[ZQ_MUTEX_NAME_MAX];
  snprintf(base, sizeof(base), "tvx-test-%lu", GetCurrentProcessId());
  MakeGlobalMutex(base, name);
  HANDLE made = CreateMutexA(NULL, FALSE, name);
  ASSERT_NE(made, (HANDLE)NULL) << GetLastError();
  HANDLE opened = OpenMutexA(SYNCHRONIZE, FALSE, name);
  EXPECT_NE(opened, (HANDLE)NULL);
  if (opened) CloseHandle(opened);
  CloseHandle(made);
}

class ApplianceTest : public ScenarioTest {};

TEST_F(ApplianceTest, ApplianceSetting) {
  struct Case {
    const char* name;
    DWORD type;  // REG_NONE: no value
    std::vector<uint8_t> data;
    int expected;
  };
  const Case cases[] = {
      {"no key", REG_NONE, {}, 0},
      {"0", REG_DWORD, {0, 0, 0, 0}, 0},
      {"1", REG_DWORD, {1, 0, 0, 0}, 1},
      {"0x100", REG_DWORD, {0, 1, 0, 0}, 1},
      {"text 1", REG_SZ, {'1', 0}, 0},
      {"binary 1", REG_BINARY, {1, 0, 0, 0}, 0},
      {"DWORD type, 2 bytes", REG_DWORD, {1, 0}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeleteKeyTree("System\\CurrentControlSet\\Services\\ZqMgHost");
    if (c.type != REG_NONE)
      WriteValue(kParameters, "Appliance", c.type, c.data.data(), (DWORD)c.data.size());
    EXPECT_EQ(IsAppliance() != 0, c.expected != 0);
  }
  // The key without the value.
  DeleteKeyTree("System\\CurrentControlSet\\Services\\ZqMgHost");
  CreateKey(kParameters);
  EXPECT_EQ(IsAppliance(), 0);
}

// ---- Task list -----------------------------------------------------------------

TEST(TaskList, HoldsThisProcessWithItsImageName) {
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(NULL, path, sizeof(path)), 0u);
  const char* image = strrchr(path, '\\');
  image = image != NULL ? image + 1 : path;

  uint32_t count = 12345;
  ZqTaskEntry* tasks = (ZqTaskEntry*)GetTaskList(&count);
  ASSERT_NE(tasks, nullptr);
  ASSERT_GE(count, 1u);
  ASSERT_LT(count, 100000u);
  int mine = 0;
  for (uint32_t i = 0; i < count; i++) {
    const char* name = tasks[i].imageName;
    ASSERT_LT(strnlen(name, sizeof(tasks[i].imageName)), sizeof(tasks[i].imageName)) << i;
    if (tasks[i].processId == GetCurrentProcessId()) {
      mine++;
      EXPECT_EQ(_stricmp(name, image), 0) << name << " vs " << image;
    }
  }
  EXPECT_EQ(mine, 1);
  free(tasks);  // the caller's free releases it
}

// A process started after a first list appears in the next one.
TEST(TaskList, SeesAProcessStartedLater) {
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(NULL, path, sizeof(path)), 0u);
  std::string command = std::string("\"") + path + "\" --gtest_filter=NoSuchTest.Ever";
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof(startup));
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION child;
  ASSERT_TRUE(CreateProcessA(NULL, &command[0], NULL, NULL, FALSE, CREATE_SUSPENDED, NULL, NULL,
                             &startup, &child));
  uint32_t count = 0;
  ZqTaskEntry* tasks = (ZqTaskEntry*)GetTaskList(&count);
  bool found = false;
  for (uint32_t i = 0; tasks != nullptr && i < count; i++) found |= tasks[i].processId == child.dwProcessId;
  free(tasks);
  TerminateProcess(child.hProcess, 0);
  WaitForSingleObject(child.hProcess, INFINITE);
  CloseHandle(child.hThread);
  CloseHandle(child.hProcess);
  EXPECT_TRUE(found);
}

TEST(TaskList, NullCountGivesNull) { EXPECT_EQ(GetTaskList(NULL), nullptr); }

// ---- Removable drive -----------------------------------------------------------

class RemovableTest : public ScenarioTest {};

TEST_F(RemovableTest, RecordsTheFactInAVolatileKey) {
  const char status[] = "System\\CurrentControlSet\\Services\\ZqMgHost\\Status";
  ASSERT_FALSE(KeyExists(status));
  SetRemoveableDrivePresent();

  std::vector<uint8_t> data;
  DWORD type = 0;
  ASSERT_TRUE(ReadValue(status, "RemoveableDrivePresent", &data, &type));
  EXPECT_EQ(type, (DWORD)REG_DWORD);
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 0, 0}));
  EXPECT_TRUE(IsVolatileKey(status));
  // The service key around it stays non-volatile: its settings keys can
  // still be made.
  EXPECT_FALSE(IsVolatileKey("System\\CurrentControlSet\\Services\\ZqMgHost"));
  CreateKey(kParameters);

  SetRemoveableDrivePresent();  // again: same value, no failure
  ASSERT_TRUE(ReadValue(status, "RemoveableDrivePresent", &data, &type));
  EXPECT_EQ(data, (std::vector<uint8_t>{1, 0, 0, 0}));
}

TEST_F(RemovableTest, LeavesTheServiceSettingsAlone) {
  WriteDword(kParameters, "Appliance", 1);
  SetRemoveableDrivePresent();
  EXPECT_EQ(IsAppliance(), 1);
  EXPECT_TRUE(KeyExists("System\\CurrentControlSet\\Services\\ZqMgHost\\Status"));
}

// ---- SMBIOS --------------------------------------------------------------------

TEST(Smbios, SystemStructureFromTheFirmwareTable) {
  DeinitSMBIOS();  // harmless before any Init
  const uint8_t* record = (const uint8_t*)&record;
  EXPECT_EQ(SmbGetRecordByType(1, 0, &record), 0);  // nothing read yet
  EXPECT_EQ(record, (const uint8_t*)&record);       // pointer left alone

  ASSERT_NE(InitSMBIOS(), 0);
  ASSERT_NE(IsSMBIOSAvailable(), 0);
  ASSERT_NE(SmbGetRecordByType(1, 0, &record), 0);
  EXPECT_EQ(record[0], 1);
  EXPECT_GE(record[1], 8);

  // The structure is one of the firmware's own: its formatted area appears
  // in a table read directly.
  const DWORD rsmb = ('R' << 24) | ('S' << 16) | ('M' << 8) | 'B';
  UINT size = GetSystemFirmwareTable(rsmb, 0, NULL, 0);
  std::vector<uint8_t> raw(size);
  ASSERT_EQ(GetSystemFirmwareTable(rsmb, 0, raw.data(), size), size);
  bool inTable = false;
  for (size_t i = 8; i + record[1] <= raw.size() && !inTable; i++)
    inTable = memcmp(&raw[i], record, record[1]) == 0;
  EXPECT_TRUE(inTable);

  DeinitSMBIOS();
  EXPECT_EQ(IsSMBIOSAvailable(), 0);
  const uint8_t* after = NULL;
  EXPECT_EQ(SmbGetRecordByType(1, 0, &after), 0);
  DeinitSMBIOS();  // twice is safe
  EXPECT_EQ(IsSMBIOSAvailable(), 0);
}

// ---- Community -----------------------------------------------------------------

class CommunityTest : public ScenarioTest {
 protected:
  void SetCommunities(std::initializer_list<std::pair<const char*, DWORD>> entries) {
    for (const auto& e : entries) WriteDword(kValidCommunities, e.first, e.second);
  }
  std::string Get(uint32_t size = 80) {
    std::vector<char> buffer(size + 16, 0x5A);
    uint32_t flags = 0xFFFFFFFF;
    GetCommunityString(buffer.data(), size, &flags);
    EXPECT_EQ(flags, 0u);
    for (size_t i = size; i < buffer.size(); i++) EXPECT_EQ(buffer[i], 0x5A) << "byte " << i;
    size_t length = strnlen(buffer.data(), size);
    EXPECT_LT(length, size) << "not NUL-terminated within size";
    return std::string(buffer.data(), length);
  }
};

TEST_F(CommunityTest, ChoosesAReadableValidCommunity) {
  SetCommunities({{"nobody", 1}, {"traps", 2}, {"readers", 4}});
  EXPECT_EQ(Get(), "readers");
}

TEST_F(CommunityTest, ReadWriteAndReadCreateAreReadable) {
  SetCommunities({{"traps", 2}, {"writers", 8}});
  EXPECT_EQ(Get(), "writers");
  DeleteKeyTree(kValidCommunities);
  SetCommunities({{"nobody", 1}, {"creators", 16}});
  EXPECT_EQ(Get(), "creators");
}

TEST_F(CommunityTest, FallsBackToOurSettingWhenNoneIsReadable) {
  SetCommunities({{"traps", 2}});
  WriteString(kParameters, "Community", "configured");
  EXPECT_EQ(Get(), "configured");
}

TEST_F(CommunityTest, OurSettingWithoutValidCommunities) {
  WriteString(kParameters, "Community", "configured");
  EXPECT_EQ(Get(), "configured");
  // Stored without its NUL.
  WriteValue(kParameters, "Community", REG_SZ, "bare", 4);
  EXPECT_EQ(Get(), "bare");
}

TEST_F(CommunityTest, AnyValidCommunityBeforeNothing) {
  SetCommunities({{"traps", 2}});
  EXPECT_EQ(Get(), "traps");
}

TEST_F(CommunityTest, EmptyWhenNothingIsConfigured) {
  EXPECT_EQ(Get(), "");
  CreateKey(kValidCommunities);
  CreateKey(kParameters);
  EXPECT_EQ(Get(), "");
  WriteDword(kParameters, "Community", 4);  // wrong type
  EXPECT_EQ(Get(), "");
}

// A name cut short would not be accepted: names that do not fit whole are
// passed over, and nothing is written past size.
TEST_F(CommunityTest, SmallBufferNeverOverflows) {
  SetCommunities({{"averyveryverylongcommunity", 4}, {"short", 8}});
  EXPECT_EQ(Get(8), "short");
  EXPECT_EQ(Get(6), "short");  // exactly fits with its NUL
  EXPECT_EQ(Get(5), "");
  EXPECT_EQ(Get(1), "");
  EXPECT_EQ(Get(80), "averyveryverylongcommunity");

  DeleteKeyTree(kValidCommunities);
  WriteString(kParameters, "Community", "configuredname");
  EXPECT_EQ(Get(8), "");
  EXPECT_EQ(Get(15), "configuredname");

  uint32_t flags = 7;
  GetCommunityString(NULL, 0, &flags);  // no buffer: only the flags
  EXPECT_EQ(flags, 0u);
}

// ---- SNMP lock -----------------------------------------------------------------

// Name of the suite's SNMP mutex as another agent of the suite opens it.
std::string SnmpMutexName() {
  if (!IsTerminalServicesEnabled()) return "TarvexSnmpMutex";
  char name[ZQ_MUTEX_NAME_MAX];
  MakeGlobalMutex("TarvexSnmpMutex", name);
  return name;
}

// What a thread other than the holder gets when it tries the named mutex
// without waiting.
DWORD TryFromAnotherThread() {
  DWORD result = 0xFFFFFFFF;
  std::thread other([&result] {
    HANDLE m = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, SnmpMutexName().c_str());
    if (m == NULL) return;
    result = WaitForSingleObject(m, 0);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ReleaseMutex(m);
    CloseHandle(m);
  });
  other.join();
  return result;
}

// Any process may take the lock's name first with an object of another
// type: the lock is then not had, at once, with the reason, and can be had
// once the name is free again. First of the lock's cases: the library keeps
// the mutex open once made, and the name must not be a mutex yet. Another
// program of the test run that used the lock may still keep it open for a
// while; the name is tried until it is free.
TEST(SnmpLock, NameTakenByAnEventIsNotHad) {
  HANDLE squatter = NULL;
  for (int i = 0; i < 600 && squatter == NULL; i++) {
    squatter = CreateEventA(NULL, TRUE, FALSE, SnmpMutexName().c_str());
    if (squatter == NULL) Sleep(200);
  }
  ASSERT_NE(squatter, (HANDLE)NULL) << "the name stayed a mutex for 120 s: error " << GetLastError();
  ASSERT_NE(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
  ULONGLONG began = GetTickCount64();
  EXPECT_EQ(SnmpMutexWaitTimed(60000), (uint32_t)ERROR_INVALID_HANDLE);
  EXPECT_LT(GetTickCount64() - began, 30000u);  // hang guard: there is nothing to wait for
  SnmpMutexWait();  // returns as well
  SnmpMutexRelease();
  CloseHandle(squatter);

  EXPECT_EQ(SnmpMutexWaitTimed(0), 0u);
  EXPECT_EQ(TryFromAnotherThread(), (DWORD)WAIT_TIMEOUT);
  SnmpMutexRelease();
}

// Held by another thread: the wait ends after its time-out with
// WAIT_TIMEOUT and the lock is not taken; once given back, or abandoned by
// a holder that ended, it is had.
TEST(SnmpLock, TimedWaitEndsWhileAnotherHolds) {
  HANDLE held = CreateEventA(NULL, TRUE, FALSE, NULL);
  HANDLE letGo = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_TRUE(held != NULL && letGo != NULL);
  std::thread holder([&] {
    SnmpMutexWait();
    SetEvent(held);
    WaitForSingleObject(letGo, INFINITE);
    SnmpMutexRelease();
  });
  WaitForSingleObject(held, INFINITE);
  ULONGLONG began = GetTickCount64();
  EXPECT_EQ(SnmpMutexWaitTimed(300), (uint32_t)WAIT_TIMEOUT);
  EXPECT_GE(GetTickCount64() - began, 250u);
  EXPECT_EQ(SnmpMutexWaitTimed(0), (uint32_t)WAIT_TIMEOUT);
  SetEvent(letGo);
  holder.join();
  EXPECT_EQ(SnmpMutexWaitTimed(5000), 0u);
  EXPECT_EQ(TryFromAnotherThread(), (DWORD)WAIT_TIMEOUT);
  SnmpMutexRelease();

  // A holder that ends without giving it back abandons it to the next.
  std::thread quitter([] { EXPECT_EQ(SnmpMutexWaitTimed(0), 0u); });
  quitter.join();
  EXPECT_EQ(SnmpMutexWaitTimed(5000), 0u);
  EXPECT_EQ(TryFromAnotherThread(), (DWORD)WAIT_TIMEOUT);
  SnmpMutexRelease();
  EXPECT_EQ(TryFromAnotherThread(), (DWORD)WAIT_OBJECT_0);
  CloseHandle(held);
  CloseHandle(letGo);
}

TEST(SnmpLock, HeldUnderTheSuiteWideName) {
  SnmpMutexWait();
  EXPECT_EQ(TryFromAnotherThread(), (DWORD)WAIT_TIMEOUT);
  SnmpMutexRelease();
  EXPECT_EQ(TryFromAnotherThread(), (DWORD)WAIT_OBJECT_0);
}

// Shared with the second thread of the exclusion test.
struct ExclusionState {
  HANDLE ready;
  std::atomic<bool> released{false};
  std::atomic<bool> entered{false};
  std::atomic<bool> enteredBeforeRelease{false};
};

DWORD WINAPI TakeSnmpLock(LPVOID parameter) {
  ExclusionState* state = (ExclusionState*)parameter;
  SetEvent(state->ready);
  SnmpMutexWait();
  state->enteredBeforeRelease = !state->released;
  state->entered = true;
  SnmpMutexRelease();
  return 0;
}

TEST(SnmpLock, SecondThreadWaitsUntilRelease) {
  ExclusionState state;
  state.ready = CreateEventA(NULL, TRUE, FALSE, NULL);
  ASSERT_NE(state.ready, (HANDLE)NULL);

  SnmpMutexWait();
  HANDLE second = CreateThread(NULL, 0, TakeSnmpLock, &state, 0, NULL);
  ASSERT_NE(second, (HANDLE)NULL);
  WaitForSingleObject(state.ready, INFINITE);
  // Give the second thread every chance to get in wrongly; while the lock
  // is held it cannot end.
  EXPECT_EQ(WaitForSingleObject(second, 300), (DWORD)WAIT_TIMEOUT);
  EXPECT_FALSE(state.entered);
  state.released = true;
  SnmpMutexRelease();
  WaitForSingleObject(second, INFINITE);
  CloseHandle(second);
  CloseHandle(state.ready);
  EXPECT_TRUE(state.entered);
  EXPECT_FALSE(state.enteredBeforeRelease);
}

TEST(SnmpLock, ReleaseWithoutWaitIsHarmless) {
  SnmpMutexRelease();  // not held by anyone
  EXPECT_EQ(TryFromAnotherThread(), (DWORD)WAIT_OBJECT_0);

  // A release by a thread that does not hold it leaves the holder's lock.
  SnmpMutexWait();
  std::thread stranger([] { SnmpMutexRelease(); });
  stranger.join();
  EXPECT_EQ(TryFromAnotherThread(), (DWORD)WAIT_TIMEOUT);
  SnmpMutexRelease();
  SnmpMutexRelease();  // one too many
  EXPECT_EQ(TryFromAnotherThread(), (DWORD)WAIT_OBJECT_0);
  SnmpMutexWait();  // still works afterwards
  EXPECT_EQ(TryFromAnotherThread(), (DWORD)WAIT_TIMEOUT);
  SnmpMutexRelease();
}

// ---- SNMP allocator ------------------------------------------------------------

// The heap of the process that holds block, or null.
HANDLE HeapHolding(void* block) {
  HANDLE heaps[64];
  DWORD n = GetProcessHeaps(64, heaps);
  for (DWORD i = 0; i < n && i < 64; i++)
    if (HeapValidate(heaps[i], 0, block)) return heaps[i];
  return NULL;
}

TEST(SnmpAlloc, ComesFromTheSnmpUtilityHeap) {
  void* reference = SnmpUtilMemAlloc(16);
  ASSERT_NE(reference, nullptr);
  HANDLE snmpHeap = HeapHolding(reference);
  SnmpUtilMemFree(reference);
  ASSERT_NE(snmpHeap, (HANDLE)NULL);

  void* block = TvxSnmpAlloc(100);
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(HeapValidate(snmpHeap, 0, block));
  EXPECT_GE(HeapSize(snmpHeap, 0, block), (SIZE_T)100);
  memset(block, 0xAB, 100);
  SnmpUtilMemFree(block);
  EXPECT_TRUE(HeapValidate(snmpHeap, 0, NULL));
}

// A request list built the way the MIB status collector builds it, answered
// with an octet string, released whole by SnmpUtilVarBindListFree.
TEST(SnmpAlloc, VarBindListReleasedBySnmpUtil) {
  const UINT ids[11] = {1, 3, 6, 1, 4, 1, 232, 11, 2, 3, 1};
  SnmpVarBindList list;
  list.len = 2;
  list.list = (SnmpVarBind*)TvxSnmpAlloc(2 * sizeof(SnmpVarBind));
  ASSERT_NE(list.list, nullptr);
  memset(list.list, 0, 2 * sizeof(SnmpVarBind));
  for (int i = 0; i < 2; i++) {
    UINT* copy = (UINT*)TvxSnmpAlloc(sizeof(ids));
    ASSERT_NE(copy, nullptr);
    memcpy(copy, ids, sizeof(ids));
    list.list[i].name.idLength = 11;
    list.list[i].name.ids = copy;
    list.list[i].value.asnType = ASN_NULL;
  }
  BYTE* text = (BYTE*)TvxSnmpAlloc(5);
  ASSERT_NE(text, nullptr);
  memcpy(text, "hello", 5);
  list.list[1].value.asnType = ASN_OCTETSTRING;
  list.list[1].value.asnValue.string.stream = text;
  list.list[1].value.asnValue.string.length = 5;
  list.list[1].value.asnValue.string.dynamic = TRUE;

  HANDLE snmpHeap = HeapHolding(list.list);
  ASSERT_NE(snmpHeap, (HANDLE)NULL);
  SnmpUtilVarBindListFree(&list);
  EXPECT_TRUE(HeapValidate(snmpHeap, 0, NULL));
}

}  // namespace
