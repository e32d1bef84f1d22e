// The task list read with one native process query, held beside the
// Toolhelp process walk (the reference: the way the library read it
// before) on the same processes, the walk over hand-built query answers, a
// failing and a growing query, and the routing of the library's registry
// calls.
#include "tests/support/support.h"

#include <windows.h>
#include <winternl.h>
#include <tlhelp32.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/importpatch.h"
#include "zqhstutl/tasklist_walk.h"
#include "zqhstutl/zqhstutl.h"


namespace {

typedef std::vector<std::pair<uint32_t, std::string>> TaskNames;

// The processes as the Toolhelp walk names them, ordered by id.
TaskNames ToolhelpTasks() {
  TaskNames tasks;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return tasks;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    tasks.push_back({entry.th32ProcessID, entry.szExeFile});
    entry.dwSize = sizeof(entry);
  }
  CloseHandle(snapshot);
  std::sort(tasks.begin(), tasks.end());
  return tasks;
}

// The processes as GetTaskList gives them, ordered by id. Every name must
// end within its entry.
TaskNames LibraryTasks() {
  TaskNames tasks;
  uint32_t count = 0;
  ZqTaskEntry* block = (ZqTaskEntry*)GetTaskList(&count);
  for (uint32_t i = 0; block != NULL && i < count; i++) {
    EXPECT_LT(strnlen(block[i].imageName, sizeof(block[i].imageName)), sizeof(block[i].imageName));
    tasks.push_back({block[i].processId, std::string(block[i].imageName)});
  }
  free(block);
  std::sort(tasks.begin(), tasks.end());
  return tasks;
}

// Copies of this program under the given file names in a folder of their
// own, started suspended, so that they hold their names in the process list
// until the fixture ends them.
class NamedProcesses {
 public:
  bool Start(const std::vector<std::wstring>& names) {
    wchar_t self[MAX_PATH], temp[MAX_PATH];
    if (GetModuleFileNameW(NULL, self, MAX_PATH) == 0 || GetTempPathW(MAX_PATH, temp) == 0)
      return false;
    static int s_folders;
    folder_ = std::wstring(temp) + L"tvx-tasklist-" + std::to_wstring(GetCurrentProcessId()) +
              L"-" + std::to_wstring(++s_folders);
    CreateDirectoryW(folder_.c_str(), NULL);
    for (const std::wstring& name : names) {
      std::wstring path = folder_ + L"\\" + name;
      if (!CopyFileW(self, path.c_str(), FALSE)) return false;
      files_.push_back(path);
      std::wstring command = L"\"" + path + L"\" --gtest_filter=NoSuchTest.Ever";
      STARTUPINFOW startup;
      memset(&startup, 0, sizeof(startup));
      startup.cb = sizeof(startup);
      PROCESS_INFORMATION child;
      if (!CreateProcessW(path.c_str(), &command[0], NULL, NULL, FALSE, CREATE_SUSPENDED, NULL,
                          NULL, &startup, &child))
        return false;
      CloseHandle(child.hThread);
      children_.push_back(child);
    }
    return true;
  }
  const std::vector<PROCESS_INFORMATION>& children() const { return children_; }
  ~NamedProcesses() {
    for (PROCESS_INFORMATION& child : children_) {
      TerminateProcess(child.hProcess, 0);
      WaitForSingleObject(child.hProcess, 30000);
      CloseHandle(child.hProcess);
    }
    for (const std::wstring& file : files_) DeleteFileW(file.c_str());
    if (!folder_.empty()) RemoveDirectoryW(folder_.c_str());
  }

 private:
  std::wstring folder_;
  std::vector<std::wstring> files_;
  std::vector<PROCESS_INFORMATION> children_;
};

