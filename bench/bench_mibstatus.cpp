// Times the MIB status step with its SNMP exchange against the host's own
// agent on 127.0.0.1: an answering agent (snmpd, 45 requests a pass) and a
// silent one (one request of each MIB times out and is retried, the others
// are not asked), and prints both figures beside their goals. The manager
// library is the one in the system folder; the SNMP service reads as
// running, and the community comes from the bench (right: answered; wrong:
// snmpd drops the request, as an agent that does not answer).
//
// The silent figure stands beside the manager library's own time-outs: one
// request of each MIB, each waiting the time-out and then, for every retry,
// twice the wait before it. --json writes the figures as one JSON document
// on standard output and the text on standard error.
//
// Answered and silent, with snmpd serving the end-to-end configuration:
//   bash tests/support/with-snmpd.sh --wine "$TVX_WINE"
//     --system-dll build/bin/mgmtapi.dll tests/mibstatus/snmpd.conf
//     -- "$TVX_WINE" build/bin/bench_mibstatus.exe [rounds] [--json]
// (one command line).
// Without snmpd (nothing listens on the port), the silent figure only:
//   "$TVX_WINE" build/bin/bench_mibstatus.exe [rounds] [--json]
//
// Runs in a private HKEY_LOCAL_MACHINE, so it leaves the real store alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "bench/benchjson.h"
#include "bench/platrec.h"
#include "mibstatus/mibstatus.h"
#include "platform/platform.h"

namespace {

FILE* s_text = stdout;
BenchReport s_report;

// The requests the step hands to the manager library, counted on their way.
SnmpMgrRequestFn s_realRequest;
int s_requests;
SNMPAPI SNMP_FUNC_TYPE CountedRequest(SnmpManagerSession session, BYTE pduType,
                                      SnmpVarBindList* bindings, AsnInteger32* errorStatus,
                                      AsnInteger32* errorIndex) {
  s_requests++;
  return s_realRequest(session, pduType, bindings, errorStatus, errorIndex);
}
// Hands out the counting request in place of the manager library's.
FARPROC WINAPI CountingProcAddress(HMODULE module, LPCSTR name) {
  FARPROC found = PlatDefault()->getProcAddress(module, name);
  if (found != NULL && strcmp(name, "SnmpMgrRequest") == 0) {
    s_realRequest = (SnmpMgrRequestFn)(void*)found;
    return (FARPROC)(void*)CountedRequest;
  }
  return found;
}

// What the manager library waits for one request that is never answered:
// the time-out, then for each retry twice the wait before.
double SilentRequestMs(void) {
  double wait = kLocalAgentTimeoutMs, total = 0;
  for (uint32_t attempt = 0; attempt <= kLocalAgentRetries; attempt++, wait *= 2) total += wait;
  return total;
}

OsInformationRecord s_os;
// One MIB status step with its SNMP exchange.
void OneStep(void) {
  g_mibSnmpSkip = 0;
  UpdateMibStatusArray(&s_os);
}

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

// Times rounds calls of the step, the SNMP exchange included, and the
// stored array's entries found over SNMP in the last call; adds the case
// with the platform calls and SNMP requests of one step by kind. A silent
// agent's case stands beside the manager library's time-outs for the
// requests the step made.
BenchCase& Measure(const char* name, const char* community, int rounds) {
  s_community = community;
  memset(&s_os, 0, sizeof s_os);
  s_requests = 0;
  Recording recording = RecordRun(OneStep);
  int requests = s_requests;
  std::vector<double> times;
  for (int i = 0; i < rounds; i++) {
    g_mibSnmpSkip = 0;
    double t0 = NowMs();
    uint32_t status = UpdateMibStatusArray(&s_os);
    times.push_back((NowMs() - t0) * 1000.0);
    if (status != 0) {
      fprintf(stderr, "bench_mibstatus: the step failed: %u\n", (unsigned)status);
      exit(1);
    }
  }
  HKEY key;
  uint8_t array[92] = {};
  DWORD size = sizeof array;
  int found = 0;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host\\Component", 0, KEY_READ, &key) == 0) {
    RegQueryValueExA(key, "MibStatusArray", NULL, NULL, array, &size);
    RegCloseKey(key);
  }
  for (int m = 1; m < 23; m++) found += array[4 * m] != 0;

  BenchCase c;
  c.name = name;
  c.work = StatsOf(times);
  c.calls = RecCounts(recording);
  c.calls["SnmpMgrRequest"] = requests;
  c.extra["mibs_found"] = found;
  c.extra["requests"] = requests;
  if (strcmp(name, "silent") == 0) {
    double floorUs = requests * SilentRequestMs() * 1000.0;
    c.floor.median = c.floor.min = c.floor.max = floorUs;
    c.floorKind = "the manager library's time-outs: requests x (time-out, then doubled for each retry)";
  } else {
    c.hasFloor = false;
  }
  fprintf(s_text, "%-9s median %8.1f ms  max %8.1f ms  %3d requests  (%d MIBs found)", name,
          c.work.median / 1000, c.work.max / 1000, requests, found);
  if (c.hasFloor)
    fprintf(s_text, "  time-outs %8.1f ms  ratio %.3f", c.floor.median / 1000, c.work.median / c.floor.median);
  fprintf(s_text, "\n");
  s_report.cases.push_back(c);
  return s_report.cases.back();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  bool json = false;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (atoi(argv[i]) > 0) {
      rounds = atoi(argv[i]);
    } else {
      fprintf(stderr, "usage: bench_mibstatus.exe [rounds] [--json]\n");
      return 2;
    }
  }
  if (json) s_text = stderr;
  s_report.benchmark = "bench_mibstatus";
  s_report.rounds = rounds;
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
  g_plat.getProcAddress = CountingProcAddress;
  if (LoadSnmpManager() != 0) {
    fprintf(stderr, "bench_mibstatus: no manager library in the system folder\n");
    return 1;
  }

  const char* port = getenv("TVX_SNMPD_PORT");
  fprintf(s_text, "MIB status step, %d rounds, agent 127.0.0.1 (%s)\n", rounds,
          port ? "snmpd serving" : "nothing listening");
  if (port != NULL) {
    BenchCase answered = Measure("answered", "tvx-mibstatus", rounds);
    AddGoal(&s_report, s_text, "answered step (ms)", "<= 50 ms", answered.work.median / 1000,
            answered.work.median <= 50000);
    AddGoal(&s_report, s_text, "answered requests", "45 requests", answered.extra["requests"],
            answered.extra["requests"] == 45);
  }
  BenchCase silent = Measure("silent", port != NULL ? "tvx-bench-wrong" : "tvx-mibstatus", rounds);
  double off = silent.floor.median > 0 ? silent.work.median / silent.floor.median - 1 : 0;
  char goal[96];
  snprintf(goal, sizeof goal, "within 2%% of %.0f ms", silent.floor.median / 1000);
  AddGoal(&s_report, s_text, "silent step beside the time-outs (%)", goal, off * 100,
          silent.floor.median > 0 && off >= -0.02 && off <= 0.02);
  if (json) fputs(ReportJson(s_report).c_str(), stdout);

  RegOverridePredefKey(HKEY_LOCAL_MACHINE, NULL);
  RegCloseKey(root);
  RegDeleteTreeA(HKEY_CURRENT_USER, path);
  return 0;
}
