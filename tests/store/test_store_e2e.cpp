// End to end under Wine: the built tvxmhost.dll against what another
// process plants in its store between passes. A row copied under a higher
// number, a value of another name and a tree of subkeys in the volume rows'
// key are gone after the next pass; a registry link planted as the volume
// rows' key, as "SYSTEM\TarvexHost" or as the client table leaves the key it
// points to as it was, and the store is made again in keys of its own.
#include <windows.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "childproc.h"
#include "contract/keytable.h"
#include "contract/records.h"
#include "contract/setdata.h"
#include "e2esettings.h"
#include "support.h"
#include "tools/agentdll.h"

namespace {

#define E2E_SETTINGS_PATH "SOFTWARE\\TvxStoreEndToEnd\\Parameters"
#define FS_PATH "SYSTEM\\TarvexHost\\Host\\Component\\FileSystem"
#define TABLE_PATH "SYSTEM\\TarvexPermanent\\Host\\Component\\Clients\\Table"
#define FOREIGN_PATH "SYSTEM\\TvxForeign"
const DWORD kTestTimeoutMs = 45000;

using Names = std::vector<std::string>;

// Names of the values, or of the subkeys, of a key; none when it does not
// open.
Names ListKey(const char* path, bool subkeys) {
  Names names;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; i++) {
    char name[256];
    DWORD chars = sizeof name;
    LONG status = subkeys ? RegEnumKeyExA(key, i, name, &chars, NULL, NULL, NULL, NULL)
                          : RegEnumValueA(key, i, name, &chars, NULL, NULL, NULL, NULL);
    if (status != ERROR_SUCCESS) break;
    names.push_back(name);
  }
  RegCloseKey(key);
  return names;
}

// Makes a key (volatile when asked) and sets a text value in it.
void Plant(const char* path, const char* name, bool isVolatile) {
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL,
                                           isVolatile ? REG_OPTION_VOLATILE : 0, KEY_ALL_ACCESS, NULL,
                                           &key, NULL))
      << path;
  RegSetValueExA(key, name, 0, REG_SZ, (const BYTE*)"planted", 8);
  RegCloseKey(key);
}

// Makes the key at path a registry link to another key of HKEY_LOCAL_MACHINE,
// volatile when asked (below a volatile parent).
void PlantLink(const char* path, const char* target, bool isVolatile) {
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL,
                            REG_OPTION_CREATE_LINK | (isVolatile ? REG_OPTION_VOLATILE : 0),
                            KEY_ALL_ACCESS | KEY_CREATE_LINK, NULL, &key, NULL))
      << path;
  std::wstring name = L"\\Registry\\Machine\\";
  for (const char* p = target; *p != 0; p++) name += (wchar_t)(unsigned char)*p;
  LONG status = RegSetValueExW(key, L"SymbolicLinkValue", 0, REG_LINK, (const BYTE*)name.c_str(),
                               (DWORD)(name.size() * sizeof(wchar_t)));
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS, status) << path;
}

// Deletes the link at path itself, if there is one.
void DeleteLink(const char* path) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) {
    return;
  }
  RegDeleteKeyA(key, "");
  RegCloseKey(key);
}

class StoreEndToEnd : public ::testing::Test {
 protected:
  static HMODULE module_;
  static SubServiceControlFn control_;
  static SubServiceSetDataFn setData_;

  static void SetUpTestSuite() {
    module_ = LoadAgentDll(ProgramPath(TVX_AGENT_DLL_NAME).c_str());
    if (module_ == NULL) return;
    control_ = (SubServiceControlFn)(void*)GetProcAddress(module_, "SubServiceControl");
    setData_ = (SubServiceSetDataFn)(void*)GetProcAddress(module_, TVX_SETDATA_EXPORT);
  }

  static void TearDownTestSuite() {
    if (module_ != NULL && WaitForModuleThreads(module_, 13000) == 0) FreeLibrary(module_);
    module_ = NULL;
  }

