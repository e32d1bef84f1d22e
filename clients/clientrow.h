// Building a client-table row from the texts of a client INI file: the hex
// pair decoding of the IPX address, community and GUID, and the checks of
// the texts taken as they stand. The texts come from files that any client
// may drop on the server, so every decoder is given the text's length and
// the room of its field, and never reads or writes past either. No Windows
// header, so that this builds natively for fuzzing and sanitizers.
#ifndef TVX_CLIENTROW_H
#define TVX_CLIENTROW_H

#include <stddef.h>
#include <stdint.h>

#include "contract/clients.h"

// Decodes text two characters at a time into bytes (high four bits first):
// '0' to '9' count as c - '0', 'A' to 'F' as c - 55, any other character as
// (c - 87) modulo 256, so 'a' to 'f' give 10 to 15. The text ends at length
// or at a NUL before it; a last single digit is not decoded. Writes at most
// capacity bytes and returns how many it wrote.
size_t DecodeHexPairs(const char* text, size_t length, uint8_t* out, size_t capacity);

// A fresh row: all zero, then offsets 20 to 39 (the IPX and IPv4 addresses
// and the first six community bytes) at 0xFF.
void PrepareClientRow(ClientRow* row);

// "NetworkAddressIPX", node "@" network: the network digits into the row
// from offset 20, the node digits into the bytes after them, never past
// offset 29. A text without "@" is no IPX address; the field stays unset.
void FillClientIpx(ClientRow* row, const char* text, size_t length);

// "Community": its bytes from offset 34, never past 82, and their number at
// offset 83 (0 for an empty text).
void FillClientCommunity(ClientRow* row, const char* text, size_t length);

// "GUID": its bytes at offsets 84 to 99.
void FillClientGuid(ClientRow* row, const char* text, size_t length);

// True for exactly twelve hex digits ('0'-'9', 'A'-'F', 'a'-'f'): the form of
// a community setting.
bool IsCommunityText(const char* text, size_t length);

// True when a client file's computer name is taken: not empty and not
// exactly "Unknown" (the name of a file without one).
bool IsClientNameTaken(const char* name, size_t length);

#endif
