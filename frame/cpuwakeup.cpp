// What the worker does at the one-minute wake-ups between the passes of a
// long interval: a processor reading, stored when one was taken.
#include "frame/hostctx.h"
#include "store/cpustore.h"

void SampleBetweenPasses(DataArea* data) {
  // The store reports its own failures; the next wake-up or pass tries again.
  if (SampleCpuUsage(&data->cpu) != 0) StoreCpuUsage(data->cpu.head);
}
