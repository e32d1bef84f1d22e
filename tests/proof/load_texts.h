// The texts of the load: every set request and user trap of every caller
// carries a text of its own, whose whole 255 bytes follow from the caller's
// number and the call's, so that a reader can tell a whole text from a torn
// one.
#ifndef TVX_LOAD_TEXTS_H
#define TVX_LOAD_TEXTS_H

#include <stdio.h>
#include <string.h>

#include <string>

// The text of call i of caller c: "SET" (set request 1120) or "USR" (user
// trap), the numbers, then letters up to a length of 20 to 255 bytes.
inline std::string LoadText(char kind, int caller, int call) {
  char head[48];
  snprintf(head, sizeof head, "%s c=%d i=%d ", kind == 'S' ? "SET" : "USR", caller, call);
  size_t length = 20 + (size_t)(caller * 131 + call * 17) % 236;
  std::string text = head;
  for (size_t k = text.size(); k < length; k++) text += (char)('a' + (caller + call + k) % 26);
  return text;
}

// True when the bytes are all zero, or one whole text of the load followed by
// NUL bytes to the end; what it was in what.
inline bool IsWholeLoadText(const unsigned char* bytes, size_t size, std::string* what) {
  size_t n = strnlen((const char*)bytes, size);
  if (n == 0) {
    for (size_t k = 0; k < size; k++)
      if (bytes[k] != 0) return false;
    *what = "(empty)";
    return true;
  }
  std::string seen((const char*)bytes, n);
  char kind[4] = {0};
  int caller = -1, call = -1;
  if (sscanf(seen.c_str(), "%3s c=%d i=%d ", kind, &caller, &call) != 3) return false;
  if (strcmp(kind, "SET") != 0 && strcmp(kind, "USR") != 0) return false;
  std::string expected = LoadText(kind[0] == 'S' ? 'S' : 'U', caller, call);
  if (expected.size() > size) expected.resize(size);
  if (seen != expected) return false;
  for (size_t k = n; k < size; k++)
    if (bytes[k] != 0) return false;
  *what = seen.substr(0, 24);
  return true;
}

#endif
