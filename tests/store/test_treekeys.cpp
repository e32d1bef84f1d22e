// The store's own trees against planted keys and registry links: a row key
// holds exactly the rows of its last rewrite whatever was planted in it, and
// a link planted where a store or client-table key belongs is removed, never
// followed: its target keeps its values and subkeys.
#include <string.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "contract/events.h"
#include "frame/shared.h"
#include "store/clienttable.h"
#include "store/passstamp.h"
#include "store/store.h"
#include "store/storesoftware.h"
#include "store/treekey.h"
#include "support.h"

namespace {

#define COMPONENT "SYSTEM\\TarvexHost\\Host\\Component"
#define FOREIGN "SYSTEM\\Foreign"
#define TABLE "SYSTEM\\TarvexPermanent\\Host\\Component\\Clients\\Table"

using Names = std::vector<std::string>;

// Names of the direct subkeys of a key; none when it does not open.
Names SubkeyNames(const char* path) {
  Names names;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  char name[256];
  for (DWORD i = 0;; i++) {
    DWORD chars = sizeof name;
    if (RegEnumKeyExA(key, i, name, &chars, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
    names.push_back(name);
  }
  RegCloseKey(key);
  return names;
}

class TreeKeyTest : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
    // Another program's key, with a value and a subkey of its own.
    WriteString(FOREIGN, "Keep", "theirs");
    WriteString(FOREIGN "\\Child", "Keep", "theirs");
    ClearReports();
  }
  // The other program's key is as it was: its one value and its one
  // subkey with its one value, nothing added.
  static void ExpectForeignIntact() {
    EXPECT_EQ(ValueNames(FOREIGN), Names{"Keep"});
    EXPECT_EQ(SubkeyNames(FOREIGN), Names{"Child"});
    EXPECT_EQ(ValueNames(FOREIGN "\\Child"), Names{"Keep"});
    EXPECT_TRUE(SubkeyNames(FOREIGN "\\Child").empty());
  }
};

// ---- Row keys ------------------------------------------------------------------

// The two row tables, each rewritten with two rows.
struct RowTable {
  const char* path;
  const char* prefix;
  std::function<uint32_t()> store;
};

uint32_t StoreTwoVolumes() {
  static FileSystemNode second = {NULL, {}};
  static FileSystemNode first = {&second, {}};
  strcpy(first.row.description, "C: [NTFS]");
  strcpy(second.row.description, "D: [NTFS]");
  return StoreFileSystems(&first);
}

uint32_t StoreTwoPrograms() {
  static SoftwareNode second = {NULL, {}};
  static SoftwareNode first = {&second, {}};
  strcpy(first.row.name, "a.exe");
  strcpy(second.row.name, "b.exe");
  return StoreRunningSoftware(&first, NULL);
}

const RowTable kRowTables[] = {
    {COMPONENT "\\FileSystem", "FileSystem", StoreTwoVolumes},
    {COMPONENT "\\SoftwareRunning", "SoftwareRunning", StoreTwoPrograms},
};

// Sets a text value, the key and its missing parents made volatile, as the
// row keys are.
void WriteVolatile(const std::string& path, const char* name, const char* text) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, REG_OPTION_VOLATILE,
                            KEY_ALL_ACCESS, NULL, &key, NULL),
            ERROR_SUCCESS)
      << path;
  RegSetValueExA(key, name, 0, REG_SZ, (const BYTE*)text, (DWORD)strlen(text) + 1);
  RegCloseKey(key);
}

// ---- Rows updated in place ----------------------------------------------------

// What another program does to a row key between two passes.
enum Foreign {
  kNoForeign, kRowChanged, kRowRetyped, kExtraValue, kExtraRow, kRowDeleted, kSubkeyPlanted,
  kKeyDeleted, kKeyIsLink, kKeyMadeAgainEmpty
};

