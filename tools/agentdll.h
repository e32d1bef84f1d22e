// Loading tvxmhost.dll the way the management service does, and looking into
// the loaded image: the shared section "hostdata" with the instance's
// SharedState, and the threads that run in the library.
#ifndef TVX_AGENTDLL_H
#define TVX_AGENTDLL_H

#include <windows.h>
#include <stdint.h>

#include "contract/control_codes.h"
#include "tools/peimage.h"

#define TVX_AGENT_DLL_NAME "tvxmhost.dll"


// Loads the library: by name through the usual search (the program's own
// folder first) when path is null or names no folder, else from that path,
// with its imports (zqhstutl.dll) looked for next to it. Returns null and
// leaves GetLastError on failure.
HMODULE LoadAgentDll(const char* path);

// The loaded image as a byte range: base and SizeOfImage. 0 when the module
// has no valid PE headers.
int ModuleImage(HMODULE module, const uint8_t** base, size_t* size);

// The "hostdata" section header of a loaded module. 0 when there is none.
int FindSharedSectionInfo(HMODULE module, PeSectionInfo* info);

// Address of SharedState inside the loaded "hostdata" section, or null when
// the module has no such section or it is too small. Every process that
// loads the same file sees the same word.
volatile uint32_t* FindSharedState(HMODULE module);

// Waits, at most timeoutMs in all, until every other thread of this process
// that began in the module has ended: a module must not be unloaded while a
// thread of its own still runs, which is the case after a stop whose worker
// did not answer. Returns the number of such threads still running at the
// end (0 when all ended).
int WaitForModuleThreads(HMODULE module, DWORD timeoutMs);

// Directory of the running program, with a trailing backslash.
void ProgramDirectory(char* out, size_t size);

#endif
