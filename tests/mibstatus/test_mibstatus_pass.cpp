// The MIB status array in its place in the refresh pass: after the host's
// own records, so that entry 11 shows this pass's "MibStats", with the SNMP
// step left out of the start pass after load and run in the passes after it,
// and its status as the result of the pass.
#include "frame/hostctx.h"
#include "hoststart.h"
#include "identity/identity.h"
#include "mibstatus_fixture.h"

namespace {

class MibStatusPassTest : public WithHostPasses<MibStatusTest> {};

TEST_F(MibStatusPassTest, StartPassThenTimedPass) {
  for (uint32_t object = 1; object <= 3; object++) Answer(2, object, (AsnInteger32)object);
  ASSERT_EQ(Start(), 0u);
  ByteVec expected = ServerOnly(1);
  Put(&expected, 11, {1, 1, 1, 22});
  EXPECT_EQ(Stored(), expected);
  EXPECT_EQ(g_manager.loadCalls, 0);
  EXPECT_TRUE(g_manager.requests.empty());

  ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
  Put(&expected, 2, {1, 3, 1, 2});
  expected[1] = 3;
  EXPECT_EQ(Stored(), expected);
  EXPECT_EQ(g_manager.requests.size(), 3u + 14u);  // MIB 2 whole, the others one each
}

// The array's status ends the pass and becomes its result.
TEST_F(MibStatusPassTest, ItsStatusIsTheResultOfThePass) {
  ASSERT_EQ(Start(), 0u);
  g_plat.regSetValueEx = [](HKEY k, LPCSTR n, DWORD z, DWORD t, const BYTE* d, DWORD c) -> LONG {
    if (n != NULL && strcmp(n, "MibStatusArray") == 0) return ERROR_ACCESS_DENIED;
    return PlatDefault()->regSetValueEx(k, n, z, t, d, c);
  };
  EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), (uint32_t)ERROR_ACCESS_DENIED);
}

}  // namespace
