// The pass stamp's advance from one pass to the next, and its writer.
#include "store/passstamp.h"

#include "contract/events.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"
#include "store/store.h"
#include "store/treekey.h"

// The host key that does not open and a refused write of the stamp, each
// reported once per change.
static FaultMemory s_openFault;
static FaultMemory s_writeFault;

// One more pass ended: count, kind, result and times; a new count from zero.
void AdvancePassStamp(PassStampRecord* stamp, uint32_t kind, uint32_t result, uint64_t nowFileTime,
                      uint32_t processId, uint64_t processCreated) {
  if (stamp->passCount == 0) {
    *stamp = PassStampRecord{};
    stamp->sequenceStarted = nowFileTime;
  }
  stamp->format = kPassStampFormat;
  stamp->processId = processId;
  stamp->processCreated = processCreated;
  stamp->passCount++;
  // The count goes round after 2^32 passes; 0 stays the mark of "no pass".
  if (stamp->passCount == 0) stamp->passCount = 1;
  stamp->lastKind = kind;
  stamp->lastResult = result;
  stamp->lastEnded = nowFileTime;
  if (result == 0) {
    stamp->wholeCount++;
    stamp->lastWholeEnded = nowFileTime;
  }
}

// Opens "SYSTEM" and the host key below it, never creating them and
// refusing a host key reached through a registry link (681), then sets
// the value and checks that it was set. The stamp runs after a pass that
// ended early too, so its own memory keeps the host key's open failure: a
// key that the next pass's healing cannot make is then still reported once.
uint32_t StorePassStamp(const PassStampRecord* stamp) {
  HKEY system = NULL, key = NULL;
  LONG status = OpenStoreSystemKey(&system);
  if (status != ERROR_SUCCESS) {
    ReportFault(StoreSystemKeyFault(), kEvSystemKeyOpen, NULL, (uint32_t)status);
    return (uint32_t)status;
  }
  ClearFault(StoreSystemKeyFault());
  // A host key reached through a registry link is another program's:
  // nothing is written through it.
  status = OpenStoreTreeKey(system, kKeyHost, &key);
  if (status != ERROR_SUCCESS) {
    ReportFault(&s_openFault, kEvStoreKeyOpen, KeyTable[kKeyHost], (uint32_t)status);
    CloseStoreKey(system);
    return (uint32_t)status;
  }
  ClearFault(&s_openFault);
  NoteStoreKeyWritten(key);
  status = g_plat.regSetValueEx(key, TVX_PASS_STAMP_VALUE, 0, REG_BINARY, (const BYTE*)stamp, sizeof *stamp);
  CloseStoreKey(key);
  CloseStoreKey(system);
  if (status != ERROR_SUCCESS) {
    ReportFault(&s_writeFault, kEvPassStampWrite, KeyTable[kKeyHost], (uint32_t)status);
    return (uint32_t)status;
  }
  ClearFault(&s_writeFault);
  return 0;
}
