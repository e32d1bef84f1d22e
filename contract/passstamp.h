// "PassStamp": the record that the agent writes at the end of every refresh
// pass, and nothing else writes, so that a reader can tell when the agent's
// last pass ended, how many came, and which process ran them. It sits in the
// host key beside "MibStats", under a name the suite's readers do not know.
// Standard headers only.
#ifndef TVX_PASSSTAMP_H
#define TVX_PASSSTAMP_H

#include <stddef.h>
#include <stdint.h>

#include "contract/recordfields.h"

#define TVX_PASS_STAMP_VALUE "PassStamp"

// The layout of the record; a reader takes no other.
enum : uint32_t { kPassStampFormat = 1 };

// The kinds of pass, as the record names the last one.
enum : uint32_t {
  kStampPassStart = 1u << 0,    // the start pass, on the thread that started the agent
  kStampPassTimed = 1u << 1,    // a worker pass after its first time-out
  kStampPassUntimed = 1u << 2,  // a worker pass after a failed wait
};

// 56 bytes, REG_BINARY. Times are FILETIME values (100 ns since 1601, UTC);
// 0 for none. The count and the sequence start tell one loaded library's
// passes in one process: the count goes up by one at every pass and starts
// again at 1, with a new sequence start, only when the library is loaded
// again.
struct PassStampRecord {
  uint32_t format;           // kPassStampFormat
  uint32_t processId;        // the process that ran the pass
  uint64_t processCreated;   // when that process was made (0: not known)
  uint64_t sequenceStarted;  // when the first pass of this count ended
  uint32_t passCount;        // passes ended since then, whole or not
  uint32_t lastKind;         // kStampPass... of the last pass
  uint32_t lastResult;       // the last pass's status: 0 whole, else the step's error
  uint32_t wholeCount;       // passes that ran whole
  uint64_t lastEnded;        // when the last pass ended
  uint64_t lastWholeEnded;   // when the last pass that ran whole ended (0: none yet)
};
static_assert(sizeof(PassStampRecord) == 56, "PassStamp is 56 bytes");
static_assert(offsetof(PassStampRecord, processId) == 4, "PassStamp process offset");
static_assert(offsetof(PassStampRecord, processCreated) == 8, "PassStamp process time offset");
static_assert(offsetof(PassStampRecord, sequenceStarted) == 16, "PassStamp sequence offset");
static_assert(offsetof(PassStampRecord, passCount) == 24, "PassStamp count offset");
static_assert(offsetof(PassStampRecord, lastKind) == 28, "PassStamp kind offset");
static_assert(offsetof(PassStampRecord, lastResult) == 32, "PassStamp result offset");
static_assert(offsetof(PassStampRecord, wholeCount) == 36, "PassStamp whole count offset");
static_assert(offsetof(PassStampRecord, lastEnded) == 40, "PassStamp end offset");
static_assert(offsetof(PassStampRecord, lastWholeEnded) == 48, "PassStamp whole end offset");

// Fields of "PassStamp", in the order they show.
enum : uint8_t {
  kStampFormat,
  kStampProcessId,
  kStampProcessCreated,
  kStampSequenceStarted,
  kStampPassCount,
  kStampLastKind,
  kStampLastResult,
  kStampWholeCount,
  kStampLastEnded,
  kStampLastWholeEnded,
  kPassStampFieldCount
};
inline constexpr RecordField kPassStampFields[kPassStampFieldCount] = {
    {.label = "format", .jsonKey = "format", TVX_AT(PassStampRecord, format), .kind = kFieldU32},
    {.label = "process", .jsonKey = "processId", TVX_AT(PassStampRecord, processId), .kind = kFieldU32},
    {.label = "process made", .jsonKey = "processCreated", TVX_AT(PassStampRecord, processCreated),
     .kind = kFieldFileTime, .notFilled = "not known"},
    {.label = "count since", .jsonKey = "sequenceStarted", TVX_AT(PassStampRecord, sequenceStarted),
     .kind = kFieldFileTime, .notFilled = "none"},
    {.label = "passes", .jsonKey = "passCount", TVX_AT(PassStampRecord, passCount), .kind = kFieldU32},
    {.label = "last pass kind", .jsonKey = "lastKind", TVX_AT(PassStampRecord, lastKind), .kind = kFieldU32,
     .meaning = kMeaningPassKind},
    {.label = "last pass status", .jsonKey = "lastResult", TVX_AT(PassStampRecord, lastResult), .kind = kFieldU32,
     .meaning = kMeaningPassResult, .show = kShowHex},
    {.label = "whole passes", .jsonKey = "wholeCount", TVX_AT(PassStampRecord, wholeCount), .kind = kFieldU32},
    {.label = "last pass ended", .jsonKey = "lastEnded", TVX_AT(PassStampRecord, lastEnded),
     .kind = kFieldFileTime, .notFilled = "none"},
    {.label = "last whole pass ended", .jsonKey = "lastWholeEnded", TVX_AT(PassStampRecord, lastWholeEnded),
     .kind = kFieldFileTime, .notFilled = "none"},
};

// FILETIME of 1970-01-01 00:00 UTC, and the units per second.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
inline constexpr uint64_t kFileTimePerSecond = 10000000ull;

#endif
