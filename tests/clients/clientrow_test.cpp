// The client row builder on the texts of client files: the hex pair rule,
// the field layout of each key, texts outside the formats, and a seeded
// random walk that checks no decoder reads past its text or writes outside
// its field. Texts lie flush against a guard (a no-access page under Wine, a
// heap block's end under AddressSanitizer). No Windows header of its own, so
// it builds natively too.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "clients/clientrow.h"
#include "guarded.h"

namespace {

using ByteVec = std::vector<uint8_t>;

// A row between two canary blocks, so that a write outside the row shows.
struct FencedRow {
  uint8_t before[32];
  ClientRow row;
  uint8_t after[32];
};

FencedRow FreshRow() {
  FencedRow f;
  memset(f.before, 0xA5, sizeof f.before);
  memset(f.after, 0x5A, sizeof f.after);
  PrepareClientRow(&f.row);
  return f;
}

void ExpectFencesIntact(const FencedRow& f) {
  for (uint8_t b : f.before) ASSERT_EQ(b, 0xA5);
  for (uint8_t b : f.after) ASSERT_EQ(b, 0x5A);
}

ByteVec RowBytes(const ClientRow& row, size_t from, size_t to) {
  const uint8_t* p = (const uint8_t*)&row;
  return ByteVec(p + from, p + to);
}

// Runs a decoder on a copy of text that ends flush against the guard.
template <typename Fill>
void FillGuarded(ClientRow* row, const std::string& text, Fill fill) {
  GuardedBytes guarded((const uint8_t*)text.data(), text.size());
  fill(row, (const char*)guarded.data(), text.size());
}

TEST(HexPairs, DigitsOfEveryKindAndTheModuloRule) {
  const struct {
    const char* text;
    ByteVec bytes;
  } cases[] = {
      {"00", {0x00}},
      {"0A1b", {0x0A, 0x1B}},
      {"FFff", {0xFF, 0xFF}},
      {"C0A80101", {0xC0, 0xA8, 0x01, 0x01}},
      {"G0", {0x00}},           // 'G' counts 16: 16 * 16 is 0 modulo 256
      {"zz", {0x53}},           // 'z' counts 35: 35 * 16 + 35 = 595, 83 modulo 256
      {"-1", {(uint8_t)(((uint8_t)('-' - 87)) * 16 + 1)}},
      {"", {}},
      {"A", {}},                // a single digit makes no byte
      {"ABC", {0xAB}},          // nor does a last one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[8];
    memset(out, 0xEE, sizeof out);
    size_t n = strlen(c.text);
    GuardedBytes text((const uint8_t*)c.text, n);
    size_t written = DecodeHexPairs((const char*)text.data(), n, out, sizeof out);
    EXPECT_EQ(ByteVec(out, out + written), c.bytes);
    for (size_t i = written; i < sizeof out; i++) EXPECT_EQ(out[i], 0xEE);
  }
}

TEST(HexPairs, StopsAtTheRoomOfTheFieldAndAtANul) {
  uint8_t out[4];
  memset(out, 0, sizeof out);
  EXPECT_EQ(DecodeHexPairs("0102030405060708", 16, out, 3), 3u);
  EXPECT_EQ(ByteVec(out, out + 4), ByteVec({1, 2, 3, 0}));
  const char withNul[] = "0102\0" "0304";
  memset(out, 0, sizeof out);
  EXPECT_EQ(DecodeHexPairs(withNul, sizeof withNul - 1, out, sizeof out), 2u);
  EXPECT_EQ(DecodeHexPairs("0102", 0, out, sizeof out), 0u);
  EXPECT_EQ(DecodeHexPairs("0102", 4, out, 0), 0u);
}

TEST(ClientRowBuilder, FreshRowHoldsTheUnsetMarks) {
  FencedRow f = FreshRow();
  ByteVec expected(100, 0);
  for (size_t i = 20; i < 40; i++) expected[i] = 0xFF;
  EXPECT_EQ(RowBytes(f.row, 0, 100), expected);
}

TEST(ClientRowBuilder, IpxNetworkFirstThenNode) {
  const struct {
    const char* text;
    ByteVec field;  // offsets 20 to 29
  } cases[] = {
      {"0000C0A80101@00000001", {0, 0, 0, 1, 0, 0, 0xC0, 0xA8, 1, 1}},
      {"FFFFFFFFFFFF@FFFFFFFF", ByteVec(10, 0xFF)},
      // Only the network part: the node stays unset.
      {"@00000001", {0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // Nothing after the "@": the node lands at offset 20.
      {"0000C0A80101@", {0, 0, 0xC0, 0xA8, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF}},
      // No "@": no IPX address in the known form; the field stays unset.
      {"0000C0A80101", ByteVec(10, 0xFF)},
      // Odd digit counts on both sides: the last single digit of each side
      // is not decoded.
      {"0000C0A801012@000000013", {0, 0, 0, 1, 0, 0, 0xC0, 0xA8, 1, 1}},
      {"123@45678", {0x45, 0x67, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // Too many digits: the network part takes what fits, the node the rest.
      {"AAAAAAAAAAAAAAAAAAAA@0102030405060708090A0B0C", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"0102030405060708090A0B@0102", {1, 2, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"", ByteVec(10, 0xFF)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FencedRow f = FreshRow();
    FencedRow untouched = f;
    FillGuarded(&f.row, c.text, FillClientIpx);
    EXPECT_EQ(RowBytes(f.row, 20, 30), c.field);
    EXPECT_EQ(RowBytes(f.row, 0, 20), RowBytes(untouched.row, 0, 20));
    EXPECT_EQ(RowBytes(f.row, 30, 100), RowBytes(untouched.row, 30, 100));
    ExpectFencesIntact(f);
  }
}

TEST(ClientRowBuilder, CommunityBytesAndTheirCount) {
  const struct {
    const char* text;
    ByteVec bytes;  // offsets 34 onward, as far as shown
    uint8_t count;
  } cases[] = {
      {"5A1C3E7B9D40", {0x5A, 0x1C, 0x3E, 0x7B, 0x9D, 0x40, 0, 0}, 6},
      {"", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 0},
      {"0102", {1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 2},
      {"01020", {1, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}, 2},
      {"0102030405060708", {1, 2, 3, 4, 5, 6, 7, 8}, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    FencedRow f = FreshRow();
    FillGuarded(&f.row, c.text, FillClientCommunity);
    EXPECT_EQ(RowBytes(f.row, 34, 34 + c.bytes.size()), c.bytes);
    EXPECT_EQ(f.row.communityLength, c.count);
    ExpectFencesIntact(f);
  }
  // The longest text a client file can give (47 characters) and a longer
  // one: never past offset 82.
  std::string longest(200, '7');
  FencedRow f = FreshRow();
  FillGuarded(&f.row, longest, FillClientCommunity);
  EXPECT_EQ(f.row.communityLength, 49);
  EXPECT_EQ(RowBytes(f.row, 34, 83), ByteVec(49, 0x77));
  EXPECT_EQ(RowBytes(f.row, 84, 100), ByteVec(16, 0));
  ExpectFencesIntact(f);
}

TEST(ClientRowBuilder, GuidInTextOrderAndNeverPastTheRow) {
  FencedRow f = FreshRow();
  FillGuarded(&f.row, "00112233445566778899AABBCCDDEEFF", FillClientGuid);
  EXPECT_EQ(RowBytes(f.row, 84, 100), ByteVec({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                                0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}));
  f = FreshRow();
  FillGuarded(&f.row, std::string(64, '1'), FillClientGuid);
  EXPECT_EQ(RowBytes(f.row, 84, 100), ByteVec(16, 0x11));
  ExpectFencesIntact(f);
  f = FreshRow();
  FillGuarded(&f.row, "", FillClientGuid);
  EXPECT_EQ(RowBytes(f.row, 84, 100), ByteVec(16, 0));
}

TEST(ClientRowBuilder, CommunitySettingTextAndComputerNames) {
  const struct {
    const char* text;
    bool community;
  } communities[] = {
      {"5A1C3E7B9D40", true}, {"abcdef012345", true}, {"5A1C3E7B9D4", false},
      {"5A1C3E7B9D401", false}, {"5A1C3E7B9D4G", false}, {"", false}, {"5A1C3E 7B9D4", false},
  };
  for (const auto& c : communities) {
    GuardedBytes text((const uint8_t*)c.text, strlen(c.text));
    EXPECT_EQ(IsCommunityText((const char*)text.data(), strlen(c.text)), c.community) << c.text;
  }
  const struct {
    const char* name;
    bool taken;
  } names[] = {{"HOST7", true}, {"Unknown", false}, {"unknown", true}, {"UNKNOWN", true},
               {"", false}, {"Unknown2", true}, {"Unknow", true}};
  for (const auto& n : names) {
    GuardedBytes text((const uint8_t*)n.name, strlen(n.name));
    EXPECT_EQ(IsClientNameTaken((const char*)text.data(), strlen(n.name)), n.taken) << n.name;
  }
}

// Seeded random texts from an alphabet of hex digits, "@", other printable
// characters and NULs, fed to every decoder: the bytes outside each field,
// the row's fences, and the community count must come out right.
TEST(ClientRowBuilder, RandomTextsStayInsideTheirFields) {
  static const char kAlphabet[] = "0123456789ABCDEFabcdef@@@xyz -.:\x7f\x80\xff";
  uint32_t seed = 0x2545F491u;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    return seed;
  };
  for (int round = 0; round < 3000; round++) {
    std::string text(next() % 70, ' ');
    for (char& c : text) c = kAlphabet[next() % (sizeof kAlphabet - 1)];
    if (next() % 8 == 0 && !text.empty()) text[next() % text.size()] = 0;
    FencedRow f = FreshRow();
    FencedRow before = f;
    switch (round % 3) {
      case 0:
        FillGuarded(&f.row, text, FillClientIpx);
        ASSERT_EQ(RowBytes(f.row, 0, 20), RowBytes(before.row, 0, 20));
        ASSERT_EQ(RowBytes(f.row, 30, 100), RowBytes(before.row, 30, 100));
        break;
      case 1:
        FillGuarded(&f.row, text, FillClientCommunity);
        ASSERT_EQ(RowBytes(f.row, 0, 34), RowBytes(before.row, 0, 34));
        ASSERT_EQ(RowBytes(f.row, 84, 100), RowBytes(before.row, 84, 100));
        ASSERT_EQ(f.row.communityLength, strnlen(text.c_str(), text.size()) / 2 > 49
                                             ? 49u
                                             : strnlen(text.c_str(), text.size()) / 2);
        break;
      default:
        FillGuarded(&f.row, text, FillClientGuid);
        ASSERT_EQ(RowBytes(f.row, 0, 84), RowBytes(before.row, 0, 84));
        break;
    }
    ExpectFencesIntact(f);
  }
}

}  // namespace
