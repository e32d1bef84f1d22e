// The tools' own keys, opened, made and deleted without following a
// registry link.
#include "tools/regkeys.h"

#include <stdio.h>
#include <string.h>

#include "tools/storeread.h"

// True when key, opened as a link, is one: it holds a REG_LINK
// "SymbolicLinkValue".
static int IsLinkKey(HKEY key) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  // No data buffer is passed, since the type alone decides.
  LONG status = RegQueryValueExA(key, "SymbolicLinkValue", NULL, &type, NULL, &size);
  return (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && type == REG_LINK;
}

LONG OpenOwnKey(HKEY parent, const char* name, REGSAM access, int create, HKEY* key, int* created) {
  *key = NULL;
  if (created != NULL) *created = 0;
  DWORD disposition = 0;
  HKEY opened = NULL;
  // REG_OPTION_OPEN_LINK opens a link as itself instead of its target, so the checks below see the
  // link. KEY_QUERY_VALUE is added because IsLinkKey has to query a value through this handle.
  LONG status = create ? RegCreateKeyExA(parent, name, 0, NULL, REG_OPTION_NON_VOLATILE | REG_OPTION_OPEN_LINK,
                                         access | KEY_QUERY_VALUE, NULL, &opened, &disposition)
                       : RegOpenKeyExA(parent, name, REG_OPTION_OPEN_LINK, access | KEY_QUERY_VALUE, &opened);
  if (status != ERROR_SUCCESS) return status;
  // The key itself, below the parent asked for, and no link.
  char tail[300];
  snprintf(tail, sizeof tail, "\\%s", name);
  status = CheckKeyNameEnds(opened, tail);
  if (status == ERROR_SUCCESS && IsLinkKey(opened)) status = TVX_ERROR_KEY_IS_LINK;
  // A refused key is closed here and *key stays NULL, so the caller has nothing to close after a
  // failure.
  if (status != ERROR_SUCCESS) {
    RegCloseKey(opened);
    return status;
  }
  *key = opened;
  if (created != NULL) *created = disposition == REG_CREATED_NEW_KEY;
  return ERROR_SUCCESS;
}

LONG OpenOwnPath(HKEY parent, const char* path, REGSAM access, int create, HKEY* key, int* created) {
  *key = NULL;
  HKEY current = parent;
  const char* level = path;
  for (;;) {
    const char* end = strchr(level, '\\');
    char name[256];
    size_t length = end != NULL ? (size_t)(end - level) : strlen(level);
    // A leading, doubled or trailing backslash gives an empty level and is refused, but levels
    // already made stay: with create, "A\" makes A and then fails.
    if (length == 0 || length >= sizeof name) {
      if (current != parent) RegCloseKey(current);
      return ERROR_INVALID_PARAMETER;
    }
    memcpy(name, level, length);
    name[length] = 0;
    HKEY next = NULL;
    // For "A\B", A is opened with just the rights to go further down and B with access. Each level
    // overwrites *created, so the last one's answer remains.
    LONG status = OpenOwnKey(current, name, end != NULL ? KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS : access,
                             create, &next, created);
    // Closed before status is tested, so neither outcome leaks the handle. parent belongs to the
    // caller and is left open.
    if (current != parent) RegCloseKey(current);
    if (status != ERROR_SUCCESS) return status;
    current = next;
    if (end == NULL) break;
    level = end + 1;
  }
  *key = current;
  return ERROR_SUCCESS;
}

// An empty subkey name means the key behind the handle. The caller still has to close that handle.
LONG DeleteOwnKey(HKEY key) { return RegDeleteKeyA(key, ""); }
