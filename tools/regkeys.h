// The keys that the tools themselves write or delete (the agent host's
// settings and what --install makes), opened and made one level at a time
// below a parent already checked, so that a registry link planted on the
// way is never followed: a link where such a key belongs is refused with
// TVX_ERROR_KEY_IS_LINK and left as it is.
#ifndef TVX_REGKEYS_H
#define TVX_REGKEYS_H

#include <windows.h>

#include "contract/keytable.h"  // TVX_ERROR_KEY_IS_LINK

// Opens, or with create makes (non-volatile), the key name one level below
// parent with access (and KEY_QUERY_VALUE), never following a link. *created,
// when given, tells whether the key is new. Returns the registry status.
LONG OpenOwnKey(HKEY parent, const char* name, REGSAM access, int create, HKEY* key, int* created);

// The same along a path of levels below parent ("A\B"), each level in turn;
// *created tells whether the last level is new.
LONG OpenOwnPath(HKEY parent, const char* path, REGSAM access, int create, HKEY* key, int* created);

// Deletes the open key itself (opened through OpenOwnKey with DELETE
// access), never a link's target. Returns the registry status.
LONG DeleteOwnKey(HKEY key);

#endif
