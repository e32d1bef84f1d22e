// The library's load and unload glue. Attaching turns off thread
// notifications; an unload through FreeLibrary closes what the ended run and
// this load made, so that loading and unloading leaves no handle behind.
#include <windows.h>

#include "frame/control.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH && reserved == NULL) {
    // At process exit (reserved set) the other threads are gone already and
    // the system takes every handle back; nothing is done then.
    ReleaseAtUnload(&g_HostContext);
  }
  return TRUE;
}
