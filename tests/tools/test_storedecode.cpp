// Decoders of the store's values, fed with hand-built bytes laid out at the
// record offsets. Every value is decoded from a guarded buffer (guarded.h),
// so a decoder that reads one byte past the value's size crashes the test.
// Builds natively too, under the sanitizers.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "contract/keytable.h"
#include "contract/passstamp.h"
#include "decode_helpers.h"

namespace {

// "OSInformation" of a Windows Server 2003 Enterprise x64 host with SP1,
// started 2006-03-15 09:30:45, telnet port taken, a web agent on 2381.
std::vector<uint8_t> KnownHostOsInformation() {
  // 824 is the size the decoder demands for this record. The zero fill ends the three shorter
  // texts inside their 256-byte fields and leaves the bytes not set below, such as 793 to 795, at
  // zero.
  std::vector<uint8_t> b(824, 0);
  PutText(b, 0, "Microsoft Windows Server 2003, Enterprise Edition Service Pack 1 (64-bit)");
  PutText(b, 256, "5.2");
  PutText(b, 512, "Service Pack 1, Build 3790 Multiprocessor Free");
  b[768] = 17;
  b[769] = 2;
  // The first three groups are stored low byte first, the last eight bytes in print order: 3D 12
  // 19 C7 becomes C719123D, C4 C5 becomes C5C4, 40 4A becomes 4A40, then AA1F-6D2A48ADFDA4.
  const uint8_t guid[16] = {0x3D, 0x12, 0x19, 0xC7, 0xC4, 0xC5, 0x40, 0x4A,
                            0xAA, 0x1F, 0x6D, 0x2A, 0x48, 0xAD, 0xFD, 0xA4};
  memcpy(b.data() + 770, guid, 16);
  // The year is high byte first, unlike the 32-bit numbers around it: 07 D6 is 2006. One byte each
  // follows for month 3, day 15, hour 9, minute 30 and second 45.
  const uint8_t start[7] = {0x07, 0xD6, 0x03, 0x0F, 0x09, 0x1E, 0x2D};
  memcpy(b.data() + 786, start, 7);
  PutLe32(b, 796, 2);
  b[800] = 1;
  PutLe32(b, 804, 2381);
  // The four megabyte figures all differ, so a decoder that reads a neighbour's offset gives a
  // wrong number instead of one that happens to match.
  PutLe32(b, 808, 6144);
  PutLe32(b, 812, 1);
  PutLe32(b, 816, 8191);
  PutLe32(b, 820, 4000);
  return b;
}

// Text and JSON are checked against the same bytes because each has its own form: the text adds
// words to a code, "17 (Windows, ...)", where the JSON carries the bare number 17.
TEST(OsInformationDecode, KnownHostEveryField) {
  Decoded d = Decode("OSInformation", KnownHostOsInformation());
  ASSERT_EQ(kDecodeOk, d.result);
  EXPECT_TRUE(HasLine(d.text, "name: Microsoft Windows Server 2003, Enterprise Edition Service Pack 1 (64-bit)")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "version: 5.2")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "build: Service Pack 1, Build 3790 Multiprocessor Free")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "OS type: 17 (Windows, major version above 4, minor version above 0)")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "port 23: 2 (taken)")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "host GUID: {C719123D-C5C4-4A40-AA1F-6D2A48ADFDA4}")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "start time: 2006-03-15 09:30:45")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "suite shares: 2")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "web port: 2381")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "total physical memory: 6144 MB")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "available physical memory: 1 MB")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "total paging: 8191 MB")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "available paging: 4000 MB")) << d.text;

  // The member lookups below need a parsed tree, so a document that does not parse ends the test
  // here and prints itself.
  ASSERT_TRUE(d.jsonParses) << d.json;
  EXPECT_EQ("OSInformation", JsonText(d, "record"));
  EXPECT_EQ("Microsoft Windows Server 2003, Enterprise Edition Service Pack 1 (64-bit)", JsonText(d, "name"));
  EXPECT_EQ("5.2", JsonText(d, "version"));
  EXPECT_EQ("Service Pack 1, Build 3790 Multiprocessor Free", JsonText(d, "build"));
  EXPECT_EQ(17, JsonNumber(d, "osType"));
  EXPECT_EQ(2, JsonNumber(d, "port23"));
  EXPECT_EQ("{C719123D-C5C4-4A40-AA1F-6D2A48ADFDA4}", JsonText(d, "hostGuid"));
  EXPECT_EQ("2006-03-15 09:30:45", JsonText(d, "startTime"));
  EXPECT_EQ(2, JsonNumber(d, "suiteShareCount"));
  EXPECT_EQ(2381, JsonNumber(d, "webPort"));
  EXPECT_EQ(6144, JsonNumber(d, "totalPhysicalMb"));
  EXPECT_EQ(1, JsonNumber(d, "availablePhysicalMb"));
  EXPECT_EQ(8191, JsonNumber(d, "totalPagingMb"));
  EXPECT_EQ(4000, JsonNumber(d, "availablePagingMb"));
}

TEST(OsInformationDecode, WebPortAllOnesIsNone) {
  std::vector<uint8_t> b = KnownHostOsInformation();
  // Offset 804 is the web port. All ones must come out as "none" in the text and as null in the
  // JSON, not as 4294967295.
  PutLe32(b, 804, 0xFFFFFFFFu);
  Decoded d = Decode("OSInformation", b);
  EXPECT_TRUE(HasLine(d.text, "web port: none")) << d.text;
  ASSERT_TRUE(d.jsonParses) << d.json;
  // A missing member and a member holding null are different results. This check stops the test
  // before the next line would dereference a null pointer.
  ASSERT_NE(nullptr, d.tree.Get("webPort"));
  EXPECT_EQ(JsonValue::kNull, d.tree.Get("webPort")->kind);
}

// Text fields that fill their whole width without a NUL end at the field's
// end, not in the next field.
TEST(OsInformationDecode, FullWidthTextsStopAtTheirField) {
  std::vector<uint8_t> b = KnownHostOsInformation();
  // The three fills leave no NUL from byte 0 to 767, so a decoder that merely searched for one
  // would run from the name into the version. A different letter per field shows which field
  // leaked into which.
  memset(b.data(), 'N', 256);
  memset(b.data() + 256, 'V', 256);
  memset(b.data() + 512, 'B', 256);
  Decoded d = Decode("OSInformation", b);
  ASSERT_TRUE(d.jsonParses) << d.json;
  EXPECT_EQ(std::string(256, 'N'), JsonText(d, "name"));
  EXPECT_EQ(std::string(256, 'V'), JsonText(d, "version"));
  EXPECT_EQ(std::string(256, 'B'), JsonText(d, "build"));
  EXPECT_TRUE(HasLine(d.text, "name: " + std::string(256, 'N')));
}

