// The SNMPv1 codec of mgmtapi.dll: the requests it builds, byte for byte,
// and the answers it takes or refuses. Built natively under AddressSanitizer
// and UndefinedBehaviorSanitizer, and under Wine with the library's tests.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ber_build.h"
#include "mgmtapi/snmpber.h"

using ber::Bytes;

namespace {

// The first two ids share one byte, 1 * 40 + 3 = 43 = 0x2B, and the other seven are below 128, so
// these nine ids take eight content bytes.
const std::vector<uint32_t> kUptime = {1, 3, 6, 1, 2, 1, 1, 3, 0};

// Returns the encoded bytes, or an empty vector when the encoder reports length 0, which the tests
// read as a refusal. The buffer holds exactly the capacity the encoder is told, so a write beyond
// it leaves the allocation.
Bytes Encode(uint8_t pdu, int32_t id, const std::string& community, const std::vector<std::vector<uint32_t>>& names,
             size_t capacity = SNMPBER_MAX_MESSAGE) {
  std::vector<SnmpBerOid> oids;
  // Only a pointer and a count go in here, so the names must stay alive and unchanged until the
  // encode has returned.
  for (const auto& n : names) oids.push_back({n.data(), n.size()});
  Bytes out(capacity);
  size_t length = SnmpBerEncodeRequest(out.data(), capacity, pdu, id, (const uint8_t*)community.data(),
                                       community.size(), oids.data(), oids.size());
  out.resize(length);
  return out;
}

// The result of a decode, with the exact-size copy of the message it points
// into: a read past its end is one the sanitizer sees.
struct Decoded {
  // Owns the bytes that response.community and the byte values of bindings point into. Moving a
  // Decoded keeps the heap block at its address, so those pointers stay valid for as long as the
  // Decoded that holds it lives.
  std::unique_ptr<uint8_t[]> message;
  size_t size;
  SnmpBerStatus status;
  SnmpBerResponse response;
  std::vector<SnmpBerBinding> bindings;
};

// Copies the message, decodes the copy and hands back both. The default room of four bindings is
// what the case with five bindings in MalformedAnswersAreRefusedWithTheirReason counts on.
Decoded Decode(const Bytes& message, size_t capacity = 4) {
  Decoded d;
  d.size = message.size();
  d.message.reset(new uint8_t[d.size == 0 ? 1 : d.size]);
  // An empty vector may return a null data(), which memcpy must not be given even for zero bytes.
  // The decoder still gets a real block and the size 0.
  if (d.size != 0) memcpy(d.message.get(), message.data(), d.size);
  // A refused message may leave the response partly filled; zeroing it first keeps count and the
  // pointers defined in that case.
  memset(&d.response, 0, sizeof(d.response));
  // resize value-initializes the new elements, so bytes pointers start as null. CheckDecoded
  // depends on this when it skips values without bytes.
  d.bindings.resize(capacity);
  d.status = SnmpBerDecodeResponse(d.message.get(), d.size, &d.response, d.bindings.data(), capacity);
  return d;
}

// One binding, no error. The defaults, id 77 and community "public", are the ones the mutation
// test passes to SnmpBerDecodeAnswer, so change them together.
Bytes Answer(const Bytes& value, int64_t requestId = 77, const std::vector<uint32_t>& name = kUptime) {
  return ber::Message("public", requestId, 0, 0, ber::Binding(name, value));
}

}  // namespace

// ---- Requests ------------------------------------------------------------------

TEST(SnmpBerEncode, GetRequestForSysUpTimeIsTheWellKnownMessage) {
  // The lengths nest: the binding holds 10 bytes of name and 2 of NULL (0x0C), the list holds 14
  // (0x0E), the PDU holds three 3-byte integers and the 16-byte list, 25 (0x19), and the message
  // holds 3 + 8 + 27 = 38 (0x26).
  const Bytes expected = {0x30, 0x26, 0x02, 0x01, 0x00, 0x04, 0x06, 'p',  'u',  'b',  'l',  'i',  'c',  0xA0,
                          0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C,
                          0x06, 0x08, 0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00, 0x05, 0x00};
  EXPECT_EQ(Encode(SNMPBER_PDU_GET, 1, "public", {kUptime}), expected);
}

