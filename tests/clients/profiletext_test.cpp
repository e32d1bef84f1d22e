// The profile rules over a client file's text, natively under the
// sanitizers. The cases are those the real call was seen to answer under
// Wine (test_profiletext checks the same rules against the call itself).
#include "clients/profiletext.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

// The code units of an ANSI text, byte for byte (as Latin-1).
std::vector<uint16_t> Units(const std::string& text) {
  return std::vector<uint16_t>(text.begin(), text.end());
}

// The value of key in [ClientData], as text, with a buffer of size units.
std::string LookUp(const std::string& file, const char* key, size_t size, const char* def = "Unknown") {
  // The vector holds no terminator after the last unit, so the lookup has only the count to tell
  // it where the text ends. A file without a final line end, such as one closing with
  // "ComputerName=END", depends on this.
  std::vector<uint16_t> text = Units(file);
  // Room for 64 units, so size must not exceed 64; the callers here pass at most 16.
  uint16_t out[64];
  size_t n = LookUpProfileString(text.data(), text.size(), "ClientData", key, def, out, size);
  // The result leaves out the terminating NUL, so it is at most size - 1. A size of 0 could not
  // pass this check, which is why that size is tried in NothingIsWrittenPastTheBuffer instead.
  EXPECT_LT(n, size);
  EXPECT_EQ(out[n], 0u);
  std::string value;
  // Copying by count rather than up to the first NUL keeps a stray NUL inside the value visible as
  // a mismatch.
  for (size_t i = 0; i < n; i++) value += (char)out[i];
  return value;
}

