// The SMBIOS table walker over small hand-built tables. Every table is placed
// so that it ends exactly at an inaccessible page: a read past its end faults
// and fails the test. The file includes no Windows header of its own, so it
// builds natively as well (tests/platform/native).
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "zqhstutl/smbios_walk.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

// Memory whose last accessible byte is followed by a no-access page, so that
// bytes placed at its end cannot be over-read unnoticed.
class GuardedBuffer {
 public:
  GuardedBuffer() {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = (uint8_t*)VirtualAlloc(NULL, 3 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    if (base_ != NULL) VirtualProtect(base_ + 2 * page_, page_, PAGE_NOACCESS, &old);
#else
    page_ = (size_t)sysconf(_SC_PAGESIZE);
    void* map = mmap(NULL, 3 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = map == MAP_FAILED ? nullptr : (uint8_t*)map;
    if (base_ != nullptr) mprotect(base_ + 2 * page_, page_, PROT_NONE);
#endif
  }
  ~GuardedBuffer() {
#ifdef _WIN32
    if (base_ != NULL) VirtualFree(base_, 0, MEM_RELEASE);
#else
    if (base_ != nullptr) munmap(base_, 3 * page_);
#endif
  }
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  // Copies the first n bytes of data so that they end at the guard page and
  // returns where they start. n may be 0: begin is then the guard itself.
  const uint8_t* Place(const uint8_t* data, size_t n) {
    EXPECT_NE(base_, nullptr);
    EXPECT_LE(n, 2 * page_);
    uint8_t* at = base_ + 2 * page_ - n;
    if (n != 0) memcpy(at, data, n);
    return at;
  }
  const uint8_t* Place(const std::vector<uint8_t>& bytes) { return Place(bytes.data(), bytes.size()); }

 private:
  uint8_t* base_ = nullptr;
  size_t page_ = 0;
};

// Appends one structure: type, formatted length, handle, filler bytes up to
// the formatted length, then the strings, each with its NUL, and the closing
// NUL (two NULs when there are no strings).
void AddStructure(std::vector<uint8_t>* table, uint8_t type, uint8_t length, uint16_t handle,
                  std::initializer_list<const char*> strings = {}) {
  size_t start = table->size();
  table->push_back(type);
  table->push_back(length);
  table->push_back((uint8_t)(handle & 0xFF));
  table->push_back((uint8_t)(handle >> 8));
  while (table->size() < start + length) table->push_back((uint8_t)(0xA0 + table->size() % 16));
  for (const char* s : strings) {
    for (const char* c = s; *c != 0; c++) table->push_back((uint8_t)*c);
    table->push_back(0);
  }
  if (strings.size() == 0) table->push_back(0);
  table->push_back(0);
}

// Offset of the structure found, or -1.
long FindOffset(const uint8_t* begin, const uint8_t* end, uint8_t type, int instance = 0) {
  const uint8_t* p = SmbiosFindStructure(begin, end, type, instance);
  return p == nullptr ? -1 : (long)(p - begin);
}

// A table like a firmware's: BIOS (0), system (1, 27 bytes with a UUID),
// two processors (4), then the end-of-table structure. The structures'
// offsets are recorded for the checks.
struct SampleTable {
  std::vector<uint8_t> bytes;
  std::vector<size_t> starts;  // offset of each structure
  std::vector<size_t> ends;    // offset just past each structure
};

SampleTable MakeSample() {
  SampleTable t;
  auto add = [&t](uint8_t type, uint8_t length, uint16_t handle,
                  std::initializer_list<const char*> strings) {
    t.starts.push_back(t.bytes.size());
    AddStructure(&t.bytes, type, length, handle, strings);
    t.ends.push_back(t.bytes.size());
  };
  add(0, 24, 0x0000, {"Vendor", "1.02"});
  add(1, 27, 0x0001, {"Maker", "Model", "Serial"});
  add(4, 42, 0x0004, {"CPU0"});
  add(4, 42, 0x0005, {});
  add(SMBIOS_TYPE_END_OF_TABLE, 4, 0xFEFF, {});
  return t;
}

TEST(SmbiosWalk, FindsEachStructureOfAWholeTable) {
  GuardedBuffer guard;
  SampleTable t = MakeSample();
  const uint8_t* begin = guard.Place(t.bytes);
  const uint8_t* end = begin + t.bytes.size();

  EXPECT_EQ(FindOffset(begin, end, 0), (long)t.starts[0]);
  EXPECT_EQ(FindOffset(begin, end, 1), (long)t.starts[1]);  // the second structure
  EXPECT_EQ(FindOffset(begin, end, 4), (long)t.starts[2]);
  EXPECT_EQ(FindOffset(begin, end, 4, 1), (long)t.starts[3]);  // second of its type
  EXPECT_EQ(FindOffset(begin, end, 4, 2), -1);
  EXPECT_EQ(FindOffset(begin, end, 4, -1), -1);
  EXPECT_EQ(FindOffset(begin, end, SMBIOS_TYPE_END_OF_TABLE), (long)t.starts[4]);
  EXPECT_EQ(FindOffset(begin, end, 198), -1);  // absent
  EXPECT_EQ(FindOffset(begin, end, 2), -1);

  const uint8_t* system = SmbiosFindStructure(begin, end, 1, 0);
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system[0], 1);
  EXPECT_EQ(system[1], 27);
  EXPECT_EQ(system[2] | (system[3] << 8), 0x0001);
  EXPECT_EQ(SmbiosCountStructures(begin, end), 4);  // end-of-table not counted
}

TEST(SmbiosWalk, StructureSizeCoversStringsAndTerminator) {
  GuardedBuffer guard;
  struct Case {
    std::initializer_list<const char*> strings;
    size_t expected;  // beyond the formatted area
  };
  const Case cases[] = {
      {{}, 2},             // no strings: just the double NUL
      {{"A"}, 3},          // "A\0" then the closing NUL
      {{"AB", "CDE"}, 8},  // "AB\0CDE\0" then the closing NUL
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> bytes;
    AddStructure(&bytes, 1, 8, 1, c.strings);
    const uint8_t* p = guard.Place(bytes);
    EXPECT_EQ(SmbiosStructureSize(p, p + bytes.size()), 8 + c.expected);
  }
}

TEST(SmbiosWalk, EndOfTableStopsTheWalk) {
  GuardedBuffer guard;
  std::vector<uint8_t> bytes;
  AddStructure(&bytes, 0, 24, 0, {"Vendor"});
  AddStructure(&bytes, SMBIOS_TYPE_END_OF_TABLE, 4, 1);
  AddStructure(&bytes, 1, 27, 2, {"After the end"});
  const uint8_t* begin = guard.Place(bytes);
  const uint8_t* end = begin + bytes.size();
  EXPECT_EQ(FindOffset(begin, end, 1), -1);
  EXPECT_EQ(FindOffset(begin, end, 0), 0);
  EXPECT_EQ(SmbiosCountStructures(begin, end), 1);
}

TEST(SmbiosWalk, TableWithoutEndStructureEndsAtItsLastByte) {
  GuardedBuffer guard;
  std::vector<uint8_t> bytes;
  AddStructure(&bytes, 0, 24, 0, {"Vendor"});
  AddStructure(&bytes, 1, 27, 1, {});
  const uint8_t* begin = guard.Place(bytes);
  const uint8_t* end = begin + bytes.size();
  EXPECT_EQ(FindOffset(begin, end, 1), 24 + 8);
  EXPECT_EQ(FindOffset(begin, end, 3), -1);
  EXPECT_EQ(SmbiosCountStructures(begin, end), 2);
}

// A length byte below the 4 header bytes cannot be stepped over: the walk
// ends there, for the broken structure and everything after it.
TEST(SmbiosWalk, BrokenLengthByteEndsTheWalk) {
  GuardedBuffer guard;
  for (uint8_t broken = 0; broken < 4; broken++) {
    SCOPED_TRACE(testing::Message() << "length byte " << (int)broken);
    std::vector<uint8_t> bytes;
    AddStructure(&bytes, 0, 24, 0, {"Vendor"});
    size_t brokenAt = bytes.size();
    AddStructure(&bytes, 2, 8, 1, {});
    bytes[brokenAt + 1] = broken;
    AddStructure(&bytes, 1, 27, 2, {});
    const uint8_t* begin = guard.Place(bytes);
    const uint8_t* end = begin + bytes.size();
    EXPECT_EQ(FindOffset(begin, end, 0), 0);
    EXPECT_EQ(FindOffset(begin, end, 2), -1);
    EXPECT_EQ(FindOffset(begin, end, 1), -1);
    EXPECT_EQ(SmbiosCountStructures(begin, end), 1);
  }
}

// The formatted area claims more bytes than the table holds.
TEST(SmbiosWalk, StructureRunningPastEndIsNotFound) {
  GuardedBuffer guard;
  std::vector<uint8_t> bytes;
  AddStructure(&bytes, 0, 24, 0, {});
  size_t at = bytes.size();
  AddStructure(&bytes, 1, 27, 1, {});
  bytes.resize(at + 20);  // cut inside the formatted area
  const uint8_t* begin = guard.Place(bytes);
  const uint8_t* end = begin + bytes.size();
  EXPECT_EQ(FindOffset(begin, end, 1), -1);
  EXPECT_EQ(FindOffset(begin, end, 0), 0);

  // The length byte itself points beyond the end of an otherwise whole table.
  std::vector<uint8_t> claims;
  AddStructure(&claims, 1, 8, 1, {});
  claims[1] = 200;
  begin = guard.Place(claims);
  EXPECT_EQ(FindOffset(begin, begin + claims.size(), 1), -1);
}

// Strings that never reach their double NUL before the end would lead a
// caller reading them off the table.
TEST(SmbiosWalk, StringSetWithoutTerminatorIsNotFound) {
  GuardedBuffer guard;
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;  // bytes after the formatted area
  };
  const Case cases[] = {
      {"no byte after the formatted area", {}},
      {"one NUL only", {0}},
      {"a string without its NUL", {'A', 'B'}},
      {"a string with its NUL but no closing NUL", {'A', 'B', 0}},
      {"two strings, no closing NUL", {'A', 0, 'B', 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes;
    AddStructure(&bytes, 0, 24, 0, {"Vendor"});
    size_t at = bytes.size();
    AddStructure(&bytes, 1, 8, 1, {});
    bytes.resize(at + 8);
    bytes.insert(bytes.end(), c.tail.begin(), c.tail.end());
    const uint8_t* begin = guard.Place(bytes);
    const uint8_t* end = begin + bytes.size();
    EXPECT_EQ(FindOffset(begin, end, 1), -1);
    EXPECT_EQ(FindOffset(begin, end, 0), 0);
    EXPECT_EQ(SmbiosStructureSize(begin + at, end), 0u);
  }
}

// The sample table cut short at every length: a structure is found exactly
// when it lies whole inside the cut table, and no cut makes the walker read
// past the end (the guard page would fault).
TEST(SmbiosWalk, TableCutAtEveryLengthNeverReadsPastEnd) {
  GuardedBuffer guard;
  SampleTable t = MakeSample();
  const uint8_t types[] = {0, 1, 4, SMBIOS_TYPE_END_OF_TABLE, 198};
  for (size_t cut = 0; cut <= t.bytes.size(); cut++) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut);
    const uint8_t* begin = guard.Place(t.bytes.data(), cut);
    const uint8_t* end = begin + cut;
    int whole = 0;
    for (size_t i = 0; i + 1 < t.starts.size(); i++) whole += t.ends[i] <= cut;
    EXPECT_EQ(SmbiosCountStructures(begin, end), whole);
    for (uint8_t type : types) {
      for (int instance = 0; instance < 2; instance++) {
        long expected = -1;
        int seen = 0;
        for (size_t i = 0; i < t.starts.size(); i++) {
          if (t.bytes[t.starts[i]] != type || t.ends[i] > cut) continue;
          if (seen++ == instance) {
            expected = (long)t.starts[i];
            break;
          }
        }
        EXPECT_EQ(FindOffset(begin, end, type, instance), expected)
            << "type " << (int)type << " instance " << instance;
      }
    }
  }
}

