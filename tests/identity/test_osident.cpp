// Operating-system identification: the edition names of versions above 4,
// the NT product names, CurrentType, the failures of the version calls and
// the appliance information file, each checked field by field, byte for byte.
#include <string.h>

#include "identity_fixture.h"

namespace {

// A 256-byte text field holding text and zero bytes after it.
std::vector<uint8_t> Field(const std::string& text) {
  // Zeros fill the field first, so comparing all 256 bytes also catches junk behind the NUL that a
  // string comparison would pass over.
  std::vector<uint8_t> f(256, 0);
  memcpy(f.data(), text.data(), text.size() < 256 ? text.size() : 256);
  return f;
}

// A REG_SZ with its NUL.
std::vector<uint8_t> Sz(const std::string& text) {
  std::vector<uint8_t> b(text.begin(), text.end());
  // The vector's size becomes the byte count given to the registry. Sz("") is therefore one byte,
  // a value that is present but empty, and not the same as a missing one.
  b.push_back(0);
  return b;
}

// A REG_MULTI_SZ: each string with its NUL, then the closing NUL.
std::vector<uint8_t> MultiSz(const std::vector<std::string>& strings) {
  // {"Enterprise", "Terminal Server"} becomes 11 + 16 + 1 = 28 bytes. An empty first string puts a
  // NUL at the very front, so a reader taking the first string finds nothing there.
  std::vector<uint8_t> b;
  for (const std::string& s : strings) {
    b.insert(b.end(), s.begin(), s.end());
    b.push_back(0);
  }
  b.push_back(0);
  return b;
}

// A registry value of a table row. An empty initializer {} keeps REG_NONE, so the row runs without
// the value; {REG_SZ, Sz("")} runs with an empty one.
struct RegValue {
  DWORD type = REG_NONE;  // REG_NONE: no such value
  std::vector<uint8_t> data;
};

// Writes the value unless it is REG_NONE (meaning: none).
void Put(const char* path, const char* name, const RegValue& v) {
  // Skipping the write leaves an older value of that name in place, so the loops delete the value
  // or its key before they call this.
  if (v.type != REG_NONE) WriteValue(path, name, v.type, v.data.data(), (DWORD)v.data.size());
}

// Runs CollectOsIdentity on a zeroed data area with the version calls and the appliance file
// faked. The product names, suites and CurrentType come from the test registry, except where a
// test replaces the value query. The appliance flag starts at 0, so tests take the ordinary
// Windows path unless they set it.
class OsIdentityTest : public IdentityTest {
 protected:
  void SetUp() override {
    // The base goes first because it replaces g_fakes as a whole; settings made before it would be
    // lost.
    IdentityTest::SetUp();
    UseFakeVersion();
    UseFakeProfile();
  }
  // Compares the three text fields over their full 256 bytes. The checks are EXPECTs, so a failing
  // name does not hide a wrong version or build text in the same row.
  void ExpectTexts(const std::string& name, const std::string& version, const std::string& build) {
    EXPECT_EQ(Bytes(os().name, 256), Field(name)) << "name: " << os().name;
    EXPECT_EQ(Bytes(os().version, 256), Field(version)) << "version: " << os().version;
    EXPECT_EQ(Bytes(os().build, 256), Field(build)) << "build: " << os().build;
  }
};

// The name is edition, blank, service pack, " (64-bit)"; without a service pack two blanks meet
// before the bracket. Minor 2 picks the XP and Server 2003 names and type 17, minor 0 the 2000
// names and type 15, whatever the major version: 10.0 without a product name is still called
// Windows 2000 Professional.
TEST_F(OsIdentityTest, EditionNamesOfVersionsAboveFour) {
  struct Case {
    const char* what;
    DWORD major, minor, build;
    const char* csd;
    BYTE productType;
    WORD suite;
    const char* name;
    const char* version;
    const char* buildText;
    uint8_t osType;
  };
  const WORD dc = VER_SUITE_DATACENTER, ent = VER_SUITE_ENTERPRISE, blade = VER_SUITE_BLADE;
  const BYTE server = VER_NT_SERVER, ws = VER_NT_WORKSTATION;
  // Several rows set more than one suite bit to pin the order of the tests: workstation first,
  // then data center, enterprise, blade, and standard when none applies. Changing that order in
  // the collector breaks the rows with combined bits.
  const Case cases[] = {
      {"Server 2003 Enterprise x64 SP1", 5, 2, 3790, "Service Pack 1", server, ent,
       "Microsoft Windows Server 2003, Enterprise Edition Service Pack 1 (64-bit)", "5.2",
       "Service Pack 1, Build 3790 Multiprocessor Free", 17},
      {"Server 2003 Enterprise x64 without a service pack", 5, 2, 3790, "", server, ent,
       "Microsoft Windows Server 2003, Enterprise Edition  (64-bit)", "5.2",
       "Build 3790 Multiprocessor Free", 17},
      {"workstation beats every suite bit", 5, 2, 3790, "", ws, dc | ent | blade,
       "Microsoft Windows XP  (64-bit)", "5.2", "Build 3790 Multiprocessor Free", 17},
      {"data center wins over enterprise", 5, 2, 3790, "Service Pack 2", server, ent | dc,
       "Microsoft Windows Server 2003, Data Center Edition Service Pack 2 (64-bit)", "5.2",
       "Service Pack 2, Build 3790 Multiprocessor Free", 17},
      {"enterprise wins over blade", 5, 2, 3790, "", server, ent | blade,
       "Microsoft Windows Server 2003, Enterprise Edition  (64-bit)", "5.2",
       "Build 3790 Multiprocessor Free", 17},
      {"web edition", 5, 2, 3790, "", server, blade,
       "Microsoft Windows Server 2003, Web Edition  (64-bit)", "5.2",
       "Build 3790 Multiprocessor Free", 17},
      {"standard edition", 5, 2, 3790, "", server, 0,
       "Microsoft Windows Server 2003, Standard Edition  (64-bit)", "5.2",
       "Build 3790 Multiprocessor Free", 17},
      {"6.0 without a product name follows the rules of 5.0", 6, 0, 6001, "Service Pack 1", server, 0,
       "Microsoft Windows 2000 Server Service Pack 1 (64-bit)", "6.0",
       "Service Pack 1, Build 6001 Multiprocessor Free", 15},
      {"minor 0 has no blade test", 5, 0, 2195, "", server, blade,
       "Microsoft Windows 2000 Server  (64-bit)", "5.0", "Build 2195 Multiprocessor Free", 15},
      {"minor 0 enterprise", 5, 0, 2195, "", server, ent,
       "Microsoft Windows 2000 Advanced Server  (64-bit)", "5.0",
       "Build 2195 Multiprocessor Free", 15},
      {"minor 0 data center", 5, 0, 2195, "", server, dc | ent,
       "Microsoft Windows 2000 Data Center  (64-bit)", "5.0", "Build 2195 Multiprocessor Free",
       15},
      {"minor 0 workstation without a product name", 10, 0, 19045, "", ws, dc,
       "Microsoft Windows 2000 Professional  (64-bit)", "10.0",
       "Build 19045 Multiprocessor Free", 15},
  };
  // Written once for all rows, since the loop leaves the registry alone. No ProductName is
  // written, which the 6.0 and 10.0 rows depend on.
  WriteString(CURRENT_VERSION_PATH, "CurrentType", "Multiprocessor Free");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without clearing, texts left by the previous row could make a row pass whose collection
    // wrote nothing.
    memset(&data_, 0, sizeof data_);
    // A new fake also sets the call counters back to 0, so the counts checked below belong to one
    // row.
    g_fakes.version = VersionFake();
    g_fakes.version.major = c.major;
    g_fakes.version.minor = c.minor;
    g_fakes.version.build = c.build;
    g_fakes.version.csd = c.csd;
    g_fakes.version.productType = c.productType;
    g_fakes.version.suiteMask = c.suite;
    CollectOsIdentity(&data_.osInfo);
    ExpectTexts(c.name, c.version, c.buildText);
    EXPECT_EQ(os().osType, c.osType);
    EXPECT_EQ(os().always1, 1);
    // Above version 4 the collector makes one call with the basic structure and one with the
    // extended, which supplies the product type and suite bits.
    EXPECT_EQ(g_fakes.version.basicCalls, 1);
    EXPECT_EQ(g_fakes.version.extendedCalls, 1);
  }
}