// One pass of the sequence: what happens before it, the rows it stores (a
// volume's description or a program's name each), and, when nothing foreign
// happened, the values it must set and delete (-1: not checked).
struct PassStep {
  Foreign foreign;
  std::vector<std::string> rows;
  int sets, deletes;
};

// Every value of a key by name (the registry compares names without regard
// to case; every name here is in the case the store writes): its type and
// bytes.
using KeyContent = std::map<std::string, std::pair<DWORD, std::vector<uint8_t>>>;
KeyContent ReadContent(const char* path) {
  KeyContent content;
  for (const std::string& name : ValueNames(path)) {
    std::vector<uint8_t> bytes;
    DWORD type = REG_NONE;
    if (ReadValue(path, name.c_str(), &bytes, &type)) content[name] = {type, bytes};
  }
  return content;
}

// The registry calls that change a key, counted through the platform table.
int s_sets, s_valueDeletes, s_keyDeletes, s_valueReads;
LONG WINAPI CountingQuery(HKEY k, LPCSTR n, LPDWORD z, LPDWORD t, LPBYTE d, LPDWORD size) {
  if (n != NULL && strcmp(n, "SymbolicLinkValue") != 0) s_valueReads++;
  return PlatDefault()->regQueryValueEx(k, n, z, t, d, size);
}
LONG WINAPI CountingSet(HKEY k, LPCSTR n, DWORD z, DWORD t, const BYTE* d, DWORD size) {
  s_sets++;
  return PlatDefault()->regSetValueEx(k, n, z, t, d, size);
}
LONG WINAPI CountingDeleteValue(HKEY k, LPCSTR n) {
  s_valueDeletes++;
  return PlatDefault()->regDeleteValue(k, n);
}
LONG WINAPI CountingDeleteKey(HKEY k, LPCSTR n) {
  s_keyDeletes++;
  return PlatDefault()->regDeleteKey(k, n);
}

// A row table with rows of its own: the row bytes of one label, and the
// store of a list of labels.
struct LabelledTable {
  const char* path;
  const char* prefix;
  std::function<std::vector<uint8_t>(const std::string&, uint32_t)> row;
  std::function<uint32_t(const std::vector<std::string>&)> store;
};

std::vector<uint8_t> VolumeRow(const std::string& label, uint32_t) {
  FileSystemRecord row = {};
  strcpy(row.description, label.c_str());
  row.totalMb = (uint32_t)label.size();
  const uint8_t* bytes = (const uint8_t*)&row;
  return std::vector<uint8_t>(bytes, bytes + sizeof row);
}
uint32_t StoreVolumes(const std::vector<std::string>& labels) {
  std::vector<FileSystemNode> nodes(labels.size());
  for (size_t i = 0; i < labels.size(); i++) {
    nodes[i].next = i + 1 < labels.size() ? &nodes[i + 1] : NULL;
    std::vector<uint8_t> row = VolumeRow(labels[i], (uint32_t)i);
    memcpy(&nodes[i].row, row.data(), row.size());
  }
  return StoreFileSystems(labels.empty() ? NULL : nodes.data());
}
std::vector<uint8_t> ProgramRow(const std::string& name, uint32_t index) {
  SoftwareRunningRecord row = {};
  strcpy(row.name, name.c_str());
  row.state = kSoftwareRunning;
  row.index = index;  // the store sets it from the position
  const uint8_t* bytes = (const uint8_t*)&row;
  return std::vector<uint8_t>(bytes, bytes + sizeof row);
}
uint32_t StorePrograms(const std::vector<std::string>& names) {
  std::vector<SoftwareNode> nodes(names.size());
  for (size_t i = 0; i < names.size(); i++) {
    nodes[i].next = i + 1 < names.size() ? &nodes[i + 1] : NULL;
    std::vector<uint8_t> row = ProgramRow(names[i], 999);
    memcpy(&nodes[i].row, row.data(), row.size());
  }
  return StoreRunningSoftware(names.empty() ? NULL : nodes.data(), NULL);
}