// The two code bytes are varied together, each with its own expected line. Code 9 and indicator 0
// have no meaning assigned and must be reported as unknown with their number, not dropped or
// mapped to a neighbour.
TEST(OsInformationDecode, CodesAndTheirMeanings) {
  struct Case {
    uint8_t osType, port23;
    const char* typeLine;
    const char* portLine;
  } cases[] = {
      {1, 3, "OS type: 1 (other: appliance, or the Windows version could not be read)", "port 23: 3 (free or probe off)"},
      {3, 2, "OS type: 3 (Windows NT, major version 4 or less)", "port 23: 2 (taken)"},
      {15, 3, "OS type: 15 (Windows, major version above 4, minor version 0)", "port 23: 3 (free or probe off)"},
      {9, 0, "OS type: 9 (unknown code)", "port 23: 0 (unknown indicator)"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the good record, so nothing but the two code bytes
    // differs from the fully checked host.
    std::vector<uint8_t> b = KnownHostOsInformation();
    b[768] = c.osType;
    b[769] = c.port23;
    Decoded d = Decode("OSInformation", b);
    EXPECT_TRUE(HasLine(d.text, c.typeLine)) << d.text;
    EXPECT_TRUE(HasLine(d.text, c.portLine)) << d.text;
    EXPECT_EQ(c.osType, JsonNumber(d, "osType"));
  }
}

// The first case uses sixteen different bytes, so any wrong order shows: 01 02 03 04 prints as
// 04030201, 05 06 as 0605, 07 08 as 0807, and from 09 on the bytes keep their stored order.
TEST(FieldFormats, GuidTakesData1To3LittleEndian) {
  struct Case {
    uint8_t bytes[16];
    const char* text;
  } cases[] = {
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10},
       "{04030201-0605-0807-090A-0B0C0D0E0F10}"},
      {{0}, "{00000000-0000-0000-0000-000000000000}"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}"},
  };
  for (const Case& c : cases) {
    // The text takes 32 hex digits, 4 hyphens and 2 braces, 38 characters, plus the terminating
    // NUL.
    char text[39];
    FormatGuidText(c.bytes, text);
    EXPECT_STREQ(c.text, text);
  }
}

TEST(FieldFormats, DateAndTimeYearBigEndian) {
  struct Case {
    uint8_t bytes[7];
    const char* text;
  } cases[] = {
      {{0x07, 0xD6, 0x03, 0x0F, 0x09, 0x1E, 0x2D}, "2006-03-15 09:30:45"},
      {{0x07, 0xE8, 0x0C, 0x1F, 0x17, 0x3B, 0x3B}, "2024-12-31 23:59:59"},
      {{0, 0, 0, 0, 0, 0, 0}, "0000-00-00 00:00:00"},
      // Out-of-range bytes are shown as they stand, never cut or wrapped.
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "65535-255-255 255:255:255"},
  };
  for (const Case& c : cases) {
    // The longest result, from seven 0xFF bytes, has 25 characters and a NUL, so 32 bytes leave
    // room even for values no calendar has.
    char text[32];
    FormatDateAndTimeText(c.bytes, text);
    EXPECT_STREQ(c.text, text);
  }
}

// FILETIME values (100 ns since 1601, UTC) as the pass stamp holds them.
TEST(FieldFormats, FileTimeAsUtcDate) {
  // The dates sit where calendar arithmetic tends to slip: 2000 has a 29 February although it is a
  // century year, and 2100 has none. The extra 9999999 units are just under a second and must be
  // dropped, not rounded up into the next year.
  const struct {
    uint64_t fileTime;
    const char* text;
  } cases[] = {
      {kFileTimeUnixEpoch, "1970-01-01 00:00:00 UTC"},
      {kFileTimeUnixEpoch + 951782400ull * kFileTimePerSecond, "2000-02-29 00:00:00 UTC"},
      {kFileTimeUnixEpoch + 1735689599ull * kFileTimePerSecond + 9999999, "2024-12-31 23:59:59 UTC"},
      {kFileTimeUnixEpoch + 4107542400ull * kFileTimePerSecond, "2100-03-01 00:00:00 UTC"},
      // Before 1970: the number as it stands.
      {12345, "12345"},
  };
  for (const auto& c : cases) {
    char text[32];
    FormatFileTimeText(c.fileTime, text);
    EXPECT_STREQ(c.text, text);
  }
  // Ninety seconds and one 100 ns unit after the epoch give 90, since the remainder is cut off. A
  // time before 1970 gives 0 on the next line, not a negative or wrapped number.
  EXPECT_EQ(FileTimeToUnixSeconds(kFileTimeUnixEpoch + 90 * kFileTimePerSecond + 1), 90);
  EXPECT_EQ(FileTimeToUnixSeconds(5), 0);
}

// "PassStamp" in the host key: every field in the text and the JSON, a
// time of 0 as none, the last pass's kind and status in words.
TEST(PassStampDecode, EveryFieldAndNotFilledTimes) {
  // The zero fill matters here: bytes 8 to 23 and 48 to 55 are never set, and the test expects
  // such times as "not known" or "none" instead of a date in 1601.
  std::vector<uint8_t> b(56, 0);
  const uint64_t ended = kFileTimeUnixEpoch + 1735689599ull * kFileTimePerSecond;
  PutLe32(b, 0, kPassStampFormat);
  PutLe32(b, 4, 4242);
  PutLe32(b, 24, 7);
  PutLe32(b, 28, kStampPassTimed);
  // A status other than zero is what the text must call "ended early". It is shown in hexadecimal
  // with all eight digits.
  PutLe32(b, 32, 0x84350832u);
  PutLe32(b, 36, 6);
  // The time has 64 bits and PutLe32 writes 32, so the bytes are stored one by one, lowest first.
  // The cast keeps the low eight bits of each shifted value.
  for (int i = 0; i < 8; i++) b[40 + i] = (uint8_t)(ended >> (8 * i));
  Decoded d = Decode("PassStamp", b);
  ASSERT_EQ(kDecodeOk, d.result);
  EXPECT_TRUE(HasLine(d.text, "process: 4242")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "process made: not known")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "passes: 7")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "last pass kind: 2 (timed pass)")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "last pass status: 0x84350832 (ended early)")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "last pass ended: 2024-12-31 23:59:59 UTC")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "last whole pass ended: none")) << d.text;
  ASSERT_TRUE(d.jsonParses) << d.json;
  EXPECT_EQ(7, JsonNumber(d, "passCount"));
  EXPECT_EQ("2024-12-31 23:59:59 UTC", JsonText(d, "lastEnded"));
  const JsonValue* none = d.tree.Get("lastWholeEnded");
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->kind, JsonValue::kNull);
  // One byte short of 56 must be refused as a whole, with no attempt at the fields that would
  // still fit.
  EXPECT_EQ(kDecodeBadSize, Decode("PassStamp", std::vector<uint8_t>(55, 0)).result);
}

