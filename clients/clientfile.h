// A client file read once: its bytes, held open while they are read, turned
// into UTF-16 code units as the profile call turns them, and its keys read
// from them by the rules of GetPrivateProfileStringA (clients/profiletext.h)
// instead of one profile call, and one more opening of the file, per key.
#ifndef TVX_CLIENTFILE_H
#define TVX_CLIENTFILE_H

#include <stddef.h>
#include <stdint.h>

#include "clients/refusedfiles.h"
#include "platform/platform.h"

// The text of one client file: its bytes (one more than a client file may
// hold, to tell a file grown past the bound) and their code units.
struct ClientFileText {
  uint8_t bytes[kClientFileMaxBytes + 1];
  uint16_t units[kClientFileMaxBytes];
  size_t count;
};

// Turns the first size bytes of file->bytes into code units as the profile
// call does: the ANSI code page, or UTF-8 after its mark, through the
// platform's conversion; UTF-16 after its mark as it stands. False when the
// conversion fails: a passing fault, not a file without keys.
bool DecodeClientFileText(ClientFileText* file, size_t size);

// Reads the held file to its end and decodes it; false when a read or the
// conversion fails (a range locked by another process, an I/O error) or the
// file has grown past kClientFileMaxBytes: no file read whole.
bool ReadClientFileText(HANDLE held, ClientFileText* file);

// Reads key of the "ClientData" section into buffer (size bytes, 1 to 48) as
// GetPrivateProfileStringA(section, key, defaultText, buffer, size, file)
// reads it: the value, or the default, in UTF-16 and then in the ANSI code
// page, NUL-terminated, and sets *length to its length (at most size - 1).
// False when the conversion to the code page fails for another reason than
// the buffer's size: a passing fault, and the buffer holds no text.
bool ReadClientFileKey(const ClientFileText* file, const char* key, const char* defaultText,
                       char* buffer, DWORD size, DWORD* length);

#endif
