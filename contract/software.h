// The running-software table and the process traps: the "SoftwareRunning"
// row layout, the list node that holds a row, the task entries of the
// utility library, the "ProcMon" setting and the trap texts. Standard
// headers only, so that the setting parser and the store reader build
// natively too.
#ifndef TVX_CONTRACT_SOFTWARE_H
#define TVX_CONTRACT_SOFTWARE_H

#include <stddef.h>
#include <stdint.h>

#include "contract/recordfields.h"

// The setting that names the monitored programs, below HKEY_LOCAL_MACHINE:
// NUL-terminated strings closed by an empty one (REG_MULTI_SZ form, any
// type accepted). Each string is a flag character followed by an image name.
#define TVX_PROCMON_KEY "System\\CurrentControlSet\\Services\\ZqMgHost\\Parameters"
#define TVX_PROCMON_VALUE "ProcMon"
// The name of an entry that consists of its flag character alone.
#define TVX_PROCMON_DEFAULT_NAME "System"

// Prefix of the numbered row values ("SoftwareRunning000", ...).
#define TVX_SOFTWARE_ROW_PREFIX "SoftwareRunning"
// The value of the latest process trap, below the SoftwareRunningTrap key.
#define TVX_PROCESS_TRAP_VALUE "TrapData"

enum : uint32_t {
  kSoftwareNameSize = 777,     // image name field of a row, NUL included
  kProcMonNameMax = 776,       // longest name taken from "ProcMon"
  kSoftwareRowUnnumbered = 0xFFFFFFFFu,  // index of a node not yet stored
};

// Row states.
enum : uint8_t {
  kSoftwareNotSeen = 0,     // a monitored entry before its first merge
  kSoftwareRunning = 1,
  kSoftwareNotRunning = 2,
};

// Monitor flags: the low four bits choose the traps (1 start, 2 stop, 3
// both; any other value none). A row with a bit of kMonitorKeepMask set
// stays in the table while its program does not run.
enum : uint8_t {
  kMonitorTrapMask = 0x0F,
  kMonitorStartTrap = 1,
  kMonitorStopTrap = 2,
  kMonitorBothTraps = 3,
  kMonitorKeepMask = 0x8F,
};

// "SoftwareRunning" row, 784 bytes, REG_BINARY.
struct SoftwareRunningRecord {
  uint32_t index;          // row index, equal to the list position at the store
  uint8_t state;           // 1 running, 2 not running
  uint8_t previousState;   // the state before the latest merge; 0 for a new row
  uint8_t monitorFlags;    // 0 for programs that are not monitored
  char name[kSoftwareNameSize];  // image name, NUL-terminated, zero-padded
};
static_assert(sizeof(SoftwareRunningRecord) == 784, "SoftwareRunning row is 784 bytes");
static_assert(offsetof(SoftwareRunningRecord, state) == 4, "row state offset");
static_assert(offsetof(SoftwareRunningRecord, previousState) == 5, "row previous state offset");
static_assert(offsetof(SoftwareRunningRecord, monitorFlags) == 6, "row monitor flags offset");
static_assert(offsetof(SoftwareRunningRecord, name) == 7, "row name offset");

// Fields of a "SoftwareRunning" row, in the order they show: the state
// pair in words, and what the monitor flags ask for.
enum : uint8_t {
  kSoftwareName, kSoftwareIndex, kSoftwareState, kSoftwarePrevious, kSoftwareChange, kSoftwareFlags,
  kSoftwareMonitored, kSoftwareStartTrap, kSoftwareStopTrap, kSoftwareFieldCount
};
inline constexpr RecordField kSoftwareRunningFields[kSoftwareFieldCount] = {
    {.label = "name", .jsonKey = "name", TVX_AT(SoftwareRunningRecord, name), .kind = kFieldText},
    {.label = "index", .jsonKey = "index", TVX_AT(SoftwareRunningRecord, index), .kind = kFieldU32},
    {.label = "state", .jsonKey = "state", TVX_AT(SoftwareRunningRecord, state), .kind = kFieldByte,
     .meaning = kMeaningSoftwareState, .show = kShowJsonMeaning, .ref = kSoftwarePrevious},
    {.jsonKey = "previousState", TVX_AT(SoftwareRunningRecord, previousState), .kind = kFieldByte},
    {.jsonKey = "change", TVX_AT(SoftwareRunningRecord, state), .kind = kFieldWords,
     .meaning = kMeaningSoftwareChange, .ref = kSoftwarePrevious},
    {.label = "monitor flags", .jsonKey = "monitorFlags", TVX_AT(SoftwareRunningRecord, monitorFlags),
     .kind = kFieldByte, .meaning = kMeaningMonitorFlags},
    {.jsonKey = "monitored", TVX_AT(SoftwareRunningRecord, monitorFlags), .kind = kFieldBool,
     .meaning = kMeaningMonitored},
    {.jsonKey = "startTrap", TVX_AT(SoftwareRunningRecord, monitorFlags), .kind = kFieldBool,
     .meaning = kMeaningStartTrap},
    {.jsonKey = "stopTrap", TVX_AT(SoftwareRunningRecord, monitorFlags), .kind = kFieldBool,
     .meaning = kMeaningStopTrap},
};

// One row of the running-software list: the next pointer, then exactly the
// bytes of the stored row, so that a row is written straight from its node.
struct SoftwareNode {
  SoftwareNode* next;
  SoftwareRunningRecord row;
};

// An entry of the task list block of the utility library: a 32-bit field,
// then the image name in 260 bytes (NUL-terminated when it is shorter).
enum : uint32_t {
  kTaskEntrySize = 264,
  kTaskNameOffset = 4,
  kTaskNameSize = 260,
};

// Process trap texts: string resources of tvxmhost.dll, language 1033 (U.S.
// English); "%s" stands for the image name.
enum : uint32_t {
  kProcessStartedString = 1,   // "Process %s has started."
  kProcessStoppedString = 2,   // "Process %s has stopped."
  kTrapStringLanguage = 1033,
  kTrapStringBufferSize = 260,
  kProcessTrapTextMax = 253,   // text, trailing space and NUL fit in 255 bytes
  kProcessTrapPauseMs = 1000,  // pause of the worker after each trap written
};

#endif
