// The checks a reader makes of a "PassStamp" value.
#include "tools/stampcheck.h"

#include <string.h>

enum : uint32_t { kRegBinary = 3 };  // REG_BINARY (winnt.h)

// The words the tools show for a verdict.
const char* StampVerdictMeaning(int verdict) {
  switch (verdict) {
    case kStampTrusted: return "the agent's";
    case kStampMissing: return "missing";
    case kStampUnreadable: return "cannot be read";
    case kStampNotBinary: return "not REG_BINARY: not written by the agent";
    case kStampBadSize: return "of the wrong size: not written by the agent";
    case kStampBadFormat: return "of another format: not written by the agent";
    case kStampInconsistent: return "inconsistent: not written by the agent";
    case kStampFuture: return "ends in the future: not written by the agent, or the clock was set back";
    case kStampBackwards: return "behind the stamp seen before: written by another process";
    default: return "not known";
  }
}

// One count: the same process, made at the same time, and the same start.
int SameStampSequence(const PassStampRecord* a, const PassStampRecord* b) {
  return a->processId == b->processId && a->processCreated == b->processCreated &&
         a->sequenceStarted == b->sequenceStarted;
}

// 1 when the fields are those a pass writes together: a count, a known kind,
// times in order, the whole count and time following the result. (The
// whole count is not held below the count: both go round past 2^32.)
static int StampConsistent(const PassStampRecord* s) {
  if (s->passCount == 0) return 0;
  if (s->lastKind != kStampPassStart && s->lastKind != kStampPassTimed && s->lastKind != kStampPassUntimed) return 0;
  if (s->lastEnded == 0 || s->sequenceStarted == 0 || s->sequenceStarted > s->lastEnded) return 0;
  if (s->processCreated != 0 && s->processCreated > s->sequenceStarted) return 0;
  if (s->lastWholeEnded > s->lastEnded || (s->wholeCount == 0) != (s->lastWholeEnded == 0)) return 0;
  if (s->lastResult == 0 && s->lastWholeEnded != s->lastEnded) return 0;
  return 1;
}

// Type, size, format, consistency, the clock, then the stamp seen before.
int CheckPassStamp(uint32_t type, const uint8_t* data, size_t size, uint64_t nowFileTime,
                   const PassStampRecord* previous, PassStampRecord* stamp) {
  memset(stamp, 0, sizeof *stamp);
  if (size == sizeof *stamp && data != NULL) memcpy(stamp, data, sizeof *stamp);
  if (type != kRegBinary) return kStampNotBinary;
  if (size != sizeof *stamp || data == NULL) return kStampBadSize;
  if (stamp->format != kPassStampFormat) return kStampBadFormat;
  if (!StampConsistent(stamp)) return kStampInconsistent;
  if (stamp->lastEnded > nowFileTime + kStampFutureSlack) return kStampFuture;
  if (previous != NULL && SameStampSequence(previous, stamp)) {
    // Within one count the stamp only grows: a lower count, fewer whole
    // passes, or the same count with other content is no stamp of the agent.
    int32_t ahead = (int32_t)(stamp->passCount - previous->passCount);
    int32_t wholeAhead = (int32_t)(stamp->wholeCount - previous->wholeCount);
    if (ahead < 0 || wholeAhead < 0 || wholeAhead > ahead) return kStampBackwards;
    if (ahead == 0 && memcmp(stamp, previous, sizeof *stamp) != 0) return kStampBackwards;
  }
  return kStampTrusted;
}

// The counts' difference within one count, all of a new count's passes.
uint32_t PassesSince(const PassStampRecord* previous, const PassStampRecord* next) {
  if (previous == NULL || !SameStampSequence(previous, next)) return next->passCount;
  int32_t ahead = (int32_t)(next->passCount - previous->passCount);
  return ahead > 0 ? (uint32_t)ahead : 0;
}
