// The store read between two of the agent's passes, read again while the
// agent writes.
#include "tools/settledread.h"

// See settledread.h.
int ReadSettledMetrics(const SettledReadSteps* steps, int watching, uint32_t attempts,
                       LocalTimeToUnixFn localTimeToUnix, OutText* out, int* settled) {
  for (uint32_t attempt = 0;; attempt++) {
    if (watching) {
      PassEvent quiet = steps->waitQuiet(steps->context);
      if (quiet == kStopAsked) return 0;
      // Clearing watching lasts for the remaining attempts, so a whole read is then taken without
      // a check for writes.
      if (quiet == kWatchFailed) watching = 0;
    }
    StoreMetrics metrics;
    MetricsInit(&metrics, localTimeToUnix);
    int whole = steps->collect(steps->context, &metrics);
    int changed = watching && steps->changedSinceArmed(steps->context);
    // With attempts 3, the read at attempt 2 is taken whatever its state; attempts 0 still reads
    // once.
    if ((whole && !changed) || attempt + 1 >= attempts) {
      // out is reset only once a read is taken, which keeps it untouched when a later wait returns
      // kStopAsked.
      out->length = 0;
      out->truncated = 0;
      MetricsWrite(&metrics, out);
      MetricsFree(&metrics);
      *settled = whole && !changed;
      return 1;
    }
    MetricsFree(&metrics);
  }
}
