// libFuzzer target for the value rules of SubServiceSetData: the input is a
// set request's id, value type, pointer and length, and octet-string bytes.
// The request goes through the checks and the copy that SubServiceSetData
// makes, into a field of exactly the room it is given; the sanitizers catch
// any read past the bytes the length names and any write past the field.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "contract/shared_section.h"
#include "frame/setvalue.h"

// Reads a little-endian 32-bit word.
static uint32_t Word(const uint8_t* p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Input: byte 0 picks one of the four ids (below 200) or takes bytes 1 to 4
// as the id; byte 5 is the value type; byte 6 bit 0 gives a null pointer,
// bit 1 a length below the number of bytes (bytes 7 and 8) or, with a null
// pointer, any length (bytes 7 to 10); the bytes start at offset 11.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const uint32_t kIds[] = {kSetGenericTrapText, kSetRemoveClient, kSetServerRole,
                                  kSetServerRoleDetail};
  if (size < 11) return 0;
  uint32_t id = data[0] < 200 ? kIds[data[0] % 4] : Word(data + 1);
  size_t count = size - 11;
  // The bytes alone in a block of their own size, so that one more read is caught.
  uint8_t* bytes = (uint8_t*)malloc(count == 0 ? 1 : count);
  memcpy(bytes, data + 11, count);

  SetRequestValue value;
  memset(&value, 0, sizeof value);
  value.asnType = data[5];
  value.stream = (data[6] & 1) ? NULL : bytes;
  value.length = (uint32_t)count;
  if (data[6] & 2) {
    value.length = value.stream == NULL ? Word(data + 7)
                                        : (uint32_t)((data[7] | (data[8] << 8)) % (count + 1));
  }

  if (IsReadableSetValue(&value)) {
    size_t maxChars = SetRequestTextChars(id, &value);
    bool known = id == kSetGenericTrapText || id == kSetRemoveClient || id == kSetServerRole ||
                 id == kSetServerRoleDetail;
    if ((maxChars != 0) != (known && value.asnType == kAsnOctetString)) abort();
    if (maxChars != 0) {
      // The text and its NUL fit the field the request writes: the shared
      // trap text, the shared client name, or the server-role buffer.
      size_t room = id == kSetGenericTrapText ? sizeof(SharedSection::trapText)
                    : id == kSetRemoveClient  ? sizeof(SharedSection::clientName)
                                              : kServerRoleDetailChars + 1;
      if (maxChars + 1 > room) abort();
      if (value.stream == NULL && value.length != 0) abort();
      char* field = (char*)calloc(maxChars + 1, 1);
      CopySetRequestText(field, &value, maxChars);
      // The field holds the bytes up to the first NUL, the length or the
      // room, whichever comes first, and nothing after them.
      size_t limit = value.length < maxChars ? value.length : maxChars;
      size_t n = 0;
      while (n < limit && value.stream[n] != 0) n++;
      if (memcmp(field, value.stream == NULL ? (const uint8_t*)"" : value.stream, n) != 0) abort();
      for (size_t i = n; i <= maxChars; i++) {
        if (field[i] != 0) abort();
      }
      free(field);
    }
  } else if (value.asnType == kAsnOctetString && value.stream != NULL) {
    abort();  // bytes that are there are always readable
  }
  free(bytes);
  return 0;
}