// From version 6 on the name is the system's own "ProductName", then a
// blank, the CSD and the bitness suffix; the version, the build text and the
// OS type code stay those of the version structure, and version 5 keeps the
// edition table whatever the key holds.
TEST_F(OsIdentityTest, ProductNameFromVersionSixOn) {
  // There is no suite column: the mask stays 0, so a server row that falls back to the table
  // becomes Standard Edition, or plain 2000 Server at minor 0.
  struct Case {
    const char* what;
    DWORD major, minor, build;
    const char* csd;
    BYTE productType;
    RegValue productName;
    const char* name;
    const char* version;
    const char* buildText;
    uint8_t osType;
  };
  const BYTE server = VER_NT_SERVER, ws = VER_NT_WORKSTATION;
  // The limit of 118 bytes matches the name field: 118 characters, a blank, a service pack of 127
  // and the 9 of " (64-bit)" make 255, leaving one byte for the NUL.
  const std::string fits(117, 'P');     // 118 bytes with its NUL
  const std::string tooLong(118, 'P');  // 119 bytes with its NUL
  // Kept in a named string because the table stores bare pointers; c_str() of a temporary would
  // dangle once the table is built.
  const std::string fitsName = fits + "  (64-bit)";
  // A product name counts from major 6 on, as a non-empty REG_SZ that fits its buffer. In the
  // other rows the table decides by the minor version again, so a 6.1 workstation becomes Windows
  // XP and a 6.0 one Windows 2000 Professional.
  const Case cases[] = {
      {"Windows 7 SP1", 6, 1, 7601, "Service Pack 1", ws, {REG_SZ, Sz("Windows 7 Professional")},
       "Windows 7 Professional Service Pack 1 (64-bit)", "6.1",
       "Service Pack 1, Build 7601 Multiprocessor Free", 17},
      {"Server 2008 without a service pack", 6, 0, 6002, "", server,
       {REG_SZ, Sz("Windows Server (R) 2008 Enterprise")},
       "Windows Server (R) 2008 Enterprise  (64-bit)", "6.0", "Build 6002 Multiprocessor Free", 15},
      {"Server 2012 R2", 6, 3, 9600, "", server, {REG_SZ, Sz("Windows Server 2012 R2 Standard")},
       "Windows Server 2012 R2 Standard  (64-bit)", "6.3", "Build 9600 Multiprocessor Free", 17},
      {"Server 2019", 10, 0, 17763, "", server, {REG_SZ, Sz("Windows Server 2019 Datacenter")},
       "Windows Server 2019 Datacenter  (64-bit)", "10.0", "Build 17763 Multiprocessor Free", 15},
      {"version 5.2 keeps the table", 5, 2, 3790, "", server, {REG_SZ, Sz("Windows Server 2003")},
       "Microsoft Windows Server 2003, Standard Edition  (64-bit)", "5.2",
       "Build 3790 Multiprocessor Free", 17},
      {"version 5.0 keeps the table", 5, 0, 2195, "", ws, {REG_SZ, Sz("Windows 2000")},
       "Microsoft Windows 2000 Professional  (64-bit)", "5.0", "Build 2195 Multiprocessor Free",
       15},
      {"missing: the table", 6, 1, 7601, "", ws, {}, "Microsoft Windows XP  (64-bit)", "6.1",
       "Build 7601 Multiprocessor Free", 17},
      {"empty: the table", 6, 1, 7601, "", server, {REG_SZ, Sz("")},
       "Microsoft Windows Server 2003, Standard Edition  (64-bit)", "6.1",
       "Build 7601 Multiprocessor Free", 17},
      {"REG_EXPAND_SZ: the table", 6, 0, 6002, "", server, {REG_EXPAND_SZ, Sz("Windows Vista")},
       "Microsoft Windows 2000 Server  (64-bit)", "6.0", "Build 6002 Multiprocessor Free", 15},
      {"REG_BINARY: the table", 6, 0, 6002, "", ws, {REG_BINARY, Sz("Windows Vista")},
       "Microsoft Windows 2000 Professional  (64-bit)", "6.0", "Build 6002 Multiprocessor Free",
       15},
      {"117 characters fit", 6, 1, 7601, "", ws, {REG_SZ, Sz(fits)}, fitsName.c_str(), "6.1",
       "Build 7601 Multiprocessor Free", 17},
      {"118 characters do not: the table", 6, 1, 7601, "", ws, {REG_SZ, Sz(tooLong)},
       "Microsoft Windows XP  (64-bit)", "6.1", "Build 7601 Multiprocessor Free", 17},
  };
  WriteString(CURRENT_VERSION_PATH, "CurrentType", "Multiprocessor Free");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memset(&data_, 0, sizeof data_);
    // Put writes nothing for the "missing" row, which would otherwise still find "Windows 2000"
    // from the row before it. Deleting the value and not the key keeps CurrentType for all rows.
    RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, CURRENT_VERSION_PATH, "ProductName");
    Put(CURRENT_VERSION_PATH, "ProductName", c.productName);
    g_fakes.version = VersionFake();
    g_fakes.version.major = c.major;
    g_fakes.version.minor = c.minor;
    g_fakes.version.build = c.build;
    g_fakes.version.csd = c.csd;
    g_fakes.version.productType = c.productType;
    CollectOsIdentity(&data_.osInfo);
    ExpectTexts(c.name, c.version, c.buildText);
    EXPECT_EQ(os().osType, c.osType);
    EXPECT_EQ(os().always1, 1);
  }
  // Falling back to the table is silent: a missing, mistyped or over-long product name produces no
  // report.
  EXPECT_TRUE(Reports().empty());
}

