// The store read between two of the agent's passes: once its writes have
// settled, and again when the agent wrote while it was read, a bounded
// number of times. The steps come from a table, so that tests can script a
// store that never settles.
#ifndef TVX_SETTLEDREAD_H
#define TVX_SETTLEDREAD_H

#include <stdint.h>

#include "tools/passwatch.h"
#include "tools/storedecode.h"
#include "tools/storemetrics.h"

// The steps of one read, each given the table's context.
struct SettledReadSteps {
  void* context;
  // Waits until the agent's writes are over (kPassSeen), for Ctrl-C
  // (kStopAsked), or fails (kWatchFailed).
  PassEvent (*waitQuiet)(void* context);
  // Gathers the metrics of the whole store; 0 when a key could not be
  // walked to its end.
  int (*collect)(void* context, StoreMetrics* metrics);
  // Whether the store was written since the last wait armed the watch.
  int (*changedSinceArmed)(void* context);
};

// Reads the store's metrics into out (a growing output), at most attempts
// times: each read after a wait for quiet while watching, and taken when
// it was whole and nothing was written meanwhile. A store that never
// settles is taken as last read, *settled then 0. Without watching (or
// once the watch failed) there is no wait and no check for writes.
// Returns 0 on Ctrl-C, out untouched; else 1.
int ReadSettledMetrics(const SettledReadSteps* steps, int watching, uint32_t attempts,
                       LocalTimeToUnixFn localTimeToUnix, OutText* out, int* settled);

#endif
