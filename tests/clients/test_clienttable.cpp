// The client table: its keys and count at start, a row added or updated by
// its GUID, removal by name with the table rewritten from row 0, the
// "ClientModTime" stamp, and every registry and allocation failure of a
// removal.
#include <algorithm>

#include "clients_fixture.h"
#include "contract/events.h"
#include "store/clienttable.h"
#include "store/store.h"

namespace {

class ClientTableTest : public ClientsTest {
 protected:
  // A table of the given names, rows 0 to n - 1, GUIDs 1 to n; the count
  // set from it as at start.
  void Table(std::initializer_list<const char*> names) {
    uint8_t guid = 1;
    uint32_t index = 0;
    for (const char* name : names) WriteRow(index++, MakeRow(name, guid++));
    ASSERT_EQ(CreateClientKeys(&count_), 0u);
    ASSERT_EQ(count_, (uint32_t)names.size());
  }
  std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    for (uint32_t i = 0;; i++) {
      ByteVec row = StoredRow(i);
      if (row.empty()) break;
      EXPECT_EQ(row.size(), 100u);
      EXPECT_EQ(row[0] | row[1] << 8 | row[2] << 16 | row[3] << 24, (int)i) << "index field of row " << i;
      names.push_back(std::string((const char*)&row[4], strnlen((const char*)&row[4], 16)));
    }
    EXPECT_EQ(TableValues(), (int)names.size()) << "values beyond the numbered rows";
    return names;
  }
};

TEST_F(ClientTableTest, FirstStartCreatesBothOrdinaryKeysWithNoRows) {
  count_ = 77;
  ASSERT_EQ(CreateClientKeys(&count_), 0u);
  EXPECT_EQ(count_, 0u);
  EXPECT_TRUE(KeyExists(TABLE_PATH));
  EXPECT_FALSE(IsVolatileKey(CLIENTS_PATH));
  EXPECT_FALSE(IsVolatileKey(TABLE_PATH));
  EXPECT_EQ(ModTime(), ByteVec(8, 0));
  EXPECT_TRUE(Reports().empty());
}

TEST_F(ClientTableTest, StoreKeyCreationSetsTheCountItIsHanded) {
  volatile uint32_t shared = 9;
  WriteRow(0, MakeRow("HOST1", 1));
  EXPECT_EQ(CreateStoreKeys(&shared), 0u);
  EXPECT_EQ(shared, 1u);
  EXPECT_TRUE(IsVolatileKey("SYSTEM\\TarvexHost\\Host"));
  EXPECT_FALSE(IsVolatileKey(TABLE_PATH));
}

TEST_F(ClientTableTest, RestartCountsTheRowsWhateverTheCountHeld) {
  for (uint32_t i = 0; i < 5; i++) WriteRow(i, MakeRow("HOST", (uint8_t)(i + 1)));
  count_ = 2;
  ASSERT_EQ(CreateClientKeys(&count_), 0u);
  EXPECT_EQ(count_, 5u);
  EXPECT_EQ(ModTime(), StampOfNow());

  ClientRow fresh = MakeRow("HOST6", 6);
  ASSERT_EQ(StoreClientRow(&fresh, &count_), 0u);
  EXPECT_EQ(fresh.index, 5u);
  EXPECT_EQ(count_, 6u);
  EXPECT_EQ(StoredRow(5), RowWithIndex(fresh, 5));
}

TEST_F(ClientTableTest, ARowWithAKnownGuidReplacesThatRowInPlace) {
  Table({"HOST1", "HOST2", "HOST3"});
  ClientRow moved = MakeRow("HOST2-NEW", 2);
  moved.ipv4[0] = 10;
  moved.index = 99;
  ASSERT_EQ(StoreClientRow(&moved, &count_), 0u);
  EXPECT_EQ(moved.index, 1u);
  EXPECT_EQ(count_, 3u);
  EXPECT_EQ(StoredRow(1), RowWithIndex(moved, 1));
  EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST1", "HOST2-NEW", "HOST3"}));
}

