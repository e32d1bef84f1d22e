// The start of the agent as StartAgent runs it, for the tests that run the
// collectors in whole passes on a host context of their own.
#ifndef TVX_TEST_HOSTSTART_H
#define TVX_TEST_HOSTSTART_H

#include <stdint.h>
#include <string.h>

#include "contract/settings.h"
#include "frame/hostctx.h"
#include "identity/identity.h"
#include "support.h"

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

// The fixture Base with a host context of its own for whole passes, and
// the passes' port probe off (bit 0 of "HostFlags"), so that no pass binds
// TCP port 23 for real.
template <typename Base>
class WithHostPasses : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    WriteDword(TVX_HOST_SETTINGS_KEY, "HostFlags", 1);
    ResetPortProbeState();
    memset(&context_, 0, sizeof context_);
    SetFixedRecordBytes(&context_.data, 60000);
  }
  void TearDown() override {
    FreeHostLists(&context_.data);
    ResetPortProbeState();
    Base::TearDown();
  }
  uint32_t Start() { return StartPasses(&context_); }
  static inline HostContext context_;
};

#endif
