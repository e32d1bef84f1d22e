// The keys of a client file read from its bytes against the real
// GetPrivateProfileStringA: for a table of tricky files, and for every seed
// of the row builder's fuzz corpus as a whole file and as the value of each
// key, each of the five keys is read both ways with the buffer size and
// default the pickup uses (and a few smaller sizes), and the results must
// agree byte for byte: the returned length and the whole buffer.
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include <string>
#include <vector>

#include "clients/clientfile.h"
#include "support.h"

namespace {

struct KeyUse {
  const char* key;
  const char* defaultText;
  DWORD size;
};
// The keys as the pickup reads them; "5A1C3E7B9D40" stands for the
// community default, whatever it is.
const KeyUse kKeys[] = {
    {"ComputerName", "Unknown", 16},
    {"NetworkAddressIPX", "FFFFFFFFFFFF@FFFFFFFF", 22},
    {"NetworkAddressIP", "255.255.255.255", 16},
    {"Community", "5A1C3E7B9D40", 48},
    {"GUID", "00000000000000000000000000000000", 33},
};

LONG s_fileCounter;

class ProfileTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    char dir[MAX_PATH];
    snprintf(dir, sizeof dir, "%stvxprofile-%lu", temp, GetCurrentProcessId());
    dir_ = dir;
    CreateDirectoryA(dir_.c_str(), NULL);
  }
  void TearDown() override {
    for (const std::string& path : written_) DeleteFileA(path.c_str());
    RemoveDirectoryA(dir_.c_str());
  }

  // Writes bytes to a file of a name never used before (the profile call
  // keeps files it has read), and returns its path.
  std::string Write(const std::string& bytes) {
    char path[MAX_PATH];
    snprintf(path, sizeof path, "%s\\f%ld.ini", dir_.c_str(), (long)InterlockedIncrement(&s_fileCounter));
    FILE* f = fopen(path, "wb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return path;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    written_.push_back(path);
    return path;
  }

  // Compares every key, at its size and at the smaller sizes, read from the
  // bytes and by the profile call. Returns the number of disagreements.
  // A UTF-16 file of an odd length is left out: the call reads a byte past
  // the file for its last unit there, so its answer is whatever lies in
  // memory after it (the bytes make U+FFFD of it).
  int Compare(const std::string& what, const std::string& bytes) {
    bool utf16 = bytes.size() >= 2 && (((uint8_t)bytes[0] == 0xFF && (uint8_t)bytes[1] == 0xFE) ||
                                       ((uint8_t)bytes[0] == 0xFE && (uint8_t)bytes[1] == 0xFF));
    if (utf16 && bytes.size() % 2 == 1) {
      oddUtf16_++;
      return 0;
    }
    std::string path = Write(bytes);
    static ClientFileText text;
    EXPECT_LE(bytes.size(), sizeof text.bytes);
    memcpy(text.bytes, bytes.data(), bytes.size());
    EXPECT_TRUE(DecodeClientFileText(&text, bytes.size()));
    int failures = 0;
    for (const KeyUse& k : kKeys) {
      for (DWORD size : {k.size, (DWORD)1, (DWORD)2, (DWORD)5}) {
        char real[64], ours[64];
        memset(real, '#', sizeof real);
        memset(ours, '#', sizeof ours);
        DWORD realN = GetPrivateProfileStringA("ClientData", k.key, k.defaultText, real, size, path.c_str());
        DWORD oursN = 0;
        EXPECT_TRUE(ReadClientFileKey(&text, k.key, k.defaultText, ours, size, &oursN));
        if (realN != oursN || memcmp(real, ours, sizeof real) != 0) {
          failures++;
          ADD_FAILURE() << what << ": key " << k.key << " size " << size << ": the call gives " << realN
                        << " \"" << std::string(real, strnlen(real, size)) << "\", the bytes give " << oursN
                        << " \"" << std::string(ours, strnlen(ours, size)) << "\"";
        }
      }
    }
    return failures;
  }

  std::string dir_;
  std::vector<std::string> written_;
  int oddUtf16_ = 0;
};

