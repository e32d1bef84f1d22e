// Client rows from client INI texts; see clientrow.h. Every loop is bounded
// by the text's length and the field's room.
#include "clients/clientrow.h"

#include <string.h>

// Value of one character of a hex pair, modulo 256.
static uint8_t HexDigitValue(char c) {
  unsigned char u = (unsigned char)c;
  if (u >= '0' && u <= '9') return (uint8_t)(u - '0');
  if (u >= 'A' && u <= 'F') return (uint8_t)(u - 55);
  // 'a' is 97 and gives 10, but a stray 'G' (71) gives 71 - 87 = -16, kept as 240: bad digits
  // yield odd bytes, not an error.
  return (uint8_t)(u - 87);
}

// Length of the text: up to length, or to a NUL before it.
static size_t TextLength(const char* text, size_t length) {
  // memchr must not be given a null pointer, even with a length of 0.
  if (text == NULL) return 0;
  const void* nul = memchr(text, 0, length);
  return nul != NULL ? (size_t)((const char*)nul - text) : length;
}

size_t DecodeHexPairs(const char* text, size_t length, uint8_t* out, size_t capacity) {
  size_t n = TextLength(text, length);
  size_t written = 0;
  // Written as i + 1 < n because n - 1 would wrap around for an empty text.
  for (size_t i = 0; i + 1 < n && written < capacity; i += 2) {
    out[written++] = (uint8_t)(HexDigitValue(text[i]) * 16u + HexDigitValue(text[i + 1]));
  }
  return written;
}

void PrepareClientRow(ClientRow* row) {
  memset(row, 0, sizeof *row);
  // Must follow the zeroing, which would otherwise wipe these bytes.
  memset((uint8_t*)row + kClientUnsetFirst, 0xFF, kClientUnsetEnd - kClientUnsetFirst);
}

void FillClientIpx(ClientRow* row, const char* text, size_t length) {
  size_t n = TextLength(text, length);
  const char* at = n > 0 ? (const char*)memchr(text, '@', n) : NULL;
  if (at == NULL) return;
  uint8_t* field = (uint8_t*)row + kClientIpxOffset;
  size_t nodeLength = (size_t)(at - text);
  // The node starts where the network digits end: "0011@AABB" puts AA BB 00 11 at offsets 20 to 23
  // and leaves 24 to 29 at 0xFF.
  size_t network = DecodeHexPairs(at + 1, n - nodeLength - 1, field, kClientIpxSize);
  DecodeHexPairs(text, nodeLength, field + network, kClientIpxSize - network);
}

void FillClientCommunity(ClientRow* row, const char* text, size_t length) {
  size_t n = TextLength(text, length);
  size_t decoded = n > 0 ? DecodeHexPairs(text, n, row->community, kClientCommunitySize) : 0;
  // The cast loses nothing, as decoded is at most 49.
  row->communityLength = (uint8_t)decoded;
}

void FillClientGuid(ClientRow* row, const char* text, size_t length) {
  DecodeHexPairs(text, length, row->guid, kClientGuidSize);
}

bool IsCommunityText(const char* text, size_t length) {
  // Also rejects null, and keeps the loop's reads inside the text; a 13-byte value whose last byte
  // is NUL still passes.
  if (TextLength(text, length) != kClientCommunityDigits) return false;
  for (size_t i = 0; i < kClientCommunityDigits; i++) {
    char c = text[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
    if (!hex) return false;
  }
  return true;
}

bool IsClientNameTaken(const char* name, size_t length) {
  size_t n = TextLength(name, length);
  static const char kUnknown[] = "Unknown";
  if (n == 0) return false;
  // The length of 7 is compared first, so memcmp stays within both texts; case matters, so
  // "unknown" counts as taken.
  return !(n == sizeof kUnknown - 1 && memcmp(name, kUnknown, n) == 0);
}
