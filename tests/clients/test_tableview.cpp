// The client table's view kept between pickup passes: a new client costs
// the same registry calls whatever the table's size; every change another
// writer makes between passes (or in the same clock tick as the agent's own
// write) makes the next pass read the table again or is caught before a
// write, and no row is lost or written over; a failure on the way keeps no
// view.
#include <functional>
#include <map>

#include "clients_fixture.h"
#include "contract/keytable.h"
#include "platcalls.h"
#include "store/clienttable.h"
#include "store/store.h"

namespace {

// Every write of the registry seen in one clock tick: the fake clock gives
// every key the same last-write time, as a coarse clock does to writes that
// come close together, so that only the numbers of values and subkeys tell
// a change.
bool s_frozenClock;
NTSTATUS NTAPI QueryKeyOfClock(HANDLE key, ULONG infoClass, PVOID info, ULONG length, PULONG got) {
  NTSTATUS status = PlatDefault()->ntQueryKey(key, infoClass, info, length, got);
  if (s_frozenClock && status >= 0 && infoClass == 2 && length >= sizeof(LARGE_INTEGER)) {
    ((LARGE_INTEGER*)info)->QuadPart = 0x01D0000000000000;
  }
  return status;
}

// A foreign write made right after the agent's next row write, before the
// agent asks the key what it holds (null: none).
void (*s_afterRowWrite)(void);
LONG WINAPI SetValueThenForeign(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                                DWORD size) {
  LONG status = PlatDefault()->regSetValueEx(key, name, reserved, type, data, size);
  if (s_afterRowWrite != NULL && name != NULL && strncmp(name, "ClientTable", 11) == 0) {
    void (*foreign)(void) = s_afterRowWrite;
    s_afterRowWrite = NULL;
    foreign();
  }
  return status;
}

class TableViewTest : public ClientsTest {
 protected:
  void SetUp() override {
    ClientsTest::SetUp();
    s_frozenClock = false;
    s_afterRowWrite = NULL;
    g_plat.ntQueryKey = QueryKeyOfClock;
    g_plat.regSetValueEx = SetValueThenForeign;
  }
  void TearDown() override {
    UnhookPlatform();
    ClientsTest::TearDown();
  }

  // A row of its own GUID for each index: bytes of the index in the GUID.
  static ClientRow NumberedRow(uint32_t i) {
    ClientRow row = MakeRow("", 0xA5);
    snprintf(row.computerName, sizeof row.computerName, "HOST%u", (unsigned)i);
    memcpy(row.guid, &i, sizeof i);
    return row;
  }

  // The calls of one store of row through the platform table, by entry, and
  // the reads of the Table key's values among them (a walk).
  struct Cost {
    uint32_t result;
    std::map<std::string, int> calls;
    int tableReads;
  };
  Cost Store(ClientRow row) {
    HookPlatform();
    Cost cost;
    cost.result = StoreClientRow(&row, &count_);
    std::vector<PlatCall> trace = PlatTrace();
    UnhookPlatform();
    cost.tableReads = 0;
    for (const PlatCall& c : trace) {
      cost.calls[PlatEntryName(c.entry)]++;
      if (strcmp(PlatEntryName(c.entry), "regEnumValue") == 0 && c.arg.find("Clients\\Table#") != std::string::npos)
        cost.tableReads++;
    }
    return cost;
  }

  // The whole rows of the table by the index in their names, each with its
  // computer name; every one carries its index in its index field.
  static std::map<uint32_t, std::string> Rows() {
    std::map<uint32_t, std::string> rows;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, TABLE_PATH, 0, KEY_READ, &key) != ERROR_SUCCESS) return rows;
    for (DWORD i = 0;; i++) {
      char name[64];
      DWORD nameSize = sizeof name;
      ClientRow row;
      DWORD size = sizeof row;
      if (RegEnumValueA(key, i, name, &nameSize, NULL, NULL, (LPBYTE)&row, &size) != ERROR_SUCCESS) break;
      unsigned index = 0;
      if (size != sizeof row || sscanf(name, "ClientTable%x", &index) != 1) continue;
      EXPECT_EQ(row.index, index) << name;
      rows[index] = std::string(row.computerName, strnlen(row.computerName, sizeof row.computerName));
    }
    RegCloseKey(key);
    return rows;
  }

  // HOST0 to HOST3 (GUIDs 1 to 4) counted at start, then client A stored
  // through a view of its own, which is kept.
  void KeptTableOfFive() {
    DeleteKeyTree(CLIENTS_PATH);
    ReleaseClientTableRows();
    const char* const names[] = {"HOST0", "HOST1", "HOST2", "HOST3"};
    for (uint32_t i = 0; i < 4; i++) WriteRow(i, MakeRow(names[i], (uint8_t)(i + 1)));
    ASSERT_EQ(CreateClientKeys(&count_), 0u);
    ClientRow a = MakeRow("A", 0x41);
    ASSERT_EQ(StoreClientRow(&a, &count_), 0u);
    ASSERT_EQ(a.index, 4u);
    ASSERT_EQ(ClientTableKeptBlocks(), 5u);
  }
};

