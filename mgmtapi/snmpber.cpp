// SNMPv1 BER: encoding of a request, decoding of an answer. See snmpber.h.
//
// The encoder writes from the end of the buffer towards its start, so that
// each element's length is known when its header is written; the finished
// message is then moved to the start of the buffer. The decoder walks the
// answer with an explicit end pointer for every container, so that a length
// that reaches past its container is refused before anything is read.
#include "snmpber.h"

#include <string.h>

// ---- Encoding ----------------------------------------------------------------

// A buffer filled from its end: pos is the first byte written so far.
struct BackWriter {
  uint8_t* start;
  uint8_t* pos;
  bool full;
};

// Puts bytes in front of what is written; marks the writer full when they do
// not fit.
static void PutFront(BackWriter* w, const void* bytes, size_t length) {
  if (w->full || (size_t)(w->pos - w->start) < length) {
    w->full = true;
    return;
  }
  w->pos -= length;
  if (length != 0) memcpy(w->pos, bytes, length);
}

static void PutByte(BackWriter* w, uint8_t byte) { PutFront(w, &byte, 1); }

// Puts a tag and a definite length in front of the length bytes written
// since mark.
static void PutHeader(BackWriter* w, uint8_t tag, const uint8_t* mark) {
  size_t length = (size_t)(mark - w->pos);
  if (length < 0x80) {
    PutByte(w, (uint8_t)length);
  } else {
    uint8_t count = 0;
    for (size_t rest = length; rest != 0; rest >>= 8) {
      PutByte(w, (uint8_t)(rest & 0xFF));
      count++;
    }
    PutByte(w, (uint8_t)(0x80 | count));
  }
  PutByte(w, tag);
}

// An INTEGER in its shortest two's-complement form.
static void PutInteger(BackWriter* w, int32_t value) {
  const uint8_t* mark = w->pos;
  uint32_t bits = (uint32_t)value;
  int length = 4;
  // Drop leading bytes that only repeat the sign of the next one.
  while (length > 1) {
    uint8_t top = (uint8_t)(bits >> ((length - 1) * 8));
    uint8_t next = (uint8_t)(bits >> ((length - 2) * 8));
    if ((top == 0x00 && !(next & 0x80)) || (top == 0xFF && (next & 0x80))) {
      length--;
    } else {
      break;
    }
  }
  for (int i = 0; i < length; i++) PutByte(w, (uint8_t)(bits >> (i * 8)));
  PutHeader(w, SNMPBER_INTEGER, mark);
}

// One sub-identifier in base 128, high groups first, all but the last with
// bit 7 set.
static void PutSubId(BackWriter* w, uint64_t value) {
  PutByte(w, (uint8_t)(value & 0x7F));
  for (value >>= 7; value != 0; value >>= 7) PutByte(w, (uint8_t)(0x80 | (value & 0x7F)));
}

// An OBJECT IDENTIFIER; false when it cannot be encoded.
static bool PutOid(BackWriter* w, const SnmpBerOid* oid) {
  if (oid->ids == nullptr || oid->length < 2 || oid->length > SNMPBER_MAX_OID) return false;
  uint32_t first = oid->ids[0];
  uint32_t second = oid->ids[1];
  if (first > 2 || (first < 2 && second >= 40)) return false;
  const uint8_t* mark = w->pos;
  for (size_t i = oid->length; i-- > 2;) PutSubId(w, oid->ids[i]);
  PutSubId(w, (uint64_t)first * 40 + second);
  PutHeader(w, SNMPBER_OID, mark);
  return true;
}