// Tables of arbitrary bytes: whatever the walker returns lies whole inside
// the table, and it never reads past the end.
TEST(SmbiosWalk, ArbitraryBytesStayInsideTheTable) {
  GuardedBuffer guard;
  uint32_t state = 0x2545F491u;
  std::vector<uint8_t> bytes;
  for (int round = 0; round < 2000; round++) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    size_t n = state % 160;
    bytes.resize(n);
    for (size_t i = 0; i < n; i++) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      // Mostly small values, so lengths, types and NULs come up often.
      bytes[i] = (uint8_t)((state >> 8) % 4 == 0 ? state : (state >> 16) % 12);
    }
    const uint8_t* begin = guard.Place(bytes);
    const uint8_t* end = begin + n;
    for (uint8_t type = 0; type < 12; type++) {
      const uint8_t* p = SmbiosFindStructure(begin, end, type, 0);
      if (p == nullptr) continue;
      ASSERT_GE(p, begin);
      ASSERT_EQ(p[0], type);
      ASSERT_GE(p[1], 4);
      size_t size = SmbiosStructureSize(p, end);
      ASSERT_GT(size, 0u);
      ASSERT_LE(p + size, end);
    }
  }
}

// Builds the raw firmware-table block: the 8-byte header, then data.
std::vector<uint8_t> RawBlock(uint32_t length, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> raw = {0, 3, 4, 0, (uint8_t)length, (uint8_t)(length >> 8),
                              (uint8_t)(length >> 16), (uint8_t)(length >> 24)};
  raw.insert(raw.end(), data.begin(), data.end());
  return raw;
}