// Checks each request in two ways: ParseRequest must read back every field, and the bytes must
// equal those of ber::Message. The second check also catches lengths or integers that are valid
// but longer than needed, which the reader would accept.
TEST(SnmpBerEncode, LargeValuesLongCommunityAndManyBindingsParseBack) {
  std::string community(300, 'c');  // two length bytes
  // Values at the edges of the base-128 groups. The first two ids pack to 2 * 40 + 999 = 1079,
  // written 0x88 0x37; 128 is the first to need two bytes, 16383 the last to fit in two, 16384
  // needs three and 0xFFFFFFFF five.
  std::vector<uint32_t> big = {2, 999, 0xFFFFFFFFu, 0, 128, 16383, 16384};
  std::vector<std::vector<uint32_t>> names = {kUptime, big};
  // The twelve bindings take 14 + 21 + 10 * 17 = 205 bytes, so the length of the list needs the
  // long form as well.
  for (int i = 0; i < 10; i++) names.push_back({1, 3, 6, 1, 4, 1, 232, (uint32_t)i, 1, 3, 0});
  // Ids at the edges of the signed content: 127 fits one byte, 128 needs 00 80 to stay positive,
  // -1 is the single byte FF, -129 needs FF 7F, and the last two are the 32-bit extremes.
  for (int32_t id : {0, 1, 127, 128, -1, -129, 0x7FFFFFFF, (int32_t)0x80000000}) {
    Bytes out = Encode(SNMPBER_PDU_GETNEXT, id, community, names);
    ASSERT_FALSE(out.empty());
    ber::Request r;
    // Fatal on failure, because the comparisons below would otherwise look at a half-filled
    // request.
    ASSERT_TRUE(ber::ParseRequest(out.data(), out.size(), &r)) << id;
    EXPECT_EQ(r.version, 0);
    EXPECT_EQ(r.community, community);
    EXPECT_EQ(r.pduType, SNMPBER_PDU_GETNEXT);
    EXPECT_EQ(r.requestId, id);
    EXPECT_EQ(r.errorStatus, 0);
    EXPECT_EQ(r.errorIndex, 0);
    EXPECT_EQ(r.names, names);
    EXPECT_EQ(r.valueTags, std::vector<uint8_t>(names.size(), SNMPBER_NULL));
    // Shortest forms throughout: the same bytes as the independent builder's.
    Bytes bindings;
    for (const auto& n : names) bindings = ber::Cat({bindings, ber::Binding(n, ber::Null())});
    // A request has the same layout as an answer, so the answer builder serves here with the PDU
    // type changed and both error fields 0.
    EXPECT_EQ(out, ber::Message(community, id, 0, 0, bindings, SNMPBER_PDU_GETNEXT)) << id;
  }
}

// Encode returns an empty vector for each refusal, so a request that is partly written but
// reported with a length fails here too.
TEST(SnmpBerEncode, RefusesWhatCannotBeEncodedOrDoesNotFit) {
  EXPECT_TRUE(Encode(SNMPBER_PDU_GET, 1, "public", {{1}}).empty());              // one sub-identifier
  EXPECT_TRUE(Encode(SNMPBER_PDU_GET, 1, "public", {{3, 1, 1}}).empty());        // first above 2
  EXPECT_TRUE(Encode(SNMPBER_PDU_GET, 1, "public", {{1, 40, 1}}).empty());       // second too big under 1
  // The limit is 128 ids. All ids are 1, a valid start (1 * 40 + 1 = 41), so only the count
  // separates this name from the accepted one below.
  EXPECT_TRUE(Encode(SNMPBER_PDU_GET, 1, "public", {std::vector<uint32_t>(129, 1)}).empty());
  EXPECT_FALSE(Encode(SNMPBER_PDU_GET, 1, "public", {std::vector<uint32_t>(128, 1)}).empty());
  Bytes whole = Encode(SNMPBER_PDU_GET, 1, "public", {kUptime});
  // Pins the size check from both sides: the message takes 40 bytes, so a room of 39 must fail and
  // a room of exactly 40 must give the same bytes.
  EXPECT_TRUE(Encode(SNMPBER_PDU_GET, 1, "public", {kUptime}, whole.size() - 1).empty());
  EXPECT_EQ(Encode(SNMPBER_PDU_GET, 1, "public", {kUptime}, whole.size()), whole);
}

