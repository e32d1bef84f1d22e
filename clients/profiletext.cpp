// Private-profile lookup over a client file's text; see profiletext.h. Every
// scan is bounded by the text's length, every write by the buffer's size.
#include "clients/profiletext.h"

#include <string.h>

// True for the characters the profile call takes for spaces.
static bool IsProfileSpace(uint16_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x1A;
}

// The code unit with A to Z lowered; every other unit as it is.
static uint16_t FoldAscii(uint16_t c) {
  return c >= 'A' && c <= 'Z' ? (uint16_t)(c + 32) : c;
}

ProfileEncoding ProfileEncodingOf(const uint8_t* bytes, size_t size, size_t* markBytes) {
  *markBytes = 0;
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    *markBytes = 3;
    return kProfileUtf8;
  }
  if (size >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
    *markBytes = 2;
    return kProfileUtf16Le;
  }
  if (size >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
    *markBytes = 2;
    return kProfileUtf16Be;
  }
  return kProfileAnsi;
}

size_t ProfileUnitsFromUtf16(const uint8_t* bytes, size_t size, bool bigEndian, uint16_t* units,
                             size_t capacity) {
  size_t n = 0;
  size_t i = 0;
  for (; i + 1 < size && n < capacity; i += 2) {
    uint16_t first = bytes[i];
    uint16_t second = bytes[i + 1];
    units[n++] = bigEndian ? (uint16_t)(first << 8 | second) : (uint16_t)(second << 8 | first);
  }
  if (i < size && n < capacity) units[n++] = 0xFFFD;
  return n;
}

// Length of the text from start to end, or to a NUL before end.
static size_t UnitTextLength(const uint16_t* start, const uint16_t* end) {
  const uint16_t* p = start;
  while (p < end && *p != 0) p++;
  return (size_t)(p - start);
}

// True when the units from start to end, up to a NUL among them, equal the
// ASCII name without regard to the case of A to Z.
static bool NameMatches(const uint16_t* start, const uint16_t* end, const char* name) {
  size_t length = UnitTextLength(start, end);
  size_t nameLength = strlen(name);
  if (length != nameLength) return false;
  for (size_t i = 0; i < length; i++) {
    if (FoldAscii(start[i]) != FoldAscii((uint8_t)name[i])) return false;
  }
  return true;
}

// Narrows [*start, *end) by the spaces at both of its ends.
static void TrimSpaces(const uint16_t** start, const uint16_t** end) {
  while (*start < *end && IsProfileSpace(**start)) (*start)++;
  while (*end > *start && IsProfileSpace((*end)[-1])) (*end)--;
}

// Finds the value of key in the first section of the given name; returns
// false when there is no such section, no such key in it, or the key's first
// line has no "=". *value and *valueEnd span the value, before its cut at a
// NUL.
static bool FindProfileValue(const uint16_t* text, size_t units, const char* section,
                             const char* key, const uint16_t** value, const uint16_t** valueEnd) {
  const uint16_t* end = text + units;
  const uint16_t* next = text;
  bool inSection = false;
  while (next < end) {
    const uint16_t* lineStart = next;
    const uint16_t* lineEnd = lineStart;
    while (lineEnd < end && *lineEnd != '\n' && *lineEnd != '\r') lineEnd++;
    next = lineEnd < end ? lineEnd + 1 : end;
    TrimSpaces(&lineStart, &lineEnd);
    if (lineStart == lineEnd) continue;
    if (*lineStart == '[') {
      const uint16_t* close = lineEnd;
      while (close > lineStart && close[-1] != ']') close--;
      if (close > lineStart) {
        // Only the first section of the name is searched.
        if (inSection) return false;
        const uint16_t* nameStart = lineStart + 1;
        const uint16_t* nameEnd = close - 1;
        TrimSpaces(&nameStart, &nameEnd);
        inSection = NameMatches(nameStart, nameEnd, section);
        continue;
      }
    }
    if (!inSection) continue;
    const uint16_t* equals = lineStart;
    while (equals < lineEnd && *equals != '=') equals++;
    const uint16_t* nameEnd = equals;
    while (nameEnd > lineStart && IsProfileSpace(nameEnd[-1])) nameEnd--;
    if (!NameMatches(lineStart, nameEnd, key)) continue;
    // The first key of the name counts, also when it has no value.
    if (equals == lineEnd) return false;
    const uint16_t* valueStart = equals + 1;
    while (valueStart < lineEnd && IsProfileSpace(*valueStart)) valueStart++;
    *value = valueStart;
    *valueEnd = lineEnd;
    return true;
  }
  return false;
}

// Copies the text of length units to out (size units, at least 1) as the
// profile call copies a value: a text of two or more units that starts and
// ends with the same quote loses the first one, is cut to size - 1 units, and
// loses its last unit when the part after the first quote is at most size
// units long. Returns the length written.
static size_t CopyProfileValue(const uint16_t* text, size_t length, uint16_t* out, size_t size) {
  bool quoted = length >= 2 && (text[0] == '"' || text[0] == '\'') && text[length - 1] == text[0];
  if (quoted) {
    text++;
    length--;
  }
  size_t copied = length < size - 1 ? length : size - 1;
  memcpy(out, text, copied * sizeof *out);
  if (quoted && size >= length && copied > 0) copied--;
  out[copied] = 0;
  return copied;
}

size_t LookUpProfileString(const uint16_t* text, size_t units, const char* section, const char* key,
                           const char* defaultText, uint16_t* out, size_t size) {
  if (size == 0) return 0;
  const uint16_t* value = NULL;
  const uint16_t* valueEnd = NULL;
  if (FindProfileValue(text, units, section, key, &value, &valueEnd)) {
    return CopyProfileValue(value, UnitTextLength(value, valueEnd), out, size);
  }
  // The default, ASCII, without its trailing spaces.
  uint16_t wide[64];
  size_t length = strlen(defaultText);
  while (length > 0 && defaultText[length - 1] == ' ') length--;
  if (length > sizeof wide / sizeof wide[0]) length = sizeof wide / sizeof wide[0];
  for (size_t i = 0; i < length; i++) wide[i] = (uint8_t)defaultText[i];
  return CopyProfileValue(wide, length, out, size);
}