TEST(ProfileText, KeysAreFoundByTheRulesOfTheProfileCall) {
  // The explicit length is needed: built from the literal alone, the string would end at the NUL
  // and be empty.
  const std::string nul("\0", 1);
  const struct {
    const char* what;
    // A std::string, not a pointer, because some texts carry a NUL in the middle and must keep
    // what follows it.
    std::string file;
    const char* key;
    // Counts the terminating NUL: 16 leaves 15 characters, 4 cuts the default to "Unk", and 1
    // leaves an empty string.
    size_t size;
    // "Unknown" is the default of LookUp and means that no value was found; an empty string means
    // that the key was found with nothing after its "=".
    std::string expected;
  } cases[] = {
      {"plain", "[ClientData]\r\nComputerName=HOST\r\n", "ComputerName", 16, "HOST"},
      {"case of A to Z", "[cLIENTdATA]\r\ncomputerNAME=HOST\r\n", "ComputerName", 16, "HOST"},
      {"spaces", " \t[ ClientData\x1a]\x0b\r\n\x0c ComputerName \t= \x1a HOST X \t\r\n", "ComputerName", 16,
       "HOST X"},
      {"no-break space is no space", "[ClientData]\r\nComputerName=\xA0X\xA0\r\n", "ComputerName", 16,
       "\xA0X\xA0"},
      {"a space inside the section name", "[Client Data]\r\nComputerName=NO\r\n", "ComputerName", 16, "Unknown"},
      {"text after the last bracket", "[ClientData] x\r\nComputerName=YES\r\n", "ComputerName", 16, "YES"},
      {"up to the last bracket", "[ClientData]x]\r\nComputerName=NO\r\n", "ComputerName", 16, "Unknown"},
      {"no bracket: a key line", "[ClientData]\r\n[Other\r\nComputerName=IN\r\n", "ComputerName", 16, "IN"},
      {"double quotes", "[ClientData]\r\nComputerName=\"Q\"\r\n", "ComputerName", 16, "Q"},
      {"single quotes", "[ClientData]\r\nComputerName='Q'\r\n", "ComputerName", 16, "Q"},
      {"one quote", "[ClientData]\r\nComputerName=\"Q\r\n", "ComputerName", 16, "\"Q"},
      {"a quote alone", "[ClientData]\r\nComputerName=\"\r\n", "ComputerName", 16, "\""},
      {"two quotes", "[ClientData]\r\nComputerName=\"\"\r\n", "ComputerName", 16, ""},
      // A quoted text of 16 after its first quote loses its last kept
      // character too; one of 17 is cut and keeps its 15.
      {"quotes at the bound", "[ClientData]\r\nComputerName=\"ABCDEFGHIJKLMNO\"\r\n", "ComputerName", 16,
       "ABCDEFGHIJKLMN"},
      {"quotes past the bound", "[ClientData]\r\nComputerName=\"ABCDEFGHIJKLMNOP\"\r\n", "ComputerName", 16,
       "ABCDEFGHIJKLMNO"},
      {"cut to the size", "[ClientData]\r\nComputerName=ABCDEFGHIJKLMNOPQRST\r\n", "ComputerName", 16,
       "ABCDEFGHIJKLMNO"},
      {"a comment is a key", "[ClientData]\r\n;ComputerName=C\r\n", ";ComputerName", 16, "C"},
      {"and hides nothing", "[ClientData]\r\n;ComputerName=C\r\n", "ComputerName", 16, "Unknown"},
      {"the first key counts", "[ClientData]\r\nComputerName=A\r\nComputerName=B\r\n", "ComputerName", 16, "A"},
      {"also without =", "[ClientData]\r\nComputerName\r\nComputerName=B\r\n", "ComputerName", 16, "Unknown"},
      {"the first section counts", "[ClientData]\r\nX=1\r\n[ClientData]\r\nComputerName=B\r\n", "ComputerName", 16,
       "Unknown"},
      {"an empty value", "[ClientData]\r\nComputerName=\r\n", "ComputerName", 16, ""},
      {"= in the value", "[ClientData]\r\nComputerName = =A=B\r\n", "ComputerName", 16, "=A=B"},
      {"LF", "[ClientData]\nComputerName=LF\n", "ComputerName", 16, "LF"},
      {"CR alone ends a line", "[ClientData]\rComputerName=HO\rST\r", "ComputerName", 16, "HO"},
      {"no final line end", "[ClientData]\r\nComputerName=END", "ComputerName", 16, "END"},
      {"a NUL ends a value", "[ClientData]\r\nComputerName=HO" + nul + "ST\r\n", "ComputerName", 16, "HO"},
      {"a NUL ends a name", "[ClientData]\r\nComputerName" + nul + "xx=N\r\n", "ComputerName", 16, "N"},
      {"a NUL ends a section name", "[ClientData" + nul + "x]\r\nComputerName=S\r\n", "ComputerName", 16, "S"},
      {"a NUL starts no section", "[Other]\r\n" + nul + "[ClientData]\r\nComputerName=S\r\n", "ComputerName", 16,
       "Unknown"},
      {"no section", "ComputerName=HOST\r\n", "ComputerName", 16, "Unknown"},
      {"size 1", "[ClientData]\r\nComputerName=HOST\r\n", "ComputerName", 1, ""},
      {"the default cut", "", "ComputerName", 4, "Unk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(LookUp(c.file, c.key, c.size), c.expected);
  }
  // The default loses its trailing spaces and its quotes.
  EXPECT_EQ(LookUp("", "ComputerName", 16, "dd  "), "dd");
  EXPECT_EQ(LookUp("", "ComputerName", 16, "\"dd\""), "dd");
}

TEST(ProfileText, NothingIsWrittenPastTheBuffer) {
  // The 80 digits are longer than the largest buffer tried, so the value is cut at every size and
  // the expected count depends on the size alone.
  std::vector<uint16_t> text = Units("[ClientData]\r\nGUID=\"" + std::string(80, '7') + "\"\r\n");
  // At size 0 not even a NUL may be written, and the check of the untouched units then starts at
  // out[0].
  for (size_t size = 0; size <= 48; size++) {
    uint16_t out[64];
    // Refilled for each size, so that units written in an earlier, smaller round are not mistaken
    // for an overrun or hide one.
    for (uint16_t& u : out) u = 0xA5A5;
    size_t n = LookUpProfileString(text.data(), text.size(), "ClientData", "GUID", "", out, size);
    // Size 0 is handled apart because size - 1 would wrap around in an unsigned type. At size 48
    // the result is 47.
    EXPECT_EQ(n, size == 0 ? 0 : size - 1) << size;
    for (size_t i = size; i < 64; i++) EXPECT_EQ(out[i], 0xA5A5u) << size << " at " << i;
  }
}

TEST(ProfileText, TheEncodingComesFromTheByteOrderMark) {
  const struct {
    // Held with its length, since the case without a mark contains NUL bytes that a plain C string
    // would stop at.
    std::string bytes;
    ProfileEncoding encoding;
    // The number of bytes to skip before the text. Two bytes of the three-byte UTF-8 mark are no
    // mark, so nothing is skipped there.
    size_t mark;
  } cases[] = {
      {"\xEF\xBB\xBFx", kProfileUtf8, 3},
      {"\xEF\xBB", kProfileAnsi, 0},
      {"\xFF\xFE", kProfileUtf16Le, 2},
      {"\xFE\xFF" "a", kProfileUtf16Be, 2},
      {std::string("[\0C\0", 4), kProfileAnsi, 0},  // no mark, no UTF-16
      {"", kProfileAnsi, 0},
  };
  for (const auto& c : cases) {
    // Starts at a value that no case expects, so a mark of 0 must have been written by the call
    // and not merely left over.
    size_t mark = 99;
    EXPECT_EQ(ProfileEncodingOf((const uint8_t*)c.bytes.data(), c.bytes.size(), &mark), c.encoding);
    EXPECT_EQ(mark, c.mark);
  }
  // Both byte orders, and a last odd byte as a unit of its own.
  const uint8_t bytes[] = {0x41, 0x00, 0x00, 0x4E, 0x58};
  uint16_t units[4];
  // Five bytes make (5 + 1) / 2 = 3 units. This is an ASSERT because the units read next are
  // uninitialised if fewer were written.
  ASSERT_EQ(ProfileUnitsFromUtf16(bytes, sizeof bytes, false, units, 4), 3u);
  EXPECT_EQ(units[0], 0x0041u);
  EXPECT_EQ(units[1], 0x4E00u);
  // The lone 0x58 becomes U+FFFD, the replacement character, and not 0x0058.
  EXPECT_EQ(units[2], 0xFFFDu);
  // The same first four bytes read high byte first: 0x41, 0x00 now gives 0x4100 where the other
  // order gave 0x0041.
  ASSERT_EQ(ProfileUnitsFromUtf16(bytes, 4, true, units, 4), 2u);
  EXPECT_EQ(units[0], 0x4100u);
  EXPECT_EQ(units[1], 0x004Eu);
  // With room for one unit the result is 1, the number stored, and not the 3 that the text would
  // need.
  EXPECT_EQ(ProfileUnitsFromUtf16(bytes, sizeof bytes, false, units, 1), 1u);
}

}  // namespace