// ---- Answers that are taken ------------------------------------------------------

TEST(SnmpBerDecode, ValuesOfEveryTypeAnAgentSends) {
  // The limits are on the value and not on the number of bytes: 00 00 00 00 2A has five bytes and
  // is taken as 42, while the refusal cases further down expect 01 00 00 00 00 to be too big.
  struct Case {
    const char* what;
    Bytes value;
    uint8_t type;
    int64_t number;  // number, unsigned32 or counter64, by type
  } cases[] = {
      {"integer", ber::Int(42), SNMPBER_INTEGER, 42},
      {"negative integer", ber::Int(-300), SNMPBER_INTEGER, -300},
      {"smallest integer", ber::Int(INT32_MIN), SNMPBER_INTEGER, INT32_MIN},
      {"largest integer", ber::Int(INT32_MAX), SNMPBER_INTEGER, INT32_MAX},
      {"integer with redundant sign bytes", ber::Tlv(0x02, {0x00, 0x00, 0x00, 0x00, 0x2A}), SNMPBER_INTEGER, 42},
      {"negative with redundant sign bytes", ber::Tlv(0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), SNMPBER_INTEGER, -2},
      {"counter with its sign byte", ber::Tlv(0x41, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}), SNMPBER_COUNTER32, 0xFFFFFFFF},
      {"gauge", ber::Int(5, 0x42), SNMPBER_GAUGE32, 5},
      {"timeticks", ber::Int(123456, 0x43), SNMPBER_TIMETICKS, 123456},
      {"counter64", ber::Tlv(0x46, {0x00, 0xFF, 0, 0, 0, 0, 0, 0, 1}), SNMPBER_COUNTER64,
       (int64_t)0xFF00000000000001ull},
      {"null", ber::Null(), SNMPBER_NULL, 0},
      {"noSuchObject", ber::Null(0x80), SNMPBER_NOSUCHOBJECT, 0},
      {"endOfMibView", ber::Null(0x82), SNMPBER_ENDOFMIBVIEW, 0},
  };
  for (const Case& c : cases) {
    Decoded d = Decode(Answer(c.value));
    ASSERT_EQ(d.status, SNMPBER_OK) << c.what;
    ASSERT_EQ(d.response.count, 1u) << c.what;
    // Reading element 0 relies on the fatal count check just before it.
    const SnmpBerValue& v = d.bindings[0].value;
    EXPECT_EQ(v.type, c.type) << c.what;
    if (c.type == SNMPBER_INTEGER) {
      EXPECT_EQ(v.number, c.number) << c.what;
    } else if (c.type >= SNMPBER_COUNTER32 && c.type <= SNMPBER_TIMETICKS) {
      // Counter, gauge and timeticks share this member. The table holds 0xFFFFFFFF as a positive
      // 64-bit number, and the cast brings it back to the full unsigned range.
      EXPECT_EQ(v.unsigned32, (uint32_t)c.number) << c.what;
    } else if (c.type == SNMPBER_COUNTER64) {
      // The table stores this value through a cast to int64_t, where it is negative; the cast back
      // restores all 64 bits.
      EXPECT_EQ(v.counter64, (uint64_t)c.number) << c.what;
    }
  }
}

