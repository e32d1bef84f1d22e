// Loading tvxmhost.dll the way the management service does, and looking into
// the loaded image: the shared section "hostdata" with the instance's
// SharedState, and the threads that run in the library.
#ifndef TVX_AGENTDLL_H
#define TVX_AGENTDLL_H

#include <windows.h>
#include <stddef.h>
#include <stdint.h>

#include "contract/control_codes.h"
#include "tools/peimage.h"

#define TVX_AGENT_DLL_NAME "tvxmhost.dll"


// The full path of the library to load: tvxmhost.dll in the program's own
// folder when path is null, a bare file name in that folder, anything else
// made absolute. Returns 0 when it does not fit into size.
int AgentDllPath(const char* path, char* out, size_t size);

// Loads the library from its full path (AgentDllPath) so that the library
// and its import zqhstutl.dll are looked for only in the library's own folder
// and the system directory: never in the current directory or along PATH,
// where anyone could have planted a zqhstutl.dll. Returns null and leaves
// GetLastError on failure.
HMODULE LoadAgentDll(const char* path);

// Says why LoadAgentDll(path) failed with error: the file is missing, or a
// DLL it imports is not where it was looked for (and where that was), or the
// system's text for the error.
void DescribeAgentDllLoadFailure(const char* path, DWORD error, char* out, size_t size);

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

// The file version of a loaded module from its version resource, as
// "MAJOR.MINOR.BUILD.REVISION" ("7.40.0.0"). Returns 0 when the module has
// no version resource (or it cannot be read); out then holds "".
int ModuleFileVersion(HMODULE module, char* out, size_t size);

// Directory of the running program, with a trailing backslash.
void ProgramDirectory(char* out, size_t size);

#endif
