// Event codes reported through the utility library, each listed once with
// its severity, the type of its event log entry, what its detail is, and
// the message an administrator reads in the event log.
// 0x843508nn are errors, 0x043508nn informational.
//
// TVX_EVENTS(X) calls X(name, code, severity, type, detail, message) for
// every code; the enum below, the utility library's message table
// (generated from this list when zqhstutl.dll is built), the table of
// types and details that its reports use (contract/eventdetail.h) and the
// build-time checks are expansions of it. To add a code, add one line.
//   severity  the code's top two bits: Error or Informational
//   type      the event log entry of a report at error level: Error (the
//             agent could not do its work), Warning (it went on, or healed
//             what it found), Information; a debug-level report is always
//             an Information entry
//   detail    what the report's detail number is: WinError (a Windows or
//             registry error: the system's text for it follows the
//             number), Wait (a wait result, or a Windows error when the
//             wait failed), RegType (a registry value type: its name
//             follows), Number (a count, an id, a state: the number alone)
// The message is ASCII text in which %2 stands for the report's text (a key
// path or value name, empty when none is passed) and %3 for its detail
// (written "decimal (0xHEX)", then ": " and the text for the kinds that
// have one); %1 is the code itself. A message uses %2 only for codes that
// are reported with a text. No other % sequences, and no line breaks. A
// message that an administrator can act on says what to do.
#ifndef TVX_EVENTS_H
#define TVX_EVENTS_H

#include <stdint.h>

// The two severities, as the top two bits of a code.
#define TVX_EVENT_SEVERITY_Error 2u
#define TVX_EVENT_SEVERITY_Informational 0u