TEST(SnmpBerDecode, HeaderStringsAndIdentifiers) {
  std::vector<uint32_t> name = {1, 3, 6, 1, 4, 1, 232, 11, 1, 3, 0};
  // The first two ids pack to 80 + 0xFFFFFFFF = 4294967375, which is more than 32 bits hold. The
  // decoder must take off the 80 before it judges the size of the second id.
  std::vector<uint32_t> value = {2, 0xFFFFFFFFu, 0, 300};
  std::string text(200, 'x');  // long-form length
  Bytes bindings = ber::Cat({ber::Binding(name, ber::Str(text)), ber::Binding(kUptime, ber::Oid(value)),
                             ber::Binding(kUptime, ber::Str(std::string("\x7F\0\0\x01", 4), 0x40))});
  // Negative id, error status and error index all differ from one another, so fields read in the
  // wrong order or without their sign show up.
  Decoded d = Decode(ber::Message("my community", -5, 2, 3, bindings));
  ASSERT_EQ(d.status, SNMPBER_OK);
  EXPECT_EQ(std::string((const char*)d.response.community, d.response.communityLength), "my community");
  EXPECT_EQ(d.response.requestId, -5);
  EXPECT_EQ(d.response.errorStatus, 2);
  EXPECT_EQ(d.response.errorIndex, 3);
  ASSERT_EQ(d.response.count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(d.bindings[0].name, d.bindings[0].name + d.bindings[0].nameLength), name);
  // The text is read from the copy inside d, which therefore has to outlive this comparison.
  EXPECT_EQ(std::string((const char*)d.bindings[0].value.bytes, d.bindings[0].value.byteLength), text);
  EXPECT_EQ(d.bindings[1].value.type, SNMPBER_OID);
  EXPECT_EQ(std::vector<uint32_t>(d.bindings[1].value.oid, d.bindings[1].value.oid + d.bindings[1].value.oidLength),
            value);
  EXPECT_EQ(d.bindings[2].value.type, SNMPBER_IPADDRESS);
  EXPECT_EQ(d.bindings[2].value.byteLength, 4u);
  // No bindings at all is a well-formed answer too.
  Decoded empty = Decode(ber::Message("c", 1, 0, 0, {}));
  // The list of bindings is still present as 30 00; only its content is empty.
  EXPECT_EQ(empty.status, SNMPBER_OK);
  EXPECT_EQ(empty.response.count, 0u);
  // A length in the long form with more bytes than needed is still BER.
  Bytes padded = {0x30, 0x84, 0, 0, 0, 0};
  Bytes inner = Answer(ber::Int(9));
  // Drops the two header bytes 30 27. This works only while the message is shorter than 128 bytes,
  // so that its length is one byte; here the body has 39.
  Bytes body(inner.begin() + 2, inner.end());
  // The four length bytes read 00 00 00 27: the upper three stay 0 and the last one carries the
  // whole length.
  padded[5] = (uint8_t)body.size();
  padded.insert(padded.end(), body.begin(), body.end());
  Decoded p = Decode(padded);
  ASSERT_EQ(p.status, SNMPBER_OK);
  EXPECT_EQ(p.bindings[0].value.number, 9);
}

// ---- Answers that are refused ----------------------------------------------------

TEST(SnmpBerDecode, EveryTruncationIsRefused) {
  Bytes whole = ber::Message("public", 1234, 0, 0,
                             ber::Cat({ber::Binding(kUptime, ber::Int(-77)), ber::Binding(kUptime, ber::Str("abc"))}));
  // The whole message must pass first, otherwise the refusals below could come from something
  // other than the cut.
  ASSERT_EQ(Decode(whole).status, SNMPBER_OK);
  // Starts at 0, so the empty message is tried too, and ends one byte short of the whole message.
  for (size_t n = 0; n < whole.size(); n++) {
    Bytes cut(whole.begin(), whole.begin() + n);
    // Only the refusal is checked, since the reason can depend on where the cut falls.
    EXPECT_NE(Decode(cut).status, SNMPBER_OK) << n;
  }
}

