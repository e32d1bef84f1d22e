// The suite's MIBs as the host's own SNMP agent serves them: the suite's
// enterprise number, the MIBs asked for their revision and condition, and
// the object identifiers of those three objects. Standard headers only.
#ifndef TVX_SUITEMIBS_H
#define TVX_SUITEMIBS_H

#include <stdint.h>

// The suite's enterprise number below 1.3.6.1.4.1 (a build constant).
#ifndef TVX_SUITE_ENTERPRISE
#define TVX_SUITE_ENTERPRISE 47311u
#endif

enum : uint32_t {
  kSuiteEnterprise = TVX_SUITE_ENTERPRISE,
  // 1.3.6.1.4.1.E.m.1.r.0: eleven sub-identifiers, m the MIB, r the object.
  kMibObjectIdLength = 11,
  kMibObjectIdMibIndex = 7,
  kMibObjectIdObjectIndex = 9,
  // The three objects asked for each MIB, in the order they are asked.
  kMibObjectRevisionMajor = 1,
  kMibObjectRevisionMinor = 2,
  kMibObjectCondition = 3,
  kMibObjectsPerMib = 3,
};

// MIBs asked over SNMP, in this order. The host MIB (11) describes itself in
// the store; 4, 7, 10, 15, 17 and 20 are not asked.
static const uint8_t kSnmpQueriedMibs[] = {1, 2, 3, 5, 6, 8, 9, 12, 13, 14, 16, 18, 19, 21, 22};
enum : uint32_t { kSnmpQueriedMibCount = sizeof kSnmpQueriedMibs / sizeof kSnmpQueriedMibs[0] };
static_assert(kSnmpQueriedMibCount == 15, "fifteen MIBs are asked over SNMP");

// Fills oid with the identifier of object (1 to 3) of MIB mib.
inline void FillMibObjectId(uint32_t oid[kMibObjectIdLength], uint32_t mib, uint32_t object) {
  const uint32_t prefix[7] = {1, 3, 6, 1, 4, 1, kSuiteEnterprise};
  for (uint32_t i = 0; i < 7; i++) oid[i] = prefix[i];
  oid[kMibObjectIdMibIndex] = mib;
  oid[8] = 1;
  oid[kMibObjectIdObjectIndex] = object;
  oid[10] = 0;
}

#endif