// A new client through a kept view: the same calls, and no read of the
// table's values, at 17 rows and at 2000, where the first store, which
// reads the table, makes a call per row.
TEST_F(TableViewTest, ANewClientCostsTheSameCallsAtSeventeenAndTwoThousandRows) {
  std::map<uint32_t, std::map<std::string, int>> costs;
  for (uint32_t n : {17u, 2000u}) {
    SCOPED_TRACE(n);
    DeleteKeyTree(CLIENTS_PATH);
    ReleaseClientTableRows();
    for (uint32_t i = 0; i < n; i++) WriteRow(i, NumberedRow(i));
    ASSERT_EQ(CreateClientKeys(&count_), 0u);
    Cost first = Store(NumberedRow(n));
    ASSERT_EQ(first.result, 0u);
    EXPECT_GT(first.tableReads, (int)n);
    Cost second = Store(NumberedRow(n + 1));
    ASSERT_EQ(second.result, 0u);
    EXPECT_EQ(second.tableReads, 0);
    EXPECT_EQ(second.calls.count("regEnumValue"), 0u);
    int total = 0;
    for (const auto& [entry, calls] : second.calls) total += calls;
    EXPECT_LE(total, 12);
    costs[n] = second.calls;
    EXPECT_EQ(count_, n + 2);
    EXPECT_EQ(StoredRow(n + 1), RowWithIndex(NumberedRow(n + 1), n + 1));
    EXPECT_EQ(ClientTableKeptBlocks(), n + 2);
  }
  EXPECT_EQ(costs[17], costs[2000]);
}

