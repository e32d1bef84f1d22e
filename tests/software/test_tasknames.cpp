// The task list block of the running-software monitor taken apart on
// hand-built bytes: lower-cased, sorted and each name kept once. No
// Windows header: these cases also run natively under the sanitizers,
// which catch any read past an input.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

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

// ---- The sort --------------------------------------------------------------------

// Names of every kind the sort must order as the C runtime's sort with the
// comparator does: mixed case, bytes from 0x80 up (which only compare, never
// change case), shared prefixes, many instances of one program, empty names
// and names that fill all 260 bytes; n of them, drawn from a fixed seed.
std::vector<std::string> MixedNames(size_t n, uint32_t seed) {
  static const char* const kStems[] = {"svchost.exe", "SvcHost.EXE", "a", "A", "ab",
                                       "\xC9t\xC9.exe", "\xE9t\xE9.exe", "\x80", "\xFF\xFE",
                                       "Z", "[", "`", "@", "zz", ""};
  std::vector<std::string> names;
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    uint32_t r = seed >> 8;
    std::string name = kStems[r % (sizeof kStems / sizeof kStems[0])];
    switch ((r >> 4) % 4) {
      case 0: break;                                  // the stem alone: many repeats
      case 1: name += std::to_string(r % 97); break;  // a shared prefix
      case 2: name += (char)(0x41 + r % 0xBF); break; // one more byte, any case
      case 3: name = std::string(260, (char)(r % 2 ? 'N' : 0xD1)); break;
    }
    names.push_back(name);
  }
  return names;
}

// The names in the order of the C runtime's qsort through the comparator
// that lower-cases both names, the way the task list was sorted before
// (every name lower-cased first).
std::vector<std::string> ComparatorOrder(const std::vector<std::string>& names) {
  std::vector<uint8_t> block = Block(names);
  for (size_t i = 0; i < names.size(); i++) {
    LowerTaskName(TaskEntryName(block.data(), (uint32_t)i), kTaskNameSize);
  }
  if (!names.empty()) qsort(block.data(), names.size(), kTaskEntrySize, CompareTaskNames);
  return Names(block, (uint32_t)names.size());
}

// Arrangements of the same names that a quicksort must survive.
std::vector<std::vector<std::string>> Arrangements(std::vector<std::string> names) {
  std::vector<std::vector<std::string>> all = {names};
  std::vector<std::string> sorted = ComparatorOrder(names);
  all.push_back(sorted);
  all.push_back(std::vector<std::string>(sorted.rbegin(), sorted.rend()));
  std::vector<std::string> organ;  // ascending, then descending
  for (size_t i = 0; i < sorted.size(); i += 2) organ.push_back(sorted[i]);
  for (size_t i = sorted.size(); i-- > 0;) {
    if (i % 2 == 1) organ.push_back(sorted[i]);
  }
  all.push_back(organ);
  all.push_back(std::vector<std::string>(names.size(), "SVCHOST.exe"));
  return all;
}

TEST(TaskListSort, SameOrderAsTheComparatorSort) {
  const size_t sizes[] = {0, 1, 2, 3, 15, 16, 17, 18, 33, 100, 1000, 3000};
  for (size_t n : sizes) {
    int arrangement = 0;
    for (const std::vector<std::string>& names : Arrangements(MixedNames(n, (uint32_t)n + 7))) {
      SCOPED_TRACE(testing::Message() << n << " names, arrangement " << arrangement++);
      std::vector<std::string> expected = ComparatorOrder(names);

      std::vector<uint8_t> block = Block(names);
      for (size_t i = 0; i < names.size(); i++) {
        LowerTaskName(TaskEntryName(block.data(), (uint32_t)i), kTaskNameSize);
      }
      std::vector<uint8_t> heap = block;
      SortTaskEntries(block.data(), (uint32_t)names.size());
      ASSERT_EQ(Names(block, (uint32_t)names.size()), expected);
      HeapSortTaskEntries(heap.data(), (uint32_t)names.size());
      ASSERT_EQ(Names(heap, (uint32_t)names.size()), expected);

      // The normalisation keeps each non-empty name of that order once.
      std::vector<std::string> kept;
      for (const std::string& name : expected) {
        if (!name.empty() && (kept.empty() || kept.back() != name)) kept.push_back(name);
      }
      std::vector<uint8_t> normalised = Block(names);
      uint32_t count = NormalizeTaskList(normalised.data(), (uint32_t)names.size());
      ASSERT_EQ(Names(normalised, count), kept);
    }
  }
}

// The names of kept keys, in their order, each read from its entry.
std::vector<std::string> KeyNames(std::vector<uint8_t>& block, const std::vector<TaskKey>& keys,
                                  uint32_t kept) {
  std::vector<std::string> names;
  for (uint32_t i = 0; i < kept; i++) {
    const char* name = TaskEntryName(block.data(), keys[i].entry);
    names.push_back(std::string(name, strnlen(name, kTaskNameSize)));
  }
  return names;
}