// Names in mixed case, with a character of the ANSI code page beyond ASCII,
// one it has a best fit for and one it lacks (the default character), a
// long one, and one name twice.
TEST(TaskListQuery, GivesTheNamesOfTheToolhelpWalk) {
  std::vector<std::wstring> names = {
      L"TvxTaskMixed.EXE", L"tvx-\u00e9t\u00e9.exe", L"tvx-\u03a9mega\u4e2d.exe",
      L"tvx-" + std::wstring(120, L'x') + L".exe", L"tvx-twice.exe"};
  NamedProcesses processes;
  ASSERT_TRUE(processes.Start(names));
  NamedProcesses second;
  ASSERT_TRUE(second.Start({L"tvx-twice.exe"}));

  // Other programs of the prefix may start or end in between: compare only
  // when the walk before and the walk after agree.
  bool compared = false;
  for (int attempt = 0; attempt < 20 && !compared; attempt++) {
    TaskNames before = ToolhelpTasks();
    TaskNames library = LibraryTasks();
    TaskNames after = ToolhelpTasks();
    if (before != after) continue;
    compared = true;
    EXPECT_EQ(library, before);
  }
  ASSERT_TRUE(compared) << "the process list never held still";

  // The copies are there under their own names.
  TaskNames library = LibraryTasks();
  auto nameOf = [&](DWORD id) {
    for (auto& task : library)
      if (task.first == id) return task.second;
    return std::string("(missing)");
  };
  EXPECT_EQ(nameOf(processes.children()[0].dwProcessId), "TvxTaskMixed.EXE");
  EXPECT_EQ(nameOf(processes.children()[1].dwProcessId), "tvx-\xe9t\xe9.exe");
  EXPECT_EQ(nameOf(processes.children()[2].dwProcessId), "tvx-Omega?.exe");
  EXPECT_EQ(nameOf(processes.children()[3].dwProcessId).size(), 128u);
  EXPECT_EQ(nameOf(processes.children()[4].dwProcessId), "tvx-twice.exe");
  EXPECT_EQ(nameOf(second.children()[0].dwProcessId), "tvx-twice.exe");
}

// ---- The walk over hand-built answers --------------------------------------------

// A query answer built entry by entry: each entry's fixed part, then its
// UTF-16 name, each entry 8-byte aligned.
class Answer {
 public:
  void Add(uint32_t id, const std::wstring& name, bool withBuffer = true) {
    size_t start = bytes_.size();
    size_t nameAt = start + sizeof(SYSTEM_PROCESS_INFORMATION);
    size_t end = (nameAt + name.size() * 2 + 2 + 7) & ~(size_t)7;
    bytes_.resize(end, 0);
    entries_.push_back({start, nameAt});
    names_.push_back(name);
    ids_.push_back(id);
    buffers_.push_back(withBuffer);
  }
  // Links the entries and points the names into the block; last entry's
  // link is next (0 ends the walk).
  std::vector<uint8_t>& Build(uint32_t lastNext = 0) {
    for (size_t i = 0; i < entries_.size(); i++) {
      SYSTEM_PROCESS_INFORMATION* p = (SYSTEM_PROCESS_INFORMATION*)&bytes_[entries_[i].first];
      p->NextEntryOffset = i + 1 < entries_.size()
                               ? (ULONG)(entries_[i + 1].first - entries_[i].first)
                               : lastNext;
      p->UniqueProcessId = (HANDLE)(ULONG_PTR)ids_[i];
      memcpy(&bytes_[entries_[i].second], names_[i].data(), names_[i].size() * 2);
      p->ImageName.Length = (USHORT)(names_[i].size() * 2);
      p->ImageName.MaximumLength = (USHORT)(names_[i].size() * 2 + 2);
      p->ImageName.Buffer = buffers_[i] ? (PWSTR)&bytes_[entries_[i].second] : NULL;
    }
    return bytes_;
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<std::pair<size_t, size_t>> entries_;
  std::vector<std::wstring> names_;
  std::vector<uint32_t> ids_;
  std::vector<bool> buffers_;
};

// The idle process has no name in the query and is "[System Process]" in
// the Toolhelp walk; a nameless process of another id stays nameless (the
// merge drops it); names longer than an entry holds keep 259 characters.
TEST(TaskListWalk, NamesEveryEntryAsToolhelpDoes) {
  Answer answer;
  answer.Add(0, L"", false);
  answer.Add(4, L"System");
  answer.Add(88, L"", false);
  answer.Add(92, L"Svc\u00c4Host.exe");
  answer.Add(96, std::wstring(300, L'n'));
  std::vector<uint8_t>& bytes = answer.Build();

  ASSERT_EQ(TaskEntriesFromProcessInformation(bytes.data(), bytes.size(), NULL, 0), 5u);
  ZqTaskEntry tasks[6];
  memset(tasks, 0x55, sizeof(tasks));
  ASSERT_EQ(TaskEntriesFromProcessInformation(bytes.data(), bytes.size(), tasks, 6), 5u);
  struct Expected {
    uint32_t id;
    std::string name;
  } expected[] = {{0, "[System Process]"}, {4, "System"}, {88, ""}, {92, "Svc\xc4Host.exe"},
                  {96, std::string(259, 'n')}};
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(tasks[i].processId, expected[i].id) << i;
    EXPECT_EQ(std::string(tasks[i].imageName), expected[i].name) << i;
    // The rest of the name field is zero, as in a fresh entry.
    size_t length = expected[i].name.size();
    for (size_t b = length; b < sizeof(tasks[i].imageName); b++)
      ASSERT_EQ(tasks[i].imageName[b], 0) << i << " byte " << b;
  }
  // Only the entries asked for are written.
  uint8_t untouched[sizeof(ZqTaskEntry)];
  memset(untouched, 0x55, sizeof(untouched));
  EXPECT_EQ(memcmp(&tasks[5], untouched, sizeof(untouched)), 0);
  ZqTaskEntry two[2];
  EXPECT_EQ(TaskEntriesFromProcessInformation(bytes.data(), bytes.size(), two, 2), 5u);
  EXPECT_STREQ(two[1].imageName, "System");
}

