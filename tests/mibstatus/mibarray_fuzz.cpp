// libFuzzer target for the byte rules of "MibStatusArray": the input is cut
// into a "MibStats" record, a "SoftwareRevisions" record, an SNMP answer and
// an SMBIOS structure, each handed over with its exact size; the sanitizers
// catch any read past them. The array's byte 0 must come out 1.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "mibstatus/mibarray.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  size_t sizes[3] = {(size_t)(data[0] % 10), (size_t)data[1], (size_t)(data[2] % 40)};
  const uint8_t* p = data + 4;
  size_t left = size - 4;
  std::vector<uint8_t> parts[3];
  for (int i = 0; i < 3; i++) {
    size_t n = sizes[i] < left ? sizes[i] : left;
    parts[i].assign(p, p + n);
    p += n;
    left -= n;
  }
  MibStatusArrayRecord a;
  memset(&a, 0, sizeof a);
  int mib = PlaceAgentMibStats(&a, parts[0].empty() ? NULL : parts[0].data(), parts[0].size());
  if (mib >= (int)kMibStatusEntryCount) abort();
  if (mib >= 0) PlaceAgentRevisions(&a, (uint32_t)mib, parts[1].data(), parts[1].size());
  if (left >= 5 && IsIntegerAnswer(p[0])) {
    uint32_t value = (uint32_t)p[1] | ((uint32_t)p[2] << 8) | ((uint32_t)p[3] << 16) | ((uint32_t)p[4] << 24);
    PlaceMibAnswer(&a.entries[data[3] % kMibStatusEntryCount], data[3] % 5, value);
  }
  FinishServerCondition(&a);
  uint8_t code = 0;
  if (SmbiosStatusCode(parts[2].empty() ? NULL : parts[2].data(), parts[2].size(), &code)) {
    PlaceSmbiosStatus(&a, code);
  }
  if (a.entries[0].found != 1) abort();
  return 0;
}