size_t SnmpBerEncodeRequest(uint8_t* out, size_t capacity, uint8_t pduType, int32_t requestId,
                            const uint8_t* community, size_t communityLength,
                            const SnmpBerOid* names, size_t count) {
  if (out == nullptr || (community == nullptr && communityLength != 0) ||
      (names == nullptr && count != 0)) {
    return 0;
  }
  BackWriter w = {out, out + capacity, false};
  const uint8_t* message = w.pos;
  // Bindings, last first: SEQUENCE { name, NULL }.
  const uint8_t* list = w.pos;
  for (size_t i = count; i-- > 0;) {
    const uint8_t* binding = w.pos;
    PutHeader(&w, SNMPBER_NULL, w.pos);
    if (!PutOid(&w, &names[i])) return 0;
    PutHeader(&w, SNMPBER_SEQUENCE, binding);
  }
  PutHeader(&w, SNMPBER_SEQUENCE, list);
  // PDU: request id, error status 0, error index 0, bindings.
  const uint8_t* pdu = list;
  PutInteger(&w, 0);
  PutInteger(&w, 0);
  PutInteger(&w, requestId);
  PutHeader(&w, pduType, pdu);
  const uint8_t* communityEnd = w.pos;
  PutFront(&w, community, communityLength);
  PutHeader(&w, SNMPBER_OCTETSTRING, communityEnd);
  PutInteger(&w, 0);  // version-1
  PutHeader(&w, SNMPBER_SEQUENCE, message);
  if (w.full) return 0;
  size_t length = (size_t)(message - w.pos);
  memmove(out, w.pos, length);
  return length;
}

// ---- Decoding ----------------------------------------------------------------

// A part of the message still to be read: [pos, end).
struct Reader {
  const uint8_t* pos;
  const uint8_t* end;
};

// Reads one element's tag and length; on success *content spans its content
// and r moves past the element.
static SnmpBerStatus ReadElement(Reader* r, uint8_t* tag, Reader* content) {
  size_t left = (size_t)(r->end - r->pos);
  if (left < 2) return SNMPBER_TRUNCATED;
  const uint8_t* p = r->pos;
  *tag = p[0];
  // Tags of more than one byte are used by no SNMP element.
  if ((*tag & 0x1F) == 0x1F) return SNMPBER_WRONG_TAG;
  size_t length = p[1];
  size_t header = 2;
  if (length & 0x80) {
    size_t count = length & 0x7F;
    if (count == 0 || count > 4) return SNMPBER_BAD_LENGTH;
    if (left < 2 + count) return SNMPBER_TRUNCATED;
    length = 0;
    for (size_t i = 0; i < count; i++) length = (length << 8) | p[2 + i];
    header += count;
  }
  if (length > left - header) return SNMPBER_TRUNCATED;
  content->pos = p + header;
  content->end = content->pos + length;
  r->pos = content->end;
  return SNMPBER_OK;
}

// Reads an element that must carry the given tag.
static SnmpBerStatus ReadTagged(Reader* r, uint8_t want, Reader* content) {
  uint8_t tag = 0;
  SnmpBerStatus status = ReadElement(r, &tag, content);
  if (status != SNMPBER_OK) return status;
  return tag == want ? SNMPBER_OK : SNMPBER_WRONG_TAG;
}

// The content of a signed INTEGER that fits in 32 bits. Redundant leading
// sign bytes are taken, as BER decoders commonly do.
static SnmpBerStatus DecodeSigned(Reader content, int32_t* value) {
  const uint8_t* p = content.pos;
  size_t length = (size_t)(content.end - p);
  if (length == 0) return SNMPBER_BAD_VALUE;
  while (length > 1 && ((p[0] == 0x00 && !(p[1] & 0x80)) || (p[0] == 0xFF && (p[1] & 0x80)))) {
    p++;
    length--;
  }
  if (length > 4) return SNMPBER_TOO_BIG;
  uint32_t bits = (p[0] & 0x80) ? 0xFFFFFFFFu : 0;
  for (size_t i = 0; i < length; i++) bits = (bits << 8) | p[i];
  *value = (int32_t)bits;
  return SNMPBER_OK;
}

// The content of an unsigned application integer of at most width bytes
// (4 or 8). A leading zero byte that only keeps the value positive is taken.
static SnmpBerStatus DecodeUnsigned(Reader content, size_t width, uint64_t* value) {
  const uint8_t* p = content.pos;
  size_t length = (size_t)(content.end - p);
  if (length == 0) return SNMPBER_BAD_VALUE;
  while (length > 1 && p[0] == 0x00) {
    p++;
    length--;
  }
  if (length > width) return SNMPBER_TOO_BIG;
  uint64_t bits = 0;
  for (size_t i = 0; i < length; i++) bits = (bits << 8) | p[i];
  *value = bits;
  return SNMPBER_OK;
}

