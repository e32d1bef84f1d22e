// The private-profile (INI) reading rules of GetPrivateProfileStringA, applied
// to the text of a client file that was read once, so that the five keys of a
// client file cost one read of the file and no profile call each. The text is
// the file's bytes turned into UTF-16 code units as the profile call turns
// them (see ProfileEncodingOf); the lookup then follows the call's rules:
// - a line ends at CR or LF, and spaces (tab, LF, VT, FF, CR, space and ^Z)
//   around a line, a name and a value do not count;
// - "[name]" starts a section, its name running to the last "]" of the line;
//   a line that starts with "[" and holds no "]" is a key line;
// - "name=value" is a key, the name up to the first "="; a line without "="
//   is a key without a value, which gives the default;
// - names match without regard to the case of A to Z (no other letter);
//   a name or value ends at a NUL in it; only the first section of a name is
//   searched, and the first key of a name in it counts;
// - a value, or the default, between two equal quotes (' or ") loses them;
// - the text is cut to the buffer's size less one, in code units.
// Comments are no rule of the call: a line ";x=1" is the key ";x". No Windows
// header, so that this builds natively for fuzzing and sanitizers.
#ifndef TVX_PROFILETEXT_H
#define TVX_PROFILETEXT_H

#include <stddef.h>
#include <stdint.h>

// How the profile call reads a file's bytes: UTF-8 after the bytes EF BB BF,
// UTF-16 after FF FE (little-endian) or FE FF (big-endian), else the ANSI code
// page.
enum ProfileEncoding : uint8_t {
  kProfileAnsi,
  kProfileUtf8,
  kProfileUtf16Le,
  kProfileUtf16Be,
};

// The encoding of a file of size bytes; *markBytes is set to the length of
// its byte order mark (0 for ANSI).
ProfileEncoding ProfileEncodingOf(const uint8_t* bytes, size_t size, size_t* markBytes);

// The code units of UTF-16 bytes (after the mark) in the given byte order,
// at most capacity of them; returns how many. A last odd byte makes a unit
// of its own, U+FFFD (the profile call reads past the file there).
size_t ProfileUnitsFromUtf16(const uint8_t* bytes, size_t size, bool bigEndian, uint16_t* units,
                             size_t capacity);

// Looks up key in section of the text (units code units), as
// GetPrivateProfileStringW does with a buffer of size code units: writes the
// value, or defaultText (ASCII, its trailing spaces dropped) when the key is
// missing or has no "=", to out, cut to size - 1 units and NUL-terminated, and
// returns its length in units. section, key and defaultText are ASCII. With a
// size of 0 nothing is written and 0 is returned.
size_t LookUpProfileString(const uint16_t* text, size_t units, const char* section, const char* key,
                           const char* defaultText, uint16_t* out, size_t size);

#endif
