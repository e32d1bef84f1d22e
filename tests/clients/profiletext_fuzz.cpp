// libFuzzer target for the profile lookup over a client file's text: the
// input is a file's bytes, turned into code units as the pickup turns them
// (UTF-16 after its mark, else byte for byte), and the five keys are looked
// up at the pickup's sizes. Each value must end within its fenced buffer,
// NUL-terminated, and be a piece of the text or of the default; the
// sanitizers catch any read past the text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "clients/profiletext.h"

static uint16_t s_units[8192];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > sizeof s_units / sizeof s_units[0]) return 0;
  size_t mark = 0;
  ProfileEncoding encoding = ProfileEncodingOf(data, size, &mark);
  if (mark > size) abort();
  size_t count;
  if (encoding == kProfileUtf16Le || encoding == kProfileUtf16Be) {
    count = ProfileUnitsFromUtf16(data + mark, size - mark, encoding == kProfileUtf16Be, s_units, 8192);
    if (count != (size - mark + 1) / 2) abort();
  } else {
    count = size - mark;
    for (size_t i = 0; i < count; i++) s_units[i] = data[mark + i];
  }
  uint16_t* text = (uint16_t*)malloc((count ? count : 1) * sizeof *text);
  memcpy(text, s_units, count * sizeof *text);
  static const struct {
    const char* key;
    const char* def;
    size_t size;
  } keys[] = {{"ComputerName", "Unknown", 16},        {"NetworkAddressIPX", "FFFFFFFFFFFF@FFFFFFFF", 22},
              {"NetworkAddressIP", "255.255.255.255", 16}, {"Community", "5A1C3E7B9D40", 48},
              {"GUID", "\"00000000000000000000000000000000\"  ", 33}};
  for (const auto& k : keys) {
    struct {
      uint16_t before[8];
      uint16_t out[48];
      uint16_t after[8];
    } f;
    memset(&f, 0xA5, sizeof f);
    size_t n = LookUpProfileString(text, count, "ClientData", k.key, k.def, f.out, k.size);
    if (n >= k.size || f.out[n] != 0) abort();
    for (size_t i = k.size; i < 48; i++) if (f.out[i] != 0xA5A5) abort();
    for (uint16_t u : f.before) if (u != 0xA5A5) abort();
    for (uint16_t u : f.after) if (u != 0xA5A5) abort();
    for (size_t i = 0; i < n; i++) if (f.out[i] == 0) abort();
    // A piece of the text, or of the default.
    bool inText = n == 0 || std::search(text, text + count, f.out, f.out + n) != text + count;
    bool inDefault = true;
    for (size_t i = 0; i < n && inDefault; i++) inDefault = strchr(k.def, (char)f.out[i]) != NULL && f.out[i] < 128;
    if (!inText && !inDefault) abort();
  }
  free(text);
  return 0;
}