TEST(SnmpBerDecode, MalformedAnswersAreRefusedWithTheirReason) {
  Bytes good = ber::Binding(kUptime, ber::Int(1));
  // Each case breaks one thing, and the exact status is part of the contract. The messages that
  // end after a bad version expect TOO_BIG or BAD_VALUE, so the version is judged before the
  // missing rest is noticed. The sub-identifier 90 80 80 80 00 is 0x10 << 28 = 2^32, one above the
  // largest allowed.
  struct Case {
    const char* what;
    Bytes message;
    SnmpBerStatus status;
  } cases[] = {
      {"length beyond the datagram", {0x30, 0x7F, 0x02, 0x01, 0x00}, SNMPBER_TRUNCATED},
      {"four length bytes beyond the datagram", {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x00},
       SNMPBER_TRUNCATED},
      {"length bytes cut off", {0x30, 0x82, 0x01}, SNMPBER_TRUNCATED},
      {"indefinite length", {0x30, 0x80, 0x02, 0x01, 0x00, 0x00, 0x00}, SNMPBER_BAD_LENGTH},
      {"five length bytes", {0x30, 0x85, 0, 0, 0, 0, 3, 0x02, 0x01, 0x00}, SNMPBER_BAD_LENGTH},
      {"not a sequence", ber::Int(0), SNMPBER_WRONG_TAG},
      {"multi-byte tag", {0x3F, 0x01, 0x00}, SNMPBER_WRONG_TAG},
      {"version 2c", ber::Message("public", 1, 0, 0, good, 0xA2, 1), SNMPBER_BAD_VERSION},
      {"version too big", ber::Seq({ber::Tlv(0x02, {1, 0, 0, 0, 0})}), SNMPBER_TOO_BIG},
      {"request instead of answer", ber::Message("public", 1, 0, 0, good, 0xA0), SNMPBER_NOT_RESPONSE},
      {"trap", ber::Message("public", 1, 0, 0, good, 0xA4), SNMPBER_NOT_RESPONSE},
      {"community not a string",
       ber::Seq({ber::Int(0), ber::Int(5), ber::Tlv(0xA2, ber::Cat({ber::Int(1), ber::Int(0), ber::Int(0), ber::Seq({good})}))}),
       SNMPBER_WRONG_TAG},
      {"request id of nine bytes", ber::Seq({ber::Int(0), ber::Str("p"),
                                              ber::Tlv(0xA2, ber::Cat({ber::Tlv(0x02, {1, 2, 3, 4, 5, 6, 7, 8, 9}),
                                                                       ber::Int(0), ber::Int(0), ber::Seq({good})}))}),
       SNMPBER_TOO_BIG},
      {"request id one above 32 bits", ber::Seq({ber::Int(0), ber::Str("p"),
                                                 ber::Tlv(0xA2, ber::Cat({ber::Int(0x80000000LL), ber::Int(0),
                                                                          ber::Int(0), ber::Seq({good})}))}),
       SNMPBER_TOO_BIG},
      {"empty integer", ber::Seq({ber::Tlv(0x02, {})}), SNMPBER_BAD_VALUE},
      {"bindings not a sequence", ber::Seq({ber::Int(0), ber::Str("p"),
                                            ber::Tlv(0xA2, ber::Cat({ber::Int(1), ber::Int(0), ber::Int(0), ber::Tlv(0x31, good)}))}),
       SNMPBER_WRONG_TAG},
      {"binding not a sequence", ber::Message("p", 1, 0, 0, ber::Tlv(0x31, ber::Cat({ber::Oid(kUptime), ber::Null()}))),
       SNMPBER_WRONG_TAG},
      {"name not an identifier", ber::Message("p", 1, 0, 0, ber::Seq({ber::Str("1.3.6"), ber::Null()})),
       SNMPBER_WRONG_TAG},
      {"binding without a value", ber::Message("p", 1, 0, 0, ber::Seq({ber::Oid(kUptime)})), SNMPBER_TRUNCATED},
      {"value of an unknown type", Answer(ber::Tlv(0x45, {1})), SNMPBER_WRONG_TAG},
      {"integer value of five bytes", Answer(ber::Tlv(0x02, {0x01, 0, 0, 0, 0})), SNMPBER_TOO_BIG},
      {"huge integer value", Answer(ber::Tlv(0x02, Bytes(200, 0x7F))), SNMPBER_TOO_BIG},
      {"counter above 32 bits", Answer(ber::Tlv(0x41, {0x01, 0, 0, 0, 0})), SNMPBER_TOO_BIG},
      {"counter64 above 64 bits", Answer(ber::Tlv(0x46, {1, 0, 0, 0, 0, 0, 0, 0, 0})), SNMPBER_TOO_BIG},
      {"empty counter", Answer(ber::Tlv(0x43, {})), SNMPBER_BAD_VALUE},
      {"null with content", Answer(ber::Tlv(0x05, {0})), SNMPBER_BAD_VALUE},
      {"address of three bytes", Answer(ber::Tlv(0x40, {127, 0, 1})), SNMPBER_BAD_VALUE},
      {"empty identifier", ber::Message("p", 1, 0, 0, ber::Seq({ber::Tlv(0x06, {}), ber::Null()})), SNMPBER_BAD_OID},
      {"unterminated identifier", ber::Message("p", 1, 0, 0, ber::Seq({ber::Tlv(0x06, {0x2B, 0x86}), ber::Null()})),
       SNMPBER_BAD_OID},
      {"sub-identifier above 32 bits",
       ber::Message("p", 1, 0, 0, ber::Seq({ber::Tlv(0x06, {0x2B, 0x90, 0x80, 0x80, 0x80, 0x00}), ber::Null()})),
       SNMPBER_TOO_BIG},
      {"endless sub-identifier",
       ber::Message("p", 1, 0, 0, ber::Seq({ber::Tlv(0x06, Bytes(50, 0xFF)), ber::Null()})), SNMPBER_TOO_BIG},
      {"identifier of 129 sub-identifiers",
       ber::Message("p", 1, 0, 0, ber::Seq({ber::Oid(std::vector<uint32_t>(129, 1)), ber::Null()})), SNMPBER_BAD_OID},
      {"identifier value of 129 sub-identifiers", Answer(ber::Oid(std::vector<uint32_t>(129, 7))),
       SNMPBER_BAD_OID},
      {"bytes after the message", ber::Cat({Answer(ber::Int(1)), {0x00}}), SNMPBER_TRAILING},
      {"bytes after the value", ber::Message("p", 1, 0, 0, ber::Seq({ber::Oid(kUptime), ber::Null(), ber::Null()})),
       SNMPBER_TRAILING},
      {"bytes after the bindings",
       ber::Seq({ber::Int(0), ber::Str("p"),
                 ber::Tlv(0xA2, ber::Cat({ber::Int(1), ber::Int(0), ber::Int(0), ber::Seq({good}), ber::Int(0)}))}),
       SNMPBER_TRAILING},
      {"five bindings for room of four",
       ber::Message("p", 1, 0, 0, ber::Cat({good, good, good, good, good})), SNMPBER_TOO_MANY},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode(c.message).status, c.status) << c.what;
  // The largest sub-identifier and 128 of them are still taken.
  std::vector<uint32_t> largest(128, 0xFFFFFFFFu);
  // Only under 2 may the second id exceed 39, so the first one has to change for the name to be
  // valid. The 127 encoded groups of five bytes make 635 content bytes.
  largest[0] = 2;  // the first group then holds 80 + 2^32 - 1
  Decoded most = Decode(Answer(ber::Oid(largest)));
  ASSERT_EQ(most.status, SNMPBER_OK);
  EXPECT_EQ(most.bindings[0].value.oidLength, 128u);
  EXPECT_EQ(most.bindings[0].value.oid[127], 0xFFFFFFFFu);
}

