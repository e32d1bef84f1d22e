// HostContext: the one static record of the library. Its control part is
// shared by the management service's thread and the worker; its data area
// holds everything gathered, owned by the worker once it runs.
#ifndef TVX_HOSTCTX_H
#define TVX_HOSTCTX_H

#include <windows.h>
#include <stdint.h>

#include "frame/records.h"

// Nodes of the gathered lists; each starts with its next pointer.
struct CpuNode;
struct FileSystemNode;
struct SoftwareNode;

struct DataArea {
  MibStatsRecord hostMibStats;
  SoftwareRevisionsRecord hostRevisions;
  OsInformationRecord osInfo;
  MibStatsRecord applianceMibStats;
  SoftwareRevisionsRecord applianceRevisions;
  ApliMiscRecord applianceMisc;
  CpuNode* cpuList;
  uint32_t lastCpuReading;   // GetTickCount of the last processor reading
  FileSystemNode* fileSystemList;
  SoftwareNode* softwareList;
};

struct HostContext {
  HANDLE commandEvent;
  volatile uint32_t command;
  HANDLE replyEvent;
  volatile uint32_t result;
  HANDLE workerThread;
  uint32_t Timeout;          // refresh interval in ms, from the "Timeout" setting
  DataArea data;
};

extern HostContext g_HostContext;

// Library-wide first-pass flag: 1 when the library is loaded, cleared at the
// end of every refresh pass and never set again while it stays loaded.
extern uint32_t g_firstPassFlag;

// Fills the fixed bytes of the four self-description records and the interval
// field of both "MibStats" records from the timeout in ms.
void SetFixedRecordBytes(DataArea* data, uint32_t timeoutMs);

// One-time gathering at start. Returns 0 or the first error.
uint32_t InitHostData(HostContext* context);

// One refresh pass. firstPass is 1 in the pass that the start runs;
// runningSoftware is 1 in the worker's timed passes. Returns 0 or the status
// of the step that ended the pass.
uint32_t RefreshHostData(DataArea* data, uint32_t firstPass, uint32_t runningSoftware);

// Frees every node of the file-system, processor and running-software lists
// and sets their heads to null.
void FreeHostLists(DataArea* data);

#endif