// Does to the row key what another program would.
void DoForeign(Foreign foreign, const char* path, const std::string& prefix) {
  std::vector<uint8_t> junk(7, 0xEE);
  switch (foreign) {
    case kNoForeign: break;
    case kRowChanged: {
      std::vector<uint8_t> row = ReadBinaryValue(path, (prefix + "000").c_str());
      ASSERT_FALSE(row.empty());
      row[10] ^= 0x5A;
      WriteValue(path, (prefix + "000").c_str(), REG_BINARY, row.data(), (DWORD)row.size());
      break;
    }
    case kRowRetyped: {
      std::vector<uint8_t> row = ReadBinaryValue(path, (prefix + "001").c_str());
      ASSERT_FALSE(row.empty());
      WriteValue(path, (prefix + "001").c_str(), REG_NONE, row.data(), (DWORD)row.size());
      break;
    }
    case kExtraValue: WriteValue(path, "Extra", REG_BINARY, junk.data(), (DWORD)junk.size()); break;
    case kExtraRow: WriteValue(path, (prefix + "009").c_str(), REG_BINARY, junk.data(), (DWORD)junk.size()); break;
    case kRowDeleted: DeleteValue(path, (prefix + "000").c_str()); break;
    case kSubkeyPlanted:
      WriteVolatile(std::string(path) + "\\Planted\\Deeper", "v", "x");
      CreateLink((std::string(path) + "\\Link").c_str(), FOREIGN);
      break;
    case kKeyDeleted: DeleteKeyTree(path); break;
    case kKeyIsLink:
      DeleteKeyTree(path);
      CreateLink(path, FOREIGN);
      break;
    case kKeyMadeAgainEmpty:
      // Deleted and made again by another program, empty, in the same place.
      DeleteKeyTree(path);
      WriteVolatile(path, "Other", "x");
      DeleteValue(path, "Other");
      break;
  }
}

// A sequence of passes with rows added, removed, changed and reordered, and
// another program's changes between them: after every pass the key holds
// exactly what deleting it and writing every row would leave (the rows by
// name, REG_BINARY, byte for byte, nothing else, no subkey, volatile and no
// link), and another program's key that a link named keeps its own. A pass
// after the agent's own write sets only the rows that changed and deletes
// only those past the new end, reading none back: an unchanged pass sets
// and deletes nothing.
TEST_F(TreeKeyTest, RowKeyAfterEveryPassHoldsWhatAFullRewriteWouldLeave) {
  const std::vector<PassStep> kSteps = {
      {kNoForeign, {"a", "b", "c"}, -1, -1},
      {kNoForeign, {"a", "b", "c"}, 0, 0},
      {kNoForeign, {"a", "b", "c", "d"}, 1, 0},
      {kNoForeign, {"a", "c", "d"}, 2, 1},
      {kNoForeign, {"a", "cc", "d"}, 1, 0},
      {kNoForeign, {"d", "a", "cc"}, 3, 0},
      {kNoForeign, {"d", "a", "cc"}, 0, 0},
      {kRowChanged, {"d", "a", "cc"}, -1, -1},
      {kExtraValue, {"d", "a", "cc"}, -1, -1},
      {kExtraRow, {"d", "a"}, -1, -1},
      {kNoForeign, {"d", "a"}, 0, 0},
      {kSubkeyPlanted, {"d", "a", "e"}, -1, -1},
      {kRowDeleted, {"d", "a", "e"}, -1, -1},
      {kRowRetyped, {"d", "a", "e"}, -1, -1},
      {kKeyDeleted, {"d", "a", "e"}, -1, -1},
      {kNoForeign, {"d", "a", "e"}, 0, 0},
      {kKeyIsLink, {"x"}, -1, -1},
      {kNoForeign, {"x"}, 0, 0},
      {kKeyMadeAgainEmpty, {"x"}, -1, -1},
      {kNoForeign, {}, 0, 1},
      {kExtraValue, {}, -1, -1},
      {kNoForeign, {"p", "q"}, 2, 0},
  };
  const LabelledTable kTables[] = {
      {COMPONENT "\\FileSystem", "FileSystem", VolumeRow, StoreVolumes},
      {COMPONENT "\\SoftwareRunning", "SoftwareRunning", ProgramRow, StorePrograms},
  };
  g_plat.regSetValueEx = CountingSet;
  g_plat.regDeleteValue = CountingDeleteValue;
  g_plat.regDeleteKey = CountingDeleteKey;
  g_plat.regQueryValueEx = CountingQuery;
  for (const LabelledTable& table : kTables) {
    for (size_t n = 0; n < kSteps.size(); n++) {
      const PassStep& step = kSteps[n];
      SCOPED_TRACE(testing::Message() << table.path << ", pass " << n);
      DoForeign(step.foreign, table.path, table.prefix);
      s_sets = s_valueDeletes = s_keyDeletes = s_valueReads = 0;
      ASSERT_EQ(table.store(step.rows), 0u);
      KeyContent expected;
      for (uint32_t i = 0; i < step.rows.size(); i++) {
        char name[64];
        FormatRowValueName(name, sizeof name, table.prefix, i);
        expected[name] = {REG_BINARY, table.row(step.rows[i], i)};
      }
      EXPECT_EQ(ReadContent(table.path), expected);
      EXPECT_TRUE(SubkeyNames(table.path).empty());
      EXPECT_FALSE(IsLink(table.path));
      EXPECT_TRUE(IsVolatileKey(table.path));
      ExpectForeignIntact();
      EXPECT_TRUE(Reports().empty());
      if (step.sets >= 0) {
        EXPECT_EQ(s_sets, step.sets);
      }
      if (step.deletes >= 0) {
        EXPECT_EQ(s_valueDeletes, step.deletes);
      }
      // The rows are compared with the agent's copy of its last write, never
      // read back.
      EXPECT_EQ(s_valueReads, 0);
      if (step.foreign == kNoForeign && n > 0) {
        EXPECT_EQ(s_keyDeletes, 0);
      }
      if (HasFailure()) return;
    }
  }
}

