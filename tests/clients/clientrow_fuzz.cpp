// libFuzzer target for the client row builder: the first input byte picks
// the decoder, the rest is the text. The row sits between fences that must
// stay intact; the sanitizers catch any read past the input.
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const char* text = (const char*)data + 1;
  size_t length = size - 1;
  FencedRow f;
  memset(&f, 0xA5, sizeof f);
  PrepareClientRow(&f.row);
  ClientRow fresh = f.row;
  switch (data[0] % 4) {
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
    default:
      IsCommunityText(text, length);
      IsClientNameTaken(text, length);
      break;
  }
  for (uint8_t b : f.before) if (b != 0xA5) abort();
  for (uint8_t b : f.after) if (b != 0xA5) abort();
  return 0;
}
