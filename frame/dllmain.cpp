// The library's load and unload glue. Attaching turns off thread
// notifications and notes the library's module, to which each worker holds
// a reference of its own while it runs; an unload (the host's FreeLibrary,
// or the ending worker's when it held the last reference) closes what the
// ended run and this load made, so that loading and unloading leaves no
// handle behind.
#include <windows.h>

#include "frame/control.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
    g_libraryModule = instance;
  } else if (reason == DLL_PROCESS_DETACH && reserved == NULL) {
    // At process exit (reserved set) the other threads are gone already and
    // the system takes every handle back; nothing is done then.
    ReleaseAtUnload(&g_HostContext);
  }
  return TRUE;
}
