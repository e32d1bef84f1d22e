// End to end against Net-SNMP's snmpd: the built tvxmhost.dll, loaded in
// this Wine process as the management service loads it, loads the project's
// manager library from the prefix's system folder, finds the service "SNMP"
// running, and fills "MibStatusArray" from snmpd's fixed answers (snmpd.conf).
// Run through tests/support/with-snmpd.sh, which starts snmpd and the
// stand-in service and stops them afterwards (test_mibstatus_snmpd).
#include <windows.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "childproc.h"
#include "e2esettings.h"
#include "contract/records.h"
#include "contract/keytable.h"
#include "contract/suitemibs.h"
#include "tools/agentdll.h"
#include "tools/storedecode.h"
#include "tools/storeread.h"

namespace {

#define E2E_SETTINGS_PATH "SOFTWARE\\TvxMibStatusEndToEnd\\Parameters"
#define VALID_COMMUNITIES "SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters\\ValidCommunities"
const char kCommunity[] = "tvx-mibstatus";  // as in snmpd.conf
const DWORD kReadOnly = 4;

typedef uint32_t (*SubServiceControlFn)(uint16_t code, void* arg);

// The stored array, empty when it cannot be read.
std::vector<uint8_t> StoredArray() {
  StoreValue value;
  if (ReadStoreValue(KeyTable[kKeyMibStatusArray], "MibStatusArray", &value) != ERROR_SUCCESS) return {};
  std::vector<uint8_t> bytes(value.data, value.data + value.size);
  FreeStoreValue(&value);
  return bytes;
}

bool ServiceRunning(const char* name) {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, GENERIC_READ);
  if (manager == NULL) return false;
  SC_HANDLE service = OpenServiceA(manager, name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status = {};
  bool running = service != NULL && QueryServiceStatus(service, &status) &&
                 status.dwCurrentState == SERVICE_RUNNING;
  if (service != NULL) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return running;
}

class MibStatusSnmpd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getenv("TVX_SNMPD_PORT") == nullptr) GTEST_SKIP() << "needs snmpd on 127.0.0.1:161: run as test_mibstatus_snmpd";
    ASSERT_TRUE(ServiceRunning("SNMP")) << "the stand-in service SNMP does not run";
    ASSERT_EQ(kSuiteEnterprise, 47311u) << "snmpd.conf answers below 47311";
    // The host's SNMP service names the community, as on a real server.
    HKEY key;
    DWORD disposition = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, VALID_COMMUNITIES, 0, NULL, 0, KEY_ALL_ACCESS,
                                             NULL, &key, &disposition));
    madeCommunities_ = disposition == REG_CREATED_NEW_KEY;
    RegSetValueExA(key, kCommunity, 0, REG_DWORD, (const BYTE*)&kReadOnly, sizeof kReadOnly);
    RegCloseKey(key);
    ASSERT_NO_FATAL_FAILURE(WriteAgentTimeout(E2E_SETTINGS_PATH, 60000));
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, E2E_SETTINGS_PATH, 0, KEY_ALL_ACCESS, &settings_));
    module_ = LoadAgentDll(ProgramPath(TVX_AGENT_DLL_NAME).c_str());
    ASSERT_NE(module_, nullptr) << GetLastError();
    control_ = (SubServiceControlFn)(void*)GetProcAddress(module_, "SubServiceControl");
    ASSERT_NE(control_, nullptr);
  }
  void TearDown() override {
    if (settings_ != NULL) RegCloseKey(settings_);
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\TvxMibStatusEndToEnd");
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, VALID_COMMUNITIES, 0, KEY_ALL_ACCESS, &key) == ERROR_SUCCESS) {
      RegDeleteValueA(key, kCommunity);
      RegCloseKey(key);
    }
    if (madeCommunities_) RegDeleteKeyA(HKEY_LOCAL_MACHINE, VALID_COMMUNITIES);
  }
  uint32_t Start() { return control_(1, &settings_); }
  uint32_t Stop() { return control_(4, NULL); }

  HKEY settings_ = NULL;
  HMODULE module_ = NULL;
  SubServiceControlFn control_ = nullptr;
  bool madeCommunities_ = false;
};

// The start pass after load asks nothing; the start pass of the next start
// in the same load asks snmpd, and the array holds its answers byte for byte.
TEST_F(MibStatusSnmpd, AgentFillsTheArrayFromSnmpd) {
  ASSERT_EQ(0u, Start());
  std::vector<uint8_t> expected(92, 0);
  const uint8_t server[4] = {1, 1, 0, 0};
  const uint8_t host[4] = {1, 1, 1, 22};
  memcpy(&expected[0], server, 4);
  memcpy(&expected[4 * 11], host, 4);
  EXPECT_EQ(StoredArray(), expected) << "the first pass after load asks nothing";
  ASSERT_EQ(0u, Stop());

  DWORD before = GetTickCount();
  ASSERT_EQ(0u, Start());
  DWORD took = GetTickCount() - before;
  const uint8_t mib2[4] = {1, 2, 3, 7};
  const uint8_t mib5[4] = {0, 0, 2, 1};
  const uint8_t mib16[4] = {1, 4, 1, 5};
  const uint8_t mib22[4] = {1, 2, 0, 0};
  memcpy(&expected[4 * 2], mib2, 4);
  memcpy(&expected[4 * 5], mib5, 4);
  memcpy(&expected[4 * 16], mib16, 4);
  memcpy(&expected[4 * 22], mib22, 4);
  expected[1] = 4;  // MIB 16's condition
  EXPECT_EQ(StoredArray(), expected);
  ASSERT_EQ(0u, Stop());

  // The reader's table shows what snmpd answered.
  std::vector<uint8_t> stored = StoredArray();
  static char text[kDecodeOutCapacity];
  OutText out;
  OutInit(&out, text, sizeof text);
  ASSERT_EQ(kDecodeOk, DecodeStoredValue("MibStatusArray", stored.data(), stored.size(), &out, NULL));
  std::string t(out.data, out.length);
  EXPECT_NE(std::string::npos, t.find("overall condition: 4\n")) << t;
  EXPECT_NE(std::string::npos, t.find(" 16  yes            4  1.5\n")) << t;
  printf("start pass with the SNMP step against snmpd: %lu ms\n", (unsigned long)took);
}

}  // namespace
