// The byte rules of a set request's value; see setvalue.h.
#include "frame/setvalue.h"

// A value whose octet string may be read (setvalue.h).
bool IsReadableSetValue(const SetRequestValue* value) {
  if (value == NULL) return false;
  return !(value->asnType == kAsnOctetString && value->stream == NULL && value->length != 0);
}

// The text limit of an acted-on request, 0 for one that is refused.
size_t SetRequestTextChars(uint32_t id, const SetRequestValue* value) {
  if (value->asnType != kAsnOctetString) return 0;
  switch (id) {
    case kSetGenericTrapText: return kTrapTextChars;
    case kSetRemoveClient: return kClientNameChars;
    case kSetServerRole: return kServerRoleChars;
    case kSetServerRoleDetail: return kServerRoleDetailChars;
    default: return 0;
  }
}

// Copies at most length and at most maxChars bytes, stopping after a NUL.
void CopySetRequestText(char* field, const SetRequestValue* value, size_t maxChars) {
  size_t n = value->length < maxChars ? value->length : maxChars;
  for (size_t i = 0; i < n; i++) {
    field[i] = (char)value->stream[i];
    if (value->stream[i] == 0) break;
  }
}