// The longest product name that can be read, handed over without its NUL as
// Windows may hand over a REG_SZ stored without one, beside the longest
// service-pack text: the name fills its field exactly and the fields after it
// are untouched. A failed extended version call still leaves every text
// empty, whatever the product name.
TEST_F(OsIdentityTest, LongestProductNameFillsItsFieldExactly) {
  // Minor 1 selects type 17, which the second half expects even though the extended call fails
  // there.
  g_fakes.version.major = 6;
  g_fakes.version.minor = 1;
  g_fakes.version.build = 7601;
  g_fakes.version.csd = std::string(127, 'C');
  // The replaced query below still needs an open key. It is made without CurrentType, so the
  // expected build text stops after the number.
  CreateKey(CURRENT_VERSION_PATH);
  g_plat.regQueryValueEx = [](HKEY k, LPCSTR n, LPDWORD z, LPDWORD t, LPBYTE d,
                              LPDWORD size) -> LONG {
    // Other values, CurrentType among them, still go to the registry.
    if (strcmp(n, "ProductName") != 0) return PlatDefault()->regQueryValueEx(k, n, z, t, d, size);
    // Answers like the real call when the buffer is too small. A reader offering fewer than 118
    // bytes would fall back to the table and fail the name check.
    if (*size < 118) return ERROR_MORE_DATA;
    // All 118 bytes are letters, so the reader has to add the NUL itself before using the text.
    memset(d, 'P', 118);
    *size = 118;
    *t = REG_SZ;
    return ERROR_SUCCESS;
  };
  CollectOsIdentity(&data_.osInfo);
  // 118 + 1 + 127 + 9 = 255 characters, which leaves the last byte of the field for the NUL.
  EXPECT_EQ(Bytes(os().name, 256),
            Field(std::string(118, 'P') + " " + std::string(127, 'C') + " (64-bit)"));
  EXPECT_EQ(strlen(os().name), 255u);
  // The version field starts right after the name, so a name written too far would show up here.
  EXPECT_EQ(Bytes(os().version, 256), Field("6.1"));
  EXPECT_EQ(Bytes(os().build, 256), Field(std::string(127, 'C') + ", Build 7601"));

  memset(&data_, 0, sizeof data_);
  // The replaced query is still in force, so a product name is available and must nevertheless not
  // be used.
  g_fakes.version.extendedFails = true;
  CollectOsIdentity(&data_.osInfo);
  ExpectTexts("", "", "");
  // The type code survives because the minor version is already known from the basic call.
  EXPECT_EQ(os().osType, 17);
}

