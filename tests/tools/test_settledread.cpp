// The store read between the agent's passes on a scripted store: a read
// taken once it was whole with no write meanwhile, read again while the
// agent writes, a store that never settles taken as last read after the
// bound, Ctrl-C during the wait, and a watch that fails or is not there.
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tools/settledread.h"

namespace {

// One read of the scripted store: what the wait before it says, whether
// the walk was whole, whether the agent wrote meanwhile.
struct Read {
  PassEvent wait;
  bool whole;
  bool changed;
};

// The script and what the steps were asked.
struct Store {
  std::vector<Read> reads;  // the last one repeats
  size_t waits = 0, collects = 0, checks = 0;
  const Read& now(size_t at) const { return reads[at < reads.size() ? at : reads.size() - 1]; }
};

PassEvent Wait(void* context) {
  Store* s = (Store*)context;
  return s->now(s->waits++).wait;
}

// Each read leaves its number in the metrics, as the last pass's time.
int Collect(void* context, StoreMetrics* metrics) {
  Store* s = (Store*)context;
  size_t at = s->collects++;
  MetricsLastPass(metrics, (int64_t)(1000 + at + 1));
  return s->now(at).whole;
}

int Changed(void* context) {
  Store* s = (Store*)context;
  return s->now(s->checks++).changed;
}

// The read whose metrics the text holds (1 for the first), 0 for none.
int ReadShown(const OutText& out) {
  std::string text(out.data != nullptr ? out.data : "", out.length);
  const std::string key = "\ntvxmhost_last_pass_timestamp_seconds ";
  size_t at = text.find(key);
  return at == std::string::npos ? 0 : atoi(text.c_str() + at + key.size()) - 1000;
}

TEST(SettledRead, TakenOnceWholeAndQuietAndBoundedWhenItNeverSettles) {
  const uint32_t kAttempts = 4;
  const Read kQuiet = {kPassSeen, true, false};
  const Read kWritten = {kPassSeen, true, true};
  const Read kCut = {kPassSeen, false, false};
  struct Case {
    const char* what;
    bool watching;
    std::vector<Read> reads;
    int result;
    int settled;
    size_t collects;  // the reads made
    size_t waits;     // the waits for quiet made
    int shown;        // the read whose metrics come out, 0: out untouched
  } const kCases[] = {
      {"quiet at once", true, {kQuiet}, 1, 1, 1, 1, 1},
      {"written during the first read", true, {kWritten, kQuiet}, 1, 1, 2, 2, 2},
      {"cut, then whole", true, {kCut, kCut, kQuiet}, 1, 1, 3, 3, 3},
      {"settles on the last attempt", true, {kWritten, kWritten, kWritten, kQuiet}, 1, 1, 4, 4, 4},
      {"never settles", true, {kWritten}, 1, 0, kAttempts, kAttempts, (int)kAttempts},
      {"never whole", true, {kCut}, 1, 0, kAttempts, kAttempts, (int)kAttempts},
      {"Ctrl-C during the first wait", true, {{kStopAsked, true, false}}, 0, -1, 0, 1, 0},
      {"Ctrl-C during the second wait", true, {kWritten, {kStopAsked, true, false}}, 0, -1, 1, 2, 0},
      {"the watch fails: read without waiting or checking", true, {{kWatchFailed, true, true}}, 1, 1, 1, 1, 1},
      {"no watch", false, {{kPassSeen, true, true}}, 1, 1, 1, 0, 1},
      {"no watch, never whole", false, {kCut}, 1, 0, kAttempts, 0, (int)kAttempts},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Store store;
    store.reads = c.reads;
    const SettledReadSteps steps = {&store, Wait, Collect, Changed};
    OutText out;
    OutInitGrowing(&out);
    OutPuts(&out, "earlier text\n");
    int settled = -1;
    EXPECT_EQ(ReadSettledMetrics(&steps, c.watching, kAttempts, nullptr, &out, &settled), c.result);
    EXPECT_EQ(settled, c.settled);
    EXPECT_EQ(store.collects, c.collects);
    EXPECT_EQ(store.waits, c.waits);
    // Writes are checked only while watching, after each read.
    bool watched = c.watching && c.reads[0].wait != kWatchFailed;
    EXPECT_EQ(store.checks, watched ? store.collects : 0u);
    std::string text(out.data, out.length);
    if (c.shown == 0) {
      EXPECT_EQ(text, "earlier text\n");
    } else {
      EXPECT_EQ(ReadShown(out), c.shown) << text;
      EXPECT_EQ(text.find("earlier text"), std::string::npos) << text;
    }
    OutFree(&out);
  }
}

}  // namespace
