// Checking a "PassStamp" value as the tools read it: the bytes of the
// agent's own record, consistent in themselves, not in the future, and never
// behind a stamp of the same count seen before. No Windows header, so that
// the check also builds natively.
#ifndef TVX_STAMPCHECK_H
#define TVX_STAMPCHECK_H

#include <stddef.h>
#include <stdint.h>

#include "contract/passstamp.h"

// What a reader makes of the value.
enum StampVerdict : int {
  kStampTrusted,       // the agent's stamp as far as a reader can tell
  kStampMissing,       // no such value (or the key is missing)
  kStampUnreadable,    // the value exists and cannot be read
  kStampNotBinary,     // not REG_BINARY
  kStampBadSize,       // not 56 bytes
  kStampBadFormat,     // another layout
  kStampInconsistent,  // fields that no pass writes together
  kStampFuture,        // its last pass ends after now (and a slack)
  kStampBackwards,     // behind the stamp of the same count seen before
};

// A stamp's end time may lie this far after the reader's clock (the same
// host's: a clock set back by a little, a read during the write).
inline constexpr uint64_t kStampFutureSlack = 120ull * kFileTimePerSecond;

// Words for a verdict.
const char* StampVerdictMeaning(int verdict);

// 1 when two stamps belong to one count: the same process, made at the same
// time, and the same sequence start.
int SameStampSequence(const PassStampRecord* a, const PassStampRecord* b);

// Checks a value read as "PassStamp" (type as the registry gives it; data
// may be null for size 0) against the reader's clock and, when previous is
// not null, against the stamp last trusted. Fills stamp from the bytes
// whenever their size fits. Returns the verdict.
int CheckPassStamp(uint32_t type, const uint8_t* data, size_t size, uint64_t nowFileTime,
                   const PassStampRecord* previous, PassStampRecord* stamp);

// Passes that ended from previous to next: the difference of their counts
// in the same count, all of next's for a new one (a library loaded again, an
// agent in another process). 0 when next is no later.
uint32_t PassesSince(const PassStampRecord* previous, const PassStampRecord* next);

#endif