// A link that leaves the answer, or an answer cut inside an entry, ends the
// walk at the last whole entry; a name outside the answer is left empty.
TEST(TaskListWalk, StopsAtTheEndOfTheAnswer) {
  Answer answer;
  answer.Add(8, L"first.exe");
  answer.Add(12, L"second.exe");
  std::vector<uint8_t> bytes = answer.Build(1u << 20);
  EXPECT_EQ(TaskEntriesFromProcessInformation(bytes.data(), bytes.size(), NULL, 0), 2u);

  size_t cut = ((SYSTEM_PROCESS_INFORMATION*)bytes.data())->NextEntryOffset + 16;
  EXPECT_EQ(TaskEntriesFromProcessInformation(bytes.data(), cut, NULL, 0), 1u);
  EXPECT_EQ(TaskEntriesFromProcessInformation(bytes.data(), 0, NULL, 0), 0u);
  EXPECT_EQ(TaskEntriesFromProcessInformation(NULL, 100, NULL, 0), 0u);

  ZqTaskEntry task;
  size_t fixedOnly = sizeof(SYSTEM_PROCESS_INFORMATION);
  ASSERT_EQ(TaskEntriesFromProcessInformation(bytes.data(), fixedOnly, &task, 1), 1u);
  EXPECT_EQ(task.processId, 8u);
  EXPECT_STREQ(task.imageName, "");
}

// ---- The library's query, failing and growing ------------------------------------

typedef NTSTATUS(NTAPI* QueryFn)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);
QueryFn s_realQuery;
int s_queries;
NTSTATUS s_failWith;
int s_mismatches;  // answers "too small" this many times first

NTSTATUS NTAPI FakeQuery(SYSTEM_INFORMATION_CLASS type, PVOID buffer, ULONG size, PULONG length) {
  s_queries++;
  if (s_failWith != 0) return s_failWith;
  if (s_mismatches > 0) {
    s_mismatches--;
    NTSTATUS status = s_realQuery(type, buffer, 0, length);
    if (length != NULL && *length <= size) *length = size + 1;  // as if more had started
    return status;
  }
  return s_realQuery(type, buffer, size, length);
}

class TaskListQueryFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    s_queries = 0;
    s_failWith = 0;
    s_mismatches = 0;
    s_realQuery = (QueryFn)PatchImport(GetModuleHandleA("zqhstutl.dll"), "ntdll.dll",
                                       "NtQuerySystemInformation", (void*)FakeQuery);
    ASSERT_NE(s_realQuery, nullptr);
  }
  void TearDown() override {
    PatchImport(GetModuleHandleA("zqhstutl.dll"), "ntdll.dll", "NtQuerySystemInformation",
                (void*)s_realQuery);
  }
};

TEST_F(TaskListQueryFaults, FailedQueryGivesNullAndZero) {
  for (NTSTATUS failure : {(NTSTATUS)0xC0000022 /* access denied */,
                           (NTSTATUS)0xC0000017 /* no memory */}) {
    s_failWith = failure;
    uint32_t count = 77;
    EXPECT_EQ(GetTaskList(&count), nullptr);
    EXPECT_EQ(count, 0u);
  }
}

