// Fixture of the MIB status tests: the scripted manager and the other fakes
// in the platform table, the collector's once-per-load state forgotten, a
// private HKEY_LOCAL_MACHINE with the host component key, and helpers that
// write other agents' records and read the stored array back.
#ifndef TVX_MIBSTATUS_FIXTURE_H
#define TVX_MIBSTATUS_FIXTURE_H

#include <string.h>

#include <string>
#include <vector>

#include "fake_manager.h"

#define TARVEX_HOST_PATH "SYSTEM\\TarvexHost"
#define COMPONENT_PATH "SYSTEM\\TarvexHost\\Host\\Component"
#define IRC_PATH "SYSTEM\\TarvexServer\\Health\\Component\\IRC"

using ByteVec = std::vector<uint8_t>;

class MibStatusTest : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    ResetMibStatusState();
    UseFakeManager();
    CreateKey(COMPONENT_PATH);
    memset(&os_, 0, sizeof os_);
  }
  void TearDown() override {
    ResetMibStatusState();
    ScenarioTest::TearDown();
  }

  // An agent's records in its own subkey of "TarvexHost"; an empty vector
  // writes no value.
  static void Agent(const char* name, const ByteVec& mibStats, const ByteVec& revisions = {},
                    DWORD type = REG_BINARY) {
    std::string path = std::string(TARVEX_HOST_PATH "\\") + name;
    CreateKey(path.c_str());
    if (!mibStats.empty() || type == REG_NONE)
      WriteValue(path.c_str(), "MibStats", type, mibStats.data(), (DWORD)mibStats.size());
    if (!revisions.empty())
      WriteValue(path.c_str(), "SoftwareRevisions", REG_BINARY, revisions.data(),
                 (DWORD)revisions.size());
  }
  // An 8-byte "MibStats" record and a 3984-byte "SoftwareRevisions" record.
  static ByteVec MibStats(uint8_t mib, uint8_t condition) {
    return {mib, condition, 0, 0, 60, 0, 0, 0};
  }
  static ByteVec Revisions(uint8_t major, uint8_t minor) {
    ByteVec r(3984, 0);
    r[0] = major;
    r[1] = minor;
    r[2] = 1;
    memcpy(&r[4], "AGENT.DLL", 9);
    return r;
  }

  // An agent that answers noSuchName to every identifier not scripted.
  static void NoSuchNameAgent() { g_manager.unscripted.kind = ScriptedAnswer::kErrorStatus; }

  // One call of the collector, as the last step of a pass.
  uint32_t Update() { return UpdateMibStatusArray(&os_); }
  // The first call after load leaves out the SNMP step; this one is past it.
  uint32_t UpdateAfterFirst() {
    g_mibSnmpSkip = 0;
    return Update();
  }

  // The stored array, empty when there is none; checks its type and size.
  static ByteVec Stored() {
    ByteVec value;
    DWORD type = 0;
    if (!ReadValue(COMPONENT_PATH, "MibStatusArray", &value, &type)) return {};
    EXPECT_EQ(type, (DWORD)REG_BINARY);
    EXPECT_EQ(value.size(), 92u);
    return value;
  }
  static ByteVec Entry(const ByteVec& array, uint32_t m) {
    if (array.size() < 4 * m + 4) return {};
    return ByteVec(array.begin() + 4 * m, array.begin() + 4 * m + 4);
  }
  // An array with only entry 0 set to 1, overall, flags, status.
  static ByteVec ServerOnly(uint8_t overall = 0, uint8_t flags = 0, uint8_t status = 0) {
    ByteVec a(92, 0);
    a[0] = 1;
    a[1] = overall;
    a[2] = flags;
    a[3] = status;
    return a;
  }
  static void Put(ByteVec* array, uint32_t m, const ByteVec& entry) {
    for (size_t i = 0; i < 4; i++) (*array)[4 * m + i] = entry[i];
  }

  OsInformationRecord os_;
};

#endif
