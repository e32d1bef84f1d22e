// What the tests of the store reader's decoders share: a value decoded from
// a guarded buffer (guarded.h), so that a decoder that reads one byte past
// the value's size crashes the test, with its text and its JSON; writers of
// hand-built record bytes; and look-ups in the results. Includes no Windows
// header: the decoder tests build natively too, under the sanitizers.
#ifndef TVX_TEST_DECODE_HELPERS_H
#define TVX_TEST_DECODE_HELPERS_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "guarded.h"
#include "jsonparse.h"
#include "tools/storedecode.h"

struct Decoded {
  int result;
  std::string text;
  std::string json;
  JsonValue tree;
  bool jsonParses;
  bool truncated;
};

// Decodes bytes as the value name from a guarded buffer.
inline Decoded Decode(const char* name, const std::vector<uint8_t>& bytes) {
  static char textBuffer[kDecodeOutCapacity], jsonBuffer[kDecodeOutCapacity];
  GuardedBytes guarded(bytes.data(), bytes.size());
  OutText text, json;
  OutInit(&text, textBuffer, sizeof textBuffer);
  OutInit(&json, jsonBuffer, sizeof jsonBuffer);
  Decoded d;
  d.result = DecodeStoredValue(name, guarded.data(), bytes.size(), &text, &json);
  d.text.assign(text.data, text.length);
  d.json.assign(json.data, json.length);
  d.truncated = text.truncated || json.truncated;
  d.jsonParses = JsonParser::Parse(d.json, &d.tree);
  return d;
}

// Writes a text (without its NUL) at offset.
inline void PutText(std::vector<uint8_t>& b, size_t offset, const char* text) {
  memcpy(b.data() + offset, text, strlen(text));
}

// Writes a little-endian 32-bit integer at offset.
inline void PutLe32(std::vector<uint8_t>& b, size_t offset, uint32_t v) {
  for (int i = 0; i < 4; i++) b[offset + i] = (uint8_t)(v >> (8 * i));
}

// True when text holds line as one whole line.
inline bool HasLine(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A string member of a JSON object, "<missing>" when it is not there.
inline std::string JsonText(const JsonValue& tree, const char* member) {
  const JsonValue* v = tree.Get(member);
  return v != nullptr && v->kind == JsonValue::kString ? v->text : std::string("<missing>");
}

// A number member of a JSON object, -1 when missing.
inline double JsonNumber(const JsonValue& tree, const char* member) {
  const JsonValue* v = tree.Get(member);
  return v != nullptr && v->kind == JsonValue::kNumber ? v->number : -1;
}

// The same members of the decoded JSON object.
inline std::string JsonText(const Decoded& d, const char* member) { return JsonText(d.tree, member); }
inline double JsonNumber(const Decoded& d, const char* member) { return JsonNumber(d.tree, member); }

#endif