// The content of an OBJECT IDENTIFIER into ids (SNMPBER_MAX_OID entries).
static SnmpBerStatus DecodeOid(Reader content, uint32_t* ids, size_t* count) {
  const uint8_t* p = content.pos;
  if (p == content.end) return SNMPBER_BAD_OID;
  size_t n = 0;
  bool first = true;
  while (p < content.end) {
    uint64_t value = 0;
    bool done = false;
    while (p < content.end) {
      uint8_t byte = *p++;
      value = (value << 7) | (byte & 0x7F);
      // The first group holds two sub-identifiers: 2 and up to 2^32-1 + 80.
      if (value > 0xFFFFFFFFull + (first ? 80 : 0)) return SNMPBER_TOO_BIG;
      if (!(byte & 0x80)) {
        done = true;
        break;
      }
    }
    if (!done) return SNMPBER_BAD_OID;
    if (first) {
      uint64_t top = value < 40 ? 0 : value < 80 ? 1 : 2;
      ids[n++] = (uint32_t)top;
      ids[n++] = (uint32_t)(value - top * 40);
      first = false;
    } else {
      if (n >= SNMPBER_MAX_OID) return SNMPBER_BAD_OID;
      ids[n++] = (uint32_t)value;
    }
  }
  *count = n;
  return SNMPBER_OK;
}

// One value of a binding, whatever its type.
static SnmpBerStatus DecodeValue(Reader* r, SnmpBerValue* value) {
  uint8_t tag = 0;
  Reader content;
  SnmpBerStatus status = ReadElement(r, &tag, &content);
  if (status != SNMPBER_OK) return status;
  size_t length = (size_t)(content.end - content.pos);
  value->type = tag;
  uint64_t wide = 0;
  switch (tag) {
    case SNMPBER_INTEGER:
      return DecodeSigned(content, &value->number);
    case SNMPBER_COUNTER32:
    case SNMPBER_GAUGE32:
    case SNMPBER_TIMETICKS:
    case SNMPBER_UINTEGER32:
      status = DecodeUnsigned(content, 4, &wide);
      value->unsigned32 = (uint32_t)wide;
      return status;
    case SNMPBER_COUNTER64:
      status = DecodeUnsigned(content, 8, &wide);
      value->counter64 = wide;
      return status;
    case SNMPBER_IPADDRESS:
      if (length != 4) return SNMPBER_BAD_VALUE;
      value->bytes = content.pos;
      value->byteLength = length;
      return SNMPBER_OK;
    case SNMPBER_OCTETSTRING:
    case SNMPBER_OPAQUE:
      value->bytes = content.pos;
      value->byteLength = length;
      return SNMPBER_OK;
    case SNMPBER_OID:
      return DecodeOid(content, value->oid, &value->oidLength);
    case SNMPBER_NULL:
    case SNMPBER_NOSUCHOBJECT:
    case SNMPBER_NOSUCHINSTANCE:
    case SNMPBER_ENDOFMIBVIEW:
      return length == 0 ? SNMPBER_OK : SNMPBER_BAD_VALUE;
    default:
      return SNMPBER_WRONG_TAG;
  }
}

// An INTEGER element whose value fits in 32 bits.
static SnmpBerStatus ReadInteger(Reader* r, int32_t* value) {
  Reader content;
  SnmpBerStatus status = ReadTagged(r, SNMPBER_INTEGER, &content);
  if (status != SNMPBER_OK) return status;
  return DecodeSigned(content, value);
}

