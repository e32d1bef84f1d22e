// The store reader's decoding of "FileSystem" rows, fed with hand-built
// bytes from a guarded buffer, so that a read past the row's 284 bytes
// crashes the test. Includes no Windows header: it builds natively too,
// under the sanitizers.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "decode_helpers.h"

namespace {

// Builds row images by hand, hands them to the decoder under a value name, and checks what comes
// back: the result code, the lines of text and the parsed JSON tree. Row gives a well-formed
// image; tests that need a bad or extreme one change its bytes or its size afterwards. The last
// test turns to the value names, which decide whether bytes are decoded as a row at all.
std::vector<uint8_t> Row(uint32_t index, const char* description, uint32_t totalMb,
                         uint32_t usedMb, uint32_t percent, uint32_t totalClusters,
                         uint32_t usedClusters) {
  std::vector<uint8_t> b(284, 0);
  PutLe32(b, 0, index);
  // The description field is bytes 4 to 259; the buffer starts zeroed, so a shorter text is
  // already followed by NULs.
  PutText(b, 4, description);
  PutLe32(b, 260, totalMb);
  PutLe32(b, 264, usedMb);
  // The word at 268 is skipped and stays zero, so the percentage sits at 272 and not right after
  // the used size.
  PutLe32(b, 272, percent);
  PutLe32(b, 276, totalClusters);
  PutLe32(b, 280, usedClusters);
  return b;
}

const JsonValue* Member(const Decoded& d, const char* name) { return d.tree.Get(name); }

TEST(FileSystemRowDecode, MeasuredVolume) {
  Decoded d = Decode("FileSystem000", Row(0, "C:System [NTFS]", 40960, 30720, 75, 10485760, 7864320));
  ASSERT_EQ(d.result, kDecodeOk);
  EXPECT_TRUE(HasLine(d.text, "row: 0"));
  EXPECT_TRUE(HasLine(d.text, "volume: C:System [NTFS]"));
  EXPECT_TRUE(HasLine(d.text, "total size: 40960 MB"));
  EXPECT_TRUE(HasLine(d.text, "used size: 30720 MB"));
  EXPECT_TRUE(HasLine(d.text, "percent used: 75 %"));
  EXPECT_TRUE(HasLine(d.text, "total clusters: 10485760"));
  EXPECT_TRUE(HasLine(d.text, "used clusters: 7864320"));
  // The word at 268 is zero here, and a zero there must not produce a line of its own.
  EXPECT_EQ(d.text.find("reserved"), std::string::npos);
  ASSERT_TRUE(d.jsonParses);
  ASSERT_NE(Member(d, "description"), nullptr);
  EXPECT_EQ(Member(d, "description")->text, "C:System [NTFS]");
  ASSERT_NE(Member(d, "totalMb"), nullptr);
  EXPECT_EQ(Member(d, "totalMb")->number, 40960);
  EXPECT_EQ(Member(d, "percentUsed")->number, 75);
  EXPECT_EQ(Member(d, "usedClusters")->number, 7864320);
  ASSERT_NE(Member(d, "measured"), nullptr);
  // The kind is checked as well, so that a number or a string in place of true or false fails.
  EXPECT_EQ(Member(d, "measured")->kind, JsonValue::kBool);
  EXPECT_TRUE(Member(d, "measured")->boolean);
}

TEST(FileSystemRowDecode, UnmeasuredVolumeShowsNotAvailable) {
  const uint32_t na = 0xFFFFFFFFu;
  Decoded d = Decode("FileSystem001", Row(1, "E: [RAW]", na, na, na, na, na));
  ASSERT_EQ(d.result, kDecodeOk);
  EXPECT_TRUE(HasLine(d.text, "volume: E: [RAW]"));
  EXPECT_TRUE(HasLine(d.text, "total size: n/a (not measured)"));
  EXPECT_TRUE(HasLine(d.text, "percent used: n/a (not measured)"));
  // This is 0xFFFFFFFF in decimal; the search covers the whole text, so it also catches the used
  // size and the two cluster counts, whose lines are not checked above.
  EXPECT_EQ(d.text.find("4294967295"), std::string::npos);
  ASSERT_TRUE(d.jsonParses);
  for (const char* m : {"totalMb", "usedMb", "percentUsed", "totalClusters", "usedClusters"}) {
    ASSERT_NE(Member(d, m), nullptr) << m;
    // An unmeasured figure stays in the object as null; leaving the member out would fail the
    // check before this one.
    EXPECT_EQ(Member(d, m)->kind, JsonValue::kNull) << m;
  }
  ASSERT_NE(Member(d, "measured"), nullptr);
  EXPECT_FALSE(Member(d, "measured")->boolean);
}

TEST(FileSystemRowDecode, DescriptionFillingItsFieldStopsAtTheField) {
  std::vector<uint8_t> row = Row(2, "", 1, 1, 1, 1, 1);
  // The byte after the field, at 260, is 1 from the total size, so a decoder that ran on would
  // show a 257th character.
  memset(row.data() + 4, 'D', 256);  // no NUL within the field
  Decoded d = Decode("FileSystem002", row);
  ASSERT_EQ(d.result, kDecodeOk);
  EXPECT_TRUE(HasLine(d.text, "volume: " + std::string(256, 'D')));
  ASSERT_TRUE(d.jsonParses);
  EXPECT_EQ(Member(d, "description")->text, std::string(256, 'D'));
}

TEST(FileSystemRowDecode, WrongSizeIsReported) {
  std::vector<uint8_t> shortRow = Row(0, "C: [NTFS]", 1, 1, 1, 1, 1);
  // One byte short cuts only the top byte of the used clusters, so the size must match exactly.
  shortRow.resize(283);
  Decoded d = Decode("FileSystem000", shortRow);
  EXPECT_EQ(d.result, kDecodeBadSize);
  EXPECT_NE(d.text.find("283 bytes, expected 284"), std::string::npos);
  EXPECT_TRUE(d.jsonParses);
}

// Three to eight hex digits in either case make a row: "00A" is 10 and "FFFFFFFF" the highest.
// Nine digits, a trailing space or a changed prefix are refused.
TEST(FileSystemRowDecode, RowNamesNeedThreeOrMoreHexDigits) {
  struct Case {
    const char* name;
    int isRow;
    uint32_t row;
  } cases[] = {
      {"FileSystem000", 1, 0},      {"FileSystem00A", 1, 10},  {"filesystem00a", 1, 10},
      {"FileSystem1000", 1, 4096},  {"FILESYSTEMFFFFFFFF", 1, 0xFFFFFFFFu},
      {"FileSystem", 0, 0},         {"FileSystem00", 0, 0},    {"FileSystem00G", 0, 0},
      {"FileSystem000 ", 0, 0},     {"FileSystem100000000", 0, 0},
      {"FileSystems000", 0, 0},     {"XFileSystem000", 0, 0},  {"FileSyst000", 0, 0},
  };
  uint32_t row0 = 0;
  for (const Case& c : cases) {
    // A value that no case expects, so that a parser which accepts a name without storing its
    // number fails, even for row 0.
    uint32_t row = 0x12345678;
    EXPECT_EQ(ParseRowValueName(c.name, "FileSystem", &row), c.isRow) << c.name;
    if (c.isRow) {
      EXPECT_EQ(row, c.row) << c.name;
    }
    EXPECT_EQ(ExpectedValueSize(c.name), c.isRow ? 284u : 0u) << c.name;
  }
  EXPECT_EQ(ParseRowValueName(NULL, "FileSystem", &row0), 0);
  // A name that is no row is not decoded.
  EXPECT_EQ(Decode("FileSystem00", Row(0, "C:", 1, 1, 1, 1, 1)).result, kDecodeUnknown);
}

}  // namespace
