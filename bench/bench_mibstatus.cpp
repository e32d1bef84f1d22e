// Times the MIB status step with its SNMP exchange against the host's own
// agent on 127.0.0.1: an answering agent (snmpd, 45 requests a pass) and a
// silent one (one request of each MIB times out and is retried, the others
// are not asked), and prints both figures beside their goals. The manager
// library is the one in the system folder; the SNMP service reads as
// running, and the community comes from the bench (right: answered; wrong:
// snmpd drops the request, as an agent that does not answer).
//
// Answered and silent, with snmpd serving the end-to-end configuration:
//   bash tests/support/with-snmpd.sh --wine "$TVX_WINE"
//     --system-dll build/bin/mgmtapi.dll tests/mibstatus/snmpd.conf
//     -- "$TVX_WINE" build/bin/bench_mibstatus.exe [rounds]
// (one command line).
// Without snmpd (nothing listens on the port), the silent figure only:
//   "$TVX_WINE" build/bin/bench_mibstatus.exe [rounds]
//
// Runs in a private HKEY_LOCAL_MACHINE, so it leaves the real store alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "mibstatus/mibstatus.h"
#include "platform/platform.h"

namespace {

const char* s_community = "";

void BenchCommunity(char* buffer, uint32_t size, uint32_t* flags) {
  snprintf(buffer, size, "%s", s_community);
  *flags = 0;
}

// The SNMP service reads as running; the rest of the service calls are real.
SC_HANDLE WINAPI RunningService(SC_HANDLE, LPCSTR, DWORD) { return (SC_HANDLE)(uintptr_t)0x5C31; }
BOOL WINAPI RunningStatus(SC_HANDLE, LPSERVICE_STATUS status) {
  memset(status, 0, sizeof *status);
  status->dwCurrentState = SERVICE_RUNNING;
  return TRUE;
}
BOOL WINAPI CloseService(SC_HANDLE handle) {
  if (handle == (SC_HANDLE)(uintptr_t)0x5C31) return TRUE;
  return PlatDefault()->closeServiceHandle(handle);
}

double NowMs(void) {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return (double)t.QuadPart * 1e3 / (double)f.QuadPart;
}

// Median and largest time of rounds calls, the SNMP step included; the
// stored array's entries found over SNMP in the last call.
void Measure(const char* name, const char* community, int rounds, double goalMs) {
  s_community = community;
  OsInformationRecord os;
  memset(&os, 0, sizeof os);
  std::vector<double> times;
  for (int i = 0; i < rounds; i++) {
    g_mibSnmpSkip = 0;
    double t0 = NowMs();
    uint32_t status = UpdateMibStatusArray(&os);
    times.push_back(NowMs() - t0);
    if (status != 0) {
      fprintf(stderr, "bench_mibstatus: the step failed: %u\n", (unsigned)status);
      exit(1);
    }
  }
  std::sort(times.begin(), times.end());
  HKEY key;
  uint8_t array[92] = {};
  DWORD size = sizeof array;
  int found = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host\\Component", 0, KEY_READ, &key) == 0) {
    RegQueryValueExA(key, "MibStatusArray", NULL, NULL, array, &size);
    RegCloseKey(key);
  }
  for (int m = 1; m < 23; m++) found += array[4 * m] != 0;
  printf("%-9s median %8.1f ms  max %8.1f ms  goal <= %6.0f ms  %s  (%d MIBs found)\n", name,
         times[times.size() / 2], times.back(), goalMs,
         times[times.size() / 2] <= goalMs ? "met" : "MISSED", found);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 5;
  if (rounds < 1) rounds = 1;
  HKEY root;
  char path[96];
  snprintf(path, sizeof path, "Software\\tvxmhost-bench\\mib-%lu", GetCurrentProcessId());
  if (RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &root, NULL) != 0 ||
      RegOverridePredefKey(HKEY_LOCAL_MACHINE, root) != 0) {
    fprintf(stderr, "bench_mibstatus: no private HKEY_LOCAL_MACHINE\n");
    return 1;
  }
  HKEY component;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host\\Component", 0, NULL, 0, KEY_ALL_ACCESS,
                  NULL, &component, NULL);
  RegCloseKey(component);

  g_plat.getCommunityString = BenchCommunity;
  g_plat.openService = RunningService;
  g_plat.queryServiceStatus = RunningStatus;
  g_plat.closeServiceHandle = CloseService;
  if (LoadSnmpManager() != 0) {
    fprintf(stderr, "bench_mibstatus: no manager library in the system folder\n");
    return 1;
  }

  const char* port = getenv("TVX_SNMPD_PORT");
  printf("MIB status step, %d rounds, agent 127.0.0.1 (%s)\n", rounds,
         port ? "snmpd serving" : "nothing listening");
  if (port != NULL) Measure("answered", "tvx-mibstatus", rounds, 50);
  Measure("silent", port != NULL ? "tvx-bench-wrong" : "tvx-mibstatus", rounds, 3200);

  RegOverridePredefKey(HKEY_LOCAL_MACHINE, NULL);
  RegCloseKey(root);
  RegDeleteTreeA(HKEY_CURRENT_USER, path);
  return 0;
}