// Plants, in a row key, the rows of an earlier pass, a copy of a row under a
// higher number (the FileSystem009 of a relabelled C:), a value of another
// name, a subkey tree that makes the key's deletion fail, and a link below
// it to another program's key.
void PlantInRowKey(const std::string& path, const std::string& prefix) {
  std::vector<uint8_t> row(784, 0);
  memcpy(row.data() + 4, "Q:System [NTFS]", 16);
  for (const char* suffix : {"000", "001", "002", "003", "009"}) {
    WriteValue(path.c_str(), (prefix + suffix).c_str(), REG_BINARY, row.data(), (DWORD)row.size());
  }
  WriteVolatile(path, "Extra", "x");
  WriteVolatile(path + "\\Planted\\Deeper\\Deepest", "v", "x");
  WriteVolatile(path + "\\Planted\\Side", "v", "x");
  CreateLink((path + "\\Link").c_str(), FOREIGN);
}

TEST_F(TreeKeyTest, RowKeyHoldsExactlyThisPassesRowsWhateverWasPlanted) {
  for (const RowTable& table : kRowTables) {
    SCOPED_TRACE(table.path);
    PlantInRowKey(table.path, table.prefix);
    ASSERT_EQ(table.store(), 0u);
    std::string prefix = table.prefix;
    EXPECT_EQ(ValueNames(table.path), (Names{prefix + "000", prefix + "001"}));
    EXPECT_TRUE(SubkeyNames(table.path).empty());
    EXPECT_TRUE(IsVolatileKey(table.path));
    EXPECT_TRUE(Reports().empty());
    ExpectForeignIntact();
  }
}