// ---- Matching the answer to the request -----------------------------------------

TEST(SnmpBerDecodeAnswer, OnlyTheAnswerToTheRequestSentIsTaken) {
  const std::string community = "public";
  // The request stands for one with two bindings, so a fitting answer repeats this one twice.
  Bytes one = ber::Binding(kUptime, ber::Int(5));
  // Two bindings were asked for and there is room for two. Fewer give WRONG_COUNT, while a third
  // runs out of room and gives TOO_MANY, as in a plain decode. An error status does not make the
  // answer a foreign one; the caller has to look at it.
  struct Case {
    const char* what;
    Bytes message;
    SnmpBerStatus status;
  } cases[] = {
      {"the answer", ber::Message(community, 4711, 0, 0, ber::Cat({one, one})), SNMPBER_OK},
      {"an error status is still the answer", ber::Message(community, 4711, 2, 1, ber::Cat({one, one})), SNMPBER_OK},
      {"another request id", ber::Message(community, 4712, 0, 0, ber::Cat({one, one})), SNMPBER_OTHER_REQUEST},
      {"request id of the other sign", ber::Message(community, -4711, 0, 0, ber::Cat({one, one})),
       SNMPBER_OTHER_REQUEST},
      {"another community", ber::Message("publiC", 4711, 0, 0, ber::Cat({one, one})), SNMPBER_OTHER_COMMUNITY},
      {"a longer community", ber::Message("public2", 4711, 0, 0, ber::Cat({one, one})), SNMPBER_OTHER_COMMUNITY},
      {"an empty community", ber::Message("", 4711, 0, 0, ber::Cat({one, one})), SNMPBER_OTHER_COMMUNITY},
      {"one binding of two", ber::Message(community, 4711, 0, 0, one), SNMPBER_WRONG_COUNT},
      {"three bindings for two", ber::Message(community, 4711, 0, 0, ber::Cat({one, one, one})), SNMPBER_TOO_MANY},
      {"a broken answer", Bytes{0x30, 0x03, 0x02, 0x01}, SNMPBER_TRUNCATED},
  };
  for (const Case& c : cases) {
    SnmpBerResponse response;
    std::vector<SnmpBerBinding> bindings(2);
    // A heap block of the exact size again, so the sanitizers see a read past the end. No case is
    // empty, so the copy needs no guard for size 0.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.message.size()]);
    memcpy(exact.get(), c.message.data(), c.message.size());
    EXPECT_EQ(SnmpBerDecodeAnswer(exact.get(), c.message.size(), 4711, (const uint8_t*)community.data(),
                                  community.size(), &response, bindings.data(), 2),
              c.status)
        << c.what;
  }
}