// Up to version 4 the texts are built differently: no bitness suffix, no word "Build", and a
// version with a leading blank and two minor digits, so 4 and 0 give " 4.00" and 3 and 51 give "
// 3.51". The product comes from ProductType, followed for servers by the first string of
// ProductSuite.
TEST_F(OsIdentityTest, NtProductNames) {
  struct Case {
    const char* what;
    DWORD major, minor, build;
    const char* csd;
    RegValue productType;
    RegValue productSuite;
    const char* name;
    const char* version;
    const char* buildText;
  };
  // With its NUL 151 bytes, well over the 100 that the suite buffer takes.
  const std::string longSuite(150, 'S');
  // Two kinds of bad ProductType differ. If it cannot be read, being missing or too long, the name
  // has no product part and starts with the blank before the service pack. If it is read but has
  // another type, the host counts as a workstation. An unusable suite is simply left out, without
  // a second blank.
  const Case cases[] = {
      {"NT 4.0 server with a suite", 4, 0, 1381, "Service Pack 6", {REG_SZ, Sz("ServerNT")},
       {REG_MULTI_SZ, MultiSz({"Enterprise", "Terminal Server"})},
       "Microsoft Windows NT Server Enterprise Service Pack 6", " 4.00",
       "Service Pack 6 1381 Uniprocessor Free"},
      {"LanmanNT in any case, REG_SZ suite", 4, 0, 1381, "Service Pack 6",
       {REG_SZ, Sz("lanmanNT")}, {REG_SZ, Sz("Small Business")},
       "Microsoft Windows NT Server Small Business Service Pack 6", " 4.00",
       "Service Pack 6 1381 Uniprocessor Free"},
      {"workstation", 4, 0, 1381, "Service Pack 6", {REG_SZ, Sz("WinNT")}, {},
       "Microsoft Windows NT Workstation Service Pack 6", " 4.00",
       "Service Pack 6 1381 Uniprocessor Free"},
      {"no service pack: the name ends in a blank", 4, 0, 1381, "", {REG_SZ, Sz("WinNT")}, {},
       "Microsoft Windows NT Workstation ", " 4.00", " 1381 Uniprocessor Free"},
      {"ProductOptions missing", 4, 0, 1381, "Service Pack 6", {}, {}, " Service Pack 6",
       " 4.00", "Service Pack 6 1381 Uniprocessor Free"},
      {"ProductType longer than its buffer", 4, 0, 1381, "Service Pack 6",
       {REG_SZ, Sz(std::string(120, 'L'))}, {}, " Service Pack 6", " 4.00",
       "Service Pack 6 1381 Uniprocessor Free"},
      {"ProductType not REG_SZ", 4, 0, 1381, "", {REG_DWORD, {1, 0, 0, 0}}, {},
       "Microsoft Windows NT Workstation ", " 4.00", " 1381 Uniprocessor Free"},
      {"ServerNT as REG_EXPAND_SZ", 4, 0, 1381, "", {REG_EXPAND_SZ, Sz("ServerNT")}, {},
       "Microsoft Windows NT Workstation ", " 4.00", " 1381 Uniprocessor Free"},
      {"server without a suite", 4, 0, 1381, "", {REG_SZ, Sz("ServerNT")}, {},
       "Microsoft Windows NT Server ", " 4.00", " 1381 Uniprocessor Free"},
      {"suite whose first string is empty", 4, 0, 1381, "", {REG_SZ, Sz("ServerNT")},
       {REG_MULTI_SZ, MultiSz({"", "Enterprise"})}, "Microsoft Windows NT Server ", " 4.00",
       " 1381 Uniprocessor Free"},
      {"suite of another type", 4, 0, 1381, "", {REG_SZ, Sz("ServerNT")},
       {REG_BINARY, Sz("Enterprise")}, "Microsoft Windows NT Server ", " 4.00",
       " 1381 Uniprocessor Free"},
      {"suite longer than its buffer", 4, 0, 1381, "", {REG_SZ, Sz("ServerNT")},
       {REG_SZ, Sz(longSuite)}, "Microsoft Windows NT Server ", " 4.00",
       " 1381 Uniprocessor Free"},
      {"NT 3.51", 3, 51, 1057, "Service Pack 5", {REG_SZ, Sz("LANMANNT")}, {},
       "Microsoft Windows NT Server Service Pack 5", " 3.51",
       "Service Pack 5 1057 Uniprocessor Free"},
  };
  WriteString(CURRENT_VERSION_PATH, "CurrentType", "Uniprocessor Free");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memset(&data_, 0, sizeof data_);
    // Removing the whole key lets the "ProductOptions missing" row run without it, as Put writes
    // nothing for its two empty values.
    DeleteKeyTree(PRODUCT_OPTIONS_PATH);
    Put(PRODUCT_OPTIONS_PATH, "ProductType", c.productType);
    Put(PRODUCT_OPTIONS_PATH, "ProductSuite", c.productSuite);
    g_fakes.version = VersionFake();
    g_fakes.version.major = c.major;
    g_fakes.version.minor = c.minor;
    g_fakes.version.build = c.build;
    g_fakes.version.csd = c.csd;
    CollectOsIdentity(&data_.osInfo);
    ExpectTexts(c.name, c.version, c.buildText);
    EXPECT_EQ(os().osType, 3);
    // The basic structure is enough up to version 4; the extended one must not be requested.
    EXPECT_EQ(g_fakes.version.extendedCalls, 0);
  }
}