TEST(MibStatsDecode, HostAndApplianceRecords) {
  // Byte 0 is the MIB number, 0x0B for 11, and byte 1 the condition. The interval is the 32-bit
  // number at offset 4, 0x3C for 60 seconds.
  Decoded host = Decode("MibStats", {0x0B, 0x01, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00});
  ASSERT_EQ(kDecodeOk, host.result);
  EXPECT_TRUE(HasLine(host.text, "MIB: 11 (host)")) << host.text;
  EXPECT_TRUE(HasLine(host.text, "condition: 1")) << host.text;
  EXPECT_TRUE(HasLine(host.text, "interval: 60 s")) << host.text;
  ASSERT_TRUE(host.jsonParses) << host.json;
  EXPECT_EQ(11, JsonNumber(host, "mibNumber"));
  EXPECT_EQ(60, JsonNumber(host, "intervalSeconds"));

  // An endless Timeout gives 4294967 s: all four interval bytes count.
  Decoded appliance = Decode("MibStats", {0x15, 0x01, 0x00, 0x00, 0x37, 0x89, 0x41, 0x00});
  // The interval bytes 37 89 41 00 read as 0x00418937, which is 4294967. A decoder that took just
  // the low two bytes would show 0x8937, 35127 seconds.
  EXPECT_TRUE(HasLine(appliance.text, "MIB: 21 (appliance)")) << appliance.text;
  EXPECT_TRUE(HasLine(appliance.text, "interval: 4294967 s")) << appliance.text;
  EXPECT_EQ(4294967, JsonNumber(appliance, "intervalSeconds"));
}

// The host's "SoftwareRevisions": revision 1.22, one module entry.
std::vector<uint8_t> HostSoftwareRevisions() {
  // 3984 is the full record size. The first two bytes are the revision, 1 and 22 for "1.22", and
  // the module entry has its file name at 4, its version at 132 and its description at 146.
  std::vector<uint8_t> b(3984, 0);
  b[0] = 1;
  b[1] = 22;
  b[2] = 1;
  PutText(b, 4, "TVXMHOST.DLL");
  // The leading blank is part of the stored version, which pads a one-digit major number to two
  // places. The text line is expected without it, the JSON with it.
  PutText(b, 132, " 7.40");
  PutText(b, 146, "Tarvex Host Agent");
  return b;
}

TEST(SoftwareRevisionsDecode, HostModuleEntry) {
  Decoded d = Decode("SoftwareRevisions", HostSoftwareRevisions());
  ASSERT_EQ(kDecodeOk, d.result);
  EXPECT_TRUE(HasLine(d.text, "MIB revision: 1.22")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "modules in use: 1")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "module: TVXMHOST.DLL")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "module version: 7.40")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "module description: Tarvex Host Agent")) << d.text;
  ASSERT_TRUE(d.jsonParses) << d.json;
  const JsonValue* modules = d.tree.Get("modules");
  // Both conditions are asserted before the items are counted or indexed, as a missing member
  // gives a null pointer and another kind of value has no elements to look at.
  ASSERT_TRUE(modules != nullptr && modules->kind == JsonValue::kArray);
  ASSERT_EQ(1u, modules->items.size());
  ASSERT_NE(nullptr, modules->items[0].Get("file"));
  EXPECT_EQ("TVXMHOST.DLL", modules->items[0].Get("file")->text);
  EXPECT_EQ(" 7.40", modules->items[0].Get("version")->text);  // as stored, "%2u.%02u"
  EXPECT_EQ("Tarvex Host Agent", modules->items[0].Get("description")->text);
}

TEST(SoftwareRevisionsDecode, NoEntryInUseShowsNoModule) {
  std::vector<uint8_t> b(3984, 0);
  b[0] = 1;
  Decoded d = Decode("SoftwareRevisions", b);
  EXPECT_TRUE(HasLine(d.text, "modules in use: 0")) << d.text;
  // The colon makes this search exact: "modules in use: 0" does not contain "module:", so a hit
  // would mean that an empty entry was listed.
  EXPECT_EQ(std::string::npos, d.text.find("module:")) << d.text;
  ASSERT_TRUE(d.jsonParses) << d.json;
  // With no module the member is still there as an empty array, so a reader of the JSON can walk
  // it without a special case.
  EXPECT_TRUE(d.tree.Get("modules")->items.empty());
}

TEST(SoftwareRevisionsDecode, DescriptionWithoutNulEndsAtRecordEnd) {
  std::vector<uint8_t> b = HostSoftwareRevisions();
  // The description is the record's last field, so its 3838 bytes reach the end of the value and
  // no NUL follows. The decoder has to stop by the value's size.
  memset(b.data() + 146, 'D', 3984 - 146);
  Decoded d = Decode("SoftwareRevisions", b);
  ASSERT_TRUE(d.jsonParses) << d.json;
  EXPECT_FALSE(d.truncated);
  EXPECT_EQ(std::string(3984 - 146, 'D'), d.tree.Get("modules")->items[0].Get("description")->text);
}

TEST(TextValuesDecode, TextUpToFirstNul) {
  struct Case {
    const char* name;
    size_t size;
    // A std::string can hold a NUL in its middle, which a plain C string could not. The "abc" case
    // needs that: with its length of 11 given, the bytes after the NUL reach the decoder and must
    // not be shown.
    std::string stored;  // the value's leading bytes; the rest is zero
    const char* line;
    const char* member;
    std::string jsonText;
  } cases[] = {
      {"TrapData", 255, std::string("Disk C: full"), "text: Disk C: full", "text", "Disk C: full"},
      {"TrapData", 255, std::string("abc\0garbage", 11), "text: abc", "text", "abc"},
      {"TrapData", 255, std::string(), "text: (empty)", "text", ""},
      {"TrapData", 255, std::string(255, 'T'), nullptr, "text", std::string(255, 'T')},
      {"AgentsVer", 50, std::string("7.40.0.0"), "suite version: 7.40.0.0", "version", "7.40.0.0"},
      {"AgentsVer", 50, std::string(50, '9'), nullptr, "version", std::string(50, '9')},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> b(c.size, 0);
    // Each stored text is at most as long as its value. Where it fills the value, as 255 letters
    // do in 255 bytes, no zero is left behind it and the size alone ends the text.
    memcpy(b.data(), c.stored.data(), c.stored.size());
    Decoded d = Decode(c.name, b);
    ASSERT_EQ(kDecodeOk, d.result) << c.name;
    // The two full-width cases have no expected line and are checked through the JSON text alone.
    if (c.line != nullptr) {
      EXPECT_TRUE(HasLine(d.text, c.line)) << d.text;
    }
    ASSERT_TRUE(d.jsonParses) << d.json;
    EXPECT_EQ(c.jsonText, JsonText(d, c.member)) << c.name;
  }
}