  void SetUp() override {
    ASSERT_NE(nullptr, module_) << "tvxmhost.dll does not load from " << ProgramPath("");
    ASSERT_NE(nullptr, control_);
    ASSERT_NE(nullptr, setData_);
    ASSERT_NO_FATAL_FAILURE(WriteAgentTimeout(E2E_SETTINGS_PATH, kTestTimeoutMs));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, E2E_SETTINGS_PATH, 0, KEY_ALL_ACCESS, &settings_));
    // Another program's key: one value, one subkey with one value.
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, FOREIGN_PATH);
    ASSERT_NO_FATAL_FAILURE(Plant(FOREIGN_PATH, "Keep", false));
    ASSERT_NO_FATAL_FAILURE(Plant(FOREIGN_PATH "\\Child", "Keep", false));
  }

  void TearDown() override {
    Stop();
    if (settings_ != NULL) RegCloseKey(settings_);
    for (const char* link : {FS_PATH, "SYSTEM\\TarvexHost", TABLE_PATH}) DeleteLink(link);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, FOREIGN_PATH);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TvxStoreEndToEnd");
  }

  // A start: its pass writes the volume rows.
  uint32_t Start() {
    uint32_t result = control_(1, &settings_);
    started_ = result == 0;
    return result;
  }
  void Stop() {
    if (started_) control_(4, NULL);
    started_ = false;
    if (module_ != NULL) WaitForModuleThreads(module_, 13000);
  }

  static void ExpectForeignIntact() {
    EXPECT_EQ(ListKey(FOREIGN_PATH, false), Names{"Keep"});
    EXPECT_EQ(ListKey(FOREIGN_PATH, true), Names{"Child"});
    EXPECT_EQ(ListKey(FOREIGN_PATH "\\Child", false), Names{"Keep"});
    EXPECT_TRUE(ListKey(FOREIGN_PATH "\\Child", true).empty());
  }

  // The volume rows are FileSystem000 onwards, one per fixed drive, and the
  // key holds nothing else.
  static void ExpectOnlyVolumeRows(size_t rows) {
    Names expected;
    for (size_t i = 0; i < rows; i++) {
      char name[32];
      FormatRowValueName(name, sizeof name, TVX_FILESYSTEM_ROW_PREFIX, (uint32_t)i);
      expected.push_back(name);
    }
    EXPECT_EQ(ListKey(FS_PATH, false), expected);
    EXPECT_TRUE(ListKey(FS_PATH, true).empty());
    EXPECT_FALSE(IsLink(FS_PATH));
  }

  HKEY settings_ = NULL;
  bool started_ = false;
};

HMODULE StoreEndToEnd::module_;
SubServiceControlFn StoreEndToEnd::control_;
SubServiceSetDataFn StoreEndToEnd::setData_;

TEST_F(StoreEndToEnd, RowsAndKeysPlantedInTheVolumeRowsGoAtTheNextPass) {
  ASSERT_EQ(0u, Start());
  size_t rows = ListKey(FS_PATH, false).size();
  ASSERT_GT(rows, 0u) << "Wine lists no fixed drive";
  Stop();

  // A copy of C:'s row relabelled Q: as row 9, another value, and a tree of
  // subkeys that makes the key's deletion fail.
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, FS_PATH, 0, KEY_ALL_ACCESS, &key));
  FileSystemRecord row;
  DWORD size = sizeof row;
  ASSERT_EQ(ERROR_SUCCESS, RegQueryValueExA(key, "FileSystem000", NULL, NULL, (BYTE*)&row, &size));
  row.index = 9;
  row.description[0] = 'Q';
  RegSetValueExA(key, "FileSystem009", 0, REG_BINARY, (const BYTE*)&row, sizeof row);
  RegCloseKey(key);
  ASSERT_NO_FATAL_FAILURE(Plant(FS_PATH, "Extra", true));
  ASSERT_NO_FATAL_FAILURE(Plant(FS_PATH "\\Planted\\Deeper", "v", true));
  ASSERT_NO_FATAL_FAILURE(PlantLink(FS_PATH "\\Link", FOREIGN_PATH, true));

  ASSERT_EQ(0u, Start());
  ExpectOnlyVolumeRows(rows);
  ExpectForeignIntact();
}

// A link planted where a store key belongs, before a start: the start pass
// removes the link (not the key it points to) and stores in a key of its
// own.
TEST_F(StoreEndToEnd, LinkPlantedAtAStoreKeyIsRemovedNotFollowed) {
  ASSERT_EQ(0u, Start());
  size_t rows = ListKey(FS_PATH, false).size();
  Stop();
  const struct {
    const char* what;
    const char* link;
    bool isVolatile;
  } cases[] = {
      {"the volume rows' key", FS_PATH, true},
      {"the store's root", "SYSTEM\\TarvexHost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, c.link);
    ASSERT_NO_FATAL_FAILURE(PlantLink(c.link, FOREIGN_PATH, c.isVolatile));
    ASSERT_EQ(0u, Start());
    ExpectForeignIntact();
    EXPECT_FALSE(IsLink(c.link));
    ExpectOnlyVolumeRows(rows);
    Stop();
  }
}

// A link planted as the client table while the agent runs: a removal is
// refused and deletes nothing; the next start makes the table anew.
TEST_F(StoreEndToEnd, LinkPlantedAsTheClientTableIsNeitherRewrittenNorDeletedThrough) {
  ASSERT_EQ(0u, Start());
  ASSERT_EQ(0u, control_(2, NULL));
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, TABLE_PATH);
  ASSERT_NO_FATAL_FAILURE(PlantLink(TABLE_PATH, FOREIGN_PATH, false));
  const char* name = "NOBODY";
  SetRequestValue value = {4, {0, 0, 0}, (const uint8_t*)name, (uint32_t)strlen(name), 0};
  EXPECT_EQ(2u, setData_(1127, NULL, &value));
  ExpectForeignIntact();
  EXPECT_TRUE(IsLink(TABLE_PATH));
  Stop();

  ASSERT_EQ(0u, Start());
  EXPECT_FALSE(IsLink(TABLE_PATH));
  ExpectForeignIntact();
}

}  // namespace