// Too small twice: the buffer grows and the third query is taken; a query
// that is always too small ends after a bounded number of tries.
TEST_F(TaskListQueryFaults, GrowsOnLengthMismatch) {
  s_mismatches = 2;
  uint32_t count = 0;
  ZqTaskEntry* tasks = (ZqTaskEntry*)GetTaskList(&count);
  ASSERT_NE(tasks, nullptr);
  EXPECT_EQ(s_queries, 3);
  bool mine = false;
  for (uint32_t i = 0; i < count; i++) mine |= tasks[i].processId == GetCurrentProcessId();
  EXPECT_TRUE(mine);
  free(tasks);

  s_queries = 0;
  s_mismatches = 1000;
  count = 5;
  EXPECT_EQ(GetTaskList(&count), nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_GE(s_queries, 2);
  EXPECT_LE(s_queries, 16);
}

// ---- Routing of the registry calls -----------------------------------------------

std::vector<std::string> s_routed;

LONG WINAPI RoutedOpen(HKEY key, LPCSTR subKey, DWORD options, REGSAM access, PHKEY result) {
  s_routed.push_back(std::string("open ") + subKey);
  return RegOpenKeyExA(key, subKey, options, access, result);
}
LONG WINAPI RoutedQuery(HKEY, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  s_routed.push_back(std::string("query ") + name);
  // Every setting reads as the REG_DWORD 1, whatever the registry holds.
  if (type != NULL) *type = REG_DWORD;
  if (data != NULL && size != NULL && *size >= 4) {
    DWORD one = 1;
    memcpy(data, &one, 4);
  }
  if (size != NULL) *size = 4;
  return ERROR_SUCCESS;
}
LONG WINAPI RoutedEnum(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD reserved,
                       LPDWORD type, LPBYTE data, LPDWORD dataSize) {
  s_routed.push_back("enum");
  return RegEnumValueA(key, index, name, nameSize, reserved, type, data, dataSize);
}
LONG WINAPI RoutedCreate(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className, DWORD options,
                         REGSAM access, LPSECURITY_ATTRIBUTES security, PHKEY result,
                         LPDWORD disposition) {
  s_routed.push_back(std::string("create ") + subKey);
  return RegCreateKeyExA(key, subKey, reserved, className, options, access, security, result,
                         disposition);
}
LONG WINAPI RoutedSet(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                      DWORD size) {
  s_routed.push_back(std::string("set ") + name);
  return RegSetValueExA(key, name, reserved, type, data, size);
}
LONG WINAPI RoutedClose(HKEY key) {
  s_routed.push_back("close");
  return RegCloseKey(key);
}
const RegistryImports kRouted = {RoutedOpen,   RoutedQuery, RoutedEnum,
                                 RoutedCreate, RoutedSet,   RoutedClose};

class RegistryRouting : public ScenarioTest {
 protected:
  void TearDown() override {
    RouteZqRegistryImports(NULL);
    ScenarioTest::TearDown();
  }
};

// The appliance test, the community and the removable-drive fact make
// their registry calls through the library's imports of advapi32.dll (which
// the benchmark redirects to count them), and use their answers; the
// slots put back, the real calls answer again.
TEST_F(RegistryRouting, EveryRegistryCallGoesThroughTheImports) {
  const char parameters[] = "System\\CurrentControlSet\\Services\\ZqMgHost\\Parameters";
  CreateKey(parameters);
  EXPECT_EQ(IsAppliance(), 0);

  s_routed.clear();
  ASSERT_EQ(RouteZqRegistryImports(&kRouted), 6);
  EXPECT_EQ(IsAppliance(), 1);  // the routed query answers 1
  EXPECT_EQ(s_routed, (std::vector<std::string>{std::string("open ") + parameters,
                                                "query Appliance", "close"}));

  s_routed.clear();
  SetRemoveableDrivePresent();
  EXPECT_EQ(s_routed, (std::vector<std::string>{"create System\\CurrentControlSet\\Services\\ZqMgHost",
                                                "create Status", "close",
                                                "set RemoveableDrivePresent", "close"}));

  s_routed.clear();
  char community[80];
  uint32_t flags = 9;
  GetCommunityString(community, sizeof(community), &flags);
  EXPECT_FALSE(s_routed.empty());
  for (const std::string& call : s_routed)
    EXPECT_TRUE(call.rfind("open ", 0) == 0 || call == "enum" || call == "close" ||
                call == "query Community")
        << call;

  RouteZqRegistryImports(NULL);
  s_routed.clear();
  EXPECT_EQ(IsAppliance(), 0);
  EXPECT_TRUE(s_routed.empty());
}

}  // namespace