// What another writer does to the table between two passes. Each case runs
// with the real clock, and with every write in one clock tick, where a
// change that leaves the numbers of values and subkeys as they were cannot
// be seen: the view is then used, and the check of the value each write
// goes over keeps every row. Either way the next store of a new client B
// reads the table when the change can be seen, and after it and an update
// of HOST3 (its GUID, 4) the table holds every row, none written over.
TEST_F(TableViewTest, EveryForeignChangeBetweenPassesIsReadOrCaughtAndLosesNoRow) {
  const struct {
    const char* what;
    void (*change)(volatile uint32_t* count);
    bool seenInOneTick;
    std::map<uint32_t, std::string> rows;
  } cases[] = {
      {"a row added", [](volatile uint32_t*) { WriteRow(5, MakeRow("X", 0x58)); }, true,
       {{0, "HOST0"}, {1, "HOST1"}, {2, "HOST2"}, {3, "HOST3-NEW"}, {4, "A"}, {5, "X"}, {6, "B"}}},
      {"HOST3's row replaced in place by another client",
       [](volatile uint32_t*) { WriteRow(3, MakeRow("Y", 0x59)); }, false,
       {{0, "HOST0"}, {1, "HOST1"}, {2, "HOST2"}, {3, "Y"}, {4, "A"}, {5, "B"}, {6, "HOST3-NEW"}}},
      {"a row deleted", [](volatile uint32_t*) { DeleteValue(TABLE_PATH, "ClientTable001"); }, true,
       {{0, "HOST0"}, {2, "HOST2"}, {3, "HOST3-NEW"}, {4, "A"}, {5, "B"}}},
      {"a row deleted and another added",
       [](volatile uint32_t*) {
         DeleteValue(TABLE_PATH, "ClientTable001");
         WriteRow(9, MakeRow("X", 0x58));
       },
       false, {{0, "HOST0"}, {2, "HOST2"}, {3, "HOST3-NEW"}, {4, "A"}, {5, "B"}, {9, "X"}}},
      {"a value that is no row added",
       [](volatile uint32_t*) {
         ClientRow row = MakeRow("OTHER", 0x4F);
         WriteValue(TABLE_PATH, "Other", REG_BINARY, &row, sizeof row);
       },
       true, {{0, "HOST0"}, {1, "HOST1"}, {2, "HOST2"}, {3, "HOST3-NEW"}, {4, "A"}, {5, "B"}}},
      {"a subkey planted", [](volatile uint32_t*) { CreateKey(TABLE_PATH "\\Planted"); }, true,
       {{0, "HOST0"}, {1, "HOST1"}, {2, "HOST2"}, {3, "HOST3-NEW"}, {4, "A"}, {5, "B"}}},
      {"the key deleted and made again with the same rows",
       [](volatile uint32_t*) {
         std::vector<ByteVec> rows;
         for (uint32_t i = 0; i < 5; i++) rows.push_back(StoredRow(i));
         DeleteKeyTree(TABLE_PATH);
         for (uint32_t i = 0; i < 5; i++)
           WriteValue(TABLE_PATH, RowName(i).c_str(), REG_BINARY, rows[i].data(), (DWORD)rows[i].size());
       },
       false, {{0, "HOST0"}, {1, "HOST1"}, {2, "HOST2"}, {3, "HOST3-NEW"}, {4, "A"}, {5, "B"}}},
      {"the rows numbered anew in place as another process's removal of HOST1 leaves them",
       [](volatile uint32_t*) {
         WriteRow(1, MakeRow("HOST2", 3));
         WriteRow(2, MakeRow("HOST3", 4));
         WriteRow(3, MakeRow("A", 0x41));
         DeleteValue(TABLE_PATH, "ClientTable004");
       },
       true, {{0, "HOST0"}, {1, "HOST2"}, {2, "HOST3-NEW"}, {3, "A"}, {4, "B"}}},
      {"a removal of HOST1 in this process",
       [](volatile uint32_t*) {
         volatile uint32_t otherSide = 5;
         ASSERT_EQ(RemoveClient("HOST1", &otherSide), 0u);
       },
       true, {{0, "HOST0"}, {1, "HOST2"}, {2, "HOST3-NEW"}, {3, "A"}, {4, "B"}}},
      {"a gap left by hand closed by a removal of nobody in this process",
       [](volatile uint32_t*) {
         ByteVec a = StoredRow(4);
         DeleteValue(TABLE_PATH, "ClientTable004");
         ClientRow moved;
         memcpy(&moved, a.data(), sizeof moved);
         WriteRow(6, moved);
         volatile uint32_t otherSide = 5;
         ASSERT_EQ(RemoveClient("NOBODY", &otherSide), 0u);
       },
       true, {{0, "HOST0"}, {1, "HOST1"}, {2, "HOST2"}, {3, "HOST3-NEW"}, {4, "A"}, {5, "B"}}},
      {"the keys deleted and made again by a pass's look for them",
       [](volatile uint32_t* count) {
         DeleteKeyTree(CLIENTS_PATH);
         EXPECT_GT(HealStoreKeys(count, false), 0u);
       },
       true, {{0, "B"}, {1, "HOST3-NEW"}}},
  };
  for (bool oneTick : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (oneTick ? ", in one clock tick" : ""));
      s_frozenClock = oneTick;
      KeptTableOfFive();
      c.change(&count_);
      if (HasFatalFailure()) return;
      Cost b = Store(MakeRow("B", 0x42));
      ASSERT_EQ(b.result, 0u);
      if (!oneTick || c.seenInOneTick) {
        EXPECT_GT(b.tableReads, 0) << "the table was not read again";
      }
      ClientRow host3 = MakeRow("HOST3-NEW", 4);
      ASSERT_EQ(StoreClientRow(&host3, &count_), 0u);
      EXPECT_EQ(Rows(), c.rows);
      EXPECT_EQ(count_, (uint32_t)c.rows.size());
      // Whatever the view was, the one kept now is the table.
      ClientRow again = MakeRow("B", 0x42);
      ASSERT_EQ(StoreClientRow(&again, &count_), 0u);
      EXPECT_EQ(Rows(), c.rows);
      EXPECT_EQ(count_, (uint32_t)c.rows.size());
    }
  }
}

