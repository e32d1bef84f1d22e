// libFuzzer target for the SNMPv1 answer decoder as mgmtapi.dll calls it:
// SnmpBerDecodeAnswer with the request id, the community and room for
// exactly the bindings that were asked for. The input gives those (byte 0:
// the binding count minus one, bytes 1 to 4: the request id, byte 5: the
// community length, then the community) and ends with the datagram as an
// agent could send it. What a successful decode hands back must be the
// answer to that request and lie inside the datagram; the values and names
// are copied out by the calls SnmpMgrRequest makes (SnmpBerCopyBytes,
// SnmpBerCopyIds), so that the sanitizers see every byte it would read, and
// each copy must hold what was decoded.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mgmtapi/snmpber.h"

// The allocator of the copies: malloc, failing once at the nth call when n
// is set.
static long s_allocsLeft = -1;

static void* LimitedAlloc(size_t size) {
  if (s_allocsLeft == 0) {
    s_allocsLeft = -1;
    return nullptr;
  }
  if (s_allocsLeft > 0) s_allocsLeft--;
  return malloc(size);
}

// Most bindings SnmpMgrRequest takes in one request.
static const size_t kMaxBindings = 64;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  size_t count = (size_t)(data[0] % kMaxBindings) + 1;
  int32_t requestId = (int32_t)((uint32_t)data[1] | ((uint32_t)data[2] << 8) |
                                ((uint32_t)data[3] << 16) | ((uint32_t)data[4] << 24));
  size_t communityLength = data[5] % 33;
  if (size < 6 + communityLength) return 0;
  const uint8_t* community = data + 6;
  const uint8_t* message = community + communityLength;
  size_t messageSize = size - 6 - communityLength;
  const uint8_t* end = message + messageSize;

  // Room for exactly count bindings, as the caller allocates it.
  SnmpBerBinding* bindings = (SnmpBerBinding*)malloc(count * sizeof(SnmpBerBinding));
  SnmpBerResponse response;
  memset(&response, 0, sizeof response);
  SnmpBerStatus status = SnmpBerDecodeAnswer(message, messageSize, requestId, community,
                                             communityLength, &response, bindings, count);
  if (status == SNMPBER_OK) {
    if (response.count != count || response.requestId != requestId) abort();
    if (response.communityLength != communityLength) abort();
    if (communityLength != 0 &&
        (response.community < message || response.community + communityLength > end ||
         memcmp(response.community, community, communityLength) != 0)) {
      abort();
    }
    // The copies SnmpMgrRequest hands its caller, made by the same calls,
    // with the allocator failing at the call the request id's low byte names.
    s_allocsLeft = (uint8_t)requestId < 2 * count ? (long)(uint8_t)requestId : -1;
    for (size_t i = 0; i < count; i++) {
      const SnmpBerBinding& b = bindings[i];
      const SnmpBerValue& v = b.value;
      if (b.nameLength < 2 || b.nameLength > SNMPBER_MAX_OID) abort();
      if (v.type == SNMPBER_OID && (v.oidLength < 1 || v.oidLength > SNMPBER_MAX_OID)) abort();
      bool isBytes = v.type == SNMPBER_OCTETSTRING || v.type == SNMPBER_IPADDRESS || v.type == SNMPBER_OPAQUE;
      if (isBytes) {
        if (v.byteLength != 0 && (v.bytes == nullptr || v.bytes < message || v.bytes + v.byteLength > end)) abort();
        uint8_t* copy = (uint8_t*)&s_allocsLeft;  // must be overwritten
        long left = s_allocsLeft;
        int ok = SnmpBerCopyBytes(&v, LimitedAlloc, &copy);
        if (v.byteLength == 0 ? (!ok || copy != nullptr) : ok != (left != 0)) abort();
        if (ok ? v.byteLength != 0 && memcmp(copy, v.bytes, v.byteLength) != 0 : copy != nullptr) abort();
        free(copy);
      }
      uint32_t* ids = nullptr;
      if (SnmpBerCopyIds(b.name, b.nameLength, LimitedAlloc, &ids)) {
        if (memcmp(ids, b.name, b.nameLength * sizeof(uint32_t)) != 0) abort();
      } else if (ids != nullptr) {
        abort();
      }
      free(ids);
      if (v.type == SNMPBER_OID) {
        ids = nullptr;
        if (SnmpBerCopyIds(v.oid, v.oidLength, LimitedAlloc, &ids) &&
            memcmp(ids, v.oid, v.oidLength * sizeof(uint32_t)) != 0) {
          abort();
        }
        free(ids);
      }
    }
  }
  free(bindings);
  return 0;
}