// The prefix "Microsoft Windows NT Server " has 28 characters. The first half fills the field
// exactly, the second is one character too long.
TEST_F(OsIdentityTest, LongestNtNameFillsItsFieldAndStaysTerminated) {
  const std::string csd(127, 'C');
  g_fakes.version.major = 4;
  g_fakes.version.minor = 0;
  g_fakes.version.build = 1381;
  g_fakes.version.csd = csd;
  // The 9 bytes are the 8 characters of "ServerNT" and the NUL. A server type is needed because a
  // suite enters the name for servers.
  WriteValue(PRODUCT_OPTIONS_PATH, "ProductType", REG_SZ, "ServerNT", 9);

  // The longest suite that fits its buffer with its NUL: 255 characters in all.
  const std::string suite(99, 'S');
  WriteValue(PRODUCT_OPTIONS_PATH, "ProductSuite", REG_SZ, suite.c_str(), 100);
  CollectOsIdentity(&data_.osInfo);
  // 28 + 99 + 1 + 127 = 255, so nothing may be cut yet.
  EXPECT_EQ(Bytes(os().name, 256), Field("Microsoft Windows NT Server " + suite + " " + csd));

  // A suite of 100 characters without its NUL, as Windows hands over a
  // REG_SZ stored without one (Wine refuses such a read), and a service-pack
  // text that fills all 128 bytes of its structure: the name is cut, never
  // run into the version field.
  memset(&data_, 0, sizeof data_);
  // The fake copies all 128 characters and leaves no NUL in szCSDVersion, so the collector must
  // limit its own reading of that array.
  g_fakes.version.csd = std::string(128, 'C');
  g_plat.regQueryValueEx = [](HKEY k, LPCSTR n, LPDWORD z, LPDWORD t, LPBYTE d,
                              LPDWORD size) -> LONG {
    // ProductType still comes from the registry, so the host stays a server.
    if (strcmp(n, "ProductSuite") != 0) return PlatDefault()->regQueryValueEx(k, n, z, t, d, size);
    if (*size < 100) return ERROR_MORE_DATA;
    // No NUL among the 100 bytes. With 127 characters of service pack the name would need 28 + 100
    // + 1 + 127 = 256 characters, one more than fits.
    memset(d, 'S', 100);
    *size = 100;
    *t = REG_SZ;
    return ERROR_SUCCESS;
  };
  CollectOsIdentity(&data_.osInfo);
  EXPECT_EQ(os().name[255], 0);
  EXPECT_EQ(strlen(os().name), 255u);
  // rfind with position 0 tests for a prefix: the cut must take the end of the name, not its
  // beginning.
  EXPECT_EQ(std::string(os().name).rfind("Microsoft Windows NT Server SSSS", 0), 0u);
  EXPECT_EQ(Bytes(os().version, 256), Field(" 4.00"));
  // The service pack is limited to 127 characters here too. The blank after the number remains
  // although no CurrentType follows.
  EXPECT_EQ(Bytes(os().build, 256), Field(std::string(127, 'C') + " 1381 "));
}