TEST(FlagValuesDecode, AppErrorAndCriticalSoftwareUpdate) {
  Decoded zeroError = Decode("AppError", std::vector<uint8_t>(255, 0));
  EXPECT_TRUE(HasLine(zeroError.text, "content: all zero")) << zeroError.text;
  ASSERT_TRUE(zeroError.jsonParses) << zeroError.json;
  EXPECT_TRUE(zeroError.tree.Get("allZero")->boolean);

  std::vector<uint8_t> error(255, 0);
  // Five bytes are copied without a NUL. The zeros already in the buffer end the text.
  memcpy(error.data(), "fault", 5);
  Decoded setError = Decode("AppError", error);
  EXPECT_TRUE(HasLine(setError.text, "content: set")) << setError.text;
  EXPECT_TRUE(HasLine(setError.text, "text: fault")) << setError.text;
  ASSERT_TRUE(setError.jsonParses) << setError.json;
  EXPECT_FALSE(setError.tree.Get("allZero")->boolean);
  EXPECT_EQ("fault", JsonText(setError, "text"));

  Decoded zeroUpdate = Decode("CriticalSoftwareUpdateData", std::vector<uint8_t>(513, 0));
  EXPECT_TRUE(HasLine(zeroUpdate.text, "content: all zero")) << zeroUpdate.text;
  ASSERT_TRUE(zeroUpdate.jsonParses) << zeroUpdate.json;
  EXPECT_TRUE(zeroUpdate.tree.Get("allZero")->boolean);

  // A non-zero byte at the very end is seen too.
  std::vector<uint8_t> update(513, 0);
  // Index 512 is the last of the 513 bytes. A scan that ended one byte early would count 2 here
  // instead of 3.
  update[0] = 1;
  update[300] = 0x80;
  update[512] = 0xFF;
  Decoded setUpdate = Decode("CriticalSoftwareUpdateData", update);
  EXPECT_TRUE(HasLine(setUpdate.text, "content: 3 non-zero bytes")) << setUpdate.text;
  ASSERT_TRUE(setUpdate.jsonParses) << setUpdate.json;
  EXPECT_FALSE(setUpdate.tree.Get("allZero")->boolean);
  EXPECT_EQ(3, JsonNumber(setUpdate, "nonZeroBytes"));
}

TEST(ApliMiscDecode, ProductIdAndName) {
  std::vector<uint8_t> defaults(88, 0);
  // The product id is a signed number, so all ones read as -1. The web port above treats the same
  // four bytes as "none".
  PutLe32(defaults, 0, 0xFFFFFFFFu);
  PutText(defaults, 4, "Tarvex Appliance");
  Decoded d = Decode("ApliMisc", defaults);
  ASSERT_EQ(kDecodeOk, d.result);
  EXPECT_TRUE(HasLine(d.text, "product id: -1")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "product name: Tarvex Appliance")) << d.text;
  ASSERT_TRUE(d.jsonParses) << d.json;
  EXPECT_EQ(-1, JsonNumber(d, "productId"));
  EXPECT_EQ("Tarvex Appliance", JsonText(d, "productName"));

  std::vector<uint8_t> full(88, 0);
  PutLe32(full, 0, 12);
  // The name field covers bytes 4 to 84, all filled. The 'X' at 85 is the first byte after it, so
  // a name of 82 characters would show that the decoder overran the field.
  memset(full.data() + 4, 'P', 81);  // no NUL in the name field
  full[85] = 'X';                    // reserved bytes are not part of the name
  Decoded f = Decode("ApliMisc", full);
  ASSERT_TRUE(f.jsonParses) << f.json;
  EXPECT_EQ(12, JsonNumber(f, "productId"));
  EXPECT_EQ(std::string(81, 'P'), JsonText(f, "productName"));
}

// Each known value at sizes around its own: reported, never decoded, and
// never read past the given size.
TEST(WrongSizes, ReportedWithBothSizes) {
  struct Case {
    const char* name;
    size_t expected;
  } cases[] = {
      {"MibStats", 8}, {"SoftwareRevisions", 3984}, {"OSInformation", 824}, {"TrapData", 255},
      {"AppError", 255}, {"CriticalSoftwareUpdateData", 513}, {"AgentsVer", 50}, {"ApliMisc", 88},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, ExpectedValueSize(c.name)) << c.name;
    // Besides a few fixed small sizes, the list takes one byte less, one byte more and twice the
    // right size. For "MibStats" that makes 0, 1, 12, 7, 9 and 16.
    const size_t sizes[] = {0, 1, 12, c.expected - 1, c.expected + 1, c.expected * 2};
    for (size_t size : sizes) {
      // A record that was itself 1 or 12 bytes long would meet its right size in this list, and
      // that must not be expected to fail.
      if (size == c.expected) continue;
      std::vector<uint8_t> b(size, 0x41);
      Decoded d = Decode(c.name, b);
      EXPECT_EQ(kDecodeBadSize, d.result) << c.name << " " << size;
      // Text and JSON carry the same message, so it is built once, for example "MibStats: 7 bytes,
      // expected 8". The JSON also gives the size as a number of its own.
      std::string message = std::string(c.name) + ": " + std::to_string(size) + " bytes, expected " +
                            std::to_string(c.expected);
      EXPECT_TRUE(HasLine(d.text, message)) << d.text;
      ASSERT_TRUE(d.jsonParses) << d.json;
      EXPECT_EQ(message, JsonText(d, "error"));
      EXPECT_EQ((double)size, JsonNumber(d, "size"));
    }
  }
}

TEST(WrongSizes, NamedOsInformationExample) {
  Decoded d = Decode("OSInformation", std::vector<uint8_t>(12, 0));
  EXPECT_TRUE(HasLine(d.text, "OSInformation: 12 bytes, expected 824")) << d.text;
}

