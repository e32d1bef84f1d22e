// The agent host's --install and --uninstall: registering the library's
// event source with the Application log, so that its events are described,
// and the default settings the agent host otherwise creates when it runs.
//
// Install writes, below the machine key:
//   SYSTEM\CurrentControlSet\Services\EventLog\Application\TarvexHostAgent
//     "EventMessageFile" REG_EXPAND_SZ  full path of zqhstutl.dll, whose
//                                       message table describes the events
//     "TypesSupported"   REG_DWORD 7    error, warning and information
//     "InstalledByAgentHost" REG_DWORD  what install created (kInstalled...)
//   SYSTEM\CurrentControlSet\Services\ZqMgHost\Parameters\TVXMHost
//     "Timeout" REG_DWORD 60000, only when it is missing
//   SYSTEM\CurrentControlSet\Services\ZqMgHost\TVXMHOST, the library's own
//     settings key ("HostFlags", "ClientIni"), empty, only when it is missing
// Uninstall first checks that the record is one install writes (a REG_DWORD
// of known bits, beside the source values install writes, and consistent
// with the keys there) and refuses, changing nothing, a record that names
// anything else. It then removes exactly what the record says install
// created and what is still as install left it: a key only when it is
// empty, "Timeout" only while it holds the default. The agent's store and
// the client table below SYSTEM\TarvexHost are never touched.
#ifndef TVX_AGENTINSTALL_H
#define TVX_AGENTINSTALL_H

#include <windows.h>
#include <stdint.h>
#include <stdio.h>

// Bits of "InstalledByAgentHost": what install created. A repeated install
// adds to the record, so that one uninstall undoes them all.
enum : uint32_t {
  kInstalledSourceKey = 1u << 0,       // the event source key
  kInstalledServiceKey = 1u << 1,      // ...\Services\ZqMgHost
  kInstalledParametersKey = 1u << 2,   // ...\ZqMgHost\Parameters
  kInstalledSettingsSubkey = 1u << 3,  // ...\Parameters\TVXMHost
  kInstalledTimeout = 1u << 4,         // "Timeout" with the default
  kInstalledHostSettingsKey = 1u << 5, // ...\ZqMgHost\TVXMHOST
  kInstalledAll = (1u << 6) - 1,
};

#define TVX_INSTALL_RECORD_VALUE "InstalledByAgentHost"

// Registers the event source with messageFile (a full path) and writes the
// default settings, below machine (HKEY_LOCAL_MACHINE in the program; a
// scratch key in the tests). Prints each step to out and a failure, with
// the registry's error, to err. Returns 0, or the registry error that
// stopped it; what was done before stays recorded for --uninstall.
LONG InstallAgent(HKEY machine, const char* messageFile, FILE* out, FILE* err);

// Removes what InstallAgent wrote, as recorded, below machine; prints each
// step to out and a failure to err. Returns 0 (also when nothing is
// installed), or the registry error that stopped it.
LONG UninstallAgent(HKEY machine, FILE* out, FILE* err);

// The agent host's hook: when the command line asks for --install (with
// --dll PATH at most, naming the agent library beside which zqhstutl.dll
// lies) or --uninstall, does it on HKEY_LOCAL_MACHINE, sets *exitCode (0 done,
// 1 refused by the registry or no message file, 2 bad command line) and
// returns 1. Returns 0 for every other command line.
int RunInstallOptions(int argc, char** argv, int* exitCode);

#endif