std::string Utf16(const std::wstring& s, bool bigEndian) {
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (wchar_t c : s) {
    char lo = (char)(c & 0xFF), hi = (char)(c >> 8);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
  return out;
}

const std::string kFull =
    "ComputerName=ADMIN-PC\r\nNetworkAddressIPX=0000C0A80101@00000001\r\nNetworkAddressIP=10.1.2.3\r\n"
    "Community=7075626c6963\r\nGUID=0123456789ABCDEF0123456789ABCDEF\r\n";

TEST_F(ProfileTextTest, TrickyFilesReadAsTheProfileCallReadsThem) {
  const std::string nul("\0", 1);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"every key", "[ClientData]\r\n" + kFull},
      {"no section", kFull},
      {"another section", "[Other]\r\n" + kFull},
      {"empty file", ""},
      {"one byte", "["},
      {"section and key case", "[cLIENTdATA]\r\ncomputername=lower\r\nguid=ab\r\nNETWORKADDRESSIP=1.2.3.4\r\n"},
      {"spaces around everything",
       "  \t[ClientData]\t \r\n \t ComputerName \t = \t HOST X \t \r\n\x0b GUID\x0c=\x1a 12 \x1a\r\n"},
      {"spaces inside the brackets", "[ \tClientData\x1a ]\r\nComputerName=IN\r\n"},
      {"a space inside the name", "[Client Data]\r\nComputerName=NO\r\n[ClientData]\r\nComputer Name=NO\r\n"},
      {"text after the bracket", "[ClientData] trailing\r\nComputerName=AFTER\r\n"},
      {"a bracket inside the name", "[ClientData]x]\r\nComputerName=NO\r\n[Client]Data]\r\nGUID=12\r\n"},
      {"no closing bracket", "[ClientData\r\nComputerName=NO\r\n[ClientData]\r\n[ComputerName=X\r\nGUID=34\r\n"},
      {"quotes", "[ClientData]\r\nComputerName=\"QUOTED\"\r\nGUID='1234'\r\nCommunity=\"ab\r\n"
                 "NetworkAddressIP=\"\"\r\nNetworkAddressIPX='\r\n"},
      {"quotes at the bound", "[ClientData]\r\nComputerName=\"ABCDEFGHIJKLMNO\"\r\nGUID=\"" +
                                  std::string(32, '7') + "\"\r\nNetworkAddressIPX=\"" + std::string(20, '8') +
                                  "\"\r\nNetworkAddressIP='" + std::string(16, '9') + "'\r\n"},
      {"mixed quotes", "[ClientData]\r\nComputerName=\"MIX'\r\nGUID=\" 12 \"\r\n"},
      {"comments", "[ClientData]\r\n;ComputerName=COMMENT\r\n# GUID=12\r\nComputerName=REAL ; not a comment\r\n"},
      {"duplicate keys", "[ClientData]\r\nComputerName=FIRST\r\ncomputername=SECOND\r\nGUID=\r\nGUID=99\r\n"},
      {"duplicate sections", "[ClientData]\r\nGUID=11\r\n[Other]\r\nComputerName=OTHER\r\n[clientdata]\r\n"
                             "ComputerName=SECOND\r\n"},
      {"a line without =", "[ClientData]\r\nComputerName\r\nComputerName=LATER\r\nGUID\r\n"},
      {"empty values", "[ClientData]\r\nComputerName=\r\nGUID=   \r\nCommunity=\r\n"},
      {"= in the value", "[ClientData]\r\nComputerName==A=B\r\n=GUID\r\nGUID =  = 12\r\n"},
      {"long values", "[ClientData]\r\nComputerName=" + std::string(40, 'N') + "\r\nGUID=" +
                          std::string(60, 'A') + "\r\nCommunity=" + std::string(100, 'c') + "\r\n"},
      {"LF only", "[ClientData]\nComputerName=LF\nGUID=12\n"},
      {"CR only", "[ClientData]\rComputerName=CR\rGUID=12\r"},
      {"CR inside a value", "[ClientData]\r\nComputerName=HO\rST\r\nGUID=12\n\rNetworkAddressIP=1.2.3.4"},
      {"LF CR", "[ClientData]\n\rComputerName=LFCR\n\r"},
      {"no final line end", "[ClientData]\r\nComputerName=LAST"},
      {"a NUL in a value", "[ClientData]\r\nComputerName=HO" + nul + "ST\r\nGUID=" + nul + "12\r\n"},
      {"a NUL in a name", "[ClientData]\r\nComputerName" + nul + "junk=NAMENUL\r\nGU" + nul + "ID=12\r\n"},
      {"a NUL in the section", "[ClientData" + nul + "x]\r\nComputerName=SECNUL\r\n"},
      {"a NUL before a space", "[ClientData]\r\nComputerName " + nul + "x=SP\r\n"},
      {"a NUL in the section before a space", "[ClientData " + nul + "x]\r\nComputerName=SECSP\r\n"},
      {"a NUL at a line start", "[ClientData]\r\n" + nul + "ComputerName=NO\r\n" + nul + "[Other]\r\nGUID=12\r\n"},
      {"a NUL after the name", "[ClientData]\r\nComputerName" + nul + " =NUL2\r\n"},
      {"non-ASCII bytes", "[ClientData]\r\nComputerName=\xE9\x80\x81\x8D\x8F\x90\x9D\xA0\xFF\r\n"
                          "GUID=\x85\xA0\x31\x32\xA0\r\n\xA0NetworkAddressIP=1.2.3.4\r\n"},
      {"control bytes", "[ClientData]\r\nComputerName=\x01\x1c\x1d\x1e\x1fX\x1f\x7f\r\n"},
      {"^Z at the end", "[ClientData]\r\nComputerName=EOF\r\n\x1a"},
      {"UTF-8 with its mark", "\xEF\xBB\xBF[ClientData]\r\nComputerName=H\xC3\xA9\xE2\x82\xAC\xE4\xB8\x80Z\r\n"
                              "GUID=\xC3\x28\xF0\x9F\x98\x80\xED\xA0\x80\r\n"},
      {"UTF-8 mark alone", "\xEF\xBB\xBF"},
      {"UTF-8 without its mark", "[ClientData]\r\nComputerName=H\xC3\xA9Z\r\n"},
      {"UTF-16LE", Utf16(L"[ClientData]\r\nComputerName=H\u00e9\u4e00Z\u0100\r\nGUID=\u3000" L"12\r\n", false)},
      {"UTF-16BE", Utf16(L"[ClientData]\r\nComputerName=BIG\r\nGUID=12\r\n", true)},
      {"UTF-16 mark alone", "\xFF\xFE"},
      {"UTF-16 with a NUL unit", Utf16(std::wstring(L"[ClientData]\r\nComputerName=A\0B\r\n", 31), false)},
      {"UTF-16 letters outside ASCII",
       Utf16(L"[Cl\u0130entData]\r\nComputerName=1\r\n[ClientData]\r\nNetwor\u212aAddressIP=1.2.3.4\r\n"
             L"\uff27UID=12\r\nComputerName=\u00a0X\u00a0\r\n", false)},
      {"UTF-16 without its mark", std::string("[\0C\0]\0", 6)},
  };
  int failures = 0;
  for (const auto& c : cases) failures += Compare(c.what, c.bytes);
  EXPECT_EQ(failures, 0);
}

