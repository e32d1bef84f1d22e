// The outside input of the running-software monitor taken apart on
// hand-built bytes: the task list block, the "ProcMon" data, the string
// table block and the trap text. No Windows header: these cases also run
// natively under the sanitizers, which catch any read past an input.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "contract/software.h"
#include "software/procmon.h"
#include "software/tasknames.h"

namespace {

// A task list block of exactly the given names; a name of 260 bytes or
// more fills its field without a NUL. The block is sized exactly, so a
// sanitizer sees any read past its last entry.
std::vector<uint8_t> Block(const std::vector<std::string>& names) {
  std::vector<uint8_t> block(names.size() * kTaskEntrySize, 0xCC);
  for (size_t i = 0; i < names.size(); i++) {
    uint8_t* entry = block.data() + i * kTaskEntrySize;
    memset(entry, 0, kTaskEntrySize);
    size_t n = names[i].size() < (size_t)kTaskNameSize ? names[i].size() : (size_t)kTaskNameSize;
    memcpy(entry + kTaskNameOffset, names[i].data(), n);
  }
  return block;
}

// The names of the first n entries, each read within its 260 bytes.
std::vector<std::string> Names(std::vector<uint8_t>& block, uint32_t n) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < n; i++) {
    const char* name = TaskEntryName(block.data(), i);
    names.push_back(std::string(name, strnlen(name, kTaskNameSize)));
  }
  return names;
}

struct NormaliseCase {
  const char* what;
  std::vector<std::string> tasks;
  std::vector<std::string> kept;
};

TEST(TaskListNormalisation, LowerCasedSortedAndEachNameOnce) {
  const std::string long260(260, 'Q');
  const std::string long260Lower(260, 'q');
  const NormaliseCase cases[] = {
      {"three instances give one entry",
       {"svchost.exe", "lsass.exe", "svchost.exe", "svchost.exe"},
       {"lsass.exe", "svchost.exe"}},
      {"mixed case gives the lower-case name once",
       {"Notepad.EXE", "notepad.exe", "NOTEPAD.exe"},
       {"notepad.exe"}},
      {"empty names never survive",
       {"", "b.exe", "", "a.exe", ""},
       {"a.exe", "b.exe"}},
      {"only empty names", {"", ""}, {}},
      {"bytes compare unsigned: above 0x7F sorts after z, and only A to Z are lowered",
       {"\xC9t\xC9.exe", "zed.exe", "Abc.exe"},
       {"abc.exe", "zed.exe", "\xC9t\xC9.exe"}},
      {"a name that fills all 260 bytes is read within them",
       {long260, "a.exe", long260},
       {"a.exe", long260Lower}},
  };
  for (const NormaliseCase& c : cases) {
    std::vector<uint8_t> block = Block(c.tasks);
    uint32_t kept = NormalizeTaskList(block.data(), (uint32_t)c.tasks.size());
    EXPECT_EQ(Names(block, kept), c.kept) << c.what;
  }
}

TEST(TaskListNormalisation, EmptyOrMissingBlockKeepsNothing) {
  EXPECT_EQ(NormalizeTaskList(NULL, 5), 0u);
  std::vector<uint8_t> block = Block({"a.exe"});
  EXPECT_EQ(NormalizeTaskList(block.data(), 0), 0u);
}

TEST(TaskListNormalisation, ComparatorLowerCasesBothEntriesInPlace) {
  std::vector<uint8_t> block = Block({"ZETA.exe", "Alpha.EXE"});
  uint8_t* a = block.data();
  uint8_t* b = block.data() + kTaskEntrySize;
  EXPECT_GT(CompareTaskNames(a, b), 0);
  EXPECT_EQ(Names(block, 2), (std::vector<std::string>{"zeta.exe", "alpha.exe"}));
  EXPECT_EQ(CompareTaskNames(a, a), 0);
  // Beyond 260 characters nothing is compared.
  std::string x(300, 'x'), y(300, 'x');
  y[270] = 'y';
  EXPECT_EQ(CompareTaskNameBytes(x.c_str(), y.c_str()), 0);
  y[259] = 'y';
  EXPECT_LT(CompareTaskNameBytes(x.c_str(), y.c_str()), 0);
}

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
