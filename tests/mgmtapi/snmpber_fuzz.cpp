// libFuzzer target for the SNMPv1 answer decoder as mgmtapi.dll calls it:
// SnmpBerDecodeAnswer with the request id, the community and room for
// exactly the bindings that were asked for. The input gives those (byte 0:
// the binding count minus one, bytes 1 to 4: the request id, byte 5: the
// community length, then the community) and ends with the datagram as an
// agent could send it. What a successful decode hands back must be the
// answer to that request and lie inside the datagram; the values are copied
// out as SnmpMgrRequest copies them, so that the sanitizers see every byte
// it would read.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "mgmtapi/snmpber.h"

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
    uint8_t sink = 0;
    for (size_t i = 0; i < count; i++) {
      const SnmpBerBinding& b = bindings[i];
      const SnmpBerValue& v = b.value;
      if (b.nameLength < 2 || b.nameLength > SNMPBER_MAX_OID) abort();
      if (v.type == SNMPBER_OID && (v.oidLength < 1 || v.oidLength > SNMPBER_MAX_OID)) abort();
      bool isBytes = v.type == SNMPBER_OCTETSTRING || v.type == SNMPBER_IPADDRESS || v.type == SNMPBER_OPAQUE;
      if (isBytes && v.byteLength != 0) {
        if (v.bytes == nullptr || v.bytes < message || v.bytes + v.byteLength > end) abort();
        uint8_t* copy = (uint8_t*)malloc(v.byteLength);
        memcpy(copy, v.bytes, v.byteLength);
        sink ^= copy[v.byteLength - 1];
        free(copy);
      }
      uint32_t ids[SNMPBER_MAX_OID];
      memcpy(ids, b.name, b.nameLength * sizeof(uint32_t));
      if (v.type == SNMPBER_OID) memcpy(ids, v.oid, v.oidLength * sizeof(uint32_t));
      sink ^= (uint8_t)ids[0];
    }
    (void)sink;
  }
  free(bindings);
  return 0;
}
