// Client INI pickup from a drop directory of real files: the "ClientIni"
// switch, the NETLOGON pointer file and the default directory, the five
// keys with their defaults, the files taken and left, one "ClientModTime"
// per pass, and the "DefaultClientCommunity" setting. The share and the
// default directory's expansion go through fakes; files, the pointer file's
// profile read, listing and deletion are Wine's own.
#include <stdio.h>
#include <string.h>
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "clients/clients.h"
#include "clients/refusedfiles.h"
#include "clients_fixture.h"
#include "contract/events.h"
#include "contract/settings.h"
#include "store/clienttable.h"

namespace {

#define HOST_SETTINGS "System\\CurrentControlSet\\Services\\ZqMgHost\\TVXMHOST"
#define SERVICE_PARAMETERS "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost\\Parameters"

// The fakes' state, reset by the fixture.
struct CollectFakes {
  std::string defaultDirectory;   // what the default directory expands to
  bool expansionTooLong = false;
  int expansions = 0;
  std::wstring sharePath;         // the NETLOGON share's local path; empty: no share
  std::vector<void*> shareBuffers;
  std::vector<void*> freed;
  std::vector<std::string> shareNames;
  int listings = 0;
  std::vector<std::string> listed;  // file names in the listing's order
  bool deleteFails = false;
  int stampWrites = 0;
};
CollectFakes g_collect;

DWORD WINAPI FakeExpand(LPCSTR text, LPSTR out, DWORD size) {
  g_collect.expansions++;
  EXPECT_STREQ(text, "%SystemRoot%\\system32\\tvxmgmt\\tvxdata");
  if (g_collect.expansionTooLong) return size + 40;
  snprintf(out, size, "%s", g_collect.defaultDirectory.c_str());
  return (DWORD)g_collect.defaultDirectory.size() + 1;
}

NET_API_STATUS NET_API_FUNCTION FakeShareGetInfo(LMSTR server, LMSTR name, DWORD level, LPBYTE* buffer) {
  EXPECT_EQ(server, nullptr);
  EXPECT_EQ(level, 2u);
  char narrow[64];
  WideCharToMultiByte(CP_ACP, 0, name, -1, narrow, sizeof narrow, NULL, NULL);
  g_collect.shareNames.push_back(narrow);
  if (g_collect.sharePath.empty()) return NERR_NetNameNotFound;
  SHARE_INFO_2* info = (SHARE_INFO_2*)calloc(1, sizeof(SHARE_INFO_2) + (g_collect.sharePath.size() + 1) * 2);
  wchar_t* path = (wchar_t*)(info + 1);
  wcscpy(path, g_collect.sharePath.c_str());
  info->shi2_netname = name;
  info->shi2_path = path;
  *buffer = (LPBYTE)info;
  g_collect.shareBuffers.push_back(info);
  return NERR_Success;
}

NET_API_STATUS NET_API_FUNCTION FakeBufferFree(LPVOID buffer) {
  g_collect.freed.push_back(buffer);
  free(buffer);
  return NERR_Success;
}

HANDLE WINAPI ListedFirst(LPCSTR pattern, LPWIN32_FIND_DATAA found) {
  g_collect.listings++;
  HANDLE h = PlatDefault()->findFirstFile(pattern, found);
  if (h != INVALID_HANDLE_VALUE) g_collect.listed.push_back(found->cFileName);
  return h;
}

BOOL WINAPI ListedNext(HANDLE h, LPWIN32_FIND_DATAA found) {
  BOOL more = PlatDefault()->findNextFile(h, found);
  if (more) g_collect.listed.push_back(found->cFileName);
  return more;
}

BOOL WINAPI MaybeDelete(LPCSTR path) {
  if (g_collect.deleteFails) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  return PlatDefault()->deleteFile(path);
}

LONG WINAPI CountedSetValue(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD size) {
  if (name != NULL && strcmp(name, "ClientModTime") == 0) g_collect.stampWrites++;
  return PlatDefault()->regSetValueEx(key, name, reserved, type, data, size);
}

LONG s_directoryCounter;

class CollectTest : public ClientsTest {
 protected:
  void SetUp() override {
    ClientsTest::SetUp();
    g_collect = CollectFakes();
    ResetClientReports();
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    char dir[MAX_PATH];
    snprintf(dir, sizeof dir, "%stvxclients-%lu-%ld", temp, GetCurrentProcessId(),
             (long)InterlockedIncrement(&s_directoryCounter));
    root_ = dir;
    CreateDirectoryA(root_.c_str(), NULL);
    drop_ = root_ + "\\tvxdata";
    CreateDirectoryA(drop_.c_str(), NULL);
    g_collect.defaultDirectory = drop_;

    g_plat.expandEnvironmentStrings = FakeExpand;
    g_plat.netShareGetInfo = FakeShareGetInfo;
    g_plat.netApiBufferFree = FakeBufferFree;
    g_plat.findFirstFile = ListedFirst;
    g_plat.findNextFile = ListedNext;
    g_plat.deleteFile = MaybeDelete;
    g_plat.regSetValueEx = CountedSetValue;

    WriteString(HOST_SETTINGS, "ClientIni", "1");
    ASSERT_EQ(CreateClientKeys(&count_), 0u);
    g_collect.stampWrites = 0;
  }

  void TearDown() override {
    RemoveTree(root_);
    ClientsTest::TearDown();
  }

  static void RemoveTree(const std::string& dir) {
    WIN32_FIND_DATAA found;
    HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::string name = found.cFileName;
        if (name == "." || name == "..") continue;
        std::string path = dir + "\\" + name;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) RemoveTree(path);
        else DeleteFileA(path.c_str());
      } while (FindNextFileA(h, &found));
      FindClose(h);
    }
    RemoveDirectoryA(dir.c_str());
  }

  // Writes a file of the given text into a directory (the drop directory
  // when none is named).
  void WriteFile(const std::string& name, const std::string& text, const std::string& dir = "") {
    std::string path = (dir.empty() ? drop_ : dir) + "\\" + name;
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }
  // A client file with a [ClientData] section of the given lines.
  void ClientFile(const std::string& name, const std::string& lines) {
    WriteFile(name, "[ClientData]\r\n" + lines);
  }
  bool FileExists(const std::string& name, const std::string& dir = "") {
    std::string path = (dir.empty() ? drop_ : dir) + "\\" + name;
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  uint32_t Collect() { return CollectClients(&count_); }

  // The row of a file with only a ComputerName: unset addresses, the
  // built-in community, the zero GUID.
  static ClientRow DefaultRow(const char* name) {
    ClientRow row = MakeRow(name, 0);
    const uint8_t community[6] = {0x5A, 0x1C, 0x3E, 0x7B, 0x9D, 0x40};
    memcpy(row.community, community, sizeof community);
    row.communityLength = 6;
    return row;
  }

  std::string root_, drop_;
};

