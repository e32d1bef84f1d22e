// The byte rules of "MibStatusArray": agents' records, SNMP answers, the
// overall condition and the host flags.
#include "mibstatus/mibarray.h"


// Fills a caller-owned status array from raw agent records, SNMP integers and SMBIOS bytes,
// keeping no state of its own. UpdateMibStatusArray zeroes the array and places records and
// answers first, because the overall condition is a maximum over what the entries hold at that
// moment. The SMBIOS code and host flags then go into entry 0, viewed as raw bytes.
enum : uint8_t {
  kTagInteger = 0x02,
  kTagCounter32 = 0x41,
  kTagGauge32 = 0x42,
  kTagTimeTicks = 0x43,
  kTagUInteger32 = 0x47,
};

enum : uint32_t {
  kSmbiosStatusMinLength = 11,  // the length byte that holds byte 10
  kSmbiosStatusOffset = 10,
};

// Byte index of the record, or 0 when the record is shorter.
static uint8_t ByteAt(const uint8_t* record, size_t size, size_t index) {
  return record != NULL && index < size ? record[index] : 0;
}

int PlaceAgentMibStats(MibStatusArrayRecord* array, const uint8_t* record, size_t size) {
  if (record == NULL || size == 0) return -1;
  uint8_t mib = record[offsetof(MibStatsRecord, mibNumber)];
  if (mib == kNoMibNumber || mib >= kMibStatusEntryCount) return -1;
  MibStatusEntry* entry = &array->entries[mib];
  entry->found = 1;
  // A later record for the same MIB replaces this condition, even with a lower one.
  entry->condition = ByteAt(record, size, offsetof(MibStatsRecord, condition));
  return mib;
}

void PlaceAgentRevisions(MibStatusArrayRecord* array, uint32_t mib, const uint8_t* record,
                         size_t size) {
  if (mib >= kMibStatusEntryCount) return;
  MibStatusEntry* entry = &array->entries[mib];
  // A record too short for a byte stores 0 over any earlier revision.
  entry->revisionMajor = ByteAt(record, size, offsetof(SoftwareRevisionsRecord, revisionMajor));
  entry->revisionMinor = ByteAt(record, size, offsetof(SoftwareRevisionsRecord, revisionMinor));
}

int IsIntegerAnswer(uint8_t asnType) {
  switch (asnType) {
    case kTagInteger:
    case kTagCounter32:
    case kTagGauge32:
    case kTagTimeTicks:
    case kTagUInteger32:
      return 1;
    default:
      return 0;
  }
}

void PlaceMibAnswer(MibStatusEntry* entry, uint32_t object, uint32_t value) {
  // Higher bits are dropped unchecked: 0x0102 is stored as 2.
  uint8_t low = (uint8_t)(value & 0xFF);
  switch (object) {
    case 1: entry->revisionMajor = low; break;
    case 2: entry->revisionMinor = low; break;
    case 3:
      // Revision answers alone do not mark the entry found.
      entry->found = 1;
      entry->condition = low;
      break;
    default: break;
  }
}

void FinishServerCondition(MibStatusArrayRecord* array) {
  uint8_t overall = array->entries[0].condition;
  for (uint32_t m = 1; m < kMibStatusEntryCount; m++) {
    if (m == kMibLeftOutOfOverall) continue;
    // Entries left at 0 cannot raise the maximum, so found needs no test.
    if (array->entries[m].condition > overall) overall = array->entries[m].condition;
  }
  uint8_t* server = (uint8_t*)&array->entries[0];
  server[kMibServerCondition] = overall;
  server[kMibServerAlways1] = 1;
}

int SmbiosStatusCode(const uint8_t* structure, size_t formattedSize, uint8_t* code) {
  // This bound comes first because it covers the reads of bytes 1 and 10 below.
  if (structure == NULL || formattedSize < kSmbiosStatusMinLength) return 0;
  if (structure[1] < kSmbiosStatusMinLength) return 0;
  // Values 2 and 3 trade places; *code stays untouched when 0 is returned.
  switch (structure[kSmbiosStatusOffset]) {
    case 0: *code = 0; return 1;
    case 2: *code = 3; return 1;
    case 3: *code = 2; return 1;
    default: return 0;  // 1 and unknown values give no code
  }
}

void SetHostFlag(MibStatusArrayRecord* array, uint8_t mask, int on) {
  uint8_t* server = (uint8_t*)&array->entries[0];
  // Other bits survive: clearing 0x08 in 0x0A leaves 0x02.
  if (on) server[kMibServerHostFlags] |= mask;
  else server[kMibServerHostFlags] &= (uint8_t)~mask;
}

void PlaceSmbiosStatus(MibStatusArrayRecord* array, uint8_t code) {
  uint8_t* server = (uint8_t*)&array->entries[0];
  server[kMibServerSmbiosStatus] = code;
  // Code 0 is a valid result, so the flag marks that one was stored.
  server[kMibServerHostFlags] |= kHostFlagSmbiosStatus;
}