// A value whose name has 20 characters or more, or whose data exceed a row,
// is no row: the walk goes on past it, so the rows after it are counted and
// compared. A value of a row's name that is no whole row is still never
// written over by a new row.
TEST_F(ClientTableTest, ValuesThatAreNoRowsAreSkippedNotTheEndOfTheTable) {
  const struct {
    const char* what;
    std::string name;
    DWORD size;
    uint32_t freshIndex;
  } cases[] = {
      {"name of 20 characters", "ClientTableLongName1", 100, 2},
      {"data of 101 bytes", "ClientTable002", 101, 3},
      {"data of 4000 bytes", "ClientTable002", 4000, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteKeyTree(CLIENTS_PATH);
    WriteRow(0, MakeRow("HOST1", 1));
    std::vector<uint8_t> data(c.size, 0x22);
    WriteValue(TABLE_PATH, c.name.c_str(), REG_BINARY, data.data(), c.size);
    WriteRow(5, MakeRow("HOST3", 3));
    ASSERT_EQ(CreateClientKeys(&count_), 0u);
    EXPECT_EQ(count_, 2u);
    ClientRow update = MakeRow("HOST3-NEW", 3);
    ASSERT_EQ(StoreClientRow(&update, &count_), 0u);
    EXPECT_EQ(update.index, 5u);
    ClientRow fresh = MakeRow("HOST4", 4);
    ASSERT_EQ(StoreClientRow(&fresh, &count_), 0u);
    EXPECT_EQ(fresh.index, c.freshIndex);
    EXPECT_EQ(count_, 3u);
    ByteVec odd;
    ASSERT_TRUE(ReadValue(TABLE_PATH, c.name.c_str(), &odd, NULL));
    EXPECT_EQ(odd, ByteVec(c.size, 0x22));
  }
}

TEST_F(ClientTableTest, RemovalRewritesTheTableFromRowZero) {
  Table({"HOST1", "HOST2", "HOST3"});
  now_.wSecond = 7;
  ASSERT_EQ(RemoveClient("HOST2", &count_), 0u);
  EXPECT_EQ(count_, 2u);
  EXPECT_EQ(StoredRow(0), RowWithIndex(MakeRow("HOST1", 1), 0));
  EXPECT_EQ(StoredRow(1), RowWithIndex(MakeRow("HOST3", 3), 1));
  EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST1", "HOST3"}));
  ByteVec stamp = StampOfNow();
  stamp[6] = 7;
  EXPECT_EQ(ModTime(), stamp);
  EXPECT_FALSE(IsVolatileKey(TABLE_PATH));
}

TEST_F(ClientTableTest, RemovalIgnoresCaseAndTakesEveryRowOfTheName) {
  Table({"HOST2", "HOST1", "Host2", "HOST3", "host2"});
  ASSERT_EQ(RemoveClient("host2", &count_), 0u);
  EXPECT_EQ(count_, 2u);
  EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST1", "HOST3"}));
}

TEST_F(ClientTableTest, RemovingANameOfNoRowRewritesTheTableAndStamps) {
  Table({"HOST1", "HOST2"});
  ByteVec before1 = StoredRow(0), before2 = StoredRow(1);
  now_.wMinute = 1;
  ASSERT_EQ(RemoveClient("HOST9", &count_), 0u);
  EXPECT_EQ(count_, 2u);
  EXPECT_EQ(StoredRow(0), before1);
  EXPECT_EQ(StoredRow(1), before2);
  EXPECT_EQ(ModTime()[5], 1);
}

TEST_F(ClientTableTest, RemovingTheOnlyRowLeavesAnEmptyTableAndAZeroStamp) {
  Table({"HOST1"});
  ASSERT_EQ(RemoveClient("HOST1", &count_), 0u);
  EXPECT_EQ(count_, 0u);
  EXPECT_EQ(TableValues(), 0);
  EXPECT_EQ(ModTime(), ByteVec(8, 0));
}

// Rows are values: subkeys planted under the Table key (one alone, and a
// small tree three deep) are no rows and do not keep a removal from
// rewriting the table.
TEST_F(ClientTableTest, SubkeysPlantedUnderTheTableAreNoRows) {
  for (const char* planted : {TABLE_PATH "\\Planted", TABLE_PATH "\\A\\B\\C"}) {
    SCOPED_TRACE(planted);
    Table({"HOST1", "HOST2", "HOST3"});
    CreateKey(planted);
    CreateKey(TABLE_PATH "\\A\\B2");
    ASSERT_EQ(RemoveClient("HOST2", &count_), 0u);
    EXPECT_EQ(count_, 2u);
    EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST1", "HOST3"}));
    EXPECT_EQ(StoredRow(1), RowWithIndex(MakeRow("HOST3", 3), 1));
    // The rows of the pickup pass over a planted subkey as well.
    CreateKey(planted);
    ClientRow row = MakeRow("HOST4", 4);
    ASSERT_EQ(StoreClientRow(&row, &count_), 0u);
    EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST1", "HOST3", "HOST4"}));
    ASSERT_EQ(RemoveClient("HOST1", &count_), 0u);
    EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST3", "HOST4"}));
    DeleteKeyTree(TABLE_PATH);
  }
}

TEST_F(ClientTableTest, RemovalFromATableWithoutRowsTouchesNothing) {
  CreateKey(TABLE_PATH);
  WriteValue(CLIENTS_PATH, "ClientModTime", REG_BINARY, "\1\2\3\4\5\6\7\0", 8);
  count_ = 0;
  EXPECT_EQ(RemoveClient("HOST1", &count_), 0u);
  EXPECT_EQ(ModTime(), ByteVec({1, 2, 3, 4, 5, 6, 7, 0}));
  EXPECT_EQ(TableValues(), 0);
  EXPECT_EQ(count_, 0u);
}

// Any process that maps the library can write the shared count. Whatever it
// holds, a new row takes the first free number after the rows there are, a
// removal reads the rows there are (a few registry calls, not one per
// counted row), and both put the count right.
TEST_F(ClientTableTest, AForgedCountChangesNoRowAndIsPutRight) {
  const uint32_t forged[] = {0x7FFFFFFFu, 0xFFFFFFFFu, 0, 1, 1000};
  for (uint32_t count : forged) {
    SCOPED_TRACE(count);
    DeleteKeyTree(CLIENTS_PATH);
    Table({"HOST0", "HOST1", "HOST2"});
    // Old habits would walk the forged number of rows: stop them early.
    FailRegistryCallAt(200, ERROR_ACCESS_DENIED);

    count_ = count;
    ClientRow fresh = MakeRow("HOST3", 4);
    ASSERT_EQ(StoreClientRow(&fresh, &count_), 0u);
    EXPECT_EQ(fresh.index, 3u);
    EXPECT_EQ(count_, 4u);
    EXPECT_EQ(StoredRow(3), RowWithIndex(fresh, 3));

    count_ = count;
    ASSERT_EQ(RemoveClient("HOST1", &count_), 0u);
    EXPECT_LT(RegistryCallCount(), 40);
    FailRegistryCallAt(0, ERROR_SUCCESS);
    EXPECT_EQ(count_, 3u);
    EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST0", "HOST2", "HOST3"}));
    EXPECT_EQ(ModTime(), StampOfNow());
  }
}

TEST_F(ClientTableTest, StampLayoutYearBigEndianMonthAndDayPlusOne) {
  const struct {
    SYSTEMTIME utc;
    uint32_t count;
    ByteVec bytes;
  } cases[] = {
      {{2005, 12, 6, 31, 23, 59, 58, 0}, 1, {0x07, 0xD5, 0x0D, 0x20, 0x17, 0x3B, 0x3A, 0x00}},
      {{2026, 1, 4, 1, 0, 0, 0, 999}, 3, {0x07, 0xEA, 0x02, 0x02, 0x00, 0x00, 0x00, 0x00}},
      {{2005, 12, 6, 31, 23, 59, 58, 0}, 0, ByteVec(8, 0)},
  };
  for (const auto& c : cases) {
    ClientModTimeRecord record;
    memset(&record, 0xCC, sizeof record);
    FillClientModTime(&record, &c.utc, c.count);
    EXPECT_EQ(Bytes(&record, sizeof record), c.bytes);
  }
  CreateKey(CLIENTS_PATH);
  StoreClientModTime(4);
  EXPECT_EQ(ModTime(), StampOfNow());
}

TEST_F(ClientTableTest, WritersReportWhatDoesNotOpen) {
  ClientRow row = MakeRow("HOST1", 1);
  // No table yet.
  EXPECT_EQ(StoreClientRow(&row, &count_), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients\\Table",
                        ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(count_, 0u);
  count_ = 1;
  ClearReports();
  EXPECT_EQ(RemoveClient("HOST1", &count_), (uint32_t)ERROR_FILE_NOT_FOUND);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients\\Table",
                        ERROR_FILE_NOT_FOUND));

  // "SYSTEM" itself: the row writer reports it without text, the removal
  // with "SYSTEM".
  g_plat.regOpenKey = [](HKEY k, LPCSTR s, PHKEY r) -> LONG {
    if (k == HKEY_LOCAL_MACHINE && strcmp(s, "SYSTEM") == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regOpenKey(k, s, r);
  };
  ClearReports();
  EXPECT_EQ(StoreClientRow(&row, &count_), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HasReportNoText(kEvSystemKeyOpen, ERROR_ACCESS_DENIED));
  EXPECT_EQ(RemoveClient("HOST1", &count_), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "SYSTEM", ERROR_ACCESS_DENIED));
}

