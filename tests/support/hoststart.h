// The start of the agent as StartAgent runs it, for the tests that run the
// collectors in whole passes on a host context of their own.
#ifndef TVX_TEST_HOSTSTART_H
#define TVX_TEST_HOSTSTART_H

#include <stdint.h>
#include <string.h>

#include "frame/hostctx.h"

// The data area as a start finds it: zeroed, with the fixed records made
// for the default 60 s interval.
inline void FreshDataArea(DataArea* data) {
  memset(data, 0, sizeof *data);
  SetFixedRecordBytes(data, 60000);
}

// The one-time gathering, then the start pass; the first non-zero status.
inline uint32_t StartPasses(HostContext* context) {
  uint32_t status = InitHostData(context);
  if (status != 0) return status;
  return RefreshHostData(&context->data, kPassStart);
}

#endif
