// The byte rules of a set request's value: which requests are acted on and
// how the text of the octet string is taken into a field. The value arrives
// from another process, so these rules read exactly the bytes it names and
// never write past a field. No Windows header, so that this builds natively
// for the sanitizers and the fuzzer.
#ifndef TVX_SETVALUE_H
#define TVX_SETVALUE_H

#include <stddef.h>
#include <stdint.h>

#include "contract/setdata.h"

// True when value can be read without touching memory that is not there: a
// value at all, and for an octet string, bytes behind a non-zero length.
bool IsReadableSetValue(const SetRequestValue* value);

// The most characters the text of a request with this id takes (without the
// NUL): 255 for the generic trap text, 15 for a client name, 64 for the
// server role and 512 for its detail. 0 when the request is not acted on:
// an id that is none of the four, or a value that is not an octet string.
size_t SetRequestTextChars(uint32_t id, const SetRequestValue* value);

// Copies the octet string into field, which the caller has zeroed and which
// has room for maxChars bytes: at most the value's length and at most
// maxChars bytes, stopping after a NUL.
void CopySetRequestText(char* field, const SetRequestValue* value, size_t maxChars);

#endif