// ---- Fuzzing ------------------------------------------------------------------

// Checks what a decode that succeeded hands back: everything inside the
// message and inside its arrays.
static void CheckDecoded(const Decoded& d, size_t capacity) {
  // Checked first, because the loop below uses count to index an array of capacity elements. A
  // failed ASSERT leaves only this function, so the caller has to ask HasFatalFailure.
  ASSERT_LE(d.response.count, capacity);
  const uint8_t* begin = d.message.get();
  const uint8_t* end = begin + d.size;
  ASSERT_TRUE(d.response.community >= begin && d.response.community + d.response.communityLength <= end);
  for (size_t i = 0; i < d.response.count; i++) {
    const SnmpBerBinding& b = d.bindings[i];
    // The first encoded sub-identifier yields two ids, so a decoded name cannot be shorter than
    // two.
    ASSERT_GE(b.nameLength, 2u);
    ASSERT_LE(b.nameLength, (size_t)SNMPBER_MAX_OID);
    if (b.value.type == SNMPBER_OID) {
      ASSERT_LE(b.value.oidLength, (size_t)SNMPBER_MAX_OID);
    }
    if (b.value.bytes != nullptr) {
      // The end itself is allowed, for an empty value that stands last in the message.
      ASSERT_TRUE(b.value.bytes >= begin && b.value.bytes + b.value.byteLength <= end);
    }
  }
}