SnmpBerStatus SnmpBerDecodeResponse(const uint8_t* message, size_t size, SnmpBerResponse* response,
                                    SnmpBerBinding* bindings, size_t capacity) {
  if (message == nullptr) return SNMPBER_TRUNCATED;
  Reader whole = {message, message + size};
  Reader msg;
  SnmpBerStatus status = ReadTagged(&whole, SNMPBER_SEQUENCE, &msg);
  if (status != SNMPBER_OK) return status;
  if (whole.pos != whole.end) return SNMPBER_TRAILING;

  int32_t version = -1;
  status = ReadInteger(&msg, &version);
  if (status != SNMPBER_OK) return status;
  if (version != 0) return SNMPBER_BAD_VERSION;

  Reader community;
  status = ReadTagged(&msg, SNMPBER_OCTETSTRING, &community);
  if (status != SNMPBER_OK) return status;
  response->community = community.pos;
  response->communityLength = (size_t)(community.end - community.pos);

  uint8_t tag = 0;
  Reader pdu;
  status = ReadElement(&msg, &tag, &pdu);
  if (status != SNMPBER_OK) return status;
  if (tag != SNMPBER_PDU_RESPONSE) return SNMPBER_NOT_RESPONSE;
  if (msg.pos != msg.end) return SNMPBER_TRAILING;

  if ((status = ReadInteger(&pdu, &response->requestId)) != SNMPBER_OK) return status;
  if ((status = ReadInteger(&pdu, &response->errorStatus)) != SNMPBER_OK) return status;
  if ((status = ReadInteger(&pdu, &response->errorIndex)) != SNMPBER_OK) return status;

  Reader list;
  status = ReadTagged(&pdu, SNMPBER_SEQUENCE, &list);
  if (status != SNMPBER_OK) return status;
  if (pdu.pos != pdu.end) return SNMPBER_TRAILING;

  size_t count = 0;
  while (list.pos != list.end) {
    if (count >= capacity) return SNMPBER_TOO_MANY;
    SnmpBerBinding* b = &bindings[count];
    memset(b, 0, sizeof(*b));
    Reader binding;
    status = ReadTagged(&list, SNMPBER_SEQUENCE, &binding);
    if (status != SNMPBER_OK) return status;
    Reader name;
    status = ReadTagged(&binding, SNMPBER_OID, &name);
    if (status != SNMPBER_OK) return status;
    status = DecodeOid(name, b->name, &b->nameLength);
    if (status != SNMPBER_OK) return status;
    status = DecodeValue(&binding, &b->value);
    if (status != SNMPBER_OK) return status;
    if (binding.pos != binding.end) return SNMPBER_TRAILING;
    count++;
  }
  response->count = count;
  return SNMPBER_OK;
}

SnmpBerStatus SnmpBerDecodeAnswer(const uint8_t* message, size_t size, int32_t requestId,
                                  const uint8_t* community, size_t communityLength,
                                  SnmpBerResponse* response, SnmpBerBinding* bindings, size_t count) {
  SnmpBerStatus status = SnmpBerDecodeResponse(message, size, response, bindings, count);
  if (status != SNMPBER_OK) return status;
  if (response->requestId != requestId) return SNMPBER_OTHER_REQUEST;
  if (response->communityLength != communityLength ||
      (communityLength != 0 && memcmp(response->community, community, communityLength) != 0)) {
    return SNMPBER_OTHER_COMMUNITY;
  }
  if (response->count != count) return SNMPBER_WRONG_COUNT;
  return SNMPBER_OK;
}

int SnmpBerCopyBytes(const SnmpBerValue* value, SnmpBerAlloc alloc, uint8_t** copy) {
  *copy = NULL;
  if (value->byteLength == 0) return 1;
  uint8_t* block = (uint8_t*)alloc(value->byteLength);
  if (block == NULL) return 0;
  memcpy(block, value->bytes, value->byteLength);
  *copy = block;
  return 1;
}

int SnmpBerCopyIds(const uint32_t* ids, size_t count, SnmpBerAlloc alloc, uint32_t** copy) {
  *copy = (uint32_t*)alloc(count * sizeof(uint32_t));
  if (*copy == NULL) return 0;
  memcpy(*copy, ids, count * sizeof(uint32_t));
  return 1;
}