// Registry value names ignore case, so the lookup has to as well. The output still uses the
// catalogue's spelling: "mibstats" is reported as "MibStats".
TEST(ValueNames, CaseInsensitiveAndUnknown) {
  Decoded lower = Decode("mibstats", {0x0B, 0x01, 0x00, 0x00, 0x3C, 0x00, 0x00, 0x00});
  EXPECT_EQ(kDecodeOk, lower.result);
  EXPECT_EQ("MibStats", JsonText(lower, "record"));

  // Other agents' values are not decoded here.
  const char* unknown[] = {"MibStat", "MibStatusArra", ""};
  // The first two names are one letter short of known ones, so a lookup that accepted a prefix
  // would fail here. The empty name must find nothing either.
  for (const char* name : unknown) {
    Decoded d = Decode(name, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(kDecodeUnknown, d.result) << name;
    // For an unknown name both outputs stay empty. A caller can then write its own description of
    // the value without removing anything first.
    EXPECT_TRUE(d.text.empty() && d.json.empty()) << name;
  }
  // A row name has no catalogue entry spelled out with its digits, yet its size must be found
  // through the table it belongs to.
  EXPECT_EQ(20u, ExpectedValueSize("CPUUsage000"));
}

TEST(UnknownValues, TypeSizeAndFirstBytes) {
  char textBuffer[512], jsonBuffer[512];
  struct Case {
    uint32_t type;
    std::vector<uint8_t> bytes;
    const char* line;
    bool complete;
  } cases[] = {
      {4, {0x60, 0xEA, 0x00, 0x00}, "REG_DWORD, 4 bytes: 60 EA 00 00", true},
      {3, {}, "REG_BINARY, 0 bytes", true},
      {0x99, {0xAB}, "type 0x99, 1 bytes: AB", true},
  };
  for (const Case& c : cases) {
    // The two buffers are shared by all cases, so each case starts its outputs anew. Otherwise a
    // line would follow the one from the case before and the exact comparison below would fail.
    OutText text, json;
    OutInit(&text, textBuffer, sizeof textBuffer);
    OutInit(&json, jsonBuffer, sizeof jsonBuffer);
    GuardedBytes guarded(c.bytes.data(), c.bytes.size());
    DescribeUnknownValue(c.type, guarded.data(), c.bytes.size(), &text, &json);
    // The whole text is compared, not one line in it, so an empty value must end after "0 bytes"
    // with no colon, and a type without a name must show its code in hexadecimal.
    EXPECT_EQ(std::string(c.line) + "\n", std::string(text.data)) << c.line;
    JsonValue tree;
    ASSERT_TRUE(JsonParser::Parse(json.data, &tree)) << json.data;
    EXPECT_EQ(c.complete, tree.Get("hexComplete")->boolean);
    EXPECT_EQ((double)c.type, tree.Get("typeCode")->number);
  }

  // A long value shows its first 32 bytes only, and says so.
  std::vector<uint8_t> row(40);
  // Each byte holds its own index, so the dump tells by itself where it stopped: the last byte
  // shown must be 1F, index 31.
  for (size_t i = 0; i < row.size(); i++) row[i] = (uint8_t)i;
  GuardedBytes guarded(row.data(), row.size());
  OutText text, json;
  OutInit(&text, textBuffer, sizeof textBuffer);
  OutInit(&json, jsonBuffer, sizeof jsonBuffer);
  DescribeUnknownValue(3, guarded.data(), row.size(), &text, &json);
  std::string t(text.data);
  EXPECT_NE(std::string::npos, t.find("REG_BINARY, 40 bytes: 00 01 02")) << t;
  EXPECT_NE(std::string::npos, t.find(" 1E 1F ...\n")) << t;
  // " 20" would be the byte at index 32, the first one past the limit. Neither the size nor the
  // type name in the line contains that text.
  EXPECT_EQ(std::string::npos, t.find(" 20")) << t;
  JsonValue tree;
  ASSERT_TRUE(JsonParser::Parse(json.data, &tree)) << json.data;
  EXPECT_FALSE(tree.Get("hexComplete")->boolean);
}

// "MibStatusArray": the server's entry by name and one row per suite MIB.
TEST(MibStatusArrayDecode, ServerEntryAndMibTable) {
  // The 92 bytes are 23 entries of four. The first is the server's own, and MIB n follows at
  // offset 4 * n: MIB 11 at 44, MIB 16 at 64, MIB 22 at 88.
  std::vector<uint8_t> b(92, 0);
  b[0] = 1;
  b[1] = 4;     // overall condition
  // 0x0D is 1 + 4 + 8, three flags set and bit 1 clear. Bit 0 is the one that makes byte 3 count
  // as a status.
  b[2] = 0x0D;  // SMBIOS status, suite shares, web agent
  b[3] = 3;
  // An entry holds found, condition, major and minor revision, so these bytes are shown as yes, 1
  // and 1.22.
  const uint8_t host[4] = {1, 1, 1, 22};
  memcpy(&b[44], host, 4);
  const uint8_t storage[4] = {1, 4, 2, 7};
  memcpy(&b[64], storage, 4);
  // Here found is 0 but a revision is stored. The row must still show 3.1 beside "no", so the
  // decoder may not blank the rest of an entry that was not found.
  const uint8_t answeredRevisionOnly[4] = {0, 0, 3, 1};
  memcpy(&b[88], answeredRevisionOnly, 4);
  Decoded d = Decode("MibStatusArray", b);
  ASSERT_EQ(kDecodeOk, d.result);
  EXPECT_TRUE(HasLine(d.text, "overall condition: 4")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "host flags: 0x0D (SMBIOS status, suite shares, web agent running)")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "SMBIOS status: 3")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "MIB  found  condition  revision")) << d.text;
  EXPECT_TRUE(HasLine(d.text, " 11  yes            1  1.22")) << d.text;
  EXPECT_TRUE(HasLine(d.text, " 16  yes            4  2.7")) << d.text;
  EXPECT_TRUE(HasLine(d.text, " 22  no             0  3.1")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "  1  no             0  0.0")) << d.text;
  EXPECT_FALSE(d.truncated);
  ASSERT_TRUE(d.jsonParses) << d.json;
  EXPECT_EQ(4, JsonNumber(d, "overallCondition"));
  EXPECT_EQ(13, JsonNumber(d, "hostFlags"));
  EXPECT_EQ(3, JsonNumber(d, "smbiosStatus"));
  const JsonValue* flags = d.tree.Get("flags");
  ASSERT_NE(flags, nullptr);
  // This flag is not among the three the text names, yet the JSON must have it as a boolean. A
  // reader can then tell a clear flag from one the output does not know.
  ASSERT_NE(flags->Get("irc"), nullptr);
  EXPECT_EQ(flags->Get("irc")->kind, JsonValue::kBool);
  const JsonValue* mibs = d.tree.Get("mibs");
  ASSERT_NE(mibs, nullptr);
  ASSERT_EQ(mibs->items.size(), 22u);
  // The JSON list leaves out the server's entry and starts with MIB 1, so MIB n is at index n - 1
  // and the list has 22 elements, not 23.
  const JsonValue& m16 = mibs->items[15];
  EXPECT_EQ(m16.Get("mib")->number, 16);
  EXPECT_EQ(m16.Get("found")->number, 1);
  EXPECT_EQ(m16.Get("condition")->number, 4);
  EXPECT_EQ(m16.Get("revisionMajor")->number, 2);
  EXPECT_EQ(m16.Get("revisionMinor")->number, 7);

  // Without flag bit 0, byte 3 is no status; no flags read as none.
  std::vector<uint8_t> plain(92, 0);
  plain[0] = 1;
  // The 7 is stored while flag bit 0 is clear. The text mentions the raw byte beside "none", but
  // the JSON gives null, so that no program takes 7 for a status.
  plain[3] = 7;
  Decoded p = Decode("MibStatusArray", plain);
  EXPECT_TRUE(HasLine(p.text, "host flags: 0x00 (none)")) << p.text;
  EXPECT_TRUE(HasLine(p.text, "SMBIOS status: none (byte 7)")) << p.text;
  ASSERT_TRUE(p.jsonParses) << p.json;
  ASSERT_NE(p.tree.Get("smbiosStatus"), nullptr);
  EXPECT_EQ(p.tree.Get("smbiosStatus")->kind, JsonValue::kNull);

  EXPECT_EQ(kDecodeBadSize, Decode("MibStatusArray", std::vector<uint8_t>(91, 1)).result);
  EXPECT_EQ(92u, ExpectedValueSize("MibStatusArray"));
}

TEST(JsonEscaping, ControlQuoteBackslashAndHighBytes) {
  char buffer[256];
  OutText out;
  OutInit(&out, buffer, sizeof buffer);
  const uint8_t bytes[] = {'a', '"', 'b', '\\', 'c', '\n', '\t', '\r', 0x01, 0x1F, 0x7F, 0xE9, 0xFF, '/'};
  OutJsonString(&out, bytes, sizeof bytes);
  EXPECT_STREQ("\"a\\\"b\\\\c\\n\\t\\r\\u0001\\u001f\\u007f\\u00e9\\u00ff/\"", buffer);
}

