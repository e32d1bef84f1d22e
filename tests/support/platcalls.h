// Every entry of the platform table counted, traced and, at a chosen call,
// failed the way the call documents its failure; with a census of what the
// calls hand out and take back (keys, kernel handles, searches, sockets,
// service handles, libraries, network buffers, SMBIOS sessions, heap
// blocks), so that a test sees what a pass leaves behind.
//
// HookPlatform() wraps what g_plat holds at that moment (real calls or the
// test's fakes), so fakes go in first. The hooks keep one global state:
// only the calls of the thread that hooked the table or last called
// PlatFailAt are counted, traced and failed; the calls of other threads (a
// worker thread that a start made) go through unchanged and only take the
// census.
#ifndef TVX_TEST_PLATCALLS_H
#define TVX_TEST_PLATCALLS_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

// One call made through the table.
struct PlatCall {
  int entry;        // index into the table of entries (PlatEntryName)
  std::string arg;  // registry: the key path and value or subkey; else a detail
  bool failed;      // this call was the one chosen to fail
};

// What the failed call returned: the registry error, the last error set
// beside a failed BOOL, handle or count, or the native status.
constexpr LONG kInjectedRegistryError = ERROR_ACCESS_DENIED;
constexpr DWORD kInjectedLastError = ERROR_NOT_READY;
constexpr NTSTATUS kInjectedNtStatus = (NTSTATUS)0xC0000001;  // STATUS_UNSUCCESSFUL
constexpr NET_API_STATUS kInjectedNetStatus = ERROR_BAD_NETPATH;
constexpr RPC_STATUS kInjectedRpcStatus = RPC_S_UUID_NO_ADDRESS;

// Wraps every entry of g_plat; UnhookPlatform puts the wrapped entries back.
void HookPlatform(void);
void UnhookPlatform(void);

// From now on the n-th call (1-based) of a failable entry fails; 0: none.
// Calls are counted from here on, and traced.
void PlatFailAt(int n);
int PlatCallCount(void);
std::vector<PlatCall> PlatTrace(void);
const char* PlatEntryName(int entry);
// False for entries that have no failure of their own (tick count, last
// error, the reports, queries such as the drive type, profile reads, which
// answer with the default, and the address parser, whose only failure is a
// text that is no address); they are counted and traced, never failed.
bool PlatEntryFailable(int entry);
// The calls that can be failed, 1-based positions in the trace.
std::vector<int> FailablePositions(const std::vector<PlatCall>& trace);

// Live resources handed out through the table and not yet taken back, by
// kind ("key", "handle", "search", "socket", "service", "library",
// "netbuffer", "smbios", "heap"). Kinds at 0 are left out.
std::map<std::string, int> PlatLive(void);
// Forgets the census (after a test released everything by other means).
void PlatForgetLive(void);

#endif
