// The task list block of the running-software monitor taken apart on
// hand-built bytes: lower-cased, sorted and each name kept once. No
// Windows header: these cases also run natively under the sanitizers,
// which catch any read past an input.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "contract/software.h"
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

}  // namespace