// A trap text holding every byte value but NUL gives JSON that a strict
// parser takes, and that decodes to the very same bytes.
TEST(JsonEscaping, EveryByteRoundTrips) {
  std::vector<uint8_t> b(255);
  // The values run from 1 to 255. A zero is left out because the text would end there and the rest
  // could not come back.
  for (int i = 0; i < 255; i++) b[i] = (uint8_t)(i + 1);
  Decoded d = Decode("TrapData", b);
  ASSERT_TRUE(d.jsonParses) << d.json;
  EXPECT_EQ(std::string(b.begin(), b.end()), JsonText(d, "text"));
  // The JSON has to be pure printable ASCII, without even a line break, so it reads the same
  // whatever character set its reader assumes.
  for (unsigned char c : d.json) EXPECT_TRUE(c >= 0x20 && c <= 0x7E) << (int)c;
  // The text form shows no raw control or high byte either.
  for (unsigned char c : d.text) EXPECT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\n') << (int)c;
  EXPECT_NE(std::string::npos, d.text.find("\\x01\\x02")) << d.text;
}

// Random bytes at each record's exact size: always valid JSON, never cut.
TEST(JsonEscaping, RandomRecordsGiveValidJson) {
  const char* names[] = {"MibStats", "SoftwareRevisions", "OSInformation", "TrapData",
                         "AppError", "CriticalSoftwareUpdateData", "AgentsVer", "ApliMisc",
                         "CPUUsage000"};
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  uint32_t seed = 12345;
  for (int round = 0; round < 20; round++) {
    for (const char* name : names) {
      // The size comes from the catalogue, so the test follows a record whose layout changes
      // instead of feeding it a size it refuses.
      std::vector<uint8_t> b(ExpectedValueSize(name));
      for (auto& x : b) {
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after a few
        // steps.
        x = (uint8_t)(seed >> 16);
        if (round % 2 == 1 && x < 0x40) x = 0xFF;  // fewer NULs: long texts
      }
      Decoded d = Decode(name, b);
      ASSERT_EQ(kDecodeOk, d.result) << name;
      EXPECT_FALSE(d.truncated) << name;
      ASSERT_TRUE(d.jsonParses) << name << ": " << d.json;
    }
  }
}

TEST(OutputBuffer, FullBufferIsCutAndStaysTerminated) {
  // The output is told of 16 bytes. The four behind them keep their 'Z' and show any write past
  // the capacity.
  char buffer[16 + 4];
  memset(buffer, 'Z', sizeof buffer);
  OutText out;
  OutInit(&out, buffer, 16);
  OutPuts(&out, "0123456789");
  EXPECT_FALSE(out.truncated);
  // Ten characters are in place and one byte is kept for the NUL, so five of these ten fit: the
  // text ends at "abcde" with length 15.
  OutPrintf(&out, "%s", "abcdefghij");
  EXPECT_TRUE(out.truncated);
  EXPECT_EQ(15u, out.length);
  EXPECT_STREQ("0123456789abcde", buffer);
  const uint8_t quote[] = {'"', '"'};
  // Writing to a full buffer must change nothing. Length and text stay as they were, and not even
  // the opening quote is added.
  OutJsonString(&out, quote, 2);
  EXPECT_EQ(15u, out.length);
  for (int i = 16; i < 20; i++) EXPECT_EQ('Z', buffer[i]);  // nothing past the capacity

  // A decoder writing into a tiny buffer cuts its output and says so.
  char small[8];
  OutText text, json;
  OutInit(&text, small, sizeof small);
  OutInit(&json, buffer, 16);
  // The temporary vector lives until the end of this statement, so its bytes stay valid during the
  // call. A pointer kept from it for a later line would dangle.
  DecodeStoredValue("OSInformation", KnownHostOsInformation().data(), 824, &text, &json);
  EXPECT_TRUE(text.truncated);
  EXPECT_TRUE(json.truncated);
  // Seven characters and the NUL fill the eight bytes, so a cut text is still a terminated string.
  EXPECT_EQ(7u, strlen(small));
}

TEST(OutputBuffer, EitherOutputMayBeLeftOut) {
  char buffer[4096];
  OutText json;
  OutInit(&json, buffer, sizeof buffer);
  std::vector<uint8_t> b = KnownHostOsInformation();
  // A null output means that this form is not wanted. The other one must come out complete and the
  // result code must stay the same.
  EXPECT_EQ(kDecodeOk, DecodeStoredValue("OSInformation", b.data(), b.size(), NULL, &json));
  JsonValue tree;
  ASSERT_TRUE(JsonParser::Parse(buffer, &tree)) << buffer;
  OutText text;
  // The buffer can be used again because the JSON in it has already been parsed and checked.
  OutInit(&text, buffer, sizeof buffer);
  EXPECT_EQ(kDecodeOk, DecodeStoredValue("OSInformation", b.data(), b.size(), &text, NULL));
  EXPECT_TRUE(HasLine(buffer, "version: 5.2"));
}

TEST(JsonParserSelfCheck, RejectsMalformedDocuments) {
  // The tests above lean on the parser; it must refuse what is not JSON.
  const char* bad[] = {"{\"a\":1,}", "[1 2]", "\"raw\ttab\"", "\"bad \\x escape\"", "{\"a\"}", "01", "", "[1]x"};
  // In order: a trailing comma, a missing comma, a raw tab in a string, an unknown escape, a
  // member without a value, a leading zero, an empty document and text after the end.
  for (const char* text : bad) {
    JsonValue v;
    EXPECT_FALSE(JsonParser::Parse(text, &v)) << text;
  }
  JsonValue v;
  ASSERT_TRUE(JsonParser::Parse(" {\"a\":[true,null,-1.5e2,\"\\u00e9\"]} ", &v));
  EXPECT_EQ(-150, v.Get("a")->items[2].number);
  EXPECT_EQ(std::string("\xE9"), v.Get("a")->items[3].text);
}

// A "CPUUsage" row: processor index, then the 1, 5, 30 and 60 minute figures.
std::vector<uint8_t> CpuRow(uint32_t index, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  std::vector<uint8_t> row(20, 0);
  PutLe32(row, 0, index);
  PutLe32(row, 4, a);
  PutLe32(row, 8, b);
  PutLe32(row, 12, c);
  PutLe32(row, 16, d);
  return row;
}