TEST_F(CollectTest, WithoutTheSwitchNoDirectoryIsLookedAt) {
  ClientFile("a.ini", "ComputerName=HOST1\r\n");
  const struct {
    const char* what;
    bool present;
    size_t size;
  } cases[] = {{"no ClientIni", false, 0}, {"ClientIni of 261 bytes", true, 261}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteValue(HOST_SETTINGS, "ClientIni");
    if (c.present) {
      std::vector<uint8_t> big(c.size, 'x');
      WriteValue(HOST_SETTINGS, "ClientIni", REG_BINARY, big.data(), (DWORD)big.size());
    }
    EXPECT_EQ(Collect(), 0u);
    EXPECT_EQ(g_collect.listings, 0);
    EXPECT_EQ(g_collect.expansions, 0);
    EXPECT_TRUE(g_collect.shareNames.empty());
    EXPECT_TRUE(FileExists("a.ini"));
    EXPECT_EQ(g_collect.stampWrites, 0);
    EXPECT_EQ(count_, 0u);
  }
  // Any type and content of a value that fits switches pickup on.
  WriteDword(HOST_SETTINGS, "ClientIni", 0);
  EXPECT_EQ(Collect(), 0u);
  EXPECT_FALSE(FileExists("a.ini"));
  EXPECT_EQ(count_, 1u);
}

// A settings key that does not open turns pickup off. It is reported once
// per change: when it goes missing, again after it has opened in between,
// and when it fails with another error.
TEST_F(CollectTest, ASettingsKeyThatDoesNotOpenIsReportedOncePerChange) {
  ClientFile("a.ini", "ComputerName=HOST1\r\n");
  DeleteKeyTree(HOST_SETTINGS);
  for (int pass = 0; pass < 3; pass++) EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(CountReports(kEvStoreKeyOpen), 1);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, HOST_SETTINGS, ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(g_collect.listings, 0);

  // Back, without the switch: nothing to report; gone again: reported.
  CreateKey(HOST_SETTINGS);
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(CountReports(kEvStoreKeyOpen), 1);
  DeleteKeyTree(HOST_SETTINGS);
  for (int pass = 0; pass < 3; pass++) EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(CountReports(kEvStoreKeyOpen), 2);

  // Refused instead of missing: another fault, reported once.
  g_plat.regOpenKey = [](HKEY k, LPCSTR s, PHKEY r) -> LONG {
    if (strcmp(s, HOST_SETTINGS) == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regOpenKey(k, s, r);
  };
  ClearReports();
  for (int pass = 0; pass < 3; pass++) EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(CountReports(kEvStoreKeyOpen), 1);
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, HOST_SETTINGS, ERROR_ACCESS_DENIED));
  EXPECT_EQ(g_collect.listings, 0);
  EXPECT_TRUE(FileExists("a.ini"));
}

TEST_F(CollectTest, FilesWithoutAUsableNameStayAndAddNoRow) {
  WriteFile("nosection.ini", "[Other]\r\nComputerName=HOST1\r\n");
  ClientFile("noname.ini", "GUID=11111111111111111111111111111111\r\n");
  ClientFile("empty.ini", "ComputerName=\r\n");
  ClientFile("unknown.ini", "ComputerName=Unknown\r\n");
  EXPECT_EQ(Collect(), 0u);
  for (const char* name : {"nosection.ini", "noname.ini", "empty.ini", "unknown.ini"})
    EXPECT_TRUE(FileExists(name)) << name;
  EXPECT_EQ(count_, 0u);
  EXPECT_EQ(TableValues(), 0);
  EXPECT_EQ(g_collect.stampWrites, 0);  // nothing taken, no stamp
  EXPECT_EQ(g_collect.listed.size(), 4u);

  // The name is compared case-sensitively: "unknown" is a client.
  ClientFile("lower.ini", "ComputerName=unknown\r\n");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_FALSE(FileExists("lower.ini"));
  EXPECT_EQ(StoredRow(0), RowWithIndex(DefaultRow("unknown"), 0));
}

// A client file that cannot be read in a pass is a passing fault: held
// open by its writer without sharing, or open for writing (read then, it
// could be half written and look like a file without a name). It is
// neither taken nor remembered, and once released it is taken in the next
// pass, unchanged; a file read whole without a name is still remembered.
TEST_F(CollectTest, AFileThatCannotBeReadInAPassIsTakenInTheNext) {
  const struct {
    const char* what;
    DWORD share;  // the writer's share mode
  } cases[] = {
      {"held without sharing", 0},
      {"held for writing", FILE_SHARE_READ | FILE_SHARE_WRITE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteKeyTree(TABLE_PATH);
    ASSERT_EQ(CreateClientKeys(&count_), 0u);
    ResetClientReports();
    ClearReports();
    ClientFile("held.ini", "ComputerName=HOST1\r\nGUID=11111111111111111111111111111111\r\n");
    ClientFile("nameless.ini", "GUID=22222222222222222222222222222222\r\n");
    std::string path = drop_ + "\\held.ini";
    HANDLE writer = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, c.share, NULL,
                                OPEN_EXISTING, 0, NULL);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Collect(), 0u);
    EXPECT_TRUE(FileExists("held.ini"));
    EXPECT_EQ(TableValues(), 0);
    EXPECT_EQ(CountReports(kEvClientFileRefused), 1);  // the nameless file alone
    EXPECT_EQ(RefusedClientFileCount(), 1u);
    CloseHandle(writer);

    EXPECT_EQ(Collect(), 0u);
    EXPECT_FALSE(FileExists("held.ini"));
    EXPECT_EQ(std::string((const char*)&StoredRow(0)[4]), "HOST1");
    EXPECT_EQ(count_, 1u);
    EXPECT_TRUE(FileExists("nameless.ini"));
    EXPECT_EQ(CountReports(kEvClientFileRefused), 1);
    DeleteFileA((drop_ + "\\nameless.ini").c_str());
  }
}