// Runs each value through both build formats. A rejected value must give the same text as a
// missing one, but the formats differ then: up to version 4 the separating blank stays (" 1381 "),
// above it the blank is dropped as well ("Build 3790").
TEST_F(OsIdentityTest, CurrentTypeOnlyWhenItIsAShortEnoughRegSz) {
  struct Case {
    const char* what;
    RegValue currentType;
    const char* ntBuild;   // NT 4.0, build 1381, no service pack
    const char* edBuild;   // 5.2, build 3790, no service pack
  };
  // CurrentType is accepted up to 64 bytes including the NUL, so 63 characters are the longest
  // that pass.
  const std::string fits(63, 'T');   // 64 bytes with its NUL
  const std::string tooLong(64, 'T');
  // Named strings again, since the rows keep pointers into them.
  const std::string ntFits = " 1381 " + fits, edFits = "Build 3790 " + fits;
  const Case cases[] = {
      {"missing", {}, " 1381 ", "Build 3790"},
      {"REG_SZ", {REG_SZ, Sz("Multiprocessor Free")}, " 1381 Multiprocessor Free",
       "Build 3790 Multiprocessor Free"},
      {"REG_EXPAND_SZ", {REG_EXPAND_SZ, Sz("Multiprocessor Free")}, " 1381 ", "Build 3790"},
      {"63 characters fit", {REG_SZ, Sz(fits)}, ntFits.c_str(), edFits.c_str()},
      {"64 characters do not", {REG_SZ, Sz(tooLong)}, " 1381 ", "Build 3790"},
      {"empty", {REG_SZ, Sz("")}, " 1381 ", "Build 3790"},
  };
  // Lies outside the key that the loop deletes, so one write serves all the version 4 runs.
  WriteValue(PRODUCT_OPTIONS_PATH, "ProductType", REG_SZ, "WinNT", 6);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteKeyTree(CURRENT_VERSION_PATH);
    // Making the key again means the "missing" row tests an absent value, not an absent key.
    CreateKey(CURRENT_VERSION_PATH);
    Put(CURRENT_VERSION_PATH, "CurrentType", c.currentType);
    for (DWORD major : {4u, 5u}) {
      memset(&data_, 0, sizeof data_);
      g_fakes.version = VersionFake();
      g_fakes.version.major = major;
      g_fakes.version.minor = major == 4 ? 0 : 2;
      g_fakes.version.build = major == 4 ? 1381 : 3790;
      CollectOsIdentity(&data_.osInfo);
      // The streamed major version tells which of the two runs of a row failed.
      EXPECT_EQ(Bytes(os().build, 256), Field(major == 4 ? c.ntBuild : c.edBuild)) << major;
    }
  }
}

