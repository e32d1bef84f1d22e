// Faults that would recur in every pass, each held over whole timed passes
// of the proofs' host: reported once while they last, again after a pass in
// which the site succeeded, and again when their error changes. One table
// row per report site that a timed pass can reach over and over.
#include <stdio.h>
#include <string.h>

#include <set>
#include <string>

#include "contract/events.h"
#include "contract/keytable.h"
#include "contract/settings.h"
#include "contract/records.h"
#include "contract/software.h"
#include "hoststart.h"
#include "proof_world.h"
#include "store/store.h"

namespace {

// The site whose fault is held, and the error it comes with; 0: none.
enum Site {
  kNone, kShareList, kDriveList, kSystemKey, kComponentKey, kVolumeRowsKey, kVolumeRowsDelete,
  kVolumeNode, kProgramNode, kClientSettings, kClientTable, kSnmpLock,
  kClientTableGone  // the table does not exist, and making it fails with the error
};
Site s_site = kNone;
uint32_t s_error = 0;
PlatformTable s_world;  // the proof world's entries, which the fakes pass on to

bool Held(Site site) { return s_site == site && s_error != 0; }
bool Contains(const char* text, const char* part) { return text != NULL && strstr(text, part); }
// True when sub below key (key itself when sub is empty) is the store key
// KeyTable[index]: the store makes and deletes its keys one level at a time,
// below an open parent or through the key's own handle.
// The full name of sub below key (key itself when sub is empty).
std::string FullName(HKEY key, const char* sub) {
  std::string full = sub != NULL ? sub : "";
  struct {
    ULONG length;
    WCHAR name[1024];
  } info;
  ULONG got = 0;
  if (key != HKEY_LOCAL_MACHINE && s_world.ntQueryKey(key, 3, &info, sizeof info, &got) >= 0) {
    std::string name;
    for (ULONG i = 0; i < info.length / sizeof(WCHAR) && i < 1024; i++) name += (char)info.name[i];
    full = full.empty() ? name : name + "\\" + full;
  }
  return full;
}
bool Names(HKEY key, const char* sub, uint32_t index) {
  std::string full = FullName(key, sub);
  std::string want = std::string("\\") + KeyTable[index];
  return full.size() >= want.size() && _stricmp(full.c_str() + full.size() - want.size(), want.c_str()) == 0;
}

NET_API_STATUS NET_API_FUNCTION ShareEnum(LMSTR server, DWORD level, LPBYTE* buffer, DWORD max,
                                          LPDWORD entries, LPDWORD total, LPDWORD resume) {
  if (!Held(kShareList)) return s_world.netShareEnum(server, level, buffer, max, entries, total, resume);
  *buffer = NULL;
  *entries = *total = 0;
  return (NET_API_STATUS)s_error;
}
DWORD WINAPI DriveStrings(DWORD size, LPSTR buffer) {
  if (!Held(kDriveList)) return s_world.getLogicalDriveStrings(size, buffer);
  SetLastError(s_error);
  return 0;
}
LONG WINAPI OpenKey(HKEY key, LPCSTR sub, PHKEY result) {
  bool fail = (Held(kSystemKey) && key == HKEY_LOCAL_MACHINE && sub != NULL &&
               strcmp(sub, TVX_STORE_ROOT) == 0) ||
              (Held(kComponentKey) && sub != NULL && strcmp(sub, KeyTable[kKeyHostComponent]) == 0) ||
              (Held(kClientSettings) && sub != NULL && strcmp(sub, TVX_HOST_SETTINGS_KEY) == 0) ||
              (Held(kClientTable) && sub != NULL && strcmp(sub, KeyTable[kKeyClientsTable]) == 0);
  if (fail) return (LONG)s_error;
  if (Held(kClientTableGone) && Contains(sub, KeyTable[kKeyClientsTable])) return ERROR_FILE_NOT_FOUND;
  return s_world.regOpenKey(key, sub, result);
}
LONG WINAPI CreateKey(HKEY key, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, REGSAM access,
                      LPSECURITY_ATTRIBUTES security, PHKEY result, LPDWORD disposition) {
  if (Held(kVolumeRowsKey) && Names(key, sub, kKeyFileSystem)) return (LONG)s_error;
  if (Held(kClientTableGone) && Names(key, sub, kKeyClientsTable)) return (LONG)s_error;
  return s_world.regCreateKeyEx(key, sub, reserved, cls, options, access, security, result,
                                disposition);
}
// A key planted below the volume rows' key, which every pass of that fault
// finds there again.
#define PLANTED_VOLUME_KEY "SYSTEM\\TarvexHost\\Host\\Component\\FileSystem\\Planted"
LONG WINAPI DeleteKey(HKEY key, LPCSTR sub) {
  if (Held(kVolumeRowsDelete) &&
      Contains(FullName(key, sub).c_str(), (std::string(KeyTable[kKeyFileSystem]) + "\\").c_str())) {
    return (LONG)s_error;
  }
  return s_world.regDeleteKey(key, sub);
}
void* Alloc(size_t size) {
  if ((Held(kVolumeNode) && size == sizeof(FileSystemNode)) ||
      (Held(kProgramNode) && size == sizeof(SoftwareNode))) {
    SetLastError(s_error);
    return NULL;
  }
  return s_world.memAlloc(size);
}
uint32_t SnmpLockWait(uint32_t ms) {
  if (Held(kSnmpLock)) return s_error;
  return s_world.snmpMutexWait(ms);
}

struct Case {
  const char* what;
  Site site;
  uint32_t code;
  bool debug;
  uint32_t first, second;  // two errors the fault comes with
};

const Case kCases[] = {
    {"share listing", kShareList, kEvShareEnum, true, ERROR_NOT_SUPPORTED, ERROR_ACCESS_DENIED},
    {"drive list", kDriveList, kEvDriveStrings, false, ERROR_NOT_READY, ERROR_ACCESS_DENIED},
    {"\"SYSTEM\" for the writers", kSystemKey, kEvSystemKeyOpen, false, ERROR_ACCESS_DENIED,
     ERROR_KEY_DELETED},
    {"the OSInformation key", kComponentKey, kEvStoreKeyOpen, false, ERROR_FILE_NOT_FOUND,
     ERROR_ACCESS_DENIED},
    {"the volume rows' key", kVolumeRowsKey, kEvStoreKeyCreate, false, ERROR_ACCESS_DENIED,
     ERROR_KEY_DELETED},
    {"a key planted below the volume rows", kVolumeRowsDelete, kEvRowKeyDelete, true, ERROR_ACCESS_DENIED,
     ERROR_KEY_DELETED},
    {"a volume node", kVolumeNode, kEvNodeAlloc, false, ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY},
    {"a program node", kProgramNode, kEvNodeAlloc, false, ERROR_NOT_ENOUGH_MEMORY,
     ERROR_OUTOFMEMORY},
    {"the client settings key", kClientSettings, kEvStoreKeyOpen, false, ERROR_FILE_NOT_FOUND,
     ERROR_ACCESS_DENIED},
    {"the client table", kClientTable, kEvStoreKeyOpen, false, ERROR_ACCESS_DENIED,
     ERROR_KEY_DELETED},
    {"the suite's SNMP lock", kSnmpLock, kEvSnmpLockBusy, true, WAIT_TIMEOUT, WAIT_ABANDONED},
};

class RepeatTest : public ProofWorld {
 protected:
  void SetUp() override {
    ProofWorld::SetUp();
    s_site = kNone;
    s_error = 0;
    s_world = g_plat;
    g_plat.netShareEnum = ShareEnum;
    g_plat.getLogicalDriveStrings = DriveStrings;
    g_plat.regOpenKey = OpenKey;
    g_plat.regCreateKeyEx = CreateKey;
    g_plat.regDeleteKey = DeleteKey;
    g_plat.memAlloc = Alloc;
    g_plat.snmpMutexWait = SnmpLockWait;
  }
  void TearDown() override {
    s_site = kNone;
    ProofWorld::TearDown();
  }