TEST(SmbiosWalk, TableBoundsHonourTheHeaderAndTheBytesReturned) {
  GuardedBuffer guard;
  SampleTable t = MakeSample();
  uint32_t n = (uint32_t)t.bytes.size();
  struct Case {
    const char* name;
    uint32_t claimed;
    size_t expected;  // table bytes inside the bounds
  };
  const Case cases[] = {
      {"length matches", n, n},
      {"length claims more than returned", n + 4096, n},
      {"length claims 0xFFFFFFFF", 0xFFFFFFFFu, n},
      {"length shorter than returned", 40, 40},
      {"length 0", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> raw = RawBlock(c.claimed, t.bytes);
    const uint8_t* at = guard.Place(raw);
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    ASSERT_EQ(SmbiosTableBounds(at, raw.size(), &begin, &end), 1);
    EXPECT_EQ(begin, at + SMBIOS_RAW_HEADER_SIZE);
    EXPECT_EQ((size_t)(end - begin), c.expected);
    // The walk inside the bounds finds what lies whole inside them.
    EXPECT_EQ(FindOffset(begin, end, 1), c.expected >= t.ends[1] ? (long)t.starts[1] : -1);
  }

  // Blocks too short for the header.
  for (size_t size = 0; size < SMBIOS_RAW_HEADER_SIZE; size++) {
    std::vector<uint8_t> raw = RawBlock(n, {});
    const uint8_t* at = guard.Place(raw.data(), size);
    const uint8_t* begin = nullptr;
    const uint8_t* end = nullptr;
    EXPECT_EQ(SmbiosTableBounds(at, size, &begin, &end), 0) << size;
  }
}

}  // namespace