// A failed call leaves all three texts empty, not partly filled. The type code shows how far the
// collector came: 1 when the basic call failed, 17 or 15 by the minor version when only the
// extended one did.
TEST_F(OsIdentityTest, FailedVersionCallsLeaveTheTextsEmpty) {
  struct Case {
    const char* what;
    DWORD major, minor;
    bool basicFails, extendedFails;
    uint8_t osType;
  };
  const Case cases[] = {
      {"basic call fails", 5, 2, true, false, 1},
      {"extended call fails, minor 2", 5, 2, false, true, 17},
      {"extended call fails, minor 0", 5, 0, false, true, 15},
  };
  // CurrentType and a service pack are both available, so an empty build text proves they are not
  // used after a failure.
  WriteString(CURRENT_VERSION_PATH, "CurrentType", "Multiprocessor Free");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memset(&data_, 0, sizeof data_);
    g_fakes.version = VersionFake();
    g_fakes.version.major = c.major;
    g_fakes.version.minor = c.minor;
    g_fakes.version.csd = "Service Pack 1";
    g_fakes.version.basicFails = c.basicFails;
    g_fakes.version.extendedFails = c.extendedFails;
    CollectOsIdentity(&data_.osInfo);
    ExpectTexts("", "", "");
    EXPECT_EQ(os().osType, c.osType);
    EXPECT_EQ(os().always1, 1);
    // After a failed basic call the extended one is not tried.
    EXPECT_EQ(g_fakes.version.extendedCalls, c.basicFails ? 0 : 1);
  }
  EXPECT_TRUE(Reports().empty());
}

