// The value rules of SubServiceSetData, natively under the sanitizers: which
// requests are acted on, and what text each takes from its octet string.
#include <string.h>

#include <string>

#include <gtest/gtest.h>

#include "frame/setvalue.h"

namespace {

// An octet-string value over bytes (not NUL-terminated by itself).
SetRequestValue Octets(const std::string& bytes) {
  SetRequestValue value;
  memset(&value, 0, sizeof value);
  value.asnType = kAsnOctetString;
  // The value only points into the caller's string, which must outlive every read of the bytes.
  value.stream = (const uint8_t*)bytes.data();
  value.length = (uint32_t)bytes.size();
  return value;
}

TEST(SetValue, OnlyReadableValuesAreTaken) {
  EXPECT_FALSE(IsReadableSetValue(NULL));
  SetRequestValue value = Octets("");
  value.stream = NULL;
  EXPECT_TRUE(IsReadableSetValue(&value)) << "no bytes and a length of 0";
  value.length = 1;
  EXPECT_FALSE(IsReadableSetValue(&value)) << "a length with no bytes behind it";
  // The length is still 1 and the pointer still null, so only the type makes this value
  // acceptable.
  value.asnType = 2;
  EXPECT_TRUE(IsReadableSetValue(&value)) << "an integer carries no bytes to read";
}

// The result is the number of characters without the NUL, and 0 means refused. The cases cover the
// four known ids with type 4, unknown ids with type 4, and known ids with a wrong type; 0x44
// contains the bits of 4, so the type has to match as a whole.
TEST(SetValue, EachIdTakesItsRoomAndOthersAreRefused) {
  struct Case {
    uint32_t id;
    uint8_t type;
    size_t chars;
  } cases[] = {
      {1120, 4, 255}, {1127, 4, 15}, {1142, 4, 64}, {1143, 4, 512},
      {1121, 4, 0},   {0, 4, 0},     {0xFFFFFFFF, 4, 0},
      {1120, 2, 0},   {1127, 5, 0},  {1142, 0x44, 0}, {1143, 0, 0},
  };
  for (const Case& c : cases) {
    SetRequestValue value = Octets("x");
    value.asnType = c.type;
    EXPECT_EQ(SetRequestTextChars(c.id, &value), c.chars) << "id " << c.id << " type " << (int)c.type;
  }
}

TEST(SetValue, CopyStopsAtLengthRoomOrNul) {
  struct Case {
    std::string bytes;
    uint32_t length;  // the length the value claims, at most bytes.size()
    size_t maxChars;
    std::string taken;
  } cases[] = {
      {std::string(300, 'a'), 300, 255, std::string(255, 'a')},
      {"abcdefghij", 10, 255, "abcdefghij"},
      {"ABCDEFGHIJKLMNOPQRST", 20, 15, "ABCDEFGHIJKLMNO"},
      {"", 0, 64, ""},
      {std::string(100, 'r'), 100, 64, std::string(64, 'r')},
      {std::string(600, 'd'), 600, 512, std::string(512, 'd')},
      {std::string("ab\0cd", 5), 5, 255, "ab"},
      {"abcdef", 3, 255, "abc"},
  };
  for (const Case& c : cases) {
    SetRequestValue value = Octets(c.bytes);
    // Replaces the length set by Octets: "abcdef" with a length of 3 must give "abc", although
    // more bytes follow.
    value.length = c.length;
    // One more than the room, for the NUL; the zero fill makes any stray byte visible.
    std::string field(c.maxChars + 1, '\0');
    CopySetRequestText(field.data(), &value, c.maxChars);
    EXPECT_EQ(std::string(field.c_str()), c.taken) << "from " << c.bytes.size() << " bytes";
    // The comparison above stops at the first NUL. For "ab\0cd" it would pass even if "cd" had
    // been copied too; searching from offset 2 finds it.
    EXPECT_EQ(field.find_first_not_of('\0', c.taken.size()), std::string::npos)
        << "nothing is written after the text";
  }
}

}  // namespace