TEST_F(ClientTableTest, KeysThatCannotBeCreatedAreReported) {
  // The Clients key: reported, the start goes on. The Table key: its error
  // is the result and the count is 0.
  g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD z, LPSTR c, DWORD o, REGSAM a,
                             LPSECURITY_ATTRIBUTES sa, PHKEY r, LPDWORD d) -> LONG {
    if (strstr(s, "Clients") != NULL) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regCreateKeyEx(k, s, z, c, o, a, sa, r, d);
  };
  count_ = 4;
  EXPECT_EQ(CreateClientKeys(&count_), (uint32_t)ERROR_ACCESS_DENIED);
  EXPECT_EQ(count_, 0u);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients",
                        ERROR_ACCESS_DENIED));
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients\\Table",
                        ERROR_ACCESS_DENIED));
}

// A table that exists but does not open at first (a passing access failure)
// is opened by the creation, which never empties it: its rows are counted,
// so that no new row overwrites one of them.
TEST_F(ClientTableTest, ATableThatFailsToOpenIsStillCounted) {
  for (uint32_t i = 0; i < 3; i++) WriteRow(i, MakeRow("HOST", (uint8_t)(i + 1)));
  g_plat.regOpenKey = [](HKEY k, LPCSTR s, PHKEY r) -> LONG {
    if (strstr(s, "Clients\\Table") != NULL) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regOpenKey(k, s, r);
  };
  ASSERT_EQ(CreateClientKeys(&count_), 0u);
  EXPECT_EQ(count_, 3u);
}

