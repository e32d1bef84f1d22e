// The tools' walk over the values of a store key, on the real registry of
// the Wine prefix: every value once, names too long to read skipped, and a
// key deleted while it is read (as the agent deletes a row table to rewrite
// it) ends the walk with the error instead of holding it for 2^32 indices.
#include <windows.h>
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>
#include <vector>

#include "contract/keytable.h"
#include "tools/storeread.h"

namespace {

const char kTablePath[] = "SYSTEM\\TvxToolsTest\\Rows";

// What a walk saw, and when to delete the key under it.
struct Walk {
  HKEY key;
  std::vector<std::string> names;
  size_t deleteAfter;  // delete the key once this many values were seen
  LONG status;
};

void CollectName(const StoreValue* value, void* context) {
  Walk* walk = (Walk*)context;
  walk->names.push_back(value->name);
  if (walk->names.size() == walk->deleteAfter) RegDeleteKeyA(HKEY_LOCAL_MACHINE, kTablePath);
}

DWORD WINAPI RunWalk(LPVOID p) {
  Walk* walk = (Walk*)p;
  walk->status = ForEachStoreValue(walk->key, CollectName, walk);
  return 0;
}

class StoreValueWalk : public ::testing::Test {
 protected:
  // A volatile key with rows Row000 to Row004, opened for reading.
  void SetUp() override {
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kTablePath);
    HKEY writer;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kTablePath, 0, NULL, REG_OPTION_VOLATILE,
                                             KEY_ALL_ACCESS, NULL, &writer, NULL));
    for (int i = 0; i < 5; i++) {
      char name[16];
      snprintf(name, sizeof name, "Row%03X", i);
      DWORD data = (DWORD)i;
      RegSetValueExA(writer, name, 0, REG_DWORD, (const BYTE*)&data, sizeof data);
    }
    RegCloseKey(writer);
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTablePath, 0, KEY_QUERY_VALUE, &walk_.key));
  }

  void TearDown() override {
    if (walk_.key != NULL) RegCloseKey(walk_.key);
    RegDeleteKeyA(HKEY_LOCAL_MACHINE, kTablePath);
  }

  // Runs the walk on a thread of its own; false when it has not ended
  // within a generous guard (the walk that never ends).
  bool WalkEnds() {
    HANDLE thread = CreateThread(NULL, 0, RunWalk, &walk_, 0, NULL);
    if (thread == NULL) return false;
    bool ended = WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0;
    if (!ended) TerminateThread(thread, 1);
    CloseHandle(thread);
    return ended;
  }

  Walk walk_ = {NULL, {}, 0, -1};
};

TEST_F(StoreValueWalk, EveryValueOnceAndTooLongNamesSkipped) {
  HKEY writer;
  ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, kTablePath, 0, KEY_SET_VALUE, &writer));
  std::string longName(300, 'L');
  DWORD data = 7;
  RegSetValueExA(writer, longName.c_str(), 0, REG_DWORD, (const BYTE*)&data, sizeof data);
  RegCloseKey(writer);
  ASSERT_TRUE(WalkEnds());
  EXPECT_EQ(ERROR_SUCCESS, walk_.status);
  std::vector<std::string> expected = {"Row000", "Row001", "Row002", "Row003", "Row004"};
  EXPECT_EQ(expected, walk_.names);
}

TEST_F(StoreValueWalk, KeyDeletedWhileReadEndsTheWalk) {
  walk_.deleteAfter = 2;
  ASSERT_TRUE(WalkEnds()) << "the walk over a deleted key did not end";
  EXPECT_NE(ERROR_SUCCESS, walk_.status);
  EXPECT_EQ(2u, walk_.names.size());
}

TEST_F(StoreValueWalk, KeyDeletedBeforeTheWalkEndsItAtOnce) {
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, kTablePath);
  ASSERT_TRUE(WalkEnds()) << "the walk over a deleted key did not end";
  EXPECT_NE(ERROR_SUCCESS, walk_.status);
  EXPECT_TRUE(walk_.names.empty());
}

}  // namespace

namespace {

// A store key that is, or lies behind, a registry link holds another
// program's values: the reader refuses it with the link's error, the key
// itself and every key reached through it, and reads the key it points to
// only by that key's own path.
TEST(StoreKeyLinks, KeyReachedThroughALinkIsRefused) {
  const char* base = "SYSTEM\\TvxToolsLinks";
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM\\TvxToolsLinks\\Foreign");
  HKEY key;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\TvxToolsLinks\\Foreign\\Child", 0, NULL,
                                           REG_OPTION_VOLATILE, KEY_ALL_ACCESS, NULL, &key, NULL));
  RegSetValueExA(key, "Theirs", 0, REG_SZ, (const BYTE*)"x", 2);
  RegCloseKey(key);
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\TvxToolsLinks\\Linked", 0, NULL,
                                           REG_OPTION_CREATE_LINK | REG_OPTION_VOLATILE,
                                           KEY_ALL_ACCESS | KEY_CREATE_LINK, NULL, &key, NULL));
  const wchar_t target[] = L"\\Registry\\Machine\\SYSTEM\\TvxToolsLinks\\Foreign";
  RegSetValueExW(key, L"SymbolicLinkValue", 0, REG_LINK, (const BYTE*)target, sizeof target - sizeof(wchar_t));
  RegCloseKey(key);

  HKEY opened = NULL;
  EXPECT_EQ(TVX_ERROR_KEY_IS_LINK, OpenStoreKey("TvxToolsLinks\\Linked", &opened));
  EXPECT_EQ(nullptr, opened);
  StoreValue value;
  EXPECT_EQ(TVX_ERROR_KEY_IS_LINK, ReadStoreValue("TvxToolsLinks\\Linked\\Child", "Theirs", &value));
  ASSERT_EQ(ERROR_SUCCESS, ReadStoreValue("TvxToolsLinks\\Foreign\\Child", "Theirs", &value));
  FreeStoreValue(&value);

  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\TvxToolsLinks\\Linked", REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS,
                    &key) == ERROR_SUCCESS) {
    RegDeleteKeyA(key, "");
    RegCloseKey(key);
  }
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, base);
}

}  // namespace
