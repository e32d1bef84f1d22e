// The fake task list, the trap recorder and the readers of the table.
#include "software_fixture.h"

#include <stdlib.h>
#include <string.h>

#include "contract/records.h"
#include "frame/shared.h"
#include "store/store.h"

// Stands in for the task list and listens in on registry writes, so a test can run passes and
// check what they store. SetUp puts both fakes into g_plat. A pass then takes its programs from
// tasks_, and its writes go through the recorder, which copies trap data to traps_ before handing
// them on. Both members are static because the fakes are plain functions with no fixture object to
// reach. SetUp therefore clears them for each test.
TaskListFake SoftwareTest::tasks_;
std::vector<WrittenTrap> SoftwareTest::traps_;

namespace {

// What the registry writes went through before the recorder.
LONG(WINAPI* s_nextSetValue)(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD);

// A malloc'd block of 264-byte entries, as the utility library hands out.
void* FakeGetTaskList(uint32_t* count) {
  TaskListFake& fake = SoftwareTest::tasks_;
  fake.calls++;
  if (fake.fails) {
    *count = 0;
    return NULL;
  }
  size_t n = fake.names.size();
  // An empty list still gets one byte, since malloc(0) may return NULL and NULL is how this fake
  // signals failure.
  uint8_t* block = (uint8_t*)malloc(n == 0 ? 1 : n * kTaskEntrySize);
  memset(block, 0, n == 0 ? 1 : n * kTaskEntrySize);
  for (size_t i = 0; i < n; i++) {
    uint8_t* entry = block + i * kTaskEntrySize;
    uint32_t pid = (uint32_t)(1000 + 4 * i);
    memcpy(entry, &pid, 4);
    // A shorter name is ended by the zeroed block; a longer one is cut to the field and has no
    // NUL.
    size_t length = fake.names[i].size() < (size_t)kTaskNameSize ? fake.names[i].size() : (size_t)kTaskNameSize;
    memcpy(entry + kTaskNameOffset, fake.names[i].data(), length);
  }
  *count = (uint32_t)n;
  return block;
}

// Records every "TrapData" written below the process trap key.
LONG WINAPI RecordTrapWrite(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                            DWORD size) {
  if (name != NULL && strcmp(name, "TrapData") == 0) {
    WrittenTrap trap;
    trap.at = VirtualNow();
    trap.bytes.assign((const char*)data, size);
    // The text ends at the first NUL, or at size when the data holds none.
    trap.text.assign((const char*)data, strnlen((const char*)data, size));
    SoftwareTest::traps_.push_back(trap);
  }
  // The trap is recorded before this call, so a write that then fails still counts as recorded.
  return s_nextSetValue(key, name, reserved, type, data, size);
}

}  // namespace

std::string TrapImage(const std::string& text) {
  std::string image = text;
  // "Process a.exe has stopped." has 26 characters, so 229 NULs follow; a longer text would be
  // cut.
  image.resize(kTrapDataSize, '\0');
  return image;
}

void SoftwareTest::SetUp() {
  ScenarioTest::SetUp();
  tasks_ = TaskListFake();
  traps_.clear();
  ResetProcessTrapState();
  ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
  g_plat.getTaskList = FakeGetTaskList;
  // Must be saved before the next line replaces it, or the recorder would call itself without end.
  s_nextSetValue = g_plat.regSetValueEx;
  g_plat.regSetValueEx = RecordTrapWrite;
  InstallVirtualClock(0);
}

void SoftwareTest::TearDown() {
  FreeSoftwareList(&list_);
  ScenarioTest::TearDown();
}

void SoftwareTest::SetProcMon(const std::vector<std::string>& entries) {
  std::string bytes;
  for (const std::string& e : entries) {
    bytes += e;
    bytes.push_back('\0');
  }
  // {"3a.exe"} becomes 8 bytes: six characters, its NUL and the closing NUL.
  bytes.push_back('\0');
  SetProcMonBytes(bytes, REG_MULTI_SZ);
}

void SoftwareTest::SetProcMonBytes(const std::string& bytes, DWORD type) {
  WriteValue(TVX_PROCMON_KEY, TVX_PROCMON_VALUE, type, bytes.data(), (DWORD)bytes.size());
}

void SoftwareTest::Load() {
  FreeSoftwareList(&list_);
  EXPECT_EQ(LoadProcessMonitorSettings(&list_), 0u);
}

uint32_t SoftwareTest::Pass() { return CollectRunningSoftware(&list_); }

std::vector<std::string> SoftwareTest::ListNames() const {
  std::vector<std::string> names;
  for (SoftwareNode* n = list_; n != NULL; n = n->next) names.push_back(n->row.name);
  return names;
}

std::vector<StoredRow> SoftwareTest::Rows() const {
  std::vector<StoredRow> rows;
  // Reading stops at the first missing number, so a row behind a gap is not returned.
  for (uint32_t i = 0;; i++) {
    char name[32];
    FormatRowValueName(name, sizeof name, "SoftwareRunning", i);
    std::vector<uint8_t> data;
    DWORD type = 0;
    if (!ReadValue(SOFTWARE_PATH, name, &data, &type)) break;
    EXPECT_EQ(type, (DWORD)REG_BINARY) << name;
    EXPECT_EQ(data.size(), sizeof(SoftwareRunningRecord)) << name;
    // EXPECT_EQ does not leave the function, so this break keeps memcpy from reading past a short
    // value.
    if (data.size() != sizeof(SoftwareRunningRecord)) break;
    SoftwareRunningRecord r;
    memcpy(&r, data.data(), sizeof r);
    const char* nameField = (const char*)data.data() + offsetof(SoftwareRunningRecord, name);
    rows.push_back({name, r.index, r.state, r.previousState, r.monitorFlags,
                    std::string(nameField, strnlen(nameField, kSoftwareNameSize))});
  }
  return rows;
}

int SoftwareTest::StoredValueCount() const { return ValueCount(SOFTWARE_PATH); }

StoredRow SoftwareTest::Row(const std::string& name) const {
  // The first match wins: if a stale row 001 repeats the name in row 000, row 000 is returned.
  for (const StoredRow& r : Rows()) {
    if (r.name == name) return r;
  }
  return StoredRow{"", 0, 0, 0, 0, ""};
}

std::vector<std::string> SoftwareTest::TakeTraps() {
  std::vector<std::string> texts;
  for (const WrittenTrap& t : traps_) texts.push_back(t.text);
  traps_.clear();
  return texts;
}