// A row missing in the numbering: the count, taken from the number of
// values, names a row that exists; the next new row takes the next free
// name instead of overwriting it, and the next removal closes the gap
// instead of failing on it for ever.
TEST_F(ClientTableTest, AGapInTheNumberingOverwritesNoRowAndRemovalClosesIt) {
  WriteRow(0, MakeRow("HOST0", 1));
  WriteRow(1, MakeRow("HOST1", 2));
  WriteRow(3, MakeRow("HOST3", 4));
  ASSERT_EQ(CreateClientKeys(&count_), 0u);
  EXPECT_EQ(count_, 3u);
  ClientRow fresh = MakeRow("HOST4", 5);
  ASSERT_EQ(StoreClientRow(&fresh, &count_), 0u);
  EXPECT_EQ(fresh.index, 4u);
  EXPECT_EQ(count_, 4u);  // the rows there are
  EXPECT_EQ(StoredRow(3), RowWithIndex(MakeRow("HOST3", 4), 3));
  EXPECT_EQ(StoredRow(4), RowWithIndex(fresh, 4));

  ASSERT_EQ(RemoveClient("HOST1", &count_), 0u);
  EXPECT_EQ(count_, 3u);
  EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST0", "HOST3", "HOST4"}));
}

// Rows 000 to 009 with 004 missing, a restart, then the removal of a name
// that no row bears: the count (nine values) is no longer the highest row
// plus one, yet every row is read, the gap closed and none dropped. Rows
// whose names are out of order, or not in the three-digit form, keep the
// order of their numbers.
TEST_F(ClientTableTest, ARemovalAfterAGapAndARestartKeepsEveryRow) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < 10; i++) {
    if (i == 4) continue;
    std::string name = "HOST" + std::to_string(i);
    WriteRow(i, MakeRow(name.c_str(), (uint8_t)(i + 1)));
    names.push_back(name);
  }
  ASSERT_EQ(CreateClientKeys(&count_), 0u);
  EXPECT_EQ(count_, 9u);
  ASSERT_EQ(RemoveClient("NOBODY", &count_), 0u);
  EXPECT_EQ(count_, 9u);
  EXPECT_EQ(StoredNames(), names);

  // Values written by hand: a later number first, a short name, and values
  // that are no rows (another name, a short value).
  DeleteKeyTree(TABLE_PATH);
  ClientRow row = MakeRow("LATER", 7);
  row.index = 0x1A;
  WriteValue(TABLE_PATH, "ClientTable01A", REG_BINARY, &row, sizeof row);
  row = MakeRow("SHORT", 8);
  WriteValue(TABLE_PATH, "ClientTable5", REG_BINARY, &row, sizeof row);
  WriteValue(TABLE_PATH, "ClientTable003", REG_BINARY, "\1\2\3", 3);
  WriteValue(TABLE_PATH, "Other", REG_BINARY, &row, sizeof row);
  ASSERT_EQ(CreateClientKeys(&count_), 0u);
  EXPECT_EQ(count_, 2u);
  ASSERT_EQ(RemoveClient("NOBODY", &count_), 0u);
  EXPECT_EQ(count_, 2u);
  EXPECT_EQ(StoredNames(), std::vector<std::string>({"SHORT", "LATER"}));
}