  // Runs count timed passes with the fault held (error 0: none) and returns
  // the reports they made. A client file waits in every pass, and a program
  // that the list does not hold yet runs.
  std::vector<CapturedReport> Passes(int count, uint32_t error) {
    s_error = error;
    ClearReports();
    for (int i = 0; i < count; i++) {
      DropClientFile("waiting.ini", "ADMIN-PC", "00112233445566778899AABBCCDDEEFF");
      // The table is really gone, as after an operator deleted it: the
      // parent's subkeys tell the heal so.
      if (s_site == kClientTableGone && error != 0) {
        std::string table = std::string("SYSTEM\\") + KeyTable[kKeyClientsTable];
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, table.c_str());
      }
      if (s_site == kVolumeRowsDelete) {
        HKEY planted;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, PLANTED_VOLUME_KEY, 0, NULL, REG_OPTION_VOLATILE,
                                  KEY_ALL_ACCESS, NULL, &planted, NULL),
                  ERROR_SUCCESS);
        RegCloseKey(planted);
      }
      Running({"beta.exe", "services.exe", "new" + std::to_string(++programs_) + ".exe"});
      MinutePasses();
      RefreshHostData(&context_.data, kPassTimed);
    }
    return Reports();
  }
  int programs_ = 0;
};

// The reports, as text for failure messages.
std::string Seen(const std::vector<CapturedReport>& reports) {
  std::string text;
  for (const CapturedReport& r : reports) {
    char line[160];
    snprintf(line, sizeof line, " [%08X %s %u]", r.code, r.text.c_str(), r.detail);
    text += line;
  }
  return text;
}

