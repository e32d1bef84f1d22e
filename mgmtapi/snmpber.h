// SNMPv1 messages in BER: the encoding of a request and the decoding of an
// agent's answer. No Windows header, so that it also builds natively for the
// sanitizers and the fuzzer: everything an agent sends arrives here first,
// and every read is checked against the end of the datagram.
#ifndef TVX_MGMTAPI_SNMPBER_H
#define TVX_MGMTAPI_SNMPBER_H

#include <stddef.h>
#include <stdint.h>

// Most sub-identifiers one object identifier may have (the SMI's limit).
#define SNMPBER_MAX_OID 128
// Largest datagram this manager sends or takes.
#define SNMPBER_MAX_MESSAGE 65507

// Tags of the messages and values.
#define SNMPBER_INTEGER 0x02
#define SNMPBER_OCTETSTRING 0x04
#define SNMPBER_NULL 0x05
#define SNMPBER_OID 0x06
#define SNMPBER_SEQUENCE 0x30
#define SNMPBER_IPADDRESS 0x40
#define SNMPBER_COUNTER32 0x41
#define SNMPBER_GAUGE32 0x42
#define SNMPBER_TIMETICKS 0x43
#define SNMPBER_OPAQUE 0x44
#define SNMPBER_COUNTER64 0x46
#define SNMPBER_UINTEGER32 0x47
#define SNMPBER_NOSUCHOBJECT 0x80
#define SNMPBER_NOSUCHINSTANCE 0x81
#define SNMPBER_ENDOFMIBVIEW 0x82
#define SNMPBER_PDU_GET 0xA0
#define SNMPBER_PDU_GETNEXT 0xA1
#define SNMPBER_PDU_RESPONSE 0xA2

// An object identifier: its sub-identifiers, not owned.
struct SnmpBerOid {
  const uint32_t* ids;
  size_t length;
};

// One value of an answer, as received. Only the member that the type names
// is set; bytes points into the decoded message.
struct SnmpBerValue {
  uint8_t type;             // the tag as received (SNMPBER_INTEGER, ...)
  int32_t number;           // INTEGER
  uint32_t unsigned32;      // Counter32, Gauge32, TimeTicks, UInteger32
  uint64_t counter64;       // Counter64
  const uint8_t* bytes;     // OCTET STRING, IpAddress, Opaque
  size_t byteLength;
  uint32_t oid[SNMPBER_MAX_OID];  // OBJECT IDENTIFIER
  size_t oidLength;
};

// One binding of an answer: the name the agent answered for and its value.
struct SnmpBerBinding {
  uint32_t name[SNMPBER_MAX_OID];
  size_t nameLength;
  SnmpBerValue value;
};

// The header of an answer. community points into the decoded message.
struct SnmpBerResponse {
  const uint8_t* community;
  size_t communityLength;
  int32_t requestId;
  int32_t errorStatus;
  int32_t errorIndex;
  size_t count;  // bindings decoded
};

// Why a message was not taken.
enum SnmpBerStatus {
  SNMPBER_OK = 0,
  SNMPBER_TRUNCATED,       // a length reaches past the end of its container
  SNMPBER_BAD_LENGTH,      // indefinite, or a length of more than four bytes
  SNMPBER_WRONG_TAG,       // not the element that must stand there
  SNMPBER_TOO_BIG,         // an integer or sub-identifier that does not fit
  SNMPBER_BAD_OID,         // empty, unterminated or too many sub-identifiers
  SNMPBER_BAD_VERSION,     // not an SNMPv1 message
  SNMPBER_NOT_RESPONSE,    // another PDU than GetResponse
  SNMPBER_TOO_MANY,        // more bindings than the caller has room for
  SNMPBER_TRAILING,        // bytes left over inside or after the message
  SNMPBER_BAD_VALUE,       // a value whose length its type does not allow
  SNMPBER_OTHER_REQUEST,   // a well-formed answer to another request id
  SNMPBER_OTHER_COMMUNITY, // a well-formed answer in another community
  SNMPBER_WRONG_COUNT,     // fewer bindings than were asked for
};

#ifdef __cplusplus
extern "C" {
#endif

// Encodes an SNMPv1 message with a request PDU of type pduType whose
// bindings name the count identifiers, each with a NULL value. Returns the
// number of bytes written to out, or 0 when the message does not fit in
// capacity or an identifier cannot be encoded (fewer than two
// sub-identifiers, a first one above 2, a second one of 40 or more under a
// first one of 0 or 1).
size_t SnmpBerEncodeRequest(uint8_t* out, size_t capacity, uint8_t pduType, int32_t requestId,
                            const uint8_t* community, size_t communityLength,
                            const SnmpBerOid* names, size_t count);

// Decodes an SNMPv1 GetResponse of size bytes into response and up to
// capacity bindings. Returns SNMPBER_OK, or why the message was refused;
// response and bindings are then unspecified.
SnmpBerStatus SnmpBerDecodeResponse(const uint8_t* message, size_t size, SnmpBerResponse* response,
                                    SnmpBerBinding* bindings, size_t capacity);

// Decodes an answer as SnmpBerDecodeResponse does and checks that it answers
// the request sent: the same request id and community, and exactly count
// bindings (bindings has room for count). SNMPBER_OK only then.
SnmpBerStatus SnmpBerDecodeAnswer(const uint8_t* message, size_t size, int32_t requestId,
                                  const uint8_t* community, size_t communityLength,
                                  SnmpBerResponse* response, SnmpBerBinding* bindings, size_t count);

// Where the copies handed to the caller of SnmpMgrRequest come from
// (SnmpUtilMemAlloc): a block of size bytes, or null.
typedef void* (*SnmpBerAlloc)(size_t size);

// The bytes of a decoded OCTET STRING, IpAddress or Opaque value copied
// into a block of alloc: *copy is the block and 1 is returned, or *copy is
// null and 1 is returned for an empty value, 0 when no block can be had.
int SnmpBerCopyBytes(const SnmpBerValue* value, SnmpBerAlloc alloc, uint8_t** copy);

// The count sub-identifiers of a decoded OBJECT IDENTIFIER (a value's or a
// binding's name) copied into a block of alloc: 1 with *copy the block, 0
// with *copy null when no block can be had.
int SnmpBerCopyIds(const uint32_t* ids, size_t count, SnmpBerAlloc alloc, uint32_t** copy);

#ifdef __cplusplus
}
#endif

#endif
