/*
 * Finds the import-table slots of a loaded module by DLL and function name and swaps the addresses
 * in them, so that the module's later calls through those slots go elsewhere. The general swap
 * handles one slot. The routing on top of it runs the swap over six registry functions and keeps
 * the first set of old addresses in file-level state, from which a null argument restores them.
 * That state has no lock, so callers must not route from two threads at once.
 */
#include "importpatch.h"

#include <stdint.h>
#include <string.h>

// Rewrites one import-table slot; see importpatch.h.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
  if (module == NULL) return NULL;
  uint8_t* base = (uint8_t*)module;
  IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)base;
  IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
  IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (dir.VirtualAddress == 0) return NULL;
  for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + dir.VirtualAddress);
       d->Name != 0; d++) {
    if (_stricmp((const char*)(base + d->Name), dll) != 0) continue;
    // The loader overwrites the FirstThunk array with addresses, so names are read from the
    // parallel OriginalFirstThunk array, and both pointers must advance together.
    IMAGE_THUNK_DATA* names = (IMAGE_THUNK_DATA*)(base + d->OriginalFirstThunk);
    IMAGE_THUNK_DATA* slots = (IMAGE_THUNK_DATA*)(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; names++, slots++) {
      // An import by ordinal has no name record, and its value would be a wild offset if read as
      // one.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      IMAGE_IMPORT_BY_NAME* byName = (IMAGE_IMPORT_BY_NAME*)(base + names->u1.AddressOfData);
      if (strcmp((const char*)byName->Name, function) != 0) continue;
      DWORD old;
      // The slot may lie on a read-only page, where the write would fault, so its protection is
      // lifted and afterwards put back.
      VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &old);
      void* previous = (void*)slots->u1.Function;
      slots->u1.Function = (ULONG_PTR)replacement;
      VirtualProtect(&slots->u1.Function, sizeof(void*), old, &old);
      return previous;
    }
  }
  return NULL;
}

namespace {

// What zqhstutl.dll's slots held before the first redirection.
RegistryImports s_original;
bool s_haveOriginal;

// The six calls by name, in the order of RegistryImports' members.
const char* const kRegistryNames[6] = {"RegOpenKeyExA",   "RegQueryValueExA", "RegEnumValueA",
                                       "RegCreateKeyExA", "RegSetValueExA",   "RegCloseKey"};

// The members of calls as six untyped pointers, in kRegistryNames' order.
void Members(const RegistryImports& calls, void* out[6]) {
  out[0] = (void*)calls.openKeyEx;
  out[1] = (void*)calls.queryValueEx;
  out[2] = (void*)calls.enumValue;
  out[3] = (void*)calls.createKeyEx;
  out[4] = (void*)calls.setValueEx;
  out[5] = (void*)calls.closeKey;
}

}  // namespace

// Sets the six registry slots of zqhstutl.dll; see importpatch.h.
int RouteZqRegistryImports(const RegistryImports* calls) {
  HMODULE module = GetModuleHandleA("zqhstutl.dll");
  if (module == NULL) return 0;
  if (calls == NULL && !s_haveOriginal) return 6;  // never redirected
  void* wanted[6];
  Members(calls != NULL ? *calls : s_original, wanted);
  void* held[6];
  int set = 0;
  for (int i = 0; i < 6; i++) {
    held[i] = PatchImport(module, "advapi32.dll", kRegistryNames[i], wanted[i]);
    if (held[i] != NULL) set++;
  }
  // A second redirection finds the first one's replacements in the slots, so saving again would
  // lose the real addresses. After routing to A, then B, then null, the slots hold what they held
  // before A.
  if (!s_haveOriginal) {
    s_original.openKeyEx = (decltype(s_original.openKeyEx))held[0];
    s_original.queryValueEx = (decltype(s_original.queryValueEx))held[1];
    s_original.enumValue = (decltype(s_original.enumValue))held[2];
    s_original.createKeyEx = (decltype(s_original.createKeyEx))held[3];
    s_original.setValueEx = (decltype(s_original.setValueEx))held[4];
    s_original.closeKey = (decltype(s_original.closeKey))held[5];
    s_haveOriginal = true;
  }
  return set;
}