// A row key whose deletion the registry refuses (here every key deletion):
// reported once per change, the rows written over it, and every other value
// goes; the planted keys stay, as nothing may delete them, and hold no row.
TEST_F(TreeKeyTest, RowKeyThatCannotBeDeletedLosesEveryOtherValue) {
  g_plat.regDeleteKey = [](HKEY, LPCSTR) -> LONG { return ERROR_ACCESS_DENIED; };
  for (const RowTable& table : kRowTables) {
    SCOPED_TRACE(table.path);
    PlantInRowKey(table.path, table.prefix);
    // A planted row name in another case is the same value to the registry.
    WriteVolatile(table.path, (std::string(table.prefix) + "00a").c_str(), "x");
    for (int pass = 0; pass < 2; pass++) {
      ASSERT_EQ(table.store(), 0u);
      std::string prefix = table.prefix;
      EXPECT_EQ(ValueNames(table.path), (Names{prefix + "000", prefix + "001"}));
    }
    std::string key = std::string(table.path).substr(strlen("SYSTEM\\"));
    EXPECT_EQ(CountReports(kEvRowKeyDelete), 1);
    EXPECT_TRUE(HasReport(kEvRowKeyDelete, key.c_str(), ERROR_ACCESS_DENIED));
    ExpectForeignIntact();
    ClearReports();
  }
}

// A value that the trim of a row key cannot delete (an earlier pass's row
// among them) fails the rewrite as a row that cannot be set does: the key
// may hold a row that is no longer true. Reported once while it lasts, and
// again after a rewrite that holds exactly its rows.
TEST_F(TreeKeyTest, ValueThatTheTrimCannotDeleteFailsTheRowWrite) {
  static bool refuse;
  g_plat.regDeleteKey = [](HKEY, LPCSTR) -> LONG { return ERROR_ACCESS_DENIED; };
  g_plat.regDeleteValue = [](HKEY k, LPCSTR n) -> LONG {
    return refuse ? ERROR_ACCESS_DENIED : PlatDefault()->regDeleteValue(k, n);
  };
  for (const RowTable& table : kRowTables) {
    SCOPED_TRACE(table.path);
    std::string key = std::string(table.path).substr(strlen("SYSTEM\\"));
    std::string prefix = table.prefix;
    PlantInRowKey(table.path, table.prefix);
    refuse = true;
    for (int pass = 0; pass < 2; pass++) EXPECT_EQ(table.store(), (uint32_t)ERROR_ACCESS_DENIED);
    EXPECT_EQ(CountReports(kEvStoreKeyOpen), 1);
    EXPECT_TRUE(HasReport(kEvStoreKeyOpen, key.c_str(), ERROR_ACCESS_DENIED));
    refuse = false;
    EXPECT_EQ(table.store(), 0u);
    EXPECT_EQ(ValueNames(table.path), (Names{prefix + "000", prefix + "001"}));
    WriteVolatile(table.path, (prefix + "002").c_str(), "x");
    refuse = true;
    EXPECT_EQ(table.store(), (uint32_t)ERROR_ACCESS_DENIED);
    EXPECT_EQ(CountReports(kEvStoreKeyOpen), 2);
    refuse = false;
    ExpectForeignIntact();
    ClearReports();
  }
}

// ---- Links where store keys belong -------------------------------------------

// Each case plants a link to the other program's key, runs one writer of
// the store and checks what it gave; the other key is never changed, and
// the store key is a key of its own again (at once, or after the next
// pass's check of the store keys).
struct LinkCase {
  const char* what;
  const char* link;      // where the link is planted
  const char* storeKey;  // the store key the writer needs
  std::function<uint32_t()> write;
  uint32_t status;       // what the writer returns
  bool healed;           // the writer itself made the key anew
};

uint32_t RemoveNobody() { return RemoveClient("NOBODY", &g_shared.clientCount); }
uint32_t Heal() { return HealStoreKeys(&g_shared.clientCount, g_plat.isAppliance() != 0) > 0 ? 0 : 1; }
uint32_t TrapText() { return StoreTrapData(std::string(255, 't').c_str()); }
uint32_t StartKeys() { return CreateStoreKeys(&g_shared.clientCount); }
uint32_t PassStamp() {
  static PassStampRecord stamp;
  stamp.passCount = 1;
  return StorePassStamp(&stamp);
}
uint32_t OsRecord() {
  static OsInformationRecord record;
  return StoreOsInformation(&record);
}

