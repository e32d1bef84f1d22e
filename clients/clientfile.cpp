// A client file's text read once and its keys; see clientfile.h.
#include "clients/clientfile.h"

#include "clients/profiletext.h"
#include "contract/clients.h"

bool DecodeClientFileText(ClientFileText* file, size_t size) {
  size_t mark = 0;
  ProfileEncoding encoding = ProfileEncodingOf(file->bytes, size, &mark);
  file->count = 0;
  if (encoding == kProfileUtf16Le || encoding == kProfileUtf16Be) {
    file->count = ProfileUnitsFromUtf16(file->bytes + mark, size - mark, encoding == kProfileUtf16Be,
                                        file->units, kClientFileMaxBytes);
    return true;
  }
  if (size == mark) return true;
  // A text of n bytes is at most n code units.
  static WCHAR wide[kClientFileMaxBytes];
  int n = g_plat.multiByteToWideChar(encoding == kProfileUtf8 ? CP_UTF8 : CP_ACP, 0,
                                     (LPCCH)(file->bytes + mark), (int)(size - mark), wide,
                                     kClientFileMaxBytes);
  if (n <= 0) return false;
  for (int i = 0; i < n; i++) file->units[i] = (uint16_t)wide[i];
  file->count = (size_t)n;
  return true;
}

bool ReadClientFileText(HANDLE held, ClientFileText* file) {
  size_t total = 0;
  for (;;) {
    DWORD room = (DWORD)(sizeof file->bytes - total);
    if (room == 0) return false;
    DWORD got = 0;
    if (!g_plat.readFile(held, file->bytes + total, room, &got, NULL)) return false;
    if (got == 0) break;
    if (got > room) return false;
    total += got;
  }
  return DecodeClientFileText(file, total);
}

bool ReadClientFileKey(const ClientFileText* file, const char* key, const char* defaultText,
                       char* buffer, DWORD size, DWORD* length) {
  enum : uint32_t { kLongestKey = 48 };
  *length = 0;
  if (size == 0) return true;
  if (size > kLongestKey) size = kLongestKey;
  uint16_t value[kLongestKey];
  WCHAR wide[kLongestKey];
  size_t n = LookUpProfileString(file->units, file->count, TVX_CLIENT_SECTION, key, defaultText, value,
                                 size);
  for (size_t i = 0; i <= n; i++) wide[i] = (WCHAR)value[i];
  int got = g_plat.wideCharToMultiByte(CP_ACP, 0, wide, (int)n + 1, buffer, (int)size, NULL, NULL);
  if (got > 0) {
    *length = (DWORD)got - 1;
    return true;
  }
  if (g_plat.getLastError() == ERROR_INSUFFICIENT_BUFFER) {
    // Longer in the code page than the buffer: cut there, as the call cuts it.
    buffer[size - 1] = 0;
    *length = size - 1;
    return true;
  }
  buffer[0] = 0;
  return false;
}
