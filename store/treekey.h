// Keys of the agent's own trees below "SYSTEM" ("TarvexHost",
// "TarvexPermanent") opened, made and deleted so that no registry link
// (a key made with REG_OPTION_CREATE_LINK, whose REG_LINK value
// "SymbolicLinkValue" names another key) is ever followed out of them.
//
// A key opened by its path follows every link on the way; its full name
// (NtQueryKey) then names the link's target, so every open of a tree key is
// checked by name. A key is made with REG_OPTION_OPEN_LINK, so that a link
// standing where the key belongs is opened itself (never its target, nor a
// target that a dangling link names); that link is then deleted, the link
// and not its target, and the key made anew. Deletions go through a handle
// opened with REG_OPTION_OPEN_LINK (RegDeleteKey of the handle itself), and
// a subtree is taken down leaf by leaf without entering a link.
#ifndef TVX_TREEKEY_H
#define TVX_TREEKEY_H

#include <windows.h>
#include <stdint.h>

#include "contract/keytable.h"  // TVX_ERROR_KEY_IS_LINK

// 0 when key, opened by a path that ends in treePath (a KeyTable path, links
// on the way followed), is the key "SYSTEM\<treePath>" itself, not a key
// that a link led to; TVX_ERROR_KEY_IS_LINK when it is another;
// ERROR_CANTREAD when its name cannot be read.
LONG CheckTreeKeyName(HKEY key, const char* treePath);

// Takes the status of an open of a tree key by a path that ends in treePath:
// when the open succeeded, checks the key by name (CheckTreeKeyName) and
// closes it when a link led elsewhere (*key is then NULL). Returns the
// open's status, else the check's.
LONG CheckOpenedTreeKey(LONG opened, HKEY* key, const char* treePath);

// True when key, opened with REG_OPTION_OPEN_LINK, is a registry link: it
// holds a REG_LINK "SymbolicLinkValue".
bool IsRegistryLink(HKEY key);

// Opens or makes the tree key treePath below root, where rootPrefix is the
// path from root to "SYSTEM" ("SYSTEM\" below HKEY_LOCAL_MACHINE, "" below
// the open "SYSTEM" key), with the options given (volatile or not), full
// access, never following a link: a link at the key or on its way is
// deleted and the key made anew (a few times at most, then the key is
// refused). *linkRemoved counts the links deleted, when given; *created says
// whether the key is new. Returns 0 or the registry error
// (TVX_ERROR_KEY_IS_LINK for a link that keeps coming back).
LONG MakeTreeKey(HKEY root, const char* rootPrefix, const char* treePath, DWORD options, HKEY* key,
                 bool* created, uint32_t* linkRemoved);

// Deletes the tree key treePath (below root, as for MakeTreeKey) with every
// key below it: a link at the key or below it is deleted itself, never
// entered. Returns 0, or the first failure; ERROR_FILE_NOT_FOUND when there
// is no key; TVX_ERROR_KEY_IS_LINK when a link on the way led elsewhere.
LONG DeleteTreeKey(HKEY root, const char* rootPrefix, const char* treePath);

// Deletes every key below the open key (opened as a tree key), leaf by
// leaf; a link is deleted itself, never entered. Stops at the first
// failure. Returns 0 when none is left, else the failure.
LONG DeleteKeysBelow(HKEY key);

#endif
