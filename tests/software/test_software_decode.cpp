// The store reader's view of a "SoftwareRunning" row: which value names are
// rows, the state pair and the monitor flags in words, in text and in
// JSON. Rows are decoded from guarded buffers, so a read past the value
// crashes the test. Builds natively too, under the sanitizers.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "contract/software.h"
#include "decode_helpers.h"

namespace {

// Builds the 784-byte row by offset, not through the record's fields: index in bytes 0 to 3, low
// byte first, then state, previous state and flags in one byte each, and the name from byte 7.
// Index 10 gives 0A 00 00 00.
std::vector<uint8_t> Row(uint32_t index, uint8_t state, uint8_t previous, uint8_t flags,
                         const std::string& name) {
  std::vector<uint8_t> b(sizeof(SoftwareRunningRecord), 0);
  PutLe32(b, 0, index);
  b[4] = state;
  b[5] = previous;
  b[6] = flags;
  // The copy stops at the 777 bytes left after offset 7. A shorter name is ended by the zeros
  // already in the buffer; one of 777 or more leaves no NUL.
  memcpy(b.data() + 7, name.data(), name.size() < 777 ? name.size() : 777);
  return b;
}

// A missing or non-boolean member fails the test here and then reads as false, so a caller
// expecting false cannot pass by its absence.
bool JsonBool(const JsonValue& tree, const char* name) {
  const JsonValue* v = tree.Get(name);
  EXPECT_TRUE(v != nullptr && v->kind == JsonValue::kBool) << name;
  return v != nullptr && v->boolean;
}

// A row name needs at least three hex digits after the prefix, whose case does not matter: 00A and
// 1000 pass, 00 and 00G do not. The expected size follows the same rule: 784 (4 + 3 + 777) for a
// row name, 0 for the bare prefix.
TEST(SoftwareRunningDecode, RowNamesArePrefixAndHexIndex) {
  EXPECT_TRUE(IsSoftwareRunningRowName("SoftwareRunning000"));
  EXPECT_TRUE(IsSoftwareRunningRowName("SoftwareRunning00A"));
  EXPECT_TRUE(IsSoftwareRunningRowName("softwarerunning1000"));
  EXPECT_FALSE(IsSoftwareRunningRowName("SoftwareRunning"));
  EXPECT_FALSE(IsSoftwareRunningRowName("SoftwareRunning00"));
  EXPECT_FALSE(IsSoftwareRunningRowName("SoftwareRunning00G"));
  EXPECT_FALSE(IsSoftwareRunningRowName("SoftwareRunningTrap"));
  EXPECT_FALSE(IsSoftwareRunningRowName("Software"));
  EXPECT_FALSE(IsSoftwareRunningRowName(NULL));
  EXPECT_EQ(ExpectedValueSize("SoftwareRunning012"), 784u);
  EXPECT_EQ(ExpectedValueSize("SoftwareRunning"), 0u);
}

struct PairCase {
  uint8_t state, previous;
  const char* stateWord;
  const char* change;
};

// The state word depends on the current state alone, the change on both bytes. So 1 after 9 still
// reads "running" while its pair is unknown.
TEST(SoftwareRunningDecode, StatePairsInWords) {
  const PairCase cases[] = {
      {1, 1, "running", "running"},
      {1, 2, "running", "started"},
      {2, 1, "not running", "stopped"},
      {2, 2, "not running", "still stopped"},
      {1, 0, "running", "running, first seen"},
      {2, 0, "not running", "not running, first seen"},
      {0, 0, "not yet seen", "not yet seen"},
      {7, 1, "unknown state", "unknown state pair"},
      {1, 9, "running", "unknown state pair"},
  };
  for (const PairCase& c : cases) {
    Decoded d = Decode("SoftwareRunning003", Row(3, c.state, c.previous, 0, "a.exe"));
    ASSERT_EQ(d.result, kDecodeOk);
    // The JSON checks below read the parsed tree, so a failed parse ends the test first.
    ASSERT_TRUE(d.jsonParses);
    EXPECT_EQ(JsonText(d.tree, "stateMeaning"), c.stateWord);
    EXPECT_EQ(JsonText(d.tree, "change"), c.change);
    EXPECT_TRUE(HasLine(d.text, "state: " + std::to_string(c.state) + " (" + c.stateWord + "), previous " +
                                    std::to_string(c.previous) + ": " + c.change))
        << d.text;
  }
}

struct FlagCase {
  uint8_t flags;
  bool start, stop, kept;
  const char* line;
};

// Traps and keeping the row are separate answers: 0x34 and 0x80 ask for no trap yet keep the row,
// while 0x30, though not zero, does neither. Only a zero byte is worded as not monitored.
TEST(SoftwareRunningDecode, MonitorFlagsAsStartAndStop) {
  const FlagCase cases[] = {
      {0, false, false, false, "monitor flags: 0 (not monitored)"},
      {'1', true, false, true, "monitor flags: 0x31: start trap, row kept while not running"},
      {'2', false, true, true, "monitor flags: 0x32: stop trap, row kept while not running"},
      {'3', true, true, true, "monitor flags: 0x33: start and stop traps, row kept while not running"},
      {'4', false, false, true, "monitor flags: 0x34: no traps, row kept while not running"},
      {'0', false, false, false, "monitor flags: 0x30: no traps"},
      {0x80, false, false, true, "monitor flags: 0x80: no traps, row kept while not running"},
  };
  for (const FlagCase& c : cases) {
    Decoded d = Decode("SoftwareRunning000", Row(0, 1, 1, c.flags, "notepad.exe"));
    ASSERT_EQ(d.result, kDecodeOk);
    ASSERT_TRUE(d.jsonParses);
    EXPECT_EQ(JsonBool(d.tree, "startTrap"), c.start) << (int)c.flags;
    EXPECT_EQ(JsonBool(d.tree, "stopTrap"), c.stop) << (int)c.flags;
    EXPECT_EQ(JsonBool(d.tree, "monitored"), c.kept) << (int)c.flags;
    // JSON carries the byte as a plain number, 49 for '1', where the text line shows 0x31.
    EXPECT_EQ(JsonNumber(d.tree, "monitorFlags"), c.flags);
    EXPECT_TRUE(HasLine(d.text, c.line)) << d.text;
  }
}

TEST(SoftwareRunningDecode, NameAndIndexWithinTheRow) {
  // The suffix 00A and the stored index 10 are the same number; the output shows it in decimal.
  Decoded d = Decode("SoftwareRunning00A", Row(10, 2, 1, '3', "notepad.exe"));
  ASSERT_EQ(d.result, kDecodeOk);
  ASSERT_TRUE(d.jsonParses);
  EXPECT_EQ(JsonText(d.tree, "record"), "SoftwareRunning");
  EXPECT_EQ(JsonText(d.tree, "name"), "notepad.exe");
  EXPECT_EQ(JsonNumber(d.tree, "index"), 10);
  EXPECT_TRUE(HasLine(d.text, "name: notepad.exe"));
  EXPECT_TRUE(HasLine(d.text, "index: 10"));
  // A name that fills all 777 bytes without a NUL is read within them.
  std::string full(777, 'z');
  d = Decode("SoftwareRunning000", Row(0, 1, 0, 0, full));
  ASSERT_TRUE(d.jsonParses);
  EXPECT_EQ(JsonText(d.tree, "name"), full);
  // A row of the wrong size is reported as such.
  std::vector<uint8_t> shorter = Row(0, 1, 0, 0, "a.exe");
  // The byte cut off is zero padding behind the short name, so the size is the only thing wrong
  // with this row.
  shorter.resize(783);
  d = Decode("SoftwareRunning000", shorter);
  EXPECT_EQ(d.result, kDecodeBadSize);
  EXPECT_TRUE(HasLine(d.text, "SoftwareRunning: 783 bytes, expected 784")) << d.text;
}

}  // namespace