// Every byte value in names and values, and at the ends of lines.
TEST_F(ProfileTextTest, EveryByteReadAsTheProfileCallReadsIt) {
  int failures = 0;
  for (int b = 1; b < 256; b++) {
    std::string c(1, (char)b);
    std::string file = "[ClientData]\r\n" + c + "ComputerName" + c + "=" + c + "V" + c + "\r\nGUID=1" + c + "2" +
                       c + "\r\nCommunity" + c + "=" + c + "\r\n";
    char what[32];
    snprintf(what, sizeof what, "byte %02X", b);
    failures += Compare(what, file);
  }
  EXPECT_EQ(failures, 0);
}

// The bytes of every file of a fuzz corpus folder, cut to fit a client file
// with a section line around them.
std::vector<std::pair<std::string, std::string>> Seeds(const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> seeds;
  std::string dir = std::string(TVX_CLIENT_CORPUS) + "\\" + folder;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << dir;
  if (h == INVALID_HANDLE_VALUE) return seeds;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    FILE* f = fopen((dir + "\\" + found.cFileName).c_str(), "rb");
    EXPECT_NE(f, nullptr) << found.cFileName;
    if (f == nullptr) continue;
    std::string bytes;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.append(chunk, n);
    fclose(f);
    if (bytes.size() > kClientFileMaxBytes - 64) bytes.resize(kClientFileMaxBytes - 64);
    seeds.emplace_back(folder + "/" + found.cFileName, bytes);
  } while (FindNextFileA(h, &found));
  FindClose(h);
  return seeds;
}

// The row builder's fuzz seeds, as whole files and as the value of every
// key in a [ClientData] section, and the profile lookup's own seeds (which
// its fuzz target grew), as whole files.
TEST_F(ProfileTextTest, TheFuzzCorporaReadAsTheProfileCallReadsThem) {
  int failures = 0;
  auto rows = Seeds("clientrow_fuzz");
  EXPECT_GT(rows.size(), 50u);
  for (const auto& [name, bytes] : rows) {
    failures += Compare(name, bytes);
    for (const KeyUse& k : kKeys) {
      failures += Compare(name + " as " + k.key, "[ClientData]\r\n" + std::string(k.key) + "=" + bytes + "\r\n");
    }
  }
  auto files = Seeds("profiletext_fuzz");
  EXPECT_GT(files.size(), 50u);
  for (const auto& [name, bytes] : files) failures += Compare(name, bytes);
  EXPECT_EQ(failures, 0);
  EXPECT_LT(oddUtf16_, (int)files.size() / 4);  // most seeds are compared
}

}  // namespace