TEST(CpuUsageDecode, PercentagesAndNotAvailable) {
  // The digits in a row name are hexadecimal, so row 00A belongs to processor 10. 0xFFFFFFFF
  // stands for a figure that is not available and must stay apart from a real 0%.
  Decoded d = Decode("CPUUsage00A", CpuRow(10, 37, 100, 0, 0xFFFFFFFF));
  ASSERT_EQ(kDecodeOk, d.result);
  // Comparing the whole text also fixes the order of the lines and shows that nothing else is
  // printed.
  EXPECT_EQ("processor: 10\n1 min: 37%\n5 min: 100%\n30 min: 0%\n60 min: n/a\n", d.text);
  ASSERT_TRUE(d.jsonParses) << d.json;
  EXPECT_EQ("CPUUsage", JsonText(d, "record"));
  EXPECT_EQ(10, JsonNumber(d, "processor"));
  const JsonValue* busy = d.tree.Get("busyPercent");
  ASSERT_NE(nullptr, busy);
  EXPECT_EQ(37, busy->Get("1min")->number);
  EXPECT_EQ(100, busy->Get("5min")->number);
  EXPECT_EQ(0, busy->Get("30min")->number);
  EXPECT_EQ(JsonValue::kNull, busy->Get("60min")->kind);

  // Bytes that no agent writes are shown as they are.
  Decoded odd = Decode("CPUUsage000", CpuRow(0, 250, 0xFFFFFFFE, 0xFFFFFFFF, 0xFFFFFFFF));
  // Neither 250 nor 0xFFFFFFFE is a percentage. The second is one below the "not available" mark
  // and must not be taken for it, so both are shown with a warning.
  EXPECT_TRUE(HasLine(odd.text, "1 min: 250% (out of range)")) << odd.text;
  EXPECT_TRUE(HasLine(odd.text, "5 min: 4294967294% (out of range)")) << odd.text;
  EXPECT_TRUE(HasLine(odd.text, "30 min: n/a")) << odd.text;
}

// A row name is the table's name in any case, then at least three hexadecimal digits and nothing
// after them. "CPUUsage1000" is row 0x1000, while two digits, a trailing blank or nine digits are
// refused.
TEST(CpuUsageDecode, RowNamesAndSizes) {
  struct Case {
    const char* name;
    int known;
    uint32_t row;
  } cases[] = {
      {"CPUUsage000", 1, 0},       {"CPUUsage00A", 1, 10},      {"cpuusage00a", 1, 10},
      {"CPUUsage1000", 1, 0x1000}, {"CPUUsage", 0, 0},          {"CPUUsage00", 0, 0},
      {"CPUUsage0G0", 0, 0},       {"CPUUsage000 ", 0, 0},      {"CPUUsag000", 0, 0},
      {"XCPUUsage000", 0, 0},      {"CPUUsage100000000", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t row = 0xDEAD;
    EXPECT_EQ(c.known, ParseRowValueName(c.name, "CPUUsage", &row));
    // The row number is compared for accepted names alone. What the variable holds after a refusal
    // is left open.
    if (c.known) {
      EXPECT_EQ(c.row, row);
    }
    EXPECT_EQ(c.known ? 20u : 0u, ExpectedValueSize(c.name));
    // Every name gets the same well-formed 20 bytes, so the name is the one thing that decides
    // between decoded and unknown.
    Decoded d = Decode(c.name, CpuRow(1, 2, 3, 4, 5));
    EXPECT_EQ(c.known ? kDecodeOk : kDecodeUnknown, d.result);
  }
  for (size_t size : {0, 16, 19, 21, 24}) {
    SCOPED_TRACE(size);
    Decoded d = Decode("CPUUsage001", std::vector<uint8_t>(size, 0));
    EXPECT_EQ(kDecodeBadSize, d.result);
    // The message names the table, "CPUUsage", and not the single row "CPUUsage001" that was asked
    // for.
    EXPECT_TRUE(HasLine(d.text, "CPUUsage: " + std::to_string(size) + " bytes, expected 20")) << d.text;
  }
}

// A client row: name, both addresses, the GUID in text order, and of the
// community only its length; every byte of the community stays unshown.
TEST(ClientTable, RowShowsTheCommunityOnlyAsItsLength) {
  std::vector<uint8_t> b(100, 0);
  PutLe32(b, 0, 10);
  PutText(b, 4, "ADMIN-PC");
  // Four bytes of network and six of node, printed in stored order with a colon between them:
  // 00000001:0000C0A80101.
  const uint8_t ipx[10] = {0, 0, 0, 1, 0, 0, 0xC0, 0xA8, 1, 1};
  memcpy(&b[20], ipx, sizeof ipx);
  const uint8_t ip[4] = {10, 1, 2, 3};
  memcpy(&b[30], ip, sizeof ip);
  PutText(b, 34, "s3cr3t");
  // Byte 83 is the community's stored length and the source of the "6 bytes" in the output.
  b[83] = 6;
  // The bytes are 00, 11, 22 up to FF. They must print in just that order, without the swapped
  // groups that the host GUID has.
  for (int i = 0; i < 16; i++) b[84 + i] = (uint8_t)(0x11 * i);
  Decoded d = Decode("ClientTable00A", b);
  ASSERT_EQ(kDecodeOk, d.result);
  EXPECT_TRUE(HasLine(d.text, "row index: 10")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "computer name: ADMIN-PC")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "IPX address: 00000001:0000C0A80101")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "IPv4 address: 10.1.2.3")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "community: 6 bytes (not shown)")) << d.text;
  EXPECT_TRUE(HasLine(d.text, "client GUID: 00112233445566778899AABBCCDDEEFF")) << d.text;
  ASSERT_TRUE(d.jsonParses) << d.json;
  EXPECT_EQ("ClientTable", JsonText(d, "record"));
  EXPECT_EQ("10.1.2.3", JsonText(d, "ipv4"));
  EXPECT_EQ(6, JsonNumber(d, "communityLength"));
  // Both outputs are searched twice, for the community as text and for its first bytes as a hex
  // dump, so that neither form can give it away.
  for (const std::string& out : {d.text, d.json}) {
    EXPECT_EQ(std::string::npos, out.find("s3cr3t")) << out;
    EXPECT_EQ(std::string::npos, out.find("73 33 63")) << out;
  }

  // Unset addresses, and names of rows in either case of hex digits.
  std::vector<uint8_t> unset(100, 0);
  // The fill covers the IPX address at 20 to 29 and the IPv4 address at 30 to 33. All ones mean
  // "not given" and become null in the JSON, not 255.255.255.255.
  memset(&unset[20], 0xFF, 20);
  for (const char* name : {"ClientTable000", "clienttable0ff", "ClientTable1000"}) {
    Decoded u = Decode(name, unset);
    ASSERT_EQ(kDecodeOk, u.result) << name;
    EXPECT_TRUE(HasLine(u.text, "IPX address: not given")) << u.text;
    EXPECT_TRUE(HasLine(u.text, "IPv4 address: not given")) << u.text;
    ASSERT_TRUE(u.jsonParses);
    EXPECT_EQ(JsonValue::kNull, u.tree.Get("ipv4")->kind);
  }
  // The last name has nine digits. It is refused although its value would be 0, so the limit is on
  // the number of digits and not on the row.
  for (const char* name : {"ClientTable", "ClientTable0F", "ClientTableXYZ", "ClientTable000000000"}) {
    EXPECT_EQ(kDecodeUnknown, Decode(name, unset).result) << name;
  }
  EXPECT_EQ(kDecodeBadSize, Decode("ClientTable001", std::vector<uint8_t>(99, 0)).result);
  EXPECT_EQ(100u, ExpectedValueSize("ClientTable001"));
}

