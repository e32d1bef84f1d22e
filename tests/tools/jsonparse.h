// A small strict JSON parser for the tests of the tools' JSON output: it
// accepts exactly RFC 8259 JSON (no trailing commas, no bare control
// characters in strings, only the defined escapes) and builds a tree to
// look into. \uXXXX escapes below 0x100 become that single byte, so the
// bytes of a stored text can be compared as they are; others become UTF-8.
#ifndef TVX_TEST_JSONPARSE_H
#define TVX_TEST_JSONPARSE_H

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

// Turns JSON text into a tree in one recursive pass. Parse puts a parser over the caller's string,
// ParseValue picks a routine by the next character, and the array and object routines call it
// again one level deeper. The routines share one cursor, pos_, which on success stands just past
// what was read. On a failure it stays near the fault, which gives the reported offset, and the
// tree may be half filled. JsonMember is declared ahead because JsonValue and JsonMember contain
// each other.
struct JsonMember;

struct JsonValue {
  // Says which of the fields below holds the value; the others keep their defaults.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::vector<JsonMember> members;

  // Member of an object by name, or null.
  const JsonValue* Get(const char* name) const;
};

struct JsonMember {
  std::string name;
  JsonValue value;
};

// Defined here because it needs the complete JsonMember. The first match wins when a name occurs
// twice, and the pointer is into the tree, so it lives no longer than the tree does.
inline const JsonValue* JsonValue::Get(const char* name) const {
  if (kind != kObject) return nullptr;
  for (const JsonMember& m : members)
    if (m.name == name) return &m.value;
  return nullptr;
}

class JsonParser {
 public:
  // Parses the whole text; false (with the offset of the fault) when it is
  // not one JSON value with nothing but white space around it.
  static bool Parse(const std::string& text, JsonValue* out, size_t* errorAt = nullptr) {
    JsonParser p(text);
    p.SkipSpace();
    // Arrays and objects append to what out already holds, so callers pass a fresh JsonValue.
    bool ok = p.ParseValue(out, 0);
    p.SkipSpace();
    // A valid value followed by anything else is refused: "[1]x" stops at offset 3 of 4.
    if (ok && p.pos_ != text.size()) ok = false;
    if (!ok && errorAt) *errorAt = p.pos_;
    return ok;
  }

 private:
  explicit JsonParser(const std::string& text) : s_(text) {}

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) pos_++;
  }

  bool Literal(const char* word) {
    size_t n = strlen(word);
    // compare takes at most the characters left, so a word cut off by the end of the text is
    // unequal rather than read past it.
    if (s_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }

  bool ParseValue(JsonValue* v, int depth) {
    // The outermost value has depth 0, so 65 nested arrays pass and a 66th is refused, which
    // bounds the recursion.
    if (depth > 64 || pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') return ParseObject(v, depth);
    if (c == '[') return ParseArray(v, depth);
    if (c == '"') {
      v->kind = JsonValue::kString;
      return ParseString(&v->text);
    }
    // A misspelled word falls through to ParseNumber, which refuses a letter.
    if (c == 't' && Literal("true")) { v->kind = JsonValue::kBool; v->boolean = true; return true; }
    if (c == 'f' && Literal("false")) { v->kind = JsonValue::kBool; v->boolean = false; return true; }
    if (c == 'n' && Literal("null")) { v->kind = JsonValue::kNull; return true; }
    return ParseNumber(v);
  }

  bool ParseNumber(JsonValue* v) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') pos_++;
    if (pos_ >= s_.size()) return false;
    // Nothing but a fraction or exponent may follow a leading zero. In "01" the number ends after
    // the 0 and Parse then refuses the 1 left over.
    if (s_[pos_] == '0') {
      pos_++;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_])) pos_++;
    } else {
      return false;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      pos_++;
      if (pos_ >= s_.size() || !isdigit((unsigned char)s_[pos_])) return false;
      while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_])) pos_++;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) pos_++;
      if (pos_ >= s_.size() || !isdigit((unsigned char)s_[pos_])) return false;
      while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_])) pos_++;
    }
    v->kind = JsonValue::kNumber;
    // strtod sees only characters checked above, so forms it would take by itself, such as
    // hexadecimal or "inf", never reach it.
    v->number = strtod(s_.substr(start, pos_ - start).c_str(), nullptr);
    return true;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool ParseString(std::string* out) {
    pos_++;  // opening quote
    out->clear();
    while (pos_ < s_.size()) {
      // Unsigned, so that bytes from 0x80 up are not negative and mistaken for control characters
      // below.
      unsigned char c = (unsigned char)s_[pos_++];
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out->push_back((char)c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          unsigned code = 0;
          for (int i = 0; i < 4; i++) {
            int d = HexDigit(s_[pos_ + i]);
            if (d < 0) return false;
            // Four digits build the code from the left: "00e9" gives 14, then 14 * 16 + 9 = 233,
            // stored as the one byte 0xE9.
            code = code * 16 + (unsigned)d;
          }
          pos_ += 4;
          if (code < 0x100) {
            out->push_back((char)code);
          } else if (code < 0x800) {
            // Two bytes carry 5 and 6 bits: 0x100 becomes 0xC4 0x80.
            out->push_back((char)(0xC0 | (code >> 6)));
            out->push_back((char)(0x80 | (code & 0x3F)));
          } else {
            out->push_back((char)(0xE0 | (code >> 12)));
            out->push_back((char)(0x80 | ((code >> 6) & 0x3F)));
            out->push_back((char)(0x80 | (code & 0x3F)));
          }
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool ParseArray(JsonValue* v, int depth) {
    v->kind = JsonValue::kArray;
    pos_++;
    SkipSpace();
    // Only an empty array may close here. After a comma the loop demands a value, so "[1,]" fails.
    if (pos_ < s_.size() && s_[pos_] == ']') { pos_++; return true; }
    for (;;) {
      JsonValue item;
      SkipSpace();
      if (!ParseValue(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') { pos_++; continue; }
      if (s_[pos_] == ']') { pos_++; return true; }
      return false;
    }
  }

  bool ParseObject(JsonValue* v, int depth) {
    v->kind = JsonValue::kObject;
    pos_++;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') { pos_++; return true; }
    for (;;) {
      SkipSpace();
      // A comma leads back to this check, so a closing brace right after it is refused.
      if (pos_ >= s_.size() || s_[pos_] != '"') return false;
      std::string name;
      if (!ParseString(&name)) return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      pos_++;
      SkipSpace();
      JsonValue item;
      if (!ParseValue(&item, depth + 1)) return false;
      // Duplicate names are all kept, in the order of the text.
      v->members.push_back(JsonMember{std::move(name), std::move(item)});
      SkipSpace();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ',') { pos_++; continue; }
      if (s_[pos_] == '}') { pos_++; return true; }
      return false;
    }
  }

  // Refers to the caller's text without copying it, which holds because the parser lives only
  // inside Parse.
  const std::string& s_;
  size_t pos_ = 0;
};

#endif
