// Test helpers for SNMPv1 messages, written apart from the library's codec so
// that the tests do not check it against itself: a builder of BER elements
// (well-formed or deliberately broken) and a reader of the requests the
// manager sends. Standard C++ only: used natively and under Wine.
#ifndef TVX_TESTS_MGMTAPI_BER_BUILD_H
#define TVX_TESTS_MGMTAPI_BER_BUILD_H

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace ber {

using Bytes = std::vector<uint8_t>;

// A definite length in its shortest form.
inline Bytes Length(size_t n) {
  if (n < 0x80) return {(uint8_t)n};
  Bytes digits;
  for (size_t rest = n; rest != 0; rest >>= 8) digits.insert(digits.begin(), (uint8_t)(rest & 0xFF));
  digits.insert(digits.begin(), (uint8_t)(0x80 | digits.size()));
  return digits;
}

// Tag, length and content.
inline Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  Bytes len = Length(content.size());
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The shortest two's-complement content of a signed value.
inline Bytes IntContent(int64_t v) {
  Bytes out;
  for (int i = 7; i >= 0; i--) out.push_back((uint8_t)((uint64_t)v >> (i * 8)));
  while (out.size() > 1 && ((out[0] == 0x00 && !(out[1] & 0x80)) || (out[0] == 0xFF && (out[1] & 0x80)))) {
    out.erase(out.begin());
  }
  return out;
}

inline Bytes Int(int64_t v, uint8_t tag = 0x02) { return Tlv(tag, IntContent(v)); }
inline Bytes Str(const std::string& s, uint8_t tag = 0x04) { return Tlv(tag, Bytes(s.begin(), s.end())); }
inline Bytes Null(uint8_t tag = 0x05) { return Tlv(tag, {}); }

inline void Base128(Bytes* out, uint64_t v) {
  Bytes groups{(uint8_t)(v & 0x7F)};
  for (v >>= 7; v != 0; v >>= 7) groups.insert(groups.begin(), (uint8_t)(0x80 | (v & 0x7F)));
  out->insert(out->end(), groups.begin(), groups.end());
}

inline Bytes OidContent(const std::vector<uint32_t>& ids) {
  Bytes out;
  Base128(&out, (uint64_t)ids.at(0) * 40 + ids.at(1));
  for (size_t i = 2; i < ids.size(); i++) Base128(&out, ids[i]);
  return out;
}
inline Bytes Oid(const std::vector<uint32_t>& ids) { return Tlv(0x06, OidContent(ids)); }

inline Bytes Seq(std::initializer_list<Bytes> parts) { return Tlv(0x30, Cat(parts)); }
inline Bytes Binding(const std::vector<uint32_t>& name, const Bytes& value) { return Seq({Oid(name), value}); }

// A whole answer: version 0, community, a PDU of the given type.
inline Bytes Message(const std::string& community, int64_t requestId, int64_t errorStatus, int64_t errorIndex,
                     const Bytes& bindings, uint8_t pduType = 0xA2, int64_t version = 0) {
  return Seq({Int(version), Str(community),
              Tlv(pduType, Cat({Int(requestId), Int(errorStatus), Int(errorIndex), Tlv(0x30, bindings)}))});
}

// A request as the manager sent it.
struct Request {
  int64_t version = -1;
  std::string community;
  uint8_t pduType = 0;
  int64_t requestId = 0;
  int64_t errorStatus = -1;
  int64_t errorIndex = -1;
  std::vector<std::vector<uint32_t>> names;
  std::vector<uint8_t> valueTags;  // the tag of each binding's value
};

// Reads one element of [p, end): false when it does not fit.
inline bool ReadTlv(const uint8_t*& p, const uint8_t* end, uint8_t* tag, const uint8_t** content,
                    size_t* length) {
  if (end - p < 2) return false;
  *tag = p[0];
  size_t n = p[1];
  size_t header = 2;
  if (n & 0x80) {
    size_t count = n & 0x7F;
    if (count == 0 || count > 4 || (size_t)(end - p) < 2 + count) return false;
    n = 0;
    for (size_t i = 0; i < count; i++) n = (n << 8) | p[2 + i];
    header += count;
  }
  if ((size_t)(end - p) - header < n) return false;
  *content = p + header;
  *length = n;
  p += header + n;
  return true;
}

inline bool ReadInt(const uint8_t*& p, const uint8_t* end, int64_t* v) {
  uint8_t tag;
  const uint8_t* c;
  size_t n;
  if (!ReadTlv(p, end, &tag, &c, &n) || tag != 0x02 || n == 0 || n > 8) return false;
  uint64_t bits = (c[0] & 0x80) ? ~0ull : 0;
  for (size_t i = 0; i < n; i++) bits = (bits << 8) | c[i];
  *v = (int64_t)bits;
  return true;
}

// Parses a request; false when it is not a well-formed SNMPv1 request.
inline bool ParseRequest(const uint8_t* data, size_t size, Request* r) {
  const uint8_t* p = data;
  const uint8_t* end = data + size;
  uint8_t tag;
  const uint8_t* c;
  size_t n;
  if (!ReadTlv(p, end, &tag, &c, &n) || tag != 0x30 || p != end) return false;
  p = c;
  end = c + n;
  if (!ReadInt(p, end, &r->version)) return false;
  if (!ReadTlv(p, end, &tag, &c, &n) || tag != 0x04) return false;
  r->community.assign((const char*)c, n);
  if (!ReadTlv(p, end, &r->pduType, &c, &n) || p != end) return false;
  p = c;
  end = c + n;
  if (!ReadInt(p, end, &r->requestId) || !ReadInt(p, end, &r->errorStatus) || !ReadInt(p, end, &r->errorIndex)) {
    return false;
  }
  if (!ReadTlv(p, end, &tag, &c, &n) || tag != 0x30 || p != end) return false;
  p = c;
  end = c + n;
  while (p < end) {
    const uint8_t* bc;
    size_t bn;
    if (!ReadTlv(p, end, &tag, &bc, &bn) || tag != 0x30) return false;
    const uint8_t* q = bc;
    const uint8_t* bend = bc + bn;
    if (!ReadTlv(q, bend, &tag, &c, &n) || tag != 0x06 || n == 0) return false;
    std::vector<uint32_t> ids;
    uint64_t v = 0;
    bool first = true;
    for (size_t i = 0; i < n; i++) {
      v = (v << 7) | (c[i] & 0x7F);
      if (c[i] & 0x80) continue;
      if (first) {
        uint64_t top = v < 40 ? 0 : v < 80 ? 1 : 2;
        ids.push_back((uint32_t)top);
        ids.push_back((uint32_t)(v - top * 40));
        first = false;
      } else {
        ids.push_back((uint32_t)v);
      }
      v = 0;
    }
    r->names.push_back(ids);
    if (!ReadTlv(q, bend, &tag, &c, &n) || q != bend) return false;
    r->valueTags.push_back(tag);
  }
  return true;
}

}  // namespace ber

#endif