// A client file without a GUID holds 32 zeros: such rows are told apart by
// their computer names, without regard to case. A real GUID is matched by
// GUID alone.
TEST_F(ClientTableTest, RowsWithoutAGuidAreMatchedByComputerName) {
  Table({"HOST7", "REAL"});  // GUIDs 1 and 2
  const struct {
    const char* name;
    uint8_t guid;
    uint32_t index;  // the row it lands on
  } cases[] = {
      {"HOST7B", 0, 2},  // no GUID: a new row, HOST7 stays
      {"HOST7", 0, 3},   // no GUID and a name whose row has a GUID: new
      {"host7b", 0, 2},  // the row of HOST7B, in another case
      {"REAL", 0, 4},    // no GUID, the name of a row with a GUID: new
      {"OTHER", 2, 1},   // the GUID of REAL: its row
      {"host7", 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRow row = MakeRow(c.name, c.guid);
    ASSERT_EQ(StoreClientRow(&row, &count_), 0u);
    EXPECT_EQ(row.index, c.index);
    EXPECT_EQ(StoredRow(c.index), RowWithIndex(row, c.index));
  }
  EXPECT_EQ(count_, 5u);
  EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST7", "OTHER", "host7b", "host7", "REAL"}));
}

// A pickup pass reads the table once and keeps it open. A removal in
// another process meanwhile deletes the Table key and numbers the rows
// anew: the next row stored through the pass's view lands in the new table,
// on its own row, and overwrites none.
TEST_F(ClientTableTest, ARowStoredAfterARemovalReplacedTheTableLandsInTheNewOne) {
  Table({"HOST0", "HOST1", "HOST2"});
  FailAllocationAt(0);
  ClientTableView view;
  ASSERT_EQ(OpenClientTable(&view, &count_), 0u);
  EXPECT_EQ(view.rows, 3u);
  volatile uint32_t otherSide = 3;
  ASSERT_EQ(RemoveClient("HOST0", &otherSide), 0u);

  ClientRow update = MakeRow("HOST2-NEW", 3);  // the GUID of HOST2, now row 1
  ASSERT_EQ(StoreClientRowInView(&view, &update, &count_), 0u);
  EXPECT_EQ(update.index, 1u);
  ClientRow fresh = MakeRow("HOST3", 4);
  ASSERT_EQ(StoreClientRowInView(&view, &fresh, &count_), 0u);
  EXPECT_EQ(fresh.index, 2u);
  CloseClientTable(&view);
  EXPECT_EQ(count_, 3u);
  EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST1", "HOST2-NEW", "HOST3"}));
  // The rows of the table read again are kept for the next pass, and
  // nothing else.
  EXPECT_EQ(ClientTableKeptBlocks(), 3u);
  EXPECT_EQ(LiveAllocations(), 3);
  ReleaseClientTableRows();
  EXPECT_EQ(LiveAllocations(), 0);
}

// The process of a removal ending at any registry call, as a kill or a
// crash of the management service ends it: from the n-th call on nothing of
// the removal reaches the registry. The pickup of another process may add a
// row at its next index at any of those calls.
struct RemovalDeath {
  inline static int calls;
  inline static int dieAt;     // 0: the removal runs to its end
  inline static int appendAt;  // 0: nothing is added meanwhile
  inline static bool onlyOne;  // only the call at dieAt fails, the ones after it are made
  inline static int refusedOpens;       // key opens and creations that failed
  inline static int refusedSets;        // value writes that failed
  inline static std::string refusedSet; // the name of the first of them
  inline static PlatformTable saved;
  inline static uint32_t appendIndex;
  inline static ClientRow appended;

  // Counts one call; true when the process has ended before it.
  static bool Dead() {
    int n = ++calls;
    if (n == appendAt) {
      ClientRow row = appended;
      row.index = appendIndex;
      WriteValue(TABLE_PATH, RowName(appendIndex).c_str(), REG_BINARY, &row, sizeof row);
    }
    return dieAt != 0 && (onlyOne ? n == dieAt : n >= dieAt);
  }
  // Dead() for a key's open or creation, counting the ones refused.
  static bool DeadOpen() {
    if (!Dead()) return false;
    refusedOpens++;
    return true;
  }
  static void Install(int die, int append, bool one = false) {
    calls = 0;
    dieAt = die;
    appendAt = append;
    onlyOne = one;
    refusedOpens = 0;
    refusedSets = 0;
    refusedSet.clear();
    saved = g_plat;
    g_plat.regOpenKey = [](HKEY k, LPCSTR s, PHKEY r) -> LONG {
      return DeadOpen() ? ERROR_ACCESS_DENIED : saved.regOpenKey(k, s, r);
    };
    g_plat.regOpenKeyEx = [](HKEY k, LPCSTR s, DWORD o, REGSAM a, PHKEY r) -> LONG {
      return DeadOpen() ? ERROR_ACCESS_DENIED : saved.regOpenKeyEx(k, s, o, a, r);
    };
    g_plat.regCreateKeyEx = [](HKEY k, LPCSTR s, DWORD z, LPSTR c, DWORD o, REGSAM a,
                               LPSECURITY_ATTRIBUTES sa, PHKEY r, LPDWORD d) -> LONG {
      return DeadOpen() ? ERROR_ACCESS_DENIED : saved.regCreateKeyEx(k, s, z, c, o, a, sa, r, d);
    };
    g_plat.regQueryValueEx = [](HKEY k, LPCSTR n, LPDWORD z, LPDWORD t, LPBYTE d, LPDWORD sz) -> LONG {
      return Dead() ? ERROR_ACCESS_DENIED : saved.regQueryValueEx(k, n, z, t, d, sz);
    };
    g_plat.regSetValueEx = [](HKEY k, LPCSTR n, DWORD z, DWORD t, const BYTE* d, DWORD sz) -> LONG {
      if (!Dead()) return saved.regSetValueEx(k, n, z, t, d, sz);
      if (refusedSets++ == 0) refusedSet = n != NULL ? n : "";
      return ERROR_ACCESS_DENIED;
    };
    g_plat.regDeleteKey = [](HKEY k, LPCSTR s) -> LONG {
      return Dead() ? ERROR_ACCESS_DENIED : saved.regDeleteKey(k, s);
    };
    g_plat.regDeleteValue = [](HKEY k, LPCSTR n) -> LONG {
      return Dead() ? ERROR_ACCESS_DENIED : saved.regDeleteValue(k, n);
    };
    g_plat.regEnumKeyEx = [](HKEY k, DWORD i, LPSTR n, LPDWORD ns, LPDWORD z, LPSTR c, LPDWORD cs,
                             PFILETIME t) -> LONG {
      return Dead() ? ERROR_ACCESS_DENIED : saved.regEnumKeyEx(k, i, n, ns, z, c, cs, t);
    };
    g_plat.regEnumValue = [](HKEY k, DWORD i, LPSTR n, LPDWORD ns, LPDWORD z, LPDWORD t, LPBYTE d,
                             LPDWORD ds) -> LONG {
      return Dead() ? ERROR_ACCESS_DENIED : saved.regEnumValue(k, i, n, ns, z, t, d, ds);
    };
  }
  static void Remove() { g_plat = saved; }
};

// Every whole row of the Table key, by its bytes after the index field, and
// how often each is there.
std::vector<std::string> RowBodies() {
  std::vector<std::string> bodies;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, TABLE_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS) return bodies;
  for (DWORD i = 0;; i++) {
    char name[64];
    DWORD nameSize = sizeof name;
    uint8_t data[128];
    DWORD size = sizeof data;
    if (RegEnumValueA(key, i, name, &nameSize, NULL, NULL, data, &size) != ERROR_SUCCESS) break;
    if (size == sizeof(ClientRow)) bodies.push_back(std::string((const char*)data + 4, size - 4));
  }
  RegCloseKey(key);
  return bodies;
}