// Conversions of a client file's text that fail once: the file's bytes
// into UTF-16, or a key's text into the code page. Each is a passing fault
// like a failed read: the file is neither taken nor remembered, and the
// next pass takes it.
int g_failConversions;
int WINAPI FailingToWide(UINT codePage, DWORD flags, LPCCH text, int length, LPWSTR wide, int room) {
  // The share name's conversion (a NUL-terminated text) is not a file's.
  if (length != -1 && g_failConversions > 0) {
    g_failConversions--;
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return PlatDefault()->multiByteToWideChar(codePage, flags, text, length, wide, room);
}
int WINAPI FailingToAnsi(UINT codePage, DWORD flags, LPCWCH wide, int length, LPSTR text, int room,
                         LPCCH defaultChar, LPBOOL usedDefault) {
  if (length != -1 && g_failConversions > 0) {
    g_failConversions--;
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return PlatDefault()->wideCharToMultiByte(codePage, flags, wide, length, text, room, defaultChar,
                                            usedDefault);
}

TEST_F(CollectTest, AConversionThatFailsIsAPassingFault) {
  const struct {
    const char* what;
    bool toWide;
  } cases[] = {{"into UTF-16", true}, {"into the code page", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteKeyTree(TABLE_PATH);
    ASSERT_EQ(CreateClientKeys(&count_), 0u);
    ResetClientReports();
    ClearReports();
    ClientFile("conv.ini", "ComputerName=CONV\r\nGUID=11111111111111111111111111111111\r\n");
    g_failConversions = 1;
    if (c.toWide) g_plat.multiByteToWideChar = FailingToWide;
    else g_plat.wideCharToMultiByte = FailingToAnsi;
    EXPECT_EQ(Collect(), 0u);
    EXPECT_EQ(g_failConversions, 0);
    EXPECT_TRUE(FileExists("conv.ini"));
    EXPECT_EQ(TableValues(), 0);
    EXPECT_EQ(CountReports(kEvClientFileRefused), 0);
    EXPECT_EQ(RefusedClientFileCount(), 0u);
    EXPECT_EQ(Collect(), 0u);
    EXPECT_FALSE(FileExists("conv.ini"));
    EXPECT_EQ(std::string((const char*)&StoredRow(0)[4]), "CONV");
    g_plat.multiByteToWideChar = PlatDefault()->multiByteToWideChar;
    g_plat.wideCharToMultiByte = PlatDefault()->wideCharToMultiByte;
  }
}

TEST_F(CollectTest, ANameAloneGivesTheDefaultsOfEveryOtherKey) {
  ClientFile("host7.ini", "ComputerName=HOST7\r\n");
  EXPECT_EQ(Collect(), 0u);
  ByteVec expected(100, 0);
  memcpy(&expected[4], "HOST7", 5);
  for (int i = 20; i < 34; i++) expected[i] = 0xFF;  // IPX and IPv4 unset
  const uint8_t community[6] = {0x5A, 0x1C, 0x3E, 0x7B, 0x9D, 0x40};
  memcpy(&expected[34], community, 6);
  expected[83] = 6;
  EXPECT_EQ(StoredRow(0), expected);
  EXPECT_FALSE(FileExists("host7.ini"));
  EXPECT_EQ(count_, 1u);
  EXPECT_EQ(ModTime(), StampOfNow());
}

TEST_F(CollectTest, EveryKeyInItsField) {
  ClientFile("full.ini",
             "ComputerName=ADMIN-PC\r\n"
             "NetworkAddressIPX=0000C0A80101@00000001\r\n"
             "NetworkAddressIP=10.1.2.3\r\n"
             "Community=7075626c6963\r\n"
             "GUID=00112233445566778899AABBCCDDEEFF\r\n");
  EXPECT_EQ(Collect(), 0u);
  ByteVec row = StoredRow(0);
  ASSERT_EQ(row.size(), 100u);
  EXPECT_EQ(ByteVec(row.begin() + 4, row.begin() + 13), Bytes("ADMIN-PC", 9));
  EXPECT_EQ(ByteVec(row.begin() + 20, row.begin() + 30), ByteVec({0, 0, 0, 1, 0, 0, 0xC0, 0xA8, 1, 1}));
  EXPECT_EQ(ByteVec(row.begin() + 30, row.begin() + 34), ByteVec({0x0A, 0x01, 0x02, 0x03}));
  EXPECT_EQ(ByteVec(row.begin() + 34, row.begin() + 42), ByteVec({'p', 'u', 'b', 'l', 'i', 'c', 0, 0}));
  EXPECT_EQ(row[83], 6);
  EXPECT_EQ(ByteVec(row.begin() + 84, row.end()),
            ByteVec({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE,
                     0xFF}));
}

TEST_F(CollectTest, EmptyValuesAreNotReplacedByDefaults) {
  ClientFile("empty.ini",
             "ComputerName=HOST1\r\nNetworkAddressIPX=\r\nNetworkAddressIP=\r\nCommunity=\r\nGUID=\r\n");
  EXPECT_EQ(Collect(), 0u);
  ClientRow expected = MakeRow("HOST1", 0);  // all unset, community count 0, zero GUID
  EXPECT_EQ(StoredRow(0), RowWithIndex(expected, 0));
}

TEST_F(CollectTest, TextsOutsideTheFormatsStayInTheirFields) {
  ClientFile("odd.ini",
             "ComputerName=ABCDEFGHIJKLMNOPQRSTUVWXYZ01234567890123\r\n"  // 40 characters
             "NetworkAddressIPX=0102030405\r\n"                            // no "@"
             "NetworkAddressIP=not an address\r\n"
             "Community=123\r\n"                                           // odd
             "GUID=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF\r\n");        // too long
  EXPECT_EQ(Collect(), 0u);
  ByteVec row = StoredRow(0);
  ASSERT_EQ(row.size(), 100u);
  EXPECT_EQ(std::string((const char*)&row[4]), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(row[19], 0);
  EXPECT_EQ(ByteVec(row.begin() + 20, row.begin() + 34), ByteVec(14, 0xFF));  // IPX unset, INADDR_NONE
  EXPECT_EQ(ByteVec(row.begin() + 34, row.begin() + 41), ByteVec({0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0}));
  EXPECT_EQ(row[83], 1);
  EXPECT_EQ(ByteVec(row.begin() + 84, row.end()), ByteVec(16, 0xFF));
}

TEST_F(CollectTest, TwoFilesOfOneGuidInAPassEndAsOneRowTheLaterWins) {
  ClientFile("first.ini", "ComputerName=FIRST\r\nGUID=0101010101010101010101010101010\r\n");
  ClientFile("second.ini", "ComputerName=SECOND\r\nGUID=0101010101010101010101010101010\r\n");
  ClientFile("other.ini", "ComputerName=OTHER\r\nGUID=02020202020202020202020202020202\r\n");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(count_, 2u);
  EXPECT_EQ(TableValues(), 2);
  EXPECT_EQ(g_collect.stampWrites, 1);  // once for the pass, not per file
  // The listing's order decides which of the two is later.
  std::vector<std::string> order = g_collect.listed;
  auto first = std::find(order.begin(), order.end(), "first.ini");
  auto second = std::find(order.begin(), order.end(), "second.ini");
  ASSERT_TRUE(first != order.end() && second != order.end());
  std::string winner = first < second ? "SECOND" : "FIRST";
  std::string inRows[2];
  for (uint32_t i = 0; i < 2; i++) inRows[i] = std::string((const char*)&StoredRow(i)[4]);
  EXPECT_TRUE(inRows[0] == winner || inRows[1] == winner);
  EXPECT_TRUE(inRows[0] == "OTHER" || inRows[1] == "OTHER");
  for (const char* name : {"first.ini", "second.ini", "other.ini"}) EXPECT_FALSE(FileExists(name));
}

// Without a GUID every file holds the same 32 zeros; its computer name,
// without regard to case, tells the rows apart.
TEST_F(CollectTest, FilesWithoutAGuidAreToldApartByTheirComputerNames) {
  ClientFile("a.ini", "ComputerName=HOST7\r\n");
  ClientFile("b.ini", "ComputerName=HOST7B\r\n");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(count_, 2u);
  EXPECT_EQ(TableValues(), 2);
  uint32_t host7 = std::string((const char*)&StoredRow(0)[4]) == "HOST7" ? 0 : 1;

  ClientFile("c.ini", "ComputerName=host7\r\nNetworkAddressIP=10.0.0.7\r\n");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(count_, 2u);
  EXPECT_EQ(TableValues(), 2);
  ClientRow updated = DefaultRow("host7");
  const uint8_t ip[4] = {10, 0, 0, 7};
  memcpy(updated.ipv4, ip, sizeof ip);
  EXPECT_EQ(StoredRow(host7), RowWithIndex(updated, host7));
  EXPECT_EQ(std::string((const char*)&StoredRow(1 - host7)[4]), "HOST7B");
}

// A drop directory of listed names, file texts and deletions, for passes
// over many more files than real ones would be quick to show: file n holds
// the ComputerName CLIENTn and a GUID of its own; a junk file holds none.
struct FakeDrop {
  std::vector<std::string> files;  // in the listing's order
  size_t next = 0;
  std::vector<std::string> listing;
  int nameReads = 0;
  int enumCalls = 0;
  std::map<std::string, int> readsOf;     // name reads per file
  std::string open;                       // the text of the file open now
  size_t offset = 0;                      // how much of it has been read
  std::map<std::string, uint32_t> sizes;  // listed sizes; 200 bytes when not given
  std::map<std::string, uint32_t> times;  // listed write times; 0 when not given
};
FakeDrop g_drop;

void FakeEntry(WIN32_FIND_DATAA* found, const std::string& name) {
  memset(found, 0, sizeof *found);
  found->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
  snprintf(found->cFileName, sizeof found->cFileName, "%s", name.c_str());
  found->nFileSizeLow = g_drop.sizes.count(name) ? g_drop.sizes[name] : 200;
  found->ftLastWriteTime.dwLowDateTime = g_drop.times.count(name) ? g_drop.times[name] : 0;
}
HANDLE WINAPI DropFirst(LPCSTR, LPWIN32_FIND_DATAA found) {
  g_collect.listings++;
  g_drop.listing = g_drop.files;
  g_drop.next = 1;
  if (g_drop.listing.empty()) return INVALID_HANDLE_VALUE;
  FakeEntry(found, g_drop.listing[0]);
  return (HANDLE)(intptr_t)0x5150;
}
BOOL WINAPI DropNext(HANDLE, LPWIN32_FIND_DATAA found) {
  if (g_drop.next >= g_drop.listing.size()) return FALSE;
  FakeEntry(found, g_drop.listing[g_drop.next++]);
  return TRUE;
}
BOOL WINAPI DropClose(HANDLE) { return TRUE; }
std::string FileOf(LPCSTR path) {
  const char* slash = strrchr(path, '\\');
  return slash != NULL ? slash + 1 : path;
}
BOOL WINAPI DropDelete(LPCSTR path) {
  // Files named "ro..." are read-only: their rows are stored, they stay.
  if (FileOf(path).compare(0, 2, "ro") == 0) return FALSE;
  auto at = std::find(g_drop.files.begin(), g_drop.files.end(), FileOf(path));
  if (at == g_drop.files.end()) return FALSE;
  g_drop.files.erase(at);
  return TRUE;
}
// The text of a fake file: file n (or "ro" n) holds its ComputerName and
// GUID, a junk file is empty.
std::string DropText(std::string file) {
  if (file.compare(0, 4, "junk") == 0) return "";
  if (file.compare(0, 2, "ro") == 0) file = file.substr(2);
  std::string number = file.substr(0, file.find('.'));
  return "[ClientData]\r\nComputerName=CLIENT" + number + "\r\nGUID=" + std::string(32 - number.size(), '0') +
         number + "\r\n";
}
// The fake files open (a handle of their own) while they are listed; an
// open file is one whose name is read.
const HANDLE kDropHandle = (HANDLE)(intptr_t)0x5154;
HANDLE WINAPI DropCreateFile(LPCSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) {
  // Files named "held..." are held open by another process without sharing.
  if (FileOf(path).compare(0, 4, "held") == 0) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  auto at = std::find(g_drop.files.begin(), g_drop.files.end(), FileOf(path));
  if (at == g_drop.files.end()) return INVALID_HANDLE_VALUE;
  g_drop.nameReads++;
  g_drop.readsOf[FileOf(path)]++;
  g_drop.open = DropText(FileOf(path));
  g_drop.offset = 0;
  return kDropHandle;
}
BOOL WINAPI DropReadFile(HANDLE h, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED) {
  EXPECT_EQ(h, kDropHandle);
  size_t n = std::min<size_t>(size, g_drop.open.size() - g_drop.offset);
  memcpy(buffer, g_drop.open.data() + g_drop.offset, n);
  g_drop.offset += n;
  *read = (DWORD)n;
  return TRUE;
}
BOOL WINAPI DropCloseHandle(HANDLE h) {
  return h == kDropHandle ? TRUE : PlatDefault()->closeHandle(h);
}
LONG WINAPI CountedEnum(HKEY k, DWORD i, LPSTR n, LPDWORD ns, LPDWORD z, LPDWORD t, LPBYTE d, LPDWORD ds) {
  g_drop.enumCalls++;
  return PlatDefault()->regEnumValue(k, i, n, ns, z, t, d, ds);
}

class FullDropTest : public CollectTest {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    g_drop = FakeDrop();
    g_plat.findFirstFile = DropFirst;
    g_plat.findNextFile = DropNext;
    g_plat.findClose = DropClose;
    g_plat.deleteFile = DropDelete;
    g_plat.createFile = DropCreateFile;
    g_plat.readFile = DropReadFile;
    g_plat.closeHandle = DropCloseHandle;
    g_plat.regEnumValue = CountedEnum;
  }
};

// A thousand client files are taken kClientFilesPerPass in each pass, all
// of them within five passes; each pass reads the table once, however many
// files it matches against it.
TEST_F(FullDropTest, AThousandFilesAreTakenABoundedShareInEachPass) {
  ASSERT_EQ(kClientFilesPerPass, 200u);
  for (int n = 0; n < 1000; n++) g_drop.files.push_back(std::to_string(1000 + n) + ".ini");
  for (uint32_t pass = 1; pass <= 5; pass++) {
    SCOPED_TRACE(pass);
    uint32_t rowsBefore = count_;
    g_drop.enumCalls = 0;
    g_collect.stampWrites = 0;
    EXPECT_EQ(Collect(), 0u);
    EXPECT_EQ(g_drop.files.size(), 1000u - 200u * pass);
    EXPECT_EQ(count_, 200u * pass);
    EXPECT_LE(g_drop.enumCalls, (int)rowsBefore + 1);
    EXPECT_EQ(g_collect.stampWrites, 1);
  }
  EXPECT_EQ(TableValues(), 1000);
  EXPECT_EQ(std::string((const char*)&StoredRow(999)[4]), "CLIENT1999");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(count_, 1000u);
}

// Files that stay (no usable name) cost a name read each: a pass reads at
// most kClientFilesExaminedPerPass names, so a directory full of them
// cannot hold it either.
TEST_F(FullDropTest, APassReadsABoundedNumberOfNames) {
  for (int n = 0; n < 1000; n++) g_drop.files.push_back("junk" + std::to_string(n) + ".ini");
  g_drop.files.push_back("1000.ini");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(g_drop.nameReads, (int)kClientFilesExaminedPerPass);
  EXPECT_EQ(g_drop.files.size(), 1001u);
  EXPECT_EQ(count_, 0u);
}

// The names of files that cannot be taken, sorted before the real ones: a
// file examined and refused is remembered by name, size and write time and
// costs later passes nothing, so the budget goes to files not seen yet.
struct FloodCase {
  const char* what;
  const char* prefix;        // the flood's names: prefix and a number
  int files;
  uint32_t size;             // listed size of each
  int passesForTheReal;      // passes after which the 20 real files are rows
  uint32_t reason;           // the detail of each flood file's one report
  int rowsOfTheFlood;        // rows the flood's files give
};

void ExpectFloodKeepsNoRealFileOut(FullDropTest* test, const FloodCase& c, volatile uint32_t* count) {
  g_drop = FakeDrop();
  for (int n = 0; n < c.files; n++) {
    char name[64];
    snprintf(name, sizeof name, "%s%04d.ini", c.prefix, 1000 + n);
    g_drop.files.push_back(name);
    g_drop.sizes[name] = c.size;
  }
  for (int n = 0; n < 20; n++) g_drop.files.push_back(std::to_string(5000 + n) + ".ini");
  ClearReports();
  for (int pass = 1; pass <= c.passesForTheReal; pass++) {
    EXPECT_EQ(CollectClients(count), 0u);
  }
  for (int n = 0; n < 20; n++) {
    std::string name = std::to_string(5000 + n) + ".ini";
    EXPECT_EQ(std::count(g_drop.files.begin(), g_drop.files.end(), name), 0) << name << " still waits";
  }
  EXPECT_EQ(*count, (uint32_t)(c.rowsOfTheFlood + 20));
  // Later passes read no flood file again, and each was reported once.
  int reads = g_drop.nameReads;
  EXPECT_EQ(CollectClients(count), 0u);
  EXPECT_EQ(CollectClients(count), 0u);
  EXPECT_EQ(g_drop.nameReads, reads);
  EXPECT_EQ(CountReports(kEvClientFileRefused), c.files);
  for (const CapturedReport& r : Reports()) {
    if (r.code != kEvClientFileRefused) continue;
    EXPECT_TRUE(r.debug);
    EXPECT_EQ(r.detail, c.reason);
    EXPECT_EQ(r.text.compare(0, strlen(c.prefix), c.prefix), 0) << r.text;
  }
  for (const auto& [file, n] : g_drop.readsOf) EXPECT_LE(n, 1) << file << " read again";
  (void)test;
}

TEST_F(FullDropTest, AFloodOfFilesThatCannotBeTakenKeepsNoRealFileOut) {
  const FloodCase cases[] = {
      // 800 are examined in the start pass, the other 100 and the real files
      // in the first timed pass.
      {"900 files without a name", "junk", 900, 200, 2, kRefusedNoName, 0},
      // Stored, but they stay: the start pass's 200 takes go to them.
      {"200 read-only files", "ro", 200, 200, 2, kRefusedUndeletable, 200},
      // Refused from the listing, unread.
      {"900 files too large", "junkbig", 900, kClientFileMaxBytes + 1, 2, kRefusedTooLarge, 0},
  };
  for (const FloodCase& c : cases) {
    SCOPED_TRACE(c.what);
    ForgetRefusedClientFiles();
    ResetClientReports();
    DeleteKeyTree(TABLE_PATH);
    ASSERT_EQ(CreateClientKeys(&count_), 0u);
    ExpectFloodKeepsNoRealFileOut(this, c, &count_);
  }
  // No file too large was read.
  for (const auto& [file, n] : g_drop.readsOf) EXPECT_NE(file.compare(0, 7, "junkbig"), 0) << file;
}

// More refused files than the memory holds, all sorted first: those beyond
// it are examined again, but each pass's turn begins where the last one's
// budget ran out, so the real files are reached once the turn has come round:
// here in the fourth pass (800 files examined in each).
TEST_F(FullDropTest, AFloodBeyondTheMemoryStillLetsTheRealFilesIn) {
  int flood = (int)kRefusedFilesKept + 1000;
  for (int n = 0; n < flood; n++) g_drop.files.push_back("junk" + std::to_string(100000 + n) + ".ini");
  for (int n = 0; n < 20; n++) g_drop.files.push_back(std::to_string(900000 + n) + ".ini");
  int passes = 0;
  while (count_ < 20 && passes < 10) {
    EXPECT_EQ(Collect(), 0u);
    passes++;
  }
  EXPECT_EQ(count_, 20u);
  EXPECT_EQ(passes, (flood + 20 + 799) / 800);
  EXPECT_EQ(RefusedClientFileCount(), kRefusedFilesKept);
  // One report for each file remembered, one for the full memory.
  EXPECT_EQ(CountReports(kEvClientFileRefused), (int)kRefusedFilesKept + 1);
  EXPECT_EQ(CountReports(kEvClientFileRefused), (int)Reports().size());
}

// A remembered file is examined again when its size or write time change,
// and forgotten when it leaves the directory; a file of the same name that
// comes back is a file not seen yet.
// A steady stream of client files arrives ahead of the waiting ones in the
// listing, faster than passes take them: 400 new files before each pass
// (200 a second at a 2000 ms interval), each batch sorting before every
// file there. Every file waiting when a pass starts, N files in all, is
// taken within ceil(N / 200) passes from that one, the first file and the
// last of every batch among them, however many arrive after it.
TEST_F(FullDropTest, AWaitingFileIsTakenWithinTheBoundUnderASteadyStream) {
  g_drop.files.push_back("500000.ini");  // waits alone before the stream begins
  std::map<std::string, int> deadline;   // the pass by which each file must be gone
  int next = 100000;
  for (int pass = 1; pass <= 8; pass++) {
    SCOPED_TRACE(pass);
    std::vector<std::string> batch;
    for (int n = 0; n < 400; n++) batch.push_back(std::to_string(next--) + ".ini");
    std::reverse(batch.begin(), batch.end());
    g_drop.files.insert(g_drop.files.begin(), batch.begin(), batch.end());
    int waiting = (int)g_drop.files.size();
    for (const std::string& file : g_drop.files) {
      int due = pass + (waiting + 199) / 200 - 1;
      if (!deadline.count(file) || deadline[file] > due) deadline[file] = due;
    }
    EXPECT_EQ(Collect(), 0u);
    EXPECT_EQ(waiting - (int)g_drop.files.size(), 200);
    for (const std::string& file : g_drop.files) EXPECT_GT(deadline[file], pass) << file << " still waits";
  }
  EXPECT_EQ(std::find(g_drop.files.begin(), g_drop.files.end(), "500000.ini"), g_drop.files.end());
}

// Files that cannot be read are not remembered, so each costs an
// examination whenever its turn comes; after one it goes behind the files
// waiting then. 800 files held open for ever, sorting first, take the first
// pass's examinations; the 20 client files behind them are taken in the
// next pass, and the held ones are never reported.
TEST_F(FullDropTest, FilesHeldOpenForEverKeepNoClientFileOut) {
  for (int n = 0; n < 800; n++) g_drop.files.push_back("held" + std::to_string(100000 + n) + ".ini");
  for (int n = 0; n < 20; n++) g_drop.files.push_back(std::to_string(900000 + n) + ".ini");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(count_, 0u);
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(count_, 20u);
  EXPECT_EQ(g_drop.files.size(), 800u);
  EXPECT_EQ(RefusedClientFileCount(), 0u);
  EXPECT_EQ(CountReports(kEvClientFileRefused), 0);
}

TEST_F(FullDropTest, ARememberedFileIsExaminedAgainWhenItChanges) {
  g_drop.files = {"junk1.ini", "junk2.ini", "junk3.ini"};
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(g_drop.nameReads, 3);
  EXPECT_EQ(RefusedClientFileCount(), 3u);
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(g_drop.nameReads, 3);
  g_drop.times["junk1.ini"] = 77;   // written again
  g_drop.sizes["junk2.ini"] = 300;  // grown
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(g_drop.readsOf["junk1.ini"], 2);
  EXPECT_EQ(g_drop.readsOf["junk2.ini"], 2);
  EXPECT_EQ(g_drop.readsOf["junk3.ini"], 1);
  EXPECT_EQ(RefusedClientFileCount(), 3u);
  g_drop.files = {"junk1.ini"};
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(RefusedClientFileCount(), 1u);
  g_drop.files = {"junk1.ini", "junk3.ini"};
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(g_drop.readsOf["junk3.ini"], 2);
  EXPECT_EQ(CountReports(kEvClientFileRefused), 6);
}

// Listed names that the agent cannot use (a line feed, a character that
// the code page lacks and the listing shows as '?', other characters no
// file name holds) are refused unread, remembered and reported once.
TEST_F(FullDropTest, NamesThatCannotBeUsedAreRefusedUnread) {
  g_drop.files = {"bad\nname.ini", "cjk?.ini", "tab\t.ini", "1000.ini"};
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(g_drop.nameReads, 1);
  EXPECT_EQ(count_, 1u);
  EXPECT_EQ(CountReports(kEvClientFileRefused), 3);
  EXPECT_TRUE(HasReport(kEvClientFileRefused, "bad\nname.ini", kRefusedBadName));
  EXPECT_TRUE(HasReport(kEvClientFileRefused, "cjk?.ini", kRefusedBadName));
  for (const char* name : {"ok.ini", "client-7 (copy).ini", "h\xE9te.ini"})
    EXPECT_TRUE(IsUsableClientFileName(name, strlen(name))) << name;
  for (const char* name : {"", "a\nb.ini", "a?b.ini", "a*b.ini", "a\x7F.ini", "a|b.ini", "a:b.ini"})
    EXPECT_FALSE(IsUsableClientFileName(name, strlen(name) + 1)) << name;
}

// A file that cannot be deleted: its row is stored once, and the file is
// not read again until it changes; then its row is updated.
TEST_F(CollectTest, AFileThatCannotBeDeletedIsStoredOnceUntilItChanges) {
  ClientFile("stuck.ini", "ComputerName=STUCK\r\nGUID=03030303030303030303030303030303\r\n");
  g_collect.deleteFails = true;
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(Collect(), 0u);
  EXPECT_TRUE(FileExists("stuck.ini"));
  EXPECT_EQ(count_, 1u);
  EXPECT_EQ(TableValues(), 1);
  EXPECT_EQ(g_collect.stampWrites, 1);
  EXPECT_TRUE(HasReport(kEvClientFileRefused, "stuck.ini", kRefusedUndeletable));
  EXPECT_EQ(CountReports(kEvClientFileRefused), 1);
  ClientFile("stuck.ini", "ComputerName=STUCK2\r\nGUID=03030303030303030303030303030303\r\n");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(g_collect.stampWrites, 2);
  EXPECT_EQ(TableValues(), 1);
  EXPECT_STREQ((const char*)&StoredRow(0)[4], "STUCK2");
}

// Openings of client files by file, to tell which files were read at all.
std::map<std::string, int> g_fileOpens;
HANDLE WINAPI CountedCreateFile(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE from) {
  g_fileOpens[FileOf(path)]++;
  return PlatDefault()->createFile(path, access, share, security, disposition, flags, from);
}

// A client file larger than the bound is refused from its listed size,
// unread: here a sparse file of 1 GB and one a byte over the bound; a file
// of exactly the bound is taken.
TEST_F(CollectTest, AFileLargerThanTheBoundIsRefusedUnread) {
  g_fileOpens.clear();
  g_plat.createFile = CountedCreateFile;
  struct Case {
    const char* file;
    uint64_t size;
    bool taken;
  } cases[] = {
      {"big.ini", 1ull << 30, false},
      {"over.ini", kClientFileMaxBytes + 1, false},
      {"bound.ini", kClientFileMaxBytes, true},
  };
  for (const Case& c : cases) {
    std::string text = "[ClientData]\r\nComputerName=" + std::string(c.file, 4) + "\r\n";
    std::string path = drop_ + "\\" + c.file;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ::WriteFile(h, text.data(), (DWORD)text.size(), &written, NULL);
    if (c.size > 2 * kClientFileMaxBytes) {
      DWORD ignored = 0;
      DeviceIoControl(h, FSCTL_SET_SPARSE, NULL, 0, NULL, 0, &ignored, NULL);
    }
    LARGE_INTEGER end;
    end.QuadPart = (LONGLONG)c.size;
    ASSERT_TRUE(SetFilePointerEx(h, end, NULL, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(h));
    CloseHandle(h);
  }
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(Collect(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(FileExists(c.file), !c.taken);
    if (c.taken) continue;
    EXPECT_EQ(g_fileOpens[c.file], 0) << "read";
    EXPECT_TRUE(HasReport(kEvClientFileRefused, c.file, kRefusedTooLarge));
  }
  EXPECT_EQ(CountReports(kEvClientFileRefused), 2);
  EXPECT_EQ(count_, 1u);
  EXPECT_STREQ((const char*)&StoredRow(0)[4], "boun");
}

// Real files whose names the agent cannot take: one with characters the
// ANSI code page lacks (listed with '?'), and one of 220 characters, whose
// path passes the Windows limit. Each is reported once and left; the
// client file beside them is taken.
TEST_F(CollectTest, RealFilesWithNamesThatCannotBeTakenAreReportedOnce) {
  g_fileOpens.clear();
  g_plat.createFile = CountedCreateFile;
  std::wstring dir(drop_.begin(), drop_.end());
  std::wstring longName(216, L'L');
  longName += L".ini";
  const std::wstring names[] = {L"\x4E2D\x6587.ini", longName};
  for (const std::wstring& name : names) {
    std::wstring path = L"\\\\?\\" + dir + L"\\" + name;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "cannot make the test file";
    const char text[] = "[ClientData]\r\nComputerName=ODD\r\n";
    DWORD written = 0;
    ::WriteFile(h, text, sizeof text - 1, &written, NULL);
    CloseHandle(h);
  }
  ClientFile("good.ini", "ComputerName=GOOD\r\n");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(Collect(), 0u);
  EXPECT_FALSE(FileExists("good.ini"));
  EXPECT_EQ(count_, 1u);
  EXPECT_EQ(CountReports(kEvClientFileRefused), 2);
  for (const CapturedReport& r : Reports()) {
    if (r.code == kEvClientFileRefused) {
      EXPECT_EQ(r.detail, kRefusedBadName) << r.text;
    }
  }
  EXPECT_EQ(g_fileOpens.size(), 1u);  // good.ini alone was read
  for (const std::wstring& name : names) {
    std::wstring path = L"\\\\?\\" + dir + L"\\" + name;
    EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    DeleteFileW(path.c_str());
  }
}

// A row that cannot be stored keeps its file, and the client is stored by
// the first pass that can: once the keys are made again at the next start.
TEST_F(CollectTest, ARowThatCannotBeStoredKeepsItsFileForALaterPass) {
  DeleteKeyTree(TABLE_PATH);
  ClientFile("kept.ini", "ComputerName=KEPT\r\n");
  ClientFile("also.ini", "ComputerName=ALSO\r\n");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_TRUE(FileExists("kept.ini"));
  EXPECT_TRUE(FileExists("also.ini"));
  // The table that does not open is reported once in the pass, not per file.
  EXPECT_TRUE(HasReport(kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients\\Table", ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(CountReports(kEvStoreKeyOpen), 1);
  ASSERT_EQ(CreateClientKeys(&count_), 0u);
  EXPECT_EQ(Collect(), 0u);
  EXPECT_FALSE(FileExists("kept.ini"));
  EXPECT_FALSE(FileExists("also.ini"));
  EXPECT_EQ(TableValues(), 2);
  EXPECT_EQ(count_, 2u);
}

// The passes keep the table's rows: the first pass that takes a file reads
// the table, the passes after it read no value of it while nobody else
// writes it, and a row another writer adds between passes makes the next
// pass read it again. Every client is a row, the count follows them, and
// each pass that takes a file stamps once.
TEST_F(CollectTest, PassesReadTheTableOnlyWhenAnotherWriterChangedIt) {
  static int s_tableReads;
  g_plat.regEnumValue = [](HKEY k, DWORD i, LPSTR n, LPDWORD ns, LPDWORD z, LPDWORD t, LPBYTE d,
                           LPDWORD ds) -> LONG {
    s_tableReads++;
    return PlatDefault()->regEnumValue(k, i, n, ns, z, t, d, ds);
  };
  for (uint32_t i = 0; i < 40; i++) WriteRow(i, MakeRow("OLD", (uint8_t)(i + 1)));
  ASSERT_EQ(CreateClientKeys(&count_), 0u);
  const struct {
    const char* file;
    const char* guid;
    bool foreignRowBefore;  // another writer adds a row before the pass
    bool reads;             // the pass reads the table's values
  } passes[] = {
      {"p1.ini", "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1", false, true},
      {"p2.ini", "A2A2A2A2A2A2A2A2A2A2A2A2A2A2A2A2", false, false},
      {"p3.ini", "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1", false, false},  // an update of p1's client
      {"p4.ini", "A4A4A4A4A4A4A4A4A4A4A4A4A4A4A4A4", true, true},
      {"p5.ini", "A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5", false, false},
  };
  uint32_t rows = 40;
  for (const auto& p : passes) {
    SCOPED_TRACE(p.file);
    if (p.foreignRowBefore) WriteRow(rows++, MakeRow("FOREIGN", 0xF0));
    ClientFile(p.file, std::string("ComputerName=NEW\r\nGUID=") + p.guid + "\r\n");
    s_tableReads = 0;
    g_collect.stampWrites = 0;
    EXPECT_EQ(Collect(), 0u);
    EXPECT_FALSE(FileExists(p.file));
    if (p.reads) {
      EXPECT_GT(s_tableReads, (int)rows);
    } else {
      EXPECT_EQ(s_tableReads, 0);
    }
    if (strcmp(p.file, "p3.ini") != 0) rows++;
    EXPECT_EQ(count_, rows);
    EXPECT_EQ(TableValues(), (int)rows);
    EXPECT_EQ(g_collect.stampWrites, 1);
  }
  EXPECT_EQ(ClientTableKeptBlocks(), rows);
}

TEST_F(CollectTest, ThePointerFileInTheNetlogonShareNamesTheDropDirectory) {
  std::string netlogon = root_ + "\\netlogon";
  std::string other = root_ + "\\elsewhere";
  CreateDirectoryA(netlogon.c_str(), NULL);
  CreateDirectoryA(other.c_str(), NULL);
  g_collect.sharePath = std::wstring(netlogon.begin(), netlogon.end());
  WriteFile("TVXCLNT.INI", "[Options]\r\nDestinationDirectory=" + other + "\r\n", netlogon);
  WriteFile("far.ini", "[ClientData]\r\nComputerName=FAR\r\n", other);
  ClientFile("near.ini", "ComputerName=NEAR\r\n");

  char directory[kClientPathChars];
  ASSERT_TRUE(FindClientDirectory(directory));
  EXPECT_EQ(std::string(directory), other);
  EXPECT_EQ(g_collect.shareNames, std::vector<std::string>({"NETLOGON"}));
  EXPECT_EQ(g_collect.freed, g_collect.shareBuffers);  // the share information is freed
  EXPECT_EQ(g_collect.expansions, 0);

  EXPECT_EQ(Collect(), 0u);
  EXPECT_FALSE(FileExists("far.ini", other));
  EXPECT_TRUE(FileExists("near.ini"));
  EXPECT_TRUE(FileExists("TVXCLNT.INI", netlogon));

  // An empty "DestinationDirectory", or no pointer file: the default.
  for (bool pointerFile : {true, false}) {
    SCOPED_TRACE(pointerFile);
    DeleteFileA((netlogon + "\\TVXCLNT.INI").c_str());
    if (pointerFile) WriteFile("TVXCLNT.INI", "[Options]\r\nDestinationDirectory=\r\n", netlogon);
    ASSERT_TRUE(FindClientDirectory(directory));
    EXPECT_EQ(std::string(directory), drop_);
  }
}

TEST_F(CollectTest, ADefaultDirectoryThatDoesNotExpandWithinItsBufferIsNotListed) {
  g_collect.expansionTooLong = true;
  ClientFile("a.ini", "ComputerName=HOST1\r\n");
  char directory[kClientPathChars];
  EXPECT_FALSE(FindClientDirectory(directory));
  EXPECT_STREQ(directory, "");
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(g_collect.listings, 0);
  EXPECT_TRUE(FileExists("a.ini"));
}

TEST_F(CollectTest, TheDefaultCommunityComesFromItsSettingWhenThatIsUsable) {
  const struct {
    const char* what;
    DWORD type;
    std::string data;     // bytes as stored, NUL included for strings
    ByteVec community;
    int reports;
  } cases[] = {
      {"no setting", REG_NONE, "", {0x5A, 0x1C, 0x3E, 0x7B, 0x9D, 0x40}, 0},
      {"twelve hex digits", REG_SZ, std::string("0102030405ab", 13), {1, 2, 3, 4, 5, 0xAB}, 0},
      {"eleven digits", REG_SZ, std::string("0102030405a", 12), {0x5A, 0x1C, 0x3E, 0x7B, 0x9D, 0x40}, 1},
      {"not hex", REG_SZ, std::string("01020304050Z", 13), {0x5A, 0x1C, 0x3E, 0x7B, 0x9D, 0x40}, 1},
      {"not a string", REG_BINARY, std::string("0102030405ab", 12), {0x5A, 0x1C, 0x3E, 0x7B, 0x9D, 0x40}, 1},
      {"far too long", REG_SZ, std::string(100, 'A') + '\0', {0x5A, 0x1C, 0x3E, 0x7B, 0x9D, 0x40}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetClientReports();
    ClearReports();
    DeleteValue(SERVICE_PARAMETERS, "DefaultClientCommunity");
    if (c.type != REG_NONE)
      WriteValue(SERVICE_PARAMETERS, "DefaultClientCommunity", c.type, c.data.data(), (DWORD)c.data.size());
    // Two passes with a file each: a bad setting is reported once.
    for (int pass = 0; pass < 2; pass++) {
      DeleteKeyTree(TABLE_PATH);
      CreateKey(TABLE_PATH);
      count_ = 0;
      ClientFile("c.ini", "ComputerName=HOST1\r\n");
      EXPECT_EQ(Collect(), 0u);
      ByteVec row = StoredRow(0);
      ASSERT_EQ(row.size(), 100u);
      EXPECT_EQ(ByteVec(row.begin() + 34, row.begin() + 40), c.community);
      EXPECT_EQ(row[83], 6);
    }
    EXPECT_EQ(CountReports(kEvClientCommunitySetting), c.reports);
    if (c.reports > 0) {
      bool named = false;
      for (const CapturedReport& r : Reports()) named |= r.text == "DefaultClientCommunity";
      EXPECT_TRUE(named);
    }
  }
  // A file's own key wins over any default.
  ClientFile("own.ini", "ComputerName=HOST2\r\nCommunity=AABB\r\n");
  DeleteKeyTree(TABLE_PATH);
  CreateKey(TABLE_PATH);
  count_ = 0;
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(StoredRow(0)[34], 0xAA);
  EXPECT_EQ(StoredRow(0)[83], 2);
}

}  // namespace
