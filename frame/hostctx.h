// HostContext: the one static record of the library. Its control part is
// shared by the management service's thread and the worker; its data area,
// composed of the collectors' records and states, holds everything gathered
// and is owned by the worker once it runs.
#ifndef TVX_HOSTCTX_H
#define TVX_HOSTCTX_H

#include <windows.h>
#include <stdint.h>

#include "contract/records.h"
#include "cpu/cpu.h"
#include "filesys/filesys.h"
#include "contract/software.h"

// Each collector's record or state, side by side. A collector is handed its
// own member only; the pass table in refresh.cpp says which step gets what.
struct DataArea {
  MibStatsRecord hostMibStats;
  SoftwareRevisionsRecord hostRevisions;
  OsInformationRecord osInfo;
  MibStatsRecord applianceMibStats;
  SoftwareRevisionsRecord applianceRevisions;
  ApliMiscRecord applianceMisc;
  CpuUsageState cpu;           // processor list and last reading tick
  FileSystemState fileSystems;
  SoftwareNode* softwareList;  // running software: monitored entries and running programs
};

struct HostContext {
  HANDLE commandEvent;
  volatile uint32_t command;
  HANDLE replyEvent;
  volatile uint32_t result;
  HANDLE workerThread;
  uint32_t Timeout;          // refresh interval in ms, from the "Timeout" setting
  // Each command carries a sequence number, and each reply the number of the
  // command it answers, so that a reply that comes after its caller stopped
  // waiting is recognised and dropped. 0 means no command. Written and read
  // under the hand-over lock of control.cpp.
  volatile uint32_t commandSequence;  // number of the command in `command`
  volatile uint32_t replySequence;    // number of the command that `result` answers
  volatile uint32_t lastSequence;     // the last number handed out
  // The worker's own run state (kStateInitial .. kStateStopped). The worker
  // alone writes it and publishes it to SharedState for other processes;
  // nothing is ever decided on the shared word, which any process can write.
  volatile uint32_t runState;
  // Set when a stop was not answered in time (its pass ran past the
  // hand-over): the worker ends when it gets back to its loop, whatever
  // command comes meanwhile. Cleared by the next start.
  volatile uint32_t stopRequested;
  // The worker's own reference to the library, given back as the thread
  // ends, so that an unload while it still runs leaves its code mapped; null
  // when the code is linked into the program itself. With the thread's id,
  // which tells the unload that it runs on the ending worker.
  HMODULE workerModule;
  DWORD workerThreadId;
  DataArea data;
};

extern HostContext g_HostContext;

// Library-wide first-pass flag: 1 when the library is loaded, cleared at the
// end of every refresh pass and never set again while it stays loaded.
extern uint32_t g_firstPassFlag;

// Kinds of refresh pass. Each step of the pass table names the kinds it runs
// in.
enum : uint32_t {
  kPassStart = 1u << 0,    // the pass that StartAgent runs before the worker exists
  kPassTimed = 1u << 1,    // a worker pass after its first time-out
  kPassUntimed = 1u << 2,  // a worker pass after a failed wait, before any time-out
};

// Fills the fixed bytes of the four self-description records and the interval
// field of both "MibStats" records from the timeout in ms.
void SetFixedRecordBytes(DataArea* data, uint32_t timeoutMs);

// One-time gathering at start. Returns 0 or the first error.
uint32_t InitHostData(HostContext* context);

// One refresh pass of the given kind: the steps of the pass table that run
// in it, in their fixed order, then the pass stamp ("PassStamp"), written
// whether the pass ran whole or not. Returns 0 or the status of the step
// that ended the pass (for a pass that ran whole, the stamp's write
// status). Clears the library-wide first-pass flag in every case.
uint32_t RefreshHostData(DataArea* data, uint32_t passKind);

// Starts the pass stamp's count afresh, as if the library had just been
// loaded. For tests; the library itself never calls it.
void ForgetPassStamp(void);

// The worker's one-minute wake-up between the passes of a long interval: a
// processor reading, stored when one was taken.
void SampleBetweenPasses(DataArea* data);

// Frees what every collector gathered into lists (file systems, processors,
// running software, in this order) and leaves their states empty, then the
// client table's rows kept between passes; closes the SNMP service handles
// that the passes keep, before them.
void FreeHostLists(DataArea* data);

#endif