// A failed bind gives 2, a successful one 3. The data area is not cleared in between, so the
// second collection has to overwrite the first indicator.
TEST_F(OsIdentityTest, PortIndicatorFromTheProbe) {
  g_fakes.sockets.bindResult = SOCKET_ERROR;
  CollectOsIdentity(&data_.osInfo);
  EXPECT_EQ(os().port23, 2);
  g_fakes.sockets.bindResult = 0;
  CollectOsIdentity(&data_.osInfo);
  EXPECT_EQ(os().port23, 3);
  // One bind for each collection: the earlier result is not reused.
  EXPECT_EQ(g_fakes.sockets.bindCalls, 2);
}

// With the appliance flag set, name and version come from the appliance file or from built-in
// defaults, the build text stays empty and the type is 1. The three parts cover no keys, ordinary
// values and over-long values.
TEST_F(OsIdentityTest, ApplianceTextsComeFromItsFile) {
  g_fakes.appliance = 1;
  // The registry and the version calls would give other texts.
  WriteString(CURRENT_VERSION_PATH, "CurrentType", "Multiprocessor Free");
  CollectOsIdentity(&data_.osInfo);
  ExpectTexts("Tarvex Appliance Operating System", "1.0", "");
  EXPECT_EQ(os().osType, 1);
  EXPECT_EQ(os().always1, 1);
  EXPECT_EQ(g_fakes.version.basicCalls + g_fakes.version.extendedCalls, 0);
  // The fake logs one entry per read, so the exact list proves two reads of the same file, one for
  // each text.
  EXPECT_EQ(g_fakes.profile.filesRead,
            std::vector<std::string>({"C:\\TARVEX\\QALINFO.INI", "C:\\TARVEX\\QALINFO.INI"}));

  memset(&data_, 0, sizeof data_);
  g_fakes.profile.keys["OsName"] = "Tarvex Storage OS";
  g_fakes.profile.keys["OsVersion"] = "2.5";
  CollectOsIdentity(&data_.osInfo);
  ExpectTexts("Tarvex Storage OS", "2.5", "");

  // Over-long values are cut to 255 characters inside their own fields.
  memset(&data_, 0, sizeof data_);
  // The fake cuts to the buffer size less one, so 255 characters show that a full 256-byte field
  // was offered. A larger size would let the name spill into the version.
  g_fakes.profile.keys["OsName"] = std::string(300, 'N');
  g_fakes.profile.keys["OsVersion"] = std::string(300, 'V');
  CollectOsIdentity(&data_.osInfo);
  ExpectTexts(std::string(255, 'N'), std::string(255, 'V'), "");
  EXPECT_EQ(os().osType, 1);
}

}  // namespace