// The merge's narrow keys give exactly the names of the normalisation, in
// its order: mixed names and arrangements, and names around the key's
// 24-byte prefix (shorter, equal to it, longer with the same prefix, a
// name that is the start of another, bytes above 0x7F in and after it).
TEST(TaskListKeys, SameNamesAndOrderAsTheNormalisation) {
  const std::string p24(24, 'k');
  std::vector<std::vector<std::string>> lists;
  for (size_t n : {0, 1, 2, 17, 100, 1000, 3000}) {
    for (const std::vector<std::string>& names : Arrangements(MixedNames(n, (uint32_t)n + 11)))
      lists.push_back(names);
  }
  lists.push_back({p24, p24 + "a", p24 + "A", p24.substr(0, 23), p24 + "\xE9", p24 + "b" + p24,
                   "", p24 + "a", p24 + "ab", std::string(260, 'K'), p24 + std::string(236, 'z'),
                   p24 + std::string(235, 'z'), "K" + p24, p24.substr(0, 23) + "\x80", p24});
  for (size_t l = 0; l < lists.size(); l++) {
    const std::vector<std::string>& names = lists[l];
    SCOPED_TRACE(testing::Message() << "list " << l << " of " << names.size() << " names");
    std::vector<uint8_t> normalised = Block(names);
    uint32_t expected = NormalizeTaskList(normalised.empty() ? NULL : normalised.data(),
                                          (uint32_t)names.size());
    std::vector<uint8_t> block = Block(names);
    std::vector<TaskKey> keys(names.size());
    uint32_t kept = SortTaskKeys(block.empty() ? NULL : block.data(), (uint32_t)names.size(),
                                 keys.data());
    ASSERT_EQ(KeyNames(block, keys, kept), Names(normalised, expected));
    for (uint32_t i = 0; i < kept; i++) ASSERT_LT(keys[i].entry, names.size());
  }
}

// The sign of a comparison, so that two comparisons can be set side by side.
int Sign(int order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

// A key set against a row's name orders as the two names do: every task
// name of a list around the 24-byte prefix (shorter, equal to it, longer
// with the same prefix, the whole 260 bytes, bytes above 0x7F) against
// every row name, rows longer than a task name can be among them (a
// monitored name of up to 776 bytes, compared over its first 260).
TEST(TaskListKeys, KeyAgainstARowNameOrdersAsTheNames) {
  const std::string p24(24, 'k');
  const std::vector<std::string> tasks = {
      "a", "k", p24.substr(0, 23), p24, p24 + "a", p24 + "\xE9", p24 + "a" + p24, p24.substr(0, 23) + "\x80",
      "\xFF", std::string(260, 'k'), p24 + std::string(236, 'z'), p24 + std::string(235, 'z'), "kl"};
  std::vector<std::string> rows = tasks;
  for (const std::string& more : {std::string(300, 'k'), std::string(776, 'z'), p24 + "b", std::string(""),
                                  p24.substr(0, 22), p24 + std::string(236, 'z') + "tail"})
    rows.push_back(more);
  std::vector<uint8_t> block = Block(tasks);
  std::vector<TaskKey> keys(tasks.size());
  uint32_t kept = SortTaskKeys(block.data(), (uint32_t)tasks.size(), keys.data());
  ASSERT_EQ(kept, (uint32_t)tasks.size());
  for (uint32_t i = 0; i < kept; i++) {
    const char* task = TaskEntryName(block.data(), keys[i].entry);
    for (const std::string& row : rows) {
      char name[kSoftwareNameSize] = {0};
      memcpy(name, row.data(), row.size());
      SCOPED_TRACE(testing::Message() << "task of " << strnlen(task, kTaskNameSize) << " bytes, row "
                                      << row.substr(0, 40) << " (" << row.size() << " bytes)");
      EXPECT_EQ(Sign(CompareTaskKeyWithName(block.data(), keys[i], name)),
                Sign(CompareTaskNameBytes(task, name)));
    }
  }
}

// The 32-bit field of an entry goes with its name, and a name that fills
// all 260 bytes moves whole, in short ranges and long ones.
TEST(TaskListSort, FieldAndNameMoveTogether) {
  for (uint32_t n : {3u, 40u, 500u}) {
    std::vector<std::string> names;
    for (uint32_t i = 0; i < n; i++) {
      std::string name = "p" + std::to_string((i * 7919u) % n) + ".exe";
      if (i % 5 == 0) name.resize(260, (char)('a' + i % 26));
      names.push_back(name);
    }
    std::vector<uint8_t> block = Block(names);
    for (uint32_t i = 0; i < n; i++) memcpy(block.data() + (size_t)i * kTaskEntrySize, &i, 4);
    SortTaskEntries(block.data(), n);
    std::vector<std::string> sorted = Names(block, n);
    ASSERT_TRUE(std::is_sorted(sorted.begin(), sorted.end())) << n;
    for (uint32_t i = 0; i < n; i++) {
      uint32_t from = 0;
      memcpy(&from, block.data() + (size_t)i * kTaskEntrySize, 4);
      ASSERT_LT(from, n);
      EXPECT_EQ(sorted[i], names[from]) << n << " entry " << i;
    }
  }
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
