// The "ProcMon" setting, the monitor flags of a name listed twice, the
// string table block and the trap text, taken apart on hand-built bytes.
// No Windows header: these cases also run natively under the sanitizers,
// which catch any read past an input.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "contract/software.h"
#include "software/procmon.h"

namespace {

// ---- "ProcMon" ------------------------------------------------------------------

using Entries = std::vector<std::pair<int, std::string>>;

int Collect(uint8_t flags, const char* name, void* context) {
  ((Entries*)context)->push_back({flags, name});
  return 1;
}

// The data goes into a buffer of exactly its size.
Entries Walk(const std::string& data) {
  std::vector<uint8_t> exact(data.begin(), data.end());
  Entries entries;
  uint32_t n = WalkProcMonData(exact.empty() ? NULL : exact.data(), exact.size(), Collect, &entries);
  EXPECT_EQ(n, entries.size());
  return entries;
}

struct ProcMonCase {
  const char* what;
  std::string data;
  Entries entries;
};

TEST(ProcMonData, EntriesInTheOrderOfTheSettingWithinItsBytes) {
  const std::string name776(776, 'n');
  const ProcMonCase cases[] = {
      {"multi-string with its closing empty string", std::string("1notepad.exe\0" "3calc.exe\0\0", 24),
       {{'1', "notepad.exe"}, {'3', "calc.exe"}}},
      {"names are lower-cased", std::string("2NotePad.EXE\0\0", 14), {{'2', "notepad.exe"}}},
      {"a flag alone stands for System", std::string("3\0" "1x.exe\0\0", 10),
       {{'3', "system"}, {'1', "x.exe"}}},
      {"the closing empty string missing", std::string("1a.exe\0" "2b.exe\0", 14),
       {{'1', "a.exe"}, {'2', "b.exe"}}},
      {"the last NUL missing too", std::string("1a.exe\0" "2b.exe", 13),
       {{'1', "a.exe"}, {'2', "b.exe"}}},
      {"a flag alone at the very end", std::string("1a.exe\0" "3", 8),
       {{'1', "a.exe"}, {'3', "system"}}},
      {"nothing after the closing empty string is read",
       std::string("1a.exe\0\0" "2b.exe\0\0", 16), {{'1', "a.exe"}}},
      {"only the closing empty string", std::string("\0", 1), {}},
      {"no data", std::string(), {}},
      {"a name longer than 776 characters is cut",
       "1" + std::string(900, 'N') + std::string("\0\0", 2), {{'1', name776}}},
      {"a name of exactly 776 characters", "4" + name776, {{'4', name776}}},
      {"any byte is a flag", std::string("\x80" "k.exe\0\0", 8), {{0x80, "k.exe"}}},
  };
  for (const ProcMonCase& c : cases) {
    EXPECT_EQ(Walk(c.data), c.entries) << c.what;
  }
}

int StopAfterFirst(uint8_t flags, const char* name, void* context) {
  Collect(flags, name, context);
  return 0;
}

TEST(ProcMonData, VisitorStopsTheWalk) {
  std::string data("1a.exe\0" "2b.exe\0\0", 15);
  Entries entries;
  EXPECT_EQ(WalkProcMonData((const uint8_t*)data.data(), data.size(), StopAfterFirst, &entries), 1u);
  EXPECT_EQ(entries, (Entries{{'1', "a.exe"}}));
}

// ---- Monitor flags ----------------------------------------------------------------

TEST(MonitorFlags, OnlyTheLowFourBitsChooseTheTraps) {
  const uint8_t both = kMonitorStartTrap | kMonitorStopTrap;
  const struct {
    uint8_t flags;
    uint8_t traps;
  } cases[] = {
      {'1', kMonitorStartTrap}, {'2', kMonitorStopTrap}, {'3', both}, {'0', 0}, {'4', 0},
      {'9', 0}, {'A', kMonitorStartTrap}, {0x81, kMonitorStartTrap}, {0x8F, 0}, {0, 0},
      {0xF3, both},
  };
  for (const auto& c : cases) EXPECT_EQ(MonitorTrapsAsked(c.flags), c.traps) << (int)c.flags;
}

// A name listed twice: the merged flags ask for every trap either entry
// asks for, and keep the row when either keeps it. OR-ing the characters
// would turn "1" and "4" into "5", "1" and "6" into "7", and "2" and "5"
// into "7": none of them asks for a trap.
TEST(MonitorFlags, NameListedTwiceHasTheTrapsOfBoth) {
  const struct {
    uint8_t had;
    uint8_t listed;
    uint8_t merged;
  } cases[] = {
      {'1', '4', '1'}, {'4', '1', '1'}, {'1', '6', '1'}, {'2', '5', '2'}, {'5', '2', '2'},
      {'1', '2', '3'}, {'2', '1', '3'}, {'3', '1', '3'}, {'1', '1', '1'}, {'2', '3', '3'},
      {'1', '0', '1'}, {'0', '2', '2'},
      // No traps asked: the row is kept when either keeps it.
      {'4', '5', '4'}, {'0', '4', '4'}, {'4', '0', '4'}, {'0', '0', '0'},
      // Other bytes: the upper bits of the first entry stay.
      {0x81, '2', 0x83}, {'A', '2', 'C'}, {0x80, '0', 0x80}, {'0', 0x80, 0x80},
  };
  for (const auto& c : cases) {
    uint8_t merged = MergeMonitorFlags(c.had, c.listed);
    EXPECT_EQ(merged, c.merged) << (int)c.had << " + " << (int)c.listed;
    EXPECT_EQ(MonitorTrapsAsked(merged), MonitorTrapsAsked(c.had) | MonitorTrapsAsked(c.listed))
        << (int)c.had << " + " << (int)c.listed;
  }
}

// ---- String table block and trap text -------------------------------------------

// A string table block: 16 counted UTF-16LE strings.
std::vector<uint8_t> StringBlock(const std::vector<std::u16string>& strings) {
  std::vector<uint8_t> block;
  for (size_t i = 0; i < 16; i++) {
    std::u16string s = i < strings.size() ? strings[i] : u"";
    block.push_back((uint8_t)s.size());
    block.push_back((uint8_t)(s.size() >> 8));
    for (char16_t c : s) {
      block.push_back((uint8_t)c);
      block.push_back((uint8_t)(c >> 8));
    }
  }
  return block;
}

TEST(TrapStrings, StringOfTheBlockOrNothing) {
  std::vector<uint8_t> block =
      StringBlock({u"", u"Process %s has started.", u"Process %s has stopped.", u"caf\u00e9"});
  char buffer[260];
  EXPECT_EQ(CopyStringFromBlock(block.data(), block.size(), 1, buffer, sizeof buffer), 23u);
  EXPECT_STREQ(buffer, "Process %s has started.");
  EXPECT_EQ(CopyStringFromBlock(block.data(), block.size(), 2, buffer, sizeof buffer), 23u);
  EXPECT_STREQ(buffer, "Process %s has stopped.");
  EXPECT_EQ(CopyStringFromBlock(block.data(), block.size(), 3, buffer, sizeof buffer), 4u);
  EXPECT_STREQ(buffer, "caf?");
  EXPECT_EQ(CopyStringFromBlock(block.data(), block.size(), 0, buffer, sizeof buffer), 0u);
  EXPECT_EQ(CopyStringFromBlock(block.data(), block.size(), 16, buffer, sizeof buffer), 0u);
  // The buffer bounds the copy.
  char small[8];
  EXPECT_EQ(CopyStringFromBlock(block.data(), block.size(), 1, small, sizeof small), 7u);
  EXPECT_STREQ(small, "Process");
  // A block cut inside string 2, or whose length word runs past its end.
  std::vector<uint8_t> cut(block.begin(), block.begin() + 2 + 2 + 46 + 2 + 10);
  EXPECT_EQ(CopyStringFromBlock(cut.data(), cut.size(), 1, buffer, sizeof buffer), 23u);
  EXPECT_EQ(CopyStringFromBlock(cut.data(), cut.size(), 2, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
  std::vector<uint8_t> odd = {0, 0, 0xFF, 0xFF, 'a', 0};
  EXPECT_EQ(CopyStringFromBlock(odd.data(), odd.size(), 1, buffer, sizeof buffer), 0u);
  std::vector<uint8_t> one = {0};
  EXPECT_EQ(CopyStringFromBlock(one.data(), one.size(), 0, buffer, sizeof buffer), 0u);
}

std::string Format(const std::string& format, const std::string& name, size_t outSize = 254) {
  std::vector<char> out(outSize, 'X');
  size_t n = FormatTrapText(out.data(), out.size(), format.c_str(), format.size() + 1, name.c_str(),
                            name.size() + 1);
  EXPECT_EQ(n, strlen(out.data()));
  return std::string(out.data());
}

TEST(TrapText, NameIsNeverAFormatAndTheTextIsBounded) {
  EXPECT_EQ(Format("Process %s has started.", "notepad.exe"), "Process notepad.exe has started.");
  EXPECT_EQ(Format("Process %s has stopped.", "%n%s%x.exe"), "Process %n%s%x.exe has stopped.");
  EXPECT_EQ(Format("100%% of %s, then %s and %d", "a"), "100% of a, then %s and %d");
  EXPECT_EQ(Format("no name here", "a"), "no name here");
  EXPECT_EQ(Format("ends in %", "a"), "ends in %");
  // At most 253 characters from a 254-byte buffer, whatever the name's length.
  std::string text = Format("Process %s has started.", std::string(776, 'n'));
  EXPECT_EQ(text.size(), 253u);
  EXPECT_EQ(text, "Process " + std::string(245, 'n'));
  EXPECT_EQ(Format("%s", "abc", 1), "");
}

}  // namespace