// The reports of one code, and a check that no report of the window came
// twice: a fault that follows from the held one (a row key gone, whose
// deletion then fails) is held as long and is reported once too.
std::vector<CapturedReport> Of(const std::vector<CapturedReport>& reports, uint32_t code) {
  std::vector<CapturedReport> of;
  for (const CapturedReport& r : reports) {
    if (r.code == code) of.push_back(r);
  }
  return of;
}
void ExpectNoRepeats(const std::vector<CapturedReport>& reports) {
  for (size_t i = 0; i < reports.size(); i++) {
    for (size_t j = i + 1; j < reports.size(); j++) {
      EXPECT_FALSE(reports[i].code == reports[j].code && reports[i].text == reports[j].text &&
                   reports[i].detail == reports[j].detail)
          << "reported twice:" << Seen(reports);
    }
  }
}

TEST_F(RepeatTest, AFaultHeldOverPassesIsReportedOncePerChange) {
  static_assert(sizeof(FileSystemNode) != sizeof(SoftwareNode), "the node faults tell the nodes apart");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ResetHost();
    s_site = c.site;
    Running({"beta.exe", "services.exe"});
    ASSERT_EQ(StartPasses(&context_), 0u);
    ASSERT_TRUE(Passes(1, 0).empty()) << Seen(Reports());

    // Held over three passes: one report, with the fault's error.
    std::vector<CapturedReport> window = Passes(3, c.first);
    ExpectNoRepeats(window);
    std::vector<CapturedReport> held = Of(window, c.code);
    ASSERT_EQ(held.size(), 1u) << Seen(window);
    EXPECT_EQ(held[0].detail, c.first) << Seen(window);
    EXPECT_EQ(held[0].debug, c.debug);

    // A pass in which the site succeeds; then the same fault again is
    // reported again, once.
    EXPECT_TRUE(Of(Passes(1, 0), c.code).empty()) << Seen(Reports());
    window = Passes(2, c.first);
    ExpectNoRepeats(window);
    std::vector<CapturedReport> again = Of(window, c.code);
    ASSERT_EQ(again.size(), 1u) << Seen(window);
    EXPECT_EQ(again[0].detail, c.first);

    // The fault goes on with another error: reported once more.
    window = Passes(2, c.second);
    ExpectNoRepeats(window);
    std::vector<CapturedReport> changed = Of(window, c.code);
    ASSERT_EQ(changed.size(), 1u) << Seen(window);
    EXPECT_EQ(changed[0].detail, c.second);
    s_error = 0;
    if (HasFailure()) break;
  }
}

// A client table that is gone and cannot be made again fails two sites in
// every pass, each with its own error: the pass that makes the store's keys
// again (the creation's error) and the pickup that opens the table (not
// found). Each is reported once while the fault lasts, not every pass, and
// neither takes the other's report for a change; both again after a pass in
// which the table was there.
TEST_F(RepeatTest, AClientTableThatCannotBeMadeAgainIsReportedOncePerSite) {
  ResetHost();
  s_site = kClientTableGone;
  Running({"beta.exe", "services.exe"});
  ASSERT_EQ(StartPasses(&context_), 0u);
  ASSERT_TRUE(Passes(1, 0).empty()) << Seen(Reports());
  auto tableReports = [](const std::vector<CapturedReport>& reports) {
    std::multiset<uint32_t> details;
    for (const CapturedReport& r : Of(reports, kEvStoreKeyOpen)) {
      EXPECT_EQ(r.text, KeyTable[kKeyClientsTable]) << Seen(reports);
      details.insert(r.detail);
    }
    return details;
  };
  const std::multiset<uint32_t> both = {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED};
  std::vector<CapturedReport> window = Passes(3, ERROR_ACCESS_DENIED);
  ExpectNoRepeats(window);
  EXPECT_EQ(tableReports(window), both) << Seen(window) << " all: " << Seen(Reports());
  EXPECT_TRUE(Of(Passes(1, 0), kEvStoreKeyOpen).empty()) << Seen(Reports());
  window = Passes(2, ERROR_ACCESS_DENIED);
  ExpectNoRepeats(window);
  EXPECT_EQ(tableReports(window), both) << Seen(window) << " all: " << Seen(Reports());
  // Only the creation's error changes: only its report comes again.
  window = Passes(2, ERROR_KEY_DELETED);
  EXPECT_EQ(tableReports(window), std::multiset<uint32_t>({ERROR_KEY_DELETED})) << Seen(window);
  s_error = 0;
}

}  // namespace