std::string Body(const ClientRow& row) { return std::string((const char*)&row + 4, sizeof row - 4); }

// A removal of HOST2 (twice in the table) from seven rows, its process ended
// at each of its registry calls in turn (or only that call failing), while
// the pickup of another process adds NEW at the next index at one call
// before that (none, the first, the middle one, the one before the end).
// Whatever the step, every row that is kept and the row added meanwhile are
// in the table. Nothing is reported but a key that does not open and a
// value write that is refused: that one fails the removal (unless it was a
// row added meanwhile being numbered in, after the removal was done) and is
// reported once, with the path of its key. A removal that ran to its end
// leaves exactly the rows, numbered from 0, and after one that was cut short
// the next removal does, reporting nothing.
TEST_F(ClientTableTest, ARemovalEndedAtAnyStepLosesNoRow) {
  const char* const names[] = {"HOST0", "HOST1", "HOST2", "HOST3", "host2", "HOST5", "HOST6"};
  const std::vector<std::string> kept = {"HOST0", "HOST1", "HOST3", "HOST5", "HOST6"};
  auto fill = [&]() {
    DeleteKeyTree(CLIENTS_PATH);
    uint8_t guid = 1;
    for (uint32_t i = 0; i < 7; i++) WriteRow(i, MakeRow(names[i], guid++));
    ASSERT_EQ(CreateClientKeys(&count_), 0u);
  };
  RemovalDeath::appended = MakeRow("NEW", 0x77);
  RemovalDeath::appendIndex = 7;
  fill();
  RemovalDeath::Install(0, 0);
  ASSERT_EQ(RemoveClient("HOST2", &count_), 0u);
  int steps = RemovalDeath::calls;
  RemovalDeath::Remove();
  ASSERT_EQ(StoredNames(), kept);
  ASSERT_GT(steps, 20);

  for (bool onlyOne : {false, true})
  for (int appendAt : {0, 1, steps / 2, steps - 1}) {
    for (int dieAt = 1; dieAt <= steps + 1; dieAt++) {
      SCOPED_TRACE(std::string(onlyOne ? "failing" : "ending") + " at " + std::to_string(dieAt) +
                   ", append at " + std::to_string(appendAt));
      fill();
      ClearReports();
      RemovalDeath::Install(dieAt, appendAt, onlyOne);
      uint32_t result = RemoveClient("HOST2", &count_);
      RemovalDeath::Remove();
      bool appends = appendAt != 0 && RemovalDeath::calls >= appendAt;
      for (const CapturedReport& r : Reports()) {
        EXPECT_EQ(r.code, kEvStoreKeyOpen);
        EXPECT_EQ(r.detail, (uint32_t)ERROR_ACCESS_DENIED);
      }
      if (RemovalDeath::refusedSets != 0) {
        // Nothing is taken for written that was not: the refused write
        // ends the removal at its step, and its report is the only one.
        const char* key = RemovalDeath::refusedSet == "ClientModTime"
                              ? "TarvexPermanent\\Host\\Component\\Clients"
                              : "TarvexPermanent\\Host\\Component\\Clients\\Table";
        EXPECT_TRUE(HasReport(kEvStoreKeyOpen, key, ERROR_ACCESS_DENIED)) << RemovalDeath::refusedSet;
        EXPECT_EQ(Reports().size(), 1u);
        if (!appends) {
          EXPECT_EQ(result, (uint32_t)ERROR_ACCESS_DENIED);
        }
      } else if (RemovalDeath::refusedOpens == 0) {
        EXPECT_TRUE(Reports().empty());
      }
      std::vector<std::string> bodies = RowBodies();
      std::vector<std::string> want;
      for (uint32_t i = 0; i < 7; i++) {
        if (strcmp(names[i], "HOST2") != 0 && strcmp(names[i], "host2") != 0) {
          want.push_back(Body(MakeRow(names[i], (uint8_t)(i + 1))));
        }
      }
      if (appends) want.push_back(Body(RemovalDeath::appended));
      for (const std::string& body : want) {
        EXPECT_NE(std::find(bodies.begin(), bodies.end(), body), bodies.end())
            << "lost " << body.c_str();
      }
      std::vector<std::string> settled = kept;
      if (appends) settled.push_back("NEW");
      if (RemovalDeath::calls >= dieAt) {
        // The process ended (or a call failed) before the removal did: the
        // next one settles.
        EXPECT_TRUE(result == 0 || result == (uint32_t)ERROR_ACCESS_DENIED) << result;
        size_t reported = Reports().size();
        ASSERT_EQ(RemoveClient("HOST2", &count_), 0u);
        EXPECT_EQ(Reports().size(), reported);
      } else {
        EXPECT_EQ(result, 0u);
      }
      EXPECT_EQ(StoredNames(), settled);
      EXPECT_EQ(count_, (uint32_t)settled.size());
    }
  }
}

