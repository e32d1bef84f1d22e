// Redirects the calls a loaded module makes to another DLL by rewriting the
// module's import-table slots in this process. Tests and the benchmark
// observe zqhstutl.dll's event-log entries and registry calls this way, so
// that the shipped library needs no test hooks of its own.
#ifndef TVX_TESTS_IMPORTPATCH_H
#define TVX_TESTS_IMPORTPATCH_H

#include <windows.h>

// Points the import-table slot of module for dll!function at replacement and
// returns what it held, or null when the module has no such import (dll is
// compared without regard to case).
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement);

// The registry calls that zqhstutl.dll imports from advapi32.dll.
struct RegistryImports {
  decltype(&RegOpenKeyExA) openKeyEx;
  decltype(&RegQueryValueExA) queryValueEx;
  decltype(&RegEnumValueA) enumValue;
  decltype(&RegCreateKeyExA) createKeyEx;
  decltype(&RegSetValueExA) setValueEx;
  decltype(&RegCloseKey) closeKey;
};

// Points zqhstutl.dll's slots of those six calls at the members of calls
// (every member set), or with null back at what they held before the first
// redirection. Returns the number of slots set: 6 when the library imports
// each of them, fewer when it lacks one (the caller then knows the
// redirection does not see every call).
int RouteZqRegistryImports(const RegistryImports* calls);

#endif
