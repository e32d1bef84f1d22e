// libFuzzer target for the SNMPv1 answer decoder of mgmtapi.dll: the input is
// one datagram as an agent could send it. What a successful decode hands back
// must lie inside the input and inside its arrays; AddressSanitizer catches
// any read past the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "mgmtapi/snmpber.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SnmpBerBinding bindings[4];
  SnmpBerResponse response;
  if (SnmpBerDecodeResponse(data, size, &response, bindings, 4) != SNMPBER_OK) return 0;
  const uint8_t* end = data + size;
  if (response.count > 4) abort();
  if (response.community < data || response.community + response.communityLength > end) abort();
  for (size_t i = 0; i < response.count; i++) {
    const SnmpBerValue& v = bindings[i].value;
    if (bindings[i].nameLength < 2 || bindings[i].nameLength > SNMPBER_MAX_OID) abort();
    if (v.type == SNMPBER_OID && v.oidLength > SNMPBER_MAX_OID) abort();
    if (v.bytes != nullptr && (v.bytes < data || v.bytes + v.byteLength > end)) abort();
  }
  return 0;
}
