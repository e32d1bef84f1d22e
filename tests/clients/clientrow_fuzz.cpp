// libFuzzer target for the client row builder: the first input byte picks
// the decoder, the rest is the text. The row, and the bytes of the hex pair
// decoder, sit between fences that must stay intact; the sanitizers catch
// any read past the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "clients/clientrow.h"

struct FencedRow {
  uint8_t before[16];
  ClientRow row;
  uint8_t after[16];
};

// The value of one character of a hex pair, as client files have always
// been read: '0'-'9' and 'A'-'F' as digits, anything else as c - 87.
static uint8_t Digit(char c) {
  if (c >= '0' && c <= '9') return (uint8_t)(c - '0');
  if (c >= 'A' && c <= 'F') return (uint8_t)(c - 55);
  return (uint8_t)(c - 87);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* text = (const char*)data + 1;
  size_t length = size - 1;
  FencedRow f;
  memset(&f, 0xA5, sizeof f);
  PrepareClientRow(&f.row);
  ClientRow fresh = f.row;
  switch (data[0] % 5) {
    case 0:
      FillClientIpx(&f.row, text, length);
      if (memcmp((uint8_t*)&f.row + 30, (uint8_t*)&fresh + 30, 70) != 0) abort();
      break;
    case 1:
      FillClientCommunity(&f.row, text, length);
      if (f.row.communityLength > 49) abort();
      if (memcmp(f.row.guid, fresh.guid, sizeof fresh.guid) != 0) abort();
      break;
    case 2:
      FillClientGuid(&f.row, text, length);
      if (memcmp(&f.row, &fresh, 84) != 0) abort();
      break;
    case 3: {
      // The room is the low bits of the first byte; a decoded byte is two
      // characters, and writes stop at the room or at a NUL.
      struct {
        uint8_t before[16];
        uint8_t out[32];
        uint8_t after[16];
      } pairs;
      memset(&pairs, 0xA5, sizeof pairs);
      size_t capacity = (data[0] / 5) % 33;
      size_t wrote = DecodeHexPairs(text, length, pairs.out, capacity);
      if (wrote > capacity || wrote > length / 2) abort();
      if (memchr(text, 0, wrote * 2) != NULL) abort();
      for (size_t i = 0; i < wrote; i++) {
        if (pairs.out[i] != (uint8_t)(Digit(text[2 * i]) * 16u + Digit(text[2 * i + 1]))) abort();
      }
      for (size_t i = wrote; i < sizeof pairs.out; i++) if (pairs.out[i] != 0xA5) abort();
      for (uint8_t b : pairs.before) if (b != 0xA5) abort();
      for (uint8_t b : pairs.after) if (b != 0xA5) abort();
      break;
    }
    default:
      IsCommunityText(text, length);
      IsClientNameTaken(text, length);
      break;
  }
  for (uint8_t b : f.before) if (b != 0xA5) abort();
  for (uint8_t b : f.after) if (b != 0xA5) abort();
  return 0;
}