// The pickup's view of the table, read before a removal renumbered the rows
// in place, names for a client the value that now holds another one: the
// pickup reads the table again instead of writing over that row.
TEST_F(ClientTableTest, APickupViewFromBeforeARemovalOverwritesNoOtherRow) {
  Table({"HOST0", "HOST1", "HOST2", "HOST3"});
  ClientTableView view;
  ASSERT_EQ(OpenClientTable(&view, &count_), 0u);
  volatile uint32_t otherSide = 4;
  ASSERT_EQ(RemoveClient("HOST1", &otherSide), 0u);  // HOST2 is now row 1, HOST3 row 2
  ClientRow update = MakeRow("HOST3-NEW", 4);          // the view still has HOST3 at row 3
  ASSERT_EQ(StoreClientRowInView(&view, &update, &count_), 0u);
  ClientRow host2 = MakeRow("HOST2-NEW", 3);
  ASSERT_EQ(StoreClientRowInView(&view, &host2, &count_), 0u);
  CloseClientTable(&view);
  EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST0", "HOST2-NEW", "HOST3-NEW"}));
}

// Every allocation of a removal failing in turn: before the table is touched
// the result is 8 and the table unchanged; in the round that numbers in rows
// added meanwhile the removal is done all the same. Nothing leaks.
TEST_F(ClientTableTest, RemovalOutOfMemoryGivesEightAndLeaksNothing) {
  Table({"HOST1", "HOST2", "HOST3"});
  FailAllocationAt(0);
  ASSERT_EQ(RemoveClient("HOST9", &count_), 0u);
  int allocations = AllocationCount();
  ASSERT_EQ(allocations, 8);  // one block per row and the plan's index, twice
  EXPECT_EQ(LiveAllocations(), 0);
  for (int n = 1; n <= allocations; n++) {
    SCOPED_TRACE(n);
    FailAllocationAt(n);
    uint32_t result = RemoveClient("HOST2", &count_);
    EXPECT_EQ(LiveAllocations(), 0);
    if (n <= 4) {
      EXPECT_EQ(result, 8u);
      EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST1", "HOST2", "HOST3"}));
    } else {
      EXPECT_EQ(result, 0u);
      EXPECT_EQ(StoredNames(), std::vector<std::string>({"HOST1", "HOST3"}));
      FailAllocationAt(0);
      Table({"HOST1", "HOST2", "HOST3"});
    }
    count_ = 3;
  }
}

}  // namespace