const LinkCase kLinkCases[] = {
    {"a row key", COMPONENT "\\FileSystem", COMPONENT "\\FileSystem", StoreTwoVolumes, 0, true},
    {"a trap key", COMPONENT "\\GenericTrap", COMPONENT "\\GenericTrap", TrapText,
     TVX_ERROR_KEY_IS_LINK, false},
    {"a key on the way", COMPONENT, COMPONENT, OsRecord, TVX_ERROR_KEY_IS_LINK, false},
    {"the host key, at the pass stamp", "SYSTEM\\TarvexHost\\Host", COMPONENT "\\GenericTrap", PassStamp,
     TVX_ERROR_KEY_IS_LINK, false},
    {"the client table, at a removal", TABLE, TABLE, RemoveNobody, TVX_ERROR_KEY_IS_LINK, false},
    {"the store's root, at a pass's check", "SYSTEM\\TarvexHost", COMPONENT "\\GenericTrap", Heal, 0,
     true},
    {"the store's root, at a start", "SYSTEM\\TarvexHost", COMPONENT "\\GenericTrap", StartKeys, 0,
     true},
    {"the client table's parent, at a pass's check", "SYSTEM\\TarvexPermanent", TABLE, Heal, 0, true},
};

TEST_F(TreeKeyTest, LinkWhereAStoreKeyBelongsIsRemovedNeverFollowed) {
  for (const LinkCase& c : kLinkCases) {
    SCOPED_TRACE(c.what);
    // One client row, so that a removal has a table to rewrite.
    ClientRow row;
    memset(&row, 0, sizeof row);
    strcpy(row.computerName, "HOST1");
    ASSERT_EQ(StoreClientRow(&row, &g_shared.clientCount), 0u);
    DeleteKeyTree(c.link);
    CreateLink(c.link, FOREIGN);
    ClearReports();

    EXPECT_EQ(c.write(), c.status);
    ExpectForeignIntact();
    if (c.status == TVX_ERROR_KEY_IS_LINK) {
      EXPECT_EQ(CountReports(kEvStoreKeyOpen), 1);
      EXPECT_EQ(Reports()[0].detail, (uint32_t)TVX_ERROR_KEY_IS_LINK);
    }
    if (!c.healed) {
      EXPECT_TRUE(IsLink(c.link));
      EXPECT_GT(HealStoreKeys(&g_shared.clientCount, g_plat.isAppliance() != 0), 0u);
      ExpectForeignIntact();
    }
    EXPECT_FALSE(IsLink(c.link));
    EXPECT_TRUE(KeyExists(c.storeKey));
    // The store's writers work in their own keys again.
    EXPECT_EQ(TrapText(), 0u);
    EXPECT_EQ(StoreTwoVolumes(), 0u);
    ExpectForeignIntact();
    ClearReports();
  }
}

// A key that merely holds a REG_LINK "SymbolicLinkValue" among its values
// is no link: the client table with such a value keeps its rows when the
// start or a pass's check opens it.
TEST_F(TreeKeyTest, PlantedLinkValueInAPlainKeyMakesNoLink) {
  ClientRow row;
  memset(&row, 0, sizeof row);
  strcpy(row.computerName, "HOST1");
  ASSERT_EQ(StoreClientRow(&row, &g_shared.clientCount), 0u);
  const wchar_t target[] = L"\\Registry\\Machine\\Nowhere";
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, TABLE, 0, KEY_ALL_ACCESS, &key));
  RegSetValueExW(key, L"SymbolicLinkValue", 0, REG_LINK, (const BYTE*)target, sizeof target - sizeof(wchar_t));
  RegCloseKey(key);
  ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
  EXPECT_EQ(g_shared.clientCount, 1u);
  EXPECT_EQ(ValueNames(TABLE), (Names{"ClientTable000", "SymbolicLinkValue"}));
}

