// The byte rules of "MibStatusArray" on outside bytes placed so that a read
// past their end faults (a no-access page under Wine, AddressSanitizer in the
// native build). No Windows header of its own: it builds natively as well.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "guarded.h"
#include "mibstatus/mibarray.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes EntryBytes(const MibStatusArrayRecord& a, uint32_t m) {
  const MibStatusEntry& e = a.entries[m];
  return {e.found, e.condition, e.revisionMajor, e.revisionMinor};
}

// "MibStats" records of every length up to the buffer's: the bytes a record
// lacks count as 0, and no length reads past the record.
TEST(MibArrayRecords, MibStatsOfEveryLength) {
  const Bytes full = {7, 3, 0xAA, 0xBB, 60, 0, 0, 0};
  for (size_t size = 0; size <= full.size(); size++) {
    SCOPED_TRACE(size);
    GuardedBytes record(full.data(), size);
    MibStatusArrayRecord a;
    memset(&a, 0, sizeof a);
    int mib = PlaceAgentMibStats(&a, size ? record.data() : nullptr, size);
    if (size == 0) {
      EXPECT_EQ(mib, -1);
      continue;
    }
    EXPECT_EQ(mib, 7);
    EXPECT_EQ(EntryBytes(a, 7), Bytes({1, (uint8_t)(size >= 2 ? 3 : 0), 0, 0}));
  }
}

TEST(MibArrayRecords, MibNumbersOutsideTheArray) {
  for (int number : {23, 24, 200, 254, 255}) {
    SCOPED_TRACE(number);
    Bytes r = {(uint8_t)number, 4};
    GuardedBytes record(r.data(), r.size());
    MibStatusArrayRecord a;
    memset(&a, 0, sizeof a);
    EXPECT_EQ(PlaceAgentMibStats(&a, record.data(), r.size()), -1);
    MibStatusArrayRecord zero;
    memset(&zero, 0, sizeof zero);
    EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
  }
  Bytes last = {22, 4};
  MibStatusArrayRecord a;
  memset(&a, 0, sizeof a);
  EXPECT_EQ(PlaceAgentMibStats(&a, last.data(), last.size()), 22);
  EXPECT_EQ(EntryBytes(a, 22), Bytes({1, 4, 0, 0}));
}

TEST(MibArrayRecords, RevisionsOfShortLengths) {
  const Bytes r = {5, 9, 1, 0};
  for (size_t size = 0; size <= 2; size++) {
    SCOPED_TRACE(size);
    GuardedBytes record(r.data(), size);
    MibStatusArrayRecord a;
    memset(&a, 0xEE, sizeof a);
    PlaceAgentRevisions(&a, 4, size ? record.data() : nullptr, size);
    EXPECT_EQ(EntryBytes(a, 4), Bytes({0xEE, 0xEE, (uint8_t)(size >= 1 ? 5 : 0),
                                       (uint8_t)(size >= 2 ? 9 : 0)}));
  }
  MibStatusArrayRecord a;
  memset(&a, 0, sizeof a);
  PlaceAgentRevisions(&a, 23, r.data(), r.size());  // outside the array: nothing
  MibStatusArrayRecord zero;
  memset(&zero, 0, sizeof zero);
  EXPECT_EQ(memcmp(&a, &zero, sizeof a), 0);
}

// Answers: objects 1 to 3 set their bytes by the integer's low 8 bits; the
// integer tags are those of SNMPv1 and v2 that carry 32 bits.
TEST(MibArrayAnswers, ObjectsAndTags) {
  MibStatusEntry e = {0, 0, 0, 0};
  PlaceMibAnswer(&e, 1, 0x101);
  PlaceMibAnswer(&e, 2, 0xFFFFFFFF);
  EXPECT_EQ(e.found, 0);
  PlaceMibAnswer(&e, 3, 0x305);
  PlaceMibAnswer(&e, 0, 9);
  PlaceMibAnswer(&e, 4, 9);
  EXPECT_EQ(Bytes({e.found, e.condition, e.revisionMajor, e.revisionMinor}), Bytes({1, 5, 1, 0xFF}));
  for (int tag = 0; tag < 256; tag++) {
    bool integer = tag == 0x02 || tag == 0x41 || tag == 0x42 || tag == 0x43 || tag == 0x47;
    EXPECT_EQ(IsIntegerAnswer((uint8_t)tag), integer ? 1 : 0) << tag;
  }
}

// The overall condition: entries 1 to 22 but 15, from entry 0's value.
TEST(MibArrayServer, OverallConditionLeavesOut15) {
  MibStatusArrayRecord a;
  memset(&a, 0, sizeof a);
  a.entries[15].condition = 9;
  a.entries[3].condition = 2;
  a.entries[0].found = 0;
  FinishServerCondition(&a);
  EXPECT_EQ(EntryBytes(a, 0), Bytes({1, 2, 0, 0}));
  a.entries[22].condition = 0xF0;
  FinishServerCondition(&a);
  EXPECT_EQ(a.entries[0].condition, 0xF0);
  memset(&a, 0, sizeof a);
  a.entries[0].condition = 7;  // from a record for MIB 0
  a.entries[1].condition = 6;
  FinishServerCondition(&a);
  EXPECT_EQ(a.entries[0].condition, 7);
}

// SMBIOS type 198: byte 10 is read only when the formatted area holds it.
TEST(MibArrayServer, SmbiosStatusWithinTheStructure) {
  struct Case {
    uint8_t length;   // length byte, and the bytes placed
    uint8_t byte10;
    int found;
    uint8_t code;
  };
  const Case cases[] = {{11, 0, 1, 0}, {11, 1, 0, 0}, {11, 2, 1, 3}, {11, 3, 1, 2},
                        {11, 4, 0, 0}, {30, 2, 1, 3}, {10, 2, 0, 0}, {2, 2, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes s(c.length, 0);
    s[0] = 198;
    s[1] = c.length;
    if (c.length > 10) s[10] = c.byte10;
    GuardedBytes structure(s.data(), s.size());
    uint8_t code = 0xEE;
    EXPECT_EQ(SmbiosStatusCode(structure.data(), s.size(), &code), c.found);
    EXPECT_EQ(code, c.found ? c.code : 0xEE);
  }
  // A length byte that claims more than the bytes handed over.
  Bytes s = {198, 11, 0, 0};
  GuardedBytes structure(s.data(), s.size());
  uint8_t code = 0xEE;
  EXPECT_EQ(SmbiosStatusCode(structure.data(), s.size(), &code), 0);
}

TEST(MibArrayServer, HostFlags) {
  MibStatusArrayRecord a;
  memset(&a, 0, sizeof a);
  SetHostFlag(&a, kHostFlagWebAgent, 1);
  SetHostFlag(&a, kHostFlagSuiteShares, 1);
  SetHostFlag(&a, kHostFlagSuiteShares, 0);
  PlaceSmbiosStatus(&a, 3);
  EXPECT_EQ(EntryBytes(a, 0), Bytes({0, 0, 0x09, 3}));
}

}  // namespace
