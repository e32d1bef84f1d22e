// Tree keys of the store opened, made and deleted without following a
// registry link.
#include "store/treekey.h"

#include <stdio.h>
#include <string.h>

#include "platform/platform.h"

enum : uint32_t {
  kKeyNameInformation = 3,   // KEY_INFORMATION_CLASS of a key's full name
  kKeyNameChars = 1024,      // longest full name read; a longer one is not checked
  kMakeAttempts = 4,         // links removed before a key is refused
  kMaxTreeDeletions = 4096,  // keys deleted below one key in one call
  kTreePathChars = 16 + 128, // "SYSTEM\" and a KeyTable path
};

#define TVX_LINK_VALUE "SymbolicLinkValue"
#define TVX_TREE_ROOT_NAME "\\SYSTEM\\"

// Upper case of an ASCII letter; every other character as it is.
static unsigned Fold(unsigned c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

LONG CheckTreeKeyName(HKEY key, const char* treePath) {
  struct {
    ULONG length;  // bytes of name
    WCHAR name[kKeyNameChars];
  } info;
  ULONG got = 0;
  if (g_plat.ntQueryKey(key, kKeyNameInformation, &info, sizeof info, &got) < 0) return ERROR_CANTREAD;
  size_t chars = info.length / sizeof(WCHAR);
  if (chars > kKeyNameChars) return ERROR_CANTREAD;

  char expected[kTreePathChars];
  int want = snprintf(expected, sizeof expected, "%s%s", TVX_TREE_ROOT_NAME, treePath);
  if (want <= 0 || (size_t)want >= sizeof expected) return ERROR_CANTREAD;
  if (chars < (size_t)want) return TVX_ERROR_KEY_IS_LINK;
  const WCHAR* tail = info.name + (chars - (size_t)want);
  for (int i = 0; i < want; i++) {
    if (Fold(tail[i]) != Fold((unsigned char)expected[i])) return TVX_ERROR_KEY_IS_LINK;
  }
  return ERROR_SUCCESS;
}

LONG CheckOpenedTreeKey(LONG opened, HKEY* key, const char* treePath) {
  if (opened != ERROR_SUCCESS) return opened;
  LONG status = CheckTreeKeyName(*key, treePath);
  if (status != ERROR_SUCCESS) {
    g_plat.regCloseKey(*key);
    *key = NULL;
  }
  return status;
}

bool IsRegistryLink(HKEY key) {
  DWORD type = REG_NONE;
  DWORD size = 0;
  LONG status = g_plat.regQueryValueEx(key, TVX_LINK_VALUE, NULL, &type, NULL, &size);
  return (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && type == REG_LINK;
}

// rootPrefix followed by the first chars characters of treePath.
static bool JoinPath(char* out, size_t size, const char* rootPrefix, const char* treePath,
                     size_t chars) {
  int n = snprintf(out, size, "%s%.*s", rootPrefix, (int)chars, treePath);
  return n > 0 && (size_t)n < size;
}

// Deletes the first link among the keys on the way to treePath and the key
// itself (each opened as a link, its own way checked by name). Returns 0
// when one was deleted, else the failure (TVX_ERROR_KEY_IS_LINK when none
// is found).
static LONG RemoveLinkOnPath(HKEY root, const char* rootPrefix, const char* treePath) {
  size_t length = strlen(treePath);
  for (size_t end = 1; end <= length; end++) {
    if (end < length && treePath[end] != '\\') continue;
    char path[kTreePathChars];
    char prefix[kTreePathChars];
    if (!JoinPath(path, sizeof path, rootPrefix, treePath, end) ||
        !JoinPath(prefix, sizeof prefix, "", treePath, end)) {
      return ERROR_CANTREAD;
    }
    HKEY key = NULL;
    LONG status = g_plat.regOpenKeyEx(root, path, REG_OPTION_OPEN_LINK, KEY_QUERY_VALUE | DELETE, &key);
    if (status != ERROR_SUCCESS) return status;
    status = CheckTreeKeyName(key, prefix);
    if (status == ERROR_SUCCESS && IsRegistryLink(key)) {
      status = g_plat.regDeleteKey(key, "");
      g_plat.regCloseKey(key);
      return status;
    }
    g_plat.regCloseKey(key);
    if (status != ERROR_SUCCESS) return status;
  }
  return TVX_ERROR_KEY_IS_LINK;
}

// True when the key name below parent, opened as a plain open does
// (following a link), is not the key at treePath: a link whose target is
// another key, or that names none. A key that merely holds a REG_LINK
// "SymbolicLinkValue" among its values opens as itself, and is no link: a
// client table with a planted value keeps its rows.
static bool LeadsElsewhere(HKEY parent, const char* name, const char* treePath) {
  HKEY key = NULL;
  if (g_plat.regOpenKey(parent, name, &key) != ERROR_SUCCESS) return true;
  LONG status = CheckTreeKeyName(key, treePath);
  g_plat.regCloseKey(key);
  return status == TVX_ERROR_KEY_IS_LINK;
}

// Opens the parent of the tree key treePath (below root, as for
// MakeTreeKey), made when missing, so that the key itself is made below a
// parent checked not to lie behind a link. *parent is root itself for a key
// at the top of the tree below the open "SYSTEM" key (nothing to close:
// *own false). Returns 0 or the failure.
static LONG OpenTreeParent(HKEY root, const char* rootPrefix, const char* treePath, DWORD options,
                           HKEY* parent, bool* own, uint32_t* linkRemoved) {
  *parent = root;
  *own = false;
  const char* last = strrchr(treePath, '\\');
  size_t parentChars = last == NULL ? 0 : (size_t)(last - treePath);
  if (parentChars == 0 && rootPrefix[0] == 0) return ERROR_SUCCESS;
  char path[kTreePathChars];
  char parentTree[kTreePathChars];
  // "SYSTEM\" names "SYSTEM" itself when the key is at the top.
  size_t prefixChars = strlen(rootPrefix);
  if (parentChars == 0) prefixChars--;
  int n = snprintf(path, sizeof path, "%.*s%.*s", (int)prefixChars, rootPrefix, (int)parentChars,
                   treePath);
  if (n <= 0 || (size_t)n >= sizeof path) return ERROR_CANTREAD;
  snprintf(parentTree, sizeof parentTree, "%.*s", (int)parentChars, treePath);

  LONG status = g_plat.regOpenKey(root, path, parent);
  if (status == ERROR_SUCCESS) {
    *own = true;
    if (parentChars == 0) return ERROR_SUCCESS;  // "SYSTEM", outside the tree
    status = CheckTreeKeyName(*parent, parentTree);
    if (status == ERROR_SUCCESS) return status;
    g_plat.regCloseKey(*parent);
    *own = false;
    *parent = root;
    if (status != TVX_ERROR_KEY_IS_LINK) return status;
    // A link on the way: it goes, and the parent is made anew.
    status = RemoveLinkOnPath(root, rootPrefix, parentTree);
    if (status != ERROR_SUCCESS) return status;
    if (linkRemoved != NULL) (*linkRemoved)++;
  } else if (status != ERROR_FILE_NOT_FOUND || parentChars == 0) {
    *parent = root;
    return status;
  }
  // Missing (or a dangling link, or a link just removed): made in its turn.
  status = MakeTreeKey(root, rootPrefix, parentTree, options, parent, NULL, linkRemoved);
  if (status != ERROR_SUCCESS) {
    *parent = root;
    return status;
  }
  *own = true;
  return ERROR_SUCCESS;
}

LONG MakeTreeKey(HKEY root, const char* rootPrefix, const char* treePath, DWORD options, HKEY* key,
                 bool* created, uint32_t* linkRemoved) {
  *key = NULL;
  if (created != NULL) *created = false;
  const char* last = strrchr(treePath, '\\');
  const char* name = last == NULL ? treePath : last + 1;
  for (uint32_t attempt = 0; attempt < kMakeAttempts; attempt++) {
    HKEY parent = NULL;
    bool own = false;
    LONG status = OpenTreeParent(root, rootPrefix, treePath, options, &parent, &own, linkRemoved);
    if (status != ERROR_SUCCESS) return status;
    // Opened as a link when a link stands there: never its target, nor the
    // target that a dangling link names.
    HKEY made = NULL;
    DWORD disposition = 0;
    status = g_plat.regCreateKeyEx(parent, name, 0, NULL, options | REG_OPTION_OPEN_LINK,
                                   KEY_ALL_ACCESS, NULL, &made, &disposition);
    if (status != ERROR_SUCCESS) {
      if (own) g_plat.regCloseKey(parent);
      return status;
    }
    // A key this call made is no link; one it opened may be. Its name
    // differs from the path only when a link came in on the way meanwhile.
    status = CheckTreeKeyName(made, treePath);
    bool link = status == ERROR_SUCCESS && disposition != REG_CREATED_NEW_KEY && IsRegistryLink(made) &&
                LeadsElsewhere(parent, name, treePath);
    if (own) g_plat.regCloseKey(parent);
    if (status == ERROR_SUCCESS && !link) {
      *key = made;
      if (created != NULL) *created = disposition == REG_CREATED_NEW_KEY;
      return ERROR_SUCCESS;
    }
    // The link itself goes, never its target; a key made behind a link that
    // came in meanwhile is taken back.
    if (link || disposition == REG_CREATED_NEW_KEY) {
      LONG deleted = g_plat.regDeleteKey(made, "");
      if (link && status == ERROR_SUCCESS) status = deleted;
    }
    g_plat.regCloseKey(made);
    if (status != ERROR_SUCCESS && status != TVX_ERROR_KEY_IS_LINK) return status;
    if (linkRemoved != NULL) (*linkRemoved)++;
  }
  return TVX_ERROR_KEY_IS_LINK;
}

LONG DeleteKeysBelow(HKEY top) {
  for (uint32_t deleted = 0; deleted < kMaxTreeDeletions; deleted++) {
    // Walk down along the first subkey of every level, holding only the
    // current key, to a leaf or a link, and delete it through its handle.
    HKEY current = top;
    for (;;) {
      char name[256];
      DWORD nameChars = sizeof name;
      LONG status = g_plat.regEnumKeyEx(current, 0, name, &nameChars, NULL, NULL, NULL, NULL);
      if (status == ERROR_NO_MORE_ITEMS && current == top) return ERROR_SUCCESS;
      if (status == ERROR_NO_MORE_ITEMS) {
        status = g_plat.regDeleteKey(current, "");
        g_plat.regCloseKey(current);
        if (status != ERROR_SUCCESS) return status;
        break;
      }
      HKEY child = NULL;
      if (status == ERROR_SUCCESS) {
        status = g_plat.regOpenKeyEx(current, name, REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, &child);
      }
      if (current != top) g_plat.regCloseKey(current);
      if (status != ERROR_SUCCESS) return status;
      current = child;
      if (IsRegistryLink(current)) {
        // A link has no keys of its own below it: it goes itself.
        status = g_plat.regDeleteKey(current, "");
        g_plat.regCloseKey(current);
        if (status != ERROR_SUCCESS) return status;
        break;
      }
    }
  }
  return ERROR_CANTWRITE;
}

LONG DeleteTreeKey(HKEY root, const char* rootPrefix, const char* treePath) {
  char path[kTreePathChars];
  if (!JoinPath(path, sizeof path, rootPrefix, treePath, strlen(treePath))) return ERROR_CANTREAD;
  HKEY key = NULL;
  LONG status = g_plat.regOpenKeyEx(root, path, REG_OPTION_OPEN_LINK, KEY_ALL_ACCESS, &key);
  if (status != ERROR_SUCCESS) return status;
  status = CheckTreeKeyName(key, treePath);
  if (status == ERROR_SUCCESS && !IsRegistryLink(key)) status = DeleteKeysBelow(key);
  if (status == ERROR_SUCCESS) status = g_plat.regDeleteKey(key, "");
  g_plat.regCloseKey(key);
  return status;
}