// Mutations of well-formed answers (flipped bits, changed, inserted and
// removed bytes, cut tails, lengths set to extremes), each decoded from a
// buffer of exactly its size. The sanitizers catch a read outside it or an
// overflow; the checks catch a result that points outside.
TEST(SnmpBerFuzz, MutatedAnswersNeverReadOutsideTheMessage) {
  // The first three carry id 77, "public" and one binding, so a mutation that leaves those alone
  // can also pass the matching decode below. The fourth has another community and id and three
  // bindings, which fill the capacity.
  std::vector<Bytes> corpus = {
      Answer(ber::Int(42)),
      Answer(ber::Str(std::string(150, 's'))),
      Answer(ber::Oid({1, 3, 6, 1, 4, 1, 0xFFFFFFFFu, 5})),
      ber::Message("community", 0x7FFFFFFF, 5, 2,
                   ber::Cat({ber::Binding(kUptime, ber::Int(7, 0x43)), ber::Binding(kUptime, ber::Null(0x81)),
                             ber::Binding(kUptime, ber::Tlv(0x46, {1, 2, 3, 4, 5, 6, 7, 8}))})),
  };
  // The fixed seed gives the same sequence of numbers in each run, so a failing round can be
  // repeated.
  std::mt19937 rng(20261224);
  const size_t capacity = 3;
  int taken = 0;
  for (int round = 0; round < 40000; round++) {
    Bytes m = corpus[rng() % corpus.size()];
    int edits = 1 + (int)(rng() % 4);
    // One to four edits, each working on the result of the one before. The loop stops on an empty
    // message, where the remainder for the position would divide by zero.
    for (int e = 0; e < edits && !m.empty(); e++) {
      size_t at = rng() % m.size();
      switch (rng() % 6) {
        case 0: m[at] ^= (uint8_t)(1u << (rng() % 8)); break;
        case 1: m[at] = (uint8_t)rng(); break;
        case 2: m.insert(m.begin() + at, (uint8_t)rng()); break;
        case 3: m.erase(m.begin() + at); break;
        // A cut at position 0 leaves an empty message, which is decoded as well.
        case 4: m.resize(at); break;
        // On a length byte, 0x84 announces four more length bytes and 0xFF announces 127.
        case 5: m[at] = (rng() % 2) ? 0xFF : 0x84; break;
      }
    }
    Decoded d = Decode(m, capacity);
    if (d.status == SNMPBER_OK) {
      taken++;
      CheckDecoded(d, capacity);
      // The failed ASSERT ended only CheckDecoded; without this the loop would go on with the next
      // round.
      if (HasFatalFailure()) return;
    }
    // The same bytes as the answer to request 77 in "public" with one binding.
    SnmpBerResponse response;
    SnmpBerBinding one;
    // Reads the same exact-size copy, this time with room for a single binding.
    SnmpBerStatus matched = SnmpBerDecodeAnswer(d.message.get(), d.size, 77, (const uint8_t*)"public", 6,
                                                &response, &one, 1);
    if (matched == SNMPBER_OK) {
      // Whatever matches the request must also decode without matching, where there is more room.
      ASSERT_EQ(d.status, SNMPBER_OK);
      ASSERT_EQ(response.requestId, 77);
      ASSERT_EQ(response.count, 1u);
      ASSERT_EQ(memcmp(response.community, "public", 6), 0);
    }
  }
  // Some mutations keep the answer well-formed (a changed byte inside a
  // string): the walk reached the end of valid answers too.
  EXPECT_GT(taken, 0);
}
