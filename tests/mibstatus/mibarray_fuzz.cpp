// libFuzzer target for the byte rules of "MibStatusArray", in the order a
// pass applies them: the "MibStats" and "SoftwareRevisions" records of any
// number of agents (each handed over in a block of exactly the size read),
// then SNMP answers, the overall condition, an SMBIOS status structure and
// the host flags. The sanitizers catch any read past a record; the array
// must come out as its rules say.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mibstatus/mibarray.h"

// Takes up to n bytes of the input into a block of exactly their size.
static std::vector<uint8_t> Take(const uint8_t** p, size_t* left, size_t n) {
  if (n > *left) n = *left;
  std::vector<uint8_t> bytes(*p, *p + n);
  *p += n;
  *left -= n;
  return bytes;
}

// Input: agents, each one byte (0xFF ends them; else its low four bits
// modulo 9 are the size of its "MibStats", and a second byte gives the size
// of its "SoftwareRevisions" when the record places a MIB) followed by the
// records; then answers of six bytes (entry, object, tag, value) while a
// byte below 0x80 leads them; then host flag bits, and an SMBIOS structure
// of type 198 in the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t left = size;
  MibStatusArrayRecord a;
  memset(&a, 0, sizeof a);

  while (left > 0 && *p != 0xFF) {
    uint8_t control = *p++;
    left--;
    std::vector<uint8_t> stats = Take(&p, &left, (size_t)(control & 0x0F) % 9);
    int mib = PlaceAgentMibStats(&a, stats.empty() ? NULL : stats.data(), stats.size());
    if (mib >= (int)kMibStatusEntryCount || (mib >= 0) != (!stats.empty() && stats[0] == mib)) abort();
    if (mib < 0 || left == 0) continue;
    if (a.entries[mib].found != 1 || a.entries[mib].condition != (stats.size() > 1 ? stats[1] : 0)) abort();
    size_t revisionSize = *p++;
    left--;
    std::vector<uint8_t> revisions = Take(&p, &left, revisionSize);
    PlaceAgentRevisions(&a, (uint32_t)mib, revisions.empty() ? NULL : revisions.data(), revisions.size());
    if (a.entries[mib].revisionMajor != (revisions.size() > 0 ? revisions[0] : 0) ||
        a.entries[mib].revisionMinor != (revisions.size() > 1 ? revisions[1] : 0)) {
      abort();
    }
  }
  if (left > 0) {
    p++;  // the 0xFF that ends the agents
    left--;
  }

  while (left >= 7 && *p < 0x80) {
    uint32_t entry = p[1] % kMibStatusEntryCount;
    uint32_t object = p[2] % 5;
    if (IsIntegerAnswer(p[3])) {
      uint32_t value = (uint32_t)p[4] | ((uint32_t)p[5] << 8) | ((uint32_t)p[6] << 16);
      PlaceMibAnswer(&a.entries[entry], object, value);
    }
    p += 7;
    left -= 7;
  }

  FinishServerCondition(&a);
  if (a.entries[0].found != 1) abort();
  for (uint32_t m = 1; m < kMibStatusEntryCount; m++) {
    if (m != kMibLeftOutOfOverall && a.entries[m].condition > a.entries[0].condition) abort();
  }

  uint8_t flags = left > 0 ? *p : 0;
  if (left > 0) {
    p++;
    left--;
  }
  // The utility library hands over a whole formatted area: as many bytes as
  // its length byte says.
  std::vector<uint8_t> structure = Take(&p, &left, left);
  uint8_t code = 0;
  if (structure.size() >= 2 && structure[1] <= structure.size() &&
      SmbiosStatusCode(structure.data(), structure[1], &code)) {
    PlaceSmbiosStatus(&a, code);
    if (code > 3) abort();
  }
  SetHostFlag(&a, flags & 0x0E, 1);
  SetHostFlag(&a, (uint8_t)(flags >> 4), 0);
  if (a.entries[0].found != 1) abort();
  return 0;
}