// A dangling link where a store key belongs makes no key where it points.
TEST_F(TreeKeyTest, DanglingLinkMakesNoKeyWhereItPoints) {
  DeleteKeyTree("SYSTEM\\TarvexHost");
  CreateLink("SYSTEM\\TarvexHost", "SYSTEM\\Nowhere");
  ASSERT_EQ(CreateStoreKeys(&g_shared.clientCount), 0u);
  EXPECT_FALSE(KeyExists("SYSTEM\\Nowhere"));
  EXPECT_FALSE(IsLink("SYSTEM\\TarvexHost"));
  EXPECT_TRUE(IsVolatileKey(COMPONENT "\\FileSystem"));
}

// A link planted below the client table is no row: a removal deletes the
// link itself with the table it rewrites, and the rows it keeps stay.
TEST_F(TreeKeyTest, LinkBelowTheClientTableGoesWithItsRewrite) {
  ClientRow row;
  memset(&row, 0, sizeof row);
  strcpy(row.computerName, "HOST1");
  ASSERT_EQ(StoreClientRow(&row, &g_shared.clientCount), 0u);
  CreateLink(TABLE "\\Planted", FOREIGN);
  WriteString(TABLE "\\Tree\\Deeper", "v", "x");
  ASSERT_EQ(RemoveNobody(), 0u);
  EXPECT_EQ(ValueNames(TABLE), Names{"ClientTable000"});
  EXPECT_TRUE(SubkeyNames(TABLE).empty());
  ExpectForeignIntact();
}

}  // namespace

namespace {

// What the registry does with links, which the store's handling of them
// rests on (checked under Wine 8; Windows documents the same): a link is
// followed by every open and creation unless opened as a link; RegDeleteKey
// by name deletes the link's target, and through a handle opened as a link
// deletes the link itself; the full name of a key reached through a link is
// its target's.
TEST_F(TreeKeyTest, RegistryLinksBehaveAsTheStoreExpects) {
  CreateLink("SYSTEM\\Link", FOREIGN "\\Child");
  // Followed by a plain open: the target's value, and its name.
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Link", 0, KEY_READ, &key));
  EXPECT_EQ(TVX_ERROR_KEY_IS_LINK, CheckTreeKeyName(key, "Link"));
  RegCloseKey(key);
  // Opened as a link by RegCreateKeyEx with REG_OPTION_OPEN_LINK: the link
  // itself, its own name, and no key made behind it.
  DWORD disposition = 0;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Link", 0, NULL, REG_OPTION_OPEN_LINK,
                                           KEY_ALL_ACCESS, NULL, &key, &disposition));
  EXPECT_EQ((DWORD)REG_OPENED_EXISTING_KEY, disposition);
  EXPECT_EQ(ERROR_SUCCESS, CheckTreeKeyName(key, "Link"));
  EXPECT_TRUE(IsRegistryLink(key));
  // Deleted through that handle: the link goes, its target stays.
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(key, ""));
  RegCloseKey(key);
  EXPECT_FALSE(IsLink("SYSTEM\\Link"));
  ExpectForeignIntact();
  // Deleted by name: the target goes, the link stays.
  CreateLink("SYSTEM\\Link", FOREIGN "\\Child");
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SYSTEM\\Link"));
  EXPECT_TRUE(IsLink("SYSTEM\\Link"));
  EXPECT_FALSE(KeyExists(FOREIGN "\\Child"));
  // A plain creation over a dangling link makes the key it names.
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Link", 0, NULL, 0, KEY_ALL_ACCESS, NULL,
                                           &key, &disposition));
  RegCloseKey(key);
  EXPECT_TRUE(KeyExists(FOREIGN "\\Child"));
  DeleteLink("SYSTEM\\Link");
}

}  // namespace