TEST(ClientTable, ModTimeWithMonthAndDayStoredPlusOne) {
  // The month is stored as 0x0D, 13, and the day as 0x20, 32. Taking one from each gives 12 and
  // 31. The year is again high byte first, 07 D5 for 2005.
  Decoded d = Decode("ClientModTime", {0x07, 0xD5, 0x0D, 0x20, 0x17, 0x3B, 0x3A, 0x00});
  ASSERT_EQ(kDecodeOk, d.result);
  EXPECT_TRUE(HasLine(d.text, "changed: 2005-12-31 23:59:58 UTC")) << d.text;
  EXPECT_EQ("2005-12-31 23:59:58", JsonText(d, "changedUtc"));
  Decoded zero = Decode("ClientModTime", std::vector<uint8_t>(8, 0));
  EXPECT_TRUE(HasLine(zero.text, "changed: all zero (no clients)")) << zero.text;
  ASSERT_TRUE(zero.jsonParses);
  // A stored month or day of 0 is shown as it is, without wrapping.
  Decoded odd = Decode("ClientModTime", {0x07, 0xD5, 0x00, 0x00, 0, 0, 0, 0});
  // Zero minus one is printed as -1, which gives the doubled hyphens. With unsigned arithmetic a
  // huge number would stand there instead.
  EXPECT_TRUE(HasLine(odd.text, "changed: 2005--1--1 00:00:00 UTC")) << odd.text;
  EXPECT_EQ(kDecodeBadSize, Decode("ClientModTime", std::vector<uint8_t>(7, 0)).result);
}

}  // namespace

// A value is decoded only in the key where the catalogue places it: a row
// or record planted in another key is unknown, so it can neither show as
// the agent's nor feed a metric. Keys listed under two indices are one.
TEST(ValuePlaces, DecodedOnlyWhereTheCatalogueKeepsThem) {
  struct Case {
    uint32_t key;
    const char* name;
    bool known;
  } cases[] = {
      {kKeyFileSystem, "FileSystem000", true},
      {kKeyHost, "FileSystem000", false},
      {kKeyHostComponent, "FileSystem000", false},
      {kKeyCpuUsage, "FileSystem000", false},
      {kKeyCpuUsage, "CPUUsage001", true},
      {kKeyHost, "CPUUsage000", false},
      {kKeyHost, "MibStats", true},
      {kKeyHostComponent, "MibStats", false},
      {kKeyAppliance, "MibStats", true},
      {kKeyAppliance, "SoftwareRevisions", true},
      {kKeyApplianceComponent, "ApliMisc", true},
      {kKeyAppliance, "ApliMisc", false},
      {kKeyAppError, "AppError", true},
      {kKeyCriticalSoftwareUpdate, "CriticalSoftwareUpdateData", true},
      {kKeySoftwareVersion, "AgentsVer", true},
      {kKeyHostComponent, "OSInformation", true},
      {kKeyHost, "OSInformation", false},
      {kKeyHostComponent, "MibStatusArray", true},  // the same key as kKeyMibStatusArray
      {kKeyMibStatusArray, "MibStatusArray", true},
      {kKeyHost, "MibStatusArray", false},
      {kKeyGenericTrap, "TrapData", true},
      {kKeySoftwareRunningTrap, "TrapData", true},
      {kKeyHost, "TrapData", false},
      {kKeyClientsTable, "ClientTable000", true},
      {kKeyClients, "ClientTable000", false},
      {kKeyClients, "ClientModTime", true},
      {kKeySoftwareRunning, "SoftwareRunning003", true},
      {kKeyFileSystem, "SoftwareRunning003", false},
      {kKeyTableCount, "MibStats", false},
  };
  for (const Case& c : cases) {
    uint32_t row = 77;
    const RecordDesc* desc = FindRecordDescInKey(c.key, c.name, &row);
    EXPECT_EQ(c.known, desc != nullptr) << c.name << " in key " << c.key;
    // The size is looked up by name alone, so the bytes have the right length even in a wrong key.
    // A refusal can then come from the key and not from the size.
    size_t size = ExpectedValueSize(c.name);
    std::vector<uint8_t> bytes(size, 0);
    // Both outputs are left out because the result code is all this test needs. It must agree with
    // the catalogue lookup above in each case.
    EXPECT_EQ(c.known ? kDecodeOk : kDecodeUnknown,
              DecodeStoredValueInKey(c.key, c.name, bytes.data(), bytes.size(), NULL, NULL))
        << c.name << " in key " << c.key;
  }
}

// The store reader's JSON element of a value: a row planted in another key
// is "unknown" with its bytes, never a "record"; the same row in its own
// key is decoded.
TEST(ValuePlaces, PlantedRowIsShownAsUnknown) {
  std::vector<uint8_t> row(ExpectedValueSize("FileSystem000"), 0);
  PutText(row, 4, "C:");
  // The same name and bytes are written under both keys, so any difference in the JSON comes from
  // the key.
  for (uint32_t key : {kKeyHost, kKeyFileSystem}) {
    OutText json;
    OutInitGrowing(&json);
    WriteStoredValueJson(key, "FileSystem000", 3, row.data(), row.size(), 1, &json);
    JsonValue tree;
    ASSERT_TRUE(JsonParser::Parse(std::string(json.data, json.length), &tree)) << json.data;
    // This line and the next together demand exactly one of the two members: "record" in the file
    // system key, "unknown" in the host key.
    EXPECT_EQ(key == kKeyFileSystem, tree.Get("record") != nullptr) << json.data;
    EXPECT_EQ(key == kKeyHost, tree.Get("unknown") != nullptr) << json.data;
    // A growing output owns memory of its own, so each turn of the loop frees what it started.
    OutFree(&json);
  }
}

// Whole "values" arrays of long and odd names (255 bytes of 0xE9, of 0x01,
// of quotes) parse, and every name comes back byte for byte.
TEST(ValueJson, LongOddNamesGiveWholeDocuments) {
  std::vector<std::string> names = {std::string(255, '\xE9'), std::string(255, '\x01'),
                                    std::string(255, '"'), "FileSystem000", std::string(255, '\\')};
  std::vector<uint8_t> row(ExpectedValueSize("FileSystem000"), 0x41);
  OutText json;
  OutInitGrowing(&json);
  // WriteStoredValueJson gives single elements, so the brackets around them are written by hand to
  // form a whole document. Its flag for the first element, i == 0 in the loop, keeps the commas
  // right.
  OutPuts(&json, "{\"keys\":[{\"values\":[");
  for (size_t i = 0; i < names.size(); i++)
    WriteStoredValueJson(kKeyFileSystem, names[i].c_str(), 3, row.data(), row.size(), i == 0, &json);
  OutPuts(&json, "]}]}");
  ASSERT_FALSE(json.truncated);
  JsonValue tree;
  ASSERT_TRUE(JsonParser::Parse(std::string(json.data, json.length), &tree)) << json.data;
  const JsonValue* values = tree.Get("keys")->items[0].Get("values");
  ASSERT_EQ(names.size(), values->items.size());
  // Comparing by index checks the order as well as the bytes: the values must come out as they
  // were written.
  for (size_t i = 0; i < names.size(); i++) EXPECT_EQ(names[i], values->items[i].Get("name")->text) << i;
  OutFree(&json);
}