// Another writer in the same clock tick as the agent, right after its row
// write and before the agent asks the key what it holds: a row added is
// seen by the number of values, and the next store reads the table; a row
// replaced in place cannot be seen, and the store of that client finds the
// row changed before it writes, reads the table and adds the client anew.
// The foreign row stays either way.
TEST_F(TableViewTest, AWriteInTheSameTickAsTheAgentsWriteLosesNoRow) {
  const struct {
    const char* what;
    void (*foreign)(void);
    bool seen;
    std::map<uint32_t, std::string> rows;
  } cases[] = {
      {"a row added", [] { WriteRow(9, MakeRow("X", 0x58)); }, true,
       {{0, "HOST0"}, {1, "HOST1"}, {2, "HOST2-NEW"}, {3, "HOST3"}, {4, "A"}, {5, "B"}, {7, "C"}, {9, "X"}}},
      {"HOST2's row replaced in place", [] { WriteRow(2, MakeRow("Y", 0x59)); }, false,
       {{0, "HOST0"}, {1, "HOST1"}, {2, "Y"}, {3, "HOST3"}, {4, "A"}, {5, "B"}, {6, "C"}, {7, "HOST2-NEW"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s_frozenClock = true;
    KeptTableOfFive();
    s_afterRowWrite = c.foreign;
    ClientRow b = MakeRow("B", 0x42);
    ASSERT_EQ(StoreClientRow(&b, &count_), 0u);
    ASSERT_EQ(s_afterRowWrite, nullptr);
    Cost next = Store(MakeRow("C", 0x43));
    ASSERT_EQ(next.result, 0u);
    if (c.seen) {
      EXPECT_GT(next.tableReads, 0) << "the table was not read again";
    }
    ClientRow host2 = MakeRow("HOST2-NEW", 3);
    ASSERT_EQ(StoreClientRow(&host2, &count_), 0u);
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(count_, (uint32_t)c.rows.size());
  }
}

// Another writer between two stores of one pass (a view open for the
// pass): the second store asks the key first, so that its own write does
// not hide the other one, and the view is not kept; the next store reads
// the table. Every row stays.
TEST_F(TableViewTest, AWriteBetweenTwoStoresOfAPassIsSeen) {
  const struct {
    const char* what;
    void (*foreign)(void);
    std::map<uint32_t, std::string> rows;
  } cases[] = {
      {"HOST3's row replaced in place", [] { WriteRow(3, MakeRow("Y", 0x59)); },
       {{0, "HOST0"}, {1, "HOST1"}, {2, "HOST2"}, {3, "Y"}, {4, "A"}, {5, "B"}, {6, "C"}, {7, "HOST3-NEW"}}},
      {"a row added", [] { WriteRow(9, MakeRow("X", 0x58)); },
       {{0, "HOST0"}, {1, "HOST1"}, {2, "HOST2"}, {3, "HOST3-NEW"}, {4, "A"}, {5, "B"}, {6, "C"}, {9, "X"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    KeptTableOfFive();
    ClientTableView view;
    ASSERT_EQ(OpenClientTable(&view, &count_), 0u);
    ClientRow b = MakeRow("B", 0x42);
    ASSERT_EQ(StoreClientRowInView(&view, &b, &count_), 0u);
    c.foreign();
    ClientRow cRow = MakeRow("C", 0x43);
    ASSERT_EQ(StoreClientRowInView(&view, &cRow, &count_), 0u);
    CloseClientTable(&view);
    EXPECT_EQ(ClientTableKeptBlocks(), 0u);
    Cost next = Store(MakeRow("HOST3-NEW", 4));
    ASSERT_EQ(next.result, 0u);
    EXPECT_GT(next.tableReads, 0) << "the table was not read again";
    EXPECT_EQ(Rows(), c.rows);
    EXPECT_EQ(count_, (uint32_t)c.rows.size());
  }
}

// Another writer while a store reads the table (here at the third value of
// the walk): the view is used for that store, as ever checked before its
// write, but not kept, and the next store reads the table again.
TEST_F(TableViewTest, AWriteDuringTheWalkKeepsNoView) {
  static bool s_armed;
  KeptTableOfFive();
  ReleaseClientTableRows();
  s_armed = true;
  g_plat.regEnumValue = [](HKEY k, DWORD i, LPSTR n, LPDWORD ns, LPDWORD z, LPDWORD t, LPBYTE d,
                           LPDWORD ds) -> LONG {
    if (s_armed && i == 2) {
      s_armed = false;
      WriteRow(3, MakeRow("Y", 0x59));
    }
    return PlatDefault()->regEnumValue(k, i, n, ns, z, t, d, ds);
  };
  ClientRow b = MakeRow("B", 0x42);
  ASSERT_EQ(StoreClientRow(&b, &count_), 0u);
  ASSERT_FALSE(s_armed);
  EXPECT_EQ(ClientTableKeptBlocks(), 0u);
  Cost next = Store(MakeRow("C", 0x43));
  ASSERT_EQ(next.result, 0u);
  EXPECT_GT(next.tableReads, 0) << "the table was not read again";
  EXPECT_EQ(Rows(), (std::map<uint32_t, std::string>{
                        {0, "HOST0"}, {1, "HOST1"}, {2, "HOST2"}, {3, "Y"}, {4, "A"}, {5, "B"}, {6, "C"}}));
}

// A failure while a store goes through a kept view leaves no view kept, and
// the next store reads the table and ends with every row.
TEST_F(TableViewTest, AFailureOnTheWayKeepsNoView) {
  static bool s_failing;
  const struct {
    const char* what;
    void (*fail)(void);
    uint32_t result;  // of the store of B while failing
  } cases[] = {
      {"the key's state cannot be read",
       [] {
         g_plat.ntQueryKey = [](HANDLE k, ULONG c, PVOID i, ULONG l, PULONG g) -> NTSTATUS {
           if (s_failing && c == 2) return (NTSTATUS)0xC0000001;
           return QueryKeyOfClock(k, c, i, l, g);
         };
       },
       0},
      {"the row cannot be set",
       [] {
         g_plat.regSetValueEx = [](HKEY k, LPCSTR n, DWORD z, DWORD t, const BYTE* d, DWORD s) -> LONG {
           if (s_failing && n != NULL && strncmp(n, "ClientTable", 11) == 0) return ERROR_ACCESS_DENIED;
           return SetValueThenForeign(k, n, z, t, d, s);
         };
       },
       (uint32_t)ERROR_ACCESS_DENIED},
      {"no memory for the new row", [] { FailAllocationAt(1); }, (uint32_t)ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    s_failing = false;
    KeptTableOfFive();
    c.fail();
    s_failing = true;
    ClientRow b = MakeRow("B", 0x42);
    EXPECT_EQ(StoreClientRow(&b, &count_), c.result);
    EXPECT_EQ(ClientTableKeptBlocks(), 0u);
    s_failing = false;
    FailAllocationAt(0);
    Cost again = Store(MakeRow("B", 0x42));
    ASSERT_EQ(again.result, 0u);
    EXPECT_GT(again.tableReads, 0) << "the table was not read again";
    EXPECT_EQ(Rows(), (std::map<uint32_t, std::string>{
                          {0, "HOST0"}, {1, "HOST1"}, {2, "HOST2"}, {3, "HOST3"}, {4, "A"}, {5, "B"}}));
    EXPECT_EQ(count_, 6u);
    EXPECT_EQ(ClientTableKeptBlocks(), 6u);
    g_plat.ntQueryKey = QueryKeyOfClock;
    g_plat.regSetValueEx = SetValueThenForeign;
  }
}

// A registry link planted in place of the Table key: the store refuses it
// (error 681) and drops the kept view, and once the pass's look for the
// store keys has made the table again, the next store reads the new one.
// The link's target is never written.
TEST_F(TableViewTest, ALinkInPlaceOfTheTableIsRefusedAndTheTableMadeAgainIsRead) {
  KeptTableOfFive();
  ClientRow planted = MakeRow("ELSEWHERE", 0x45);
  WriteValue("SYSTEM\\Elsewhere", "ClientTable000", REG_BINARY, &planted, sizeof planted);
  DeleteKeyTree(TABLE_PATH);
  CreateLink(TABLE_PATH, "SYSTEM\\Elsewhere");
  ClientRow b = MakeRow("B", 0x42);
  EXPECT_EQ(StoreClientRow(&b, &count_), (uint32_t)TVX_ERROR_KEY_IS_LINK);
  EXPECT_EQ(ClientTableKeptBlocks(), 0u);
  EXPECT_GT(HealStoreKeys(&count_, false), 0u);
  EXPECT_FALSE(IsLink(TABLE_PATH));
  Cost again = Store(MakeRow("B", 0x42));
  ASSERT_EQ(again.result, 0u);
  EXPECT_GT(again.tableReads, 0);
  EXPECT_EQ(Rows(), (std::map<uint32_t, std::string>{{0, "B"}}));
  EXPECT_EQ(ValueCount("SYSTEM\\Elsewhere"), 1);
}

}  // namespace