// clang-format off
#define TVX_EVENTS(X) \
  /* Lists and row tables of the collectors. */ \
  X(kEvNodeAlloc, 0x84350800, Error, Error, WinError, "The host agent ran out of memory while building its list of processors, volumes or programs: error %3. The list is incomplete, and the part of the store it feeds was not brought up to date. The agent tries again at the next refresh; if this recurs, free memory on the server or restart the management service.") \
  X(kEvRowKeyDelete, 0x84350837, Error, Error, WinError, "The host agent could not delete a key that another program put below the store key HKEY_LOCAL_MACHINE\\SYSTEM\\%2 before writing its rows: error %3. The rows are written, but the key keeps that subkey. Give the account the management service runs as full control of HKEY_LOCAL_MACHINE\\SYSTEM\\TarvexHost and its subkeys, and remove any subkey or link that another program put below the key.") \
  /* Registry store. */ \
  X(kEvSystemKeyOpen, 0x84350801, Error, Error, WinError, "The host agent could not open the registry key HKEY_LOCAL_MACHINE\\SYSTEM, below which it keeps its data store: error %3. The values that go there were not written. Run the management service as an account that may open that key, such as LocalSystem.") \
  X(kEvStoreKeyCreate, 0x84350802, Error, Error, WinError, "The host agent could not create the store key HKEY_LOCAL_MACHINE\\SYSTEM\\%2: error %3. The values below it were not written. Give the account the management service runs as full control of HKEY_LOCAL_MACHINE\\SYSTEM\\TarvexHost and HKEY_LOCAL_MACHINE\\SYSTEM\\TarvexPermanent, and remove any link or key that another program made in its place.") \
  X(kEvStoreKeysMadeAgain, 0x84350812, Error, Warning, Number, "The host agent found its store key HKEY_LOCAL_MACHINE\\SYSTEM\\%2 missing while it ran, deleted by another program, and made it again with the other missing store keys (%3 keys in all). The values below them are written again from this refresh on. Nothing needs to be done; if this recurs, find and stop the program that deletes the agent's keys.") \
  X(kEvPassStampWrite, 0x84350815, Error, Error, WinError, "The host agent could not write its pass stamp, the value \"PassStamp\" below HKEY_LOCAL_MACHINE\\SYSTEM\\%2: error %3. Monitors and the agent host see no new pass until it is written, and show the agent as not refreshing. Give the account the management service runs as the right to set values in that key.") \
  X(kEvStoreKeyOpen, 0x84350803, Error, Error, WinError, "The host agent could not open the registry key \"%2\", or could not set a value in it: error %3. The settings in it were not read, or the values below it were not written. When a settings key is missing, run tvxagenthost --install as an administrator, which makes the agent's settings keys, or create the key; a store key below TarvexHost or TarvexPermanent is made again at the agent's next refresh. When access is denied, give the account the management service runs as access to the key.") \
  /* Start and worker. */ \
  X(kEvTimeoutRead, 0x84350804, Error, Error, WinError, "The host agent could not read its refresh interval, the setting \"%2\" in the TVXMHost subkey of the management service's settings (HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZqMgHost\\Parameters\\TVXMHost): error %3. The agent did not start. Run tvxagenthost --install as an administrator, which creates it as 60000, or create it as a REG_DWORD number of milliseconds; then start the agent again.") \
  X(kEvTimeoutType, 0x84350805, Error, Error, RegType, "The host agent's setting \"%2\" in the TVXMHost subkey of the management service's settings (HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZqMgHost\\Parameters\\TVXMHost) is not a REG_DWORD value (its type is %3). The agent did not start. Make it a REG_DWORD number of milliseconds, such as 60000; then start the agent again.") \
  X(kEvEventCreate, 0x84350806, Error, Error, WinError, "The host agent could not create the events through which it hands commands to its worker thread: error %3. The agent did not start. The system is short of resources: free some (end programs that are not needed, or restart the server), then start the agent again.") \
  X(kEvCommandSignal, 0x84350807, Error, Error, WinError, "The host agent could not hand a command to its worker thread: error %3. The agent is not started, or its worker has ended. Start the agent again (command 1, then 2).") \
  X(kEvThreadCreate, 0x84350808, Error, Error, WinError, "The host agent could not create its worker thread: error %3. The agent did not start. The system is short of memory or threads: free some, then start the agent again.") \
  X(kEvStopFailed, 0x84350809, Error, Error, Number, "The host agent's worker thread did not stop as asked (result %3). A result of 258 means that the worker was busy with a refresh that took longer than the 13 s a command waits: it stops once that refresh is over. Wait for it before starting the agent again.") \
  X(kEvWorkerWait, 0x8435080a, Error, Error, Wait, "The host agent's worker thread could not wait for its next command or interval (wait result %3). It goes on.") \
  X(kEvReplyTimeout, 0x8435080b, Error, Error, Wait, "The host agent's worker thread did not answer a command in time (wait result %3). It was most likely busy with a refresh that took longer than the 13 s a command waits. Send the command again once the refresh is over; if this recurs, look for what slows the refreshes (many monitored programs starting or stopping, a slow local SNMP agent).") \
  X(kEvUnknownCommand, 0x8435080c, Error, Error, Number, "The host agent's worker thread received a command it does not know (command %3) and refused it. The management service sends the commands 1 to 5 only: check the program that drives the agent.") \
  /* One instance per system, one worker per process. */ \
  X(kEvHostMutexTaken, 0x8435080d, Error, Error, WinError, "The host agent did not start: its mutex \"%2\" is held by another instance of the agent on this system, or its name is taken by another object (error %3). One agent runs per system: stop the other instance, or end the process that keeps tvxmhost.dll loaded, then start this one again.") \
  X(kEvHostMutexCreate, 0x8435080e, Error, Error, WinError, "The host agent could not create its mutex \"%2\": error %3. The agent did not start. When access is denied, run the management service as LocalSystem or an administrator; then start the agent again.") \
  X(kEvAlreadyStarted, 0x8435080f, Error, Warning, Number, "The host agent was asked to start while it is already started in this process (state %3). The request was refused; the agent goes on unchanged. To start it again, stop it first (command 4).") \
  X(kEvSnmpLockBusy, 0x84350811, Error, Warning, Wait, "The host agent could not take the suite's SNMP lock \"%2\" within its time limit: wait result or error %3. Another process holds it, or its name is taken by another object. The agent did not ask the local SNMP agent about the suite's agents in this refresh; it tries again at the next one. If this recurs, end the process that keeps the lock.") \
  X(kEvWorkerLingers, 0x84350810, Error, Error, Wait, "The host agent did not start: the worker thread of its previous run has not ended yet (wait result %3). Start the agent again in a few seconds, once that worker has finished its refresh.") \
  /* Set requests. */ \
  X(kEvSetRequestFailed, 0x8435083b, Error, Error, Number, "An SNMP set request for object %3 failed: the agent was busy, the value was not a text, the object is unknown, or the value could not be stored. Send the request again with an octet string, for object 1120, 1127, 1142 or 1143.") \
  X(kEvSetRequestNoAgent, 0x8435083c, Error, Error, Number, "An SNMP set request for object %3 was refused: the host agent is not running. Start it (command 1, then 2) and send the request again.") \
  /* System identity. */ \
  X(kEvShareEnum, 0x84350842, Error, Error, WinError, "The host agent could not list the shares of this server: error %3. The share count is 0 until the next refresh. Check that the Server service (LanmanServer) runs.") \
  X(kEvVersionRead, 0x84350843, Error, Error, WinError, "The host agent could not read the version of Windows: error %3.") \
  X(kEvIdentityKey, 0x04350844, Informational, Error, WinError, "The host agent could not open or create the registry key HKEY_LOCAL_MACHINE\\%2: error %3. The host GUID and the agent's start time were not recorded. Give the account the management service runs as full control of that key.") \
  X(kEvHostGuidWrite, 0x04350845, Informational, Error, WinError, "The host agent could not write the value \"hostGUID\" in the registry key HKEY_LOCAL_MACHINE\\%2: error %3. The host GUID may change at the next start. Give the account the management service runs as full control of that key.") \
  X(kEvUuidCreate, 0x04350846, Informational, Error, WinError, "The host agent could not make a new host GUID: status %3. The host GUID is stored as zero.") \
  /* Processor utilisation. */ \
  X(kEvNullDevice, 0x84350835, Error, Error, WinError, "The host agent could not open the system's null device, which it needs to measure processor use: error %3. The agent did not start. Check that the Null driver runs (sc query Null), then start the agent again.") \
  X(kEvProcessorCount, 0x84350836, Error, Error, Number, "The host agent found %3 processors, a count it cannot measure. The agent did not start.") \
  /* File systems. */ \
  X(kEvDriveStrings, 0x84350832, Error, Error, WinError, "The host agent could not list the drives of this server: error %3. The file-system table was not brought up to date.") \
  X(kEvVolumeQuery, 0x84350833, Error, Error, WinError, "The host agent could not query the fixed volume %2: error %3. Its sizes are shown as not available. Check the volume (chkdsk) or, when it is not ready, its disk and driver.") \
  /* Client inventory. */ \
  X(kEvClientFileRefused, 0x84350871, Error, Warning, Number, "The client file \"%2\" in the drop directory was not taken, and is passed over until it changes or is removed (reason %3: 1 no usable ComputerName or the file cannot be read, 2 its client was stored but the file cannot be deleted, 3 the file is larger than any client file, 4 a file name the agent cannot use, 5 too many such files to remember, so this and later ones are examined again in turn). Give the file a ComputerName in its section ClientData (reason 1), let the management service's account delete it (2), or remove it (3, 4 and 5).") \
  X(kEvClientCommunitySetting, 0x84350870, Error, Warning, RegType, "The setting \"%2\" of the management service (HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZqMgHost\\Parameters) was read but cannot be used: it is a value of the wrong type, or a text that is not exactly 12 hexadecimal digits (its type is %3). Client files that name no community get the built-in default. Make it a REG_SZ of 12 hexadecimal digits, such as 5A1C3E7B9D40, or delete it.") \
  X(kEvClientCommunityRead, 0x84350872, Error, Warning, WinError, "The setting \"%2\" of the management service (HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\ZqMgHost\\Parameters) could not be read: error %3. Client files that name no community get the built-in default until it can be read. Give the account the management service runs as read access to that key.") \
  /* The store reader as a Windows service (tvxstore --service). */ \
  X(kEvMetricsWrite, 0x84350890, Error, Error, WinError, "The host metrics writer could not write its metrics file: %2. The previous file stays as it was; the writer tries again after the next pass. Check that the folder exists, that the service's account may write there, and that the disk has room.") \
  X(kEvMetricsState, 0x84350892, Error, Warning, WinError, "The host metrics writer cannot read the agent's state through the library %2: error %3. Its metrics leave tvxmhost_agent_state out. Put tvxmhost.dll beside tvxstore.exe, or install the service again with --dll and the library's path (tvxstore --install-service).") \
  X(kEvMetricsService, 0x84350891, Error, Error, WinError, "The host metrics writer service has stopped: %2: error %3. The service control manager starts it again a minute later; if it keeps stopping, install it again as an administrator (tvxstore --install-service).") \
  /* end of list */
// clang-format on

#define TVX_EVENT_ENUM_ENTRY(name, code, severity, type, detail, message) name = code,
enum : uint32_t { TVX_EVENTS(TVX_EVENT_ENUM_ENTRY) };
#undef TVX_EVENT_ENUM_ENTRY

// Every code carries the severity it is listed with.
#define TVX_EVENT_SEVERITY_CHECK(name, code, severity, type, detail, message) \
  static_assert(((uint32_t)(code) >> 30) == TVX_EVENT_SEVERITY_##severity, #name " has the severity bits of " #severity);
TVX_EVENTS(TVX_EVENT_SEVERITY_CHECK)
#undef TVX_EVENT_SEVERITY_CHECK

#endif
