// Event codes reported through the utility library, each listed once with
// its severity and the message an administrator reads in the event log.
// 0x843508nn are errors, 0x043508nn informational.
//
// TVX_EVENTS(X) calls X(name, code, severity, message) for every code; the
// enum below, the utility library's message table (generated from this list
// when zqhstutl.dll is built) and its build-time checks are expansions of it.
// To add a code, add one line. The message is ASCII text in which %2 stands
// for the report's text (a key path or value name, empty when none is
// passed) and %3 for its detail (a number, written "decimal (0xHEX)"); %1 is
// the code itself. A message uses %2 only for codes that are reported with
// a text. No other % sequences, and no line breaks.
#ifndef TVX_EVENTS_H
#define TVX_EVENTS_H

#include <stdint.h>

// The two severities, as the top two bits of a code.
#define TVX_EVENT_SEVERITY_Error 2u
#define TVX_EVENT_SEVERITY_Informational 0u

// clang-format off
#define TVX_EVENTS(X) \
  /* Lists and row tables of the collectors. */ \
  X(kEvNodeAlloc, 0x84350800, Error, "The host agent ran out of memory while building its list of processors, volumes or programs (error %3). The list is incomplete, and the part of the store it feeds was not brought up to date.") \
  X(kEvRowKeyDelete, 0x84350837, Error, "The host agent could not delete the store key HKEY_LOCAL_MACHINE\\SYSTEM\\%2 before writing its rows again (error %3). Rows that no longer exist may remain below it.") \
  /* Registry store. */ \
  X(kEvSystemKeyOpen, 0x84350801, Error, "The host agent could not open the registry key HKEY_LOCAL_MACHINE\\SYSTEM, below which it keeps its data store (error %3). The values that go there were not written.") \
  X(kEvStoreKeyCreate, 0x84350802, Error, "The host agent could not create the store key HKEY_LOCAL_MACHINE\\SYSTEM\\%2 (error %3). The values below it were not written.") \
  X(kEvStoreKeysMadeAgain, 0x84350812, Error, "The host agent found its store key HKEY_LOCAL_MACHINE\\SYSTEM\\%2 missing while it ran, deleted by another program, and made it again with the other missing store keys (%3 keys in all). The values below them are written again from this refresh on.") \
  X(kEvPassStampWrite, 0x84350815, Error, "The host agent could not write its pass stamp, the value \"PassStamp\" below HKEY_LOCAL_MACHINE\\SYSTEM\\%2 (error %3). Monitors and the agent host see no new pass until it is written, and show the agent as not refreshing; give the agent's account the right to set values in that key.") \
  X(kEvStoreKeyOpen, 0x84350803, Error, "The host agent could not open the registry key \"%2\", or could not set a value in it (error %3). The settings in it were not read, or the values below it were not written.") \
  /* Start and worker. */ \
  X(kEvTimeoutRead, 0x84350804, Error, "The host agent could not read its refresh interval, the setting \"%2\" in the TVXMHost subkey of the management service's settings (error %3). The agent did not start.") \
  X(kEvTimeoutType, 0x84350805, Error, "The host agent's setting \"%2\" is not a REG_DWORD value (its type is %3). The agent did not start. Make it a REG_DWORD number of milliseconds.") \
  X(kEvEventCreate, 0x84350806, Error, "The host agent could not create the events through which it hands commands to its worker thread (error %3). The agent did not start.") \
  X(kEvCommandSignal, 0x84350807, Error, "The host agent could not hand a command to its worker thread (error %3). The agent may not have been started.") \
  X(kEvThreadCreate, 0x84350808, Error, "The host agent could not create its worker thread (error %3). The agent did not start.") \
  X(kEvStopFailed, 0x84350809, Error, "The host agent's worker thread did not stop as asked (result %3).") \
  X(kEvWorkerWait, 0x8435080a, Error, "The host agent's worker thread could not wait for its next command or interval (wait result %3). It goes on.") \
  X(kEvReplyTimeout, 0x8435080b, Error, "The host agent's worker thread did not answer a command in time (wait result %3).") \
  X(kEvUnknownCommand, 0x8435080c, Error, "The host agent's worker thread received a command it does not know (command %3) and refused it.") \
  /* One instance per system, one worker per process. */ \
  X(kEvHostMutexTaken, 0x8435080d, Error, "The host agent did not start: its mutex \"%2\" is held by another instance of the agent on this system, or its name is taken by another object (error %3). One agent runs per system.") \
  X(kEvHostMutexCreate, 0x8435080e, Error, "The host agent could not create its mutex \"%2\" (error %3). The agent did not start.") \
  X(kEvAlreadyStarted, 0x8435080f, Error, "The host agent was asked to start while it is already started in this process (state %3). The request was refused; the agent goes on unchanged.") \
  X(kEvSnmpLockBusy, 0x84350811, Error, "The host agent could not take the suite's SNMP lock \"%2\" within its time limit (wait result or error %3): another process holds it, or its name is taken by another object. The agent did not ask the local SNMP agent about the suite's agents in this refresh; it tries again at the next one.") \
  X(kEvWorkerLingers, 0x84350810, Error, "The host agent did not start: the worker thread of its previous run has not ended yet (wait result %3). A later start tries again.") \
  /* Set requests. */ \
  X(kEvSetRequestFailed, 0x8435083b, Error, "An SNMP set request for object %3 failed: the agent was busy, the value was not a text, the object is unknown, or the value could not be stored.") \
  X(kEvSetRequestNoAgent, 0x8435083c, Error, "An SNMP set request for object %3 was refused: the host agent is not running.") \
  /* System identity. */ \
  X(kEvShareEnum, 0x84350842, Error, "The host agent could not list the shares of this server (error %3). The share count is 0 until the next refresh.") \
  X(kEvVersionRead, 0x84350843, Error, "The host agent could not read the version of Windows (error %3).") \
  X(kEvIdentityKey, 0x04350844, Informational, "The host agent could not open or create the registry key HKEY_LOCAL_MACHINE\\%2 (error %3). The host GUID and the agent's start time were not recorded.") \
  X(kEvHostGuidWrite, 0x04350845, Informational, "The host agent could not write the value \"hostGUID\" in the registry key HKEY_LOCAL_MACHINE\\%2 (error %3). The host GUID may change at the next start.") \
  X(kEvUuidCreate, 0x04350846, Informational, "The host agent could not make a new host GUID (status %3). The host GUID is stored as zero.") \
  /* Processor utilisation. */ \
  X(kEvNullDevice, 0x84350835, Error, "The host agent could not open the system's null device, which it needs to measure processor use (error %3). The agent did not start.") \
  X(kEvProcessorCount, 0x84350836, Error, "The host agent found %3 processors, a count it cannot measure. The agent did not start.") \
  /* File systems. */ \
  X(kEvDriveStrings, 0x84350832, Error, "The host agent could not list the drives of this server (error %3). The file-system table was not brought up to date.") \
  X(kEvVolumeQuery, 0x84350833, Error, "The host agent could not query the fixed volume %2 (error %3). Its sizes are shown as not available.") \
  /* Client inventory. */ \
  X(kEvClientFileRefused, 0x84350871, Error, "The client file \"%2\" in the drop directory was not taken, and is passed over until it changes or is removed (reason %3: 1 no usable ComputerName or the file cannot be read, 2 its client was stored but the file cannot be deleted, 3 the file is larger than any client file, 4 a file name the agent cannot use, 5 too many such files to remember, so this and later ones are examined again in turn).") \
  X(kEvClientCommunitySetting, 0x84350870, Error, "The setting \"%2\" of the management service cannot be read or is not 12 hexadecimal digits (error or value type %3). Client files that name no community get the built-in default.") \
  /* The store reader as a Windows service (tvxstore --service). */ \
  X(kEvMetricsWrite, 0x84350890, Error, "The host metrics writer could not write its metrics file: %2 (error %3). The previous file stays as it was; the writer tries again after the next pass.") \
  X(kEvMetricsState, 0x84350892, Error, "The host metrics writer cannot read the agent's state through the library %2 (error %3). Its metrics leave tvxmhost_agent_state out.") \
  X(kEvMetricsService, 0x84350891, Error, "The host metrics writer service has stopped: %2 (error %3).") \
  /* end of list */
// clang-format on

#define TVX_EVENT_ENUM_ENTRY(name, code, severity, message) name = code,
enum : uint32_t { TVX_EVENTS(TVX_EVENT_ENUM_ENTRY) };
#undef TVX_EVENT_ENUM_ENTRY

// Every code carries the severity it is listed with.
#define TVX_EVENT_SEVERITY_CHECK(name, code, severity, message) \
  static_assert(((uint32_t)(code) >> 30) == TVX_EVENT_SEVERITY_##severity, #name " has the severity bits of " #severity);
TVX_EVENTS(TVX_EVENT_SEVERITY_CHECK)
#undef TVX_EVENT_SEVERITY_CHECK

#endif
