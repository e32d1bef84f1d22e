// Load from many processes, end to end: the agent host runs tvxmhost.dll at
// a Timeout of 1000 ms while eight processes each make 1000 set requests
// 1120 and 1000 user traps with texts of their own, and a ninth reads the
// shared trap text and the stored "TrapData" all along. Every call must
// return a documented result (here: success, as the agent runs), every read
// must show one whole text that some caller sent, and neither the agent's
// live handles nor the callers' may grow. Prints the calls' median and 99th
// percentile times.
//
// The first timed pass comes a minute after run, whatever the Timeout: the
// callers pace themselves (a pair of calls every 150 ms) until the test sees
// that pass, and make the rest of their calls, 10 ms apart (eight callers
// together about 1500 calls a second), while the passes run every second:
// the minute is spent under load, not waited through.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "childproc.h"
#include "contract/settings.h"
#include "dup_handles.h"
#include "e2esettings.h"
#include "support.h"

namespace {

const int kCallers = 8;
const int kCallsEach = 1000;

// The timed passes, seen in the store: each one ends with a new pass stamp
// ("PassStamp" in the host key, whose count goes up by one every pass),
// which no other step and no set request writes. The passes event is set at
// the first.
struct PassWatch {
  HANDLE passesEvent;
  volatile LONG passes = 0;
  volatile LONG stop = 0;
};
// The bytes of the pass stamp; false when it is missing.
bool PassStampBytes(std::vector<uint8_t>* bytes) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\TarvexHost\\Host", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return false;
  uint8_t data[256];
  DWORD size = sizeof data;
  DWORD type = REG_NONE;
  bool ok = RegQueryValueExA(key, "PassStamp", NULL, &type, data, &size) == ERROR_SUCCESS && type == REG_BINARY;
  RegCloseKey(key);
  if (ok) bytes->assign(data, data + size);
  return ok;
}
// Polls the stamp every 100 ms and counts its changes.
DWORD WINAPI WatchPasses(LPVOID p) {
  PassWatch* w = (PassWatch*)p;
  std::vector<uint8_t> last;
  bool known = PassStampBytes(&last);
  while (!w->stop) {
    std::vector<uint8_t> now;
    if (PassStampBytes(&now) && (!known || now != last)) {
      last = now;
      known = true;
      InterlockedIncrement(&w->passes);
      SetEvent(w->passesEvent);
    }
    Sleep(100);
  }
  return 0;
}

// A child's whole output, read by a thread of its own so that no pipe fills.
struct ChildRead {
  Child child;
  HANDLE thread = NULL;
  std::string text;
};
DWORD WINAPI ReadChild(LPVOID p) {
  ChildRead* c = (ChildRead*)p;
  c->text = ReadAll(c->child.output);
  return 0;
}

// The agent host's output as it comes.
std::mutex s_hostLock;
DWORD WINAPI ReadHostOutput(LPVOID p) {
  ChildRead* c = (ChildRead*)p;
  char buffer[4096];
  DWORD got;
  while (ReadFile(c->child.output, buffer, sizeof buffer, &got, NULL) && got > 0) {
    std::lock_guard<std::mutex> hold(s_hostLock);
    c->text.append(buffer, got);
  }
  return 0;
}
std::string HostText(ChildRead* c) {
  std::lock_guard<std::mutex> hold(s_hostLock);
  return c->text;
}
bool HostSays(ChildRead* c, const char* what) { return HostText(c).find(what) != std::string::npos; }
// Starts a load client with its output read by a thread.
bool Launch(const std::string& args, ChildRead* c) {
  if (!StartProgram("tvxload_client.exe", args, ChildOutput::kPipe, &c->child)) return false;
  c->thread = CreateThread(NULL, 0, ReadChild, c, 0, NULL);
  return c->thread != NULL;
}
// Waits for a child (ending it after waitMs) and its output; its exit code.
DWORD Finish(ChildRead* c, DWORD waitMs) {
  DWORD wait = WaitForSingleObject(c->child.pi.hProcess, waitMs);
  if (wait != WAIT_OBJECT_0) TerminateProcess(c->child.pi.hProcess, 99);
  WaitForSingleObject(c->thread, 10000);
  CloseHandle(c->thread);
  DWORD code = 99;
  GetExitCodeProcess(c->child.pi.hProcess, &code);
  CloseChild(&c->child);
  return wait == WAIT_OBJECT_0 ? code : kRunNoExit;
}

// The fewest handles of three counts half a second apart: a count can catch
// a pass with its keys open.
long SettledHandles(HANDLE process) {
  long fewest = -1;
  for (int i = 0; i < 3; i++) {
    long n = CountHandlesByDuplication(process);
    if (fewest < 0 || n < fewest) fewest = n;
    Sleep(500);
  }
  return fewest;
}

// The q-quantile of the times, nearest rank.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = (size_t)(q * (double)(v.size() - 1) + 0.5);
  return v[i];
}

TEST(Load, EightCallersAndAReaderAgainstARunningAgent) {
  const char* settings = TVX_SERVICE_PARAMETERS_KEY "\\" TVX_SETTINGS_SUBKEY;
  SavedValue savedTimeout = SaveValue(settings, TVX_TIMEOUT_VALUE);
  char tag[32];
  snprintf(tag, sizeof tag, "%lu", GetCurrentProcessId());
  HANDLE go = CreateEventA(NULL, TRUE, FALSE, (std::string("tvxload-go-") + tag).c_str());
  HANDLE passes = CreateEventA(NULL, TRUE, FALSE, (std::string("tvxload-passes-") + tag).c_str());
  HANDLE stop = CreateEventA(NULL, TRUE, FALSE, (std::string("tvxload-stop-") + tag).c_str());
  ASSERT_TRUE(go && passes && stop);

  // The agent runs once the host waits for its first timed pass.
  ChildRead host;
  ASSERT_TRUE(StartProgram("tvxagenthost.exe", "--timeout 1000", ChildOutput::kPipe, &host.child));
  host.thread = CreateThread(NULL, 0, ReadHostOutput, &host, 0, NULL);
  ASSERT_NE(host.thread, (HANDLE)NULL);
  for (int i = 0; i < 300 && !HostSays(&host, "Waiting for the first timed pass"); i++) Sleep(100);
  ASSERT_TRUE(HostSays(&host, "Waiting for the first timed pass")) << HostText(&host);
  PassWatch watch;
  watch.passesEvent = passes;
  HANDLE watcher = CreateThread(NULL, 0, WatchPasses, &watch, 0, NULL);
  ASSERT_NE(watcher, (HANDLE)NULL);

  ChildRead reader;
  ASSERT_TRUE(Launch(std::string("read ") + tag, &reader));
  std::vector<ChildRead> callers(kCallers);
  for (int c = 0; c < kCallers; c++) {
    ASSERT_TRUE(Launch("call " + std::to_string(c) + " " + std::to_string(kCallsEach) + " " + tag, &callers[c]));
  }
  Sleep(2000);  // the children have loaded the library and wait
  SetEvent(go);

  // The agent's handles once its passes run, and again after the load.
  ASSERT_EQ(WaitForSingleObject(passes, 180000), (DWORD)WAIT_OBJECT_0) << "no timed pass";
  int passesAtLoad = watch.passes;
  long agentBefore = SettledHandles(host.child.pi.hProcess);
  std::vector<DWORD> codes;
  for (ChildRead& c : callers) codes.push_back(Finish(&c, 300000));
  int passesDuringLoad = watch.passes - passesAtLoad;
  Sleep(1500);
  long agentAfter = SettledHandles(host.child.pi.hProcess);
  SetEvent(stop);
  DWORD readerCode = Finish(&reader, 30000);
  watch.stop = 1;
  WaitForSingleObject(watcher, 10000);
  CloseHandle(watcher);
  TerminateProcess(host.child.pi.hProcess, 0);
  Finish(&host, 10000);
  RestoreValue(settings, TVX_TIMEOUT_VALUE, savedTimeout);

  // Every call's result and time; the callers' own handles.
  std::vector<double> times[2][2];  // [set, trap][phase A, B]
  int failed = 0;
  for (int c = 0; c < kCallers; c++) {
    SCOPED_TRACE(testing::Message() << "caller " << c);
    EXPECT_EQ(codes[c], 0u) << callers[c].text.substr(0, 400);
    int calls = 0;
    long before = -1, after = -1;
    int undocumented = -1;
    size_t at = 0;
    while (at < callers[c].text.size()) {
      size_t end = callers[c].text.find('\n', at);
      if (end == std::string::npos) end = callers[c].text.size();
      std::string line = callers[c].text.substr(at, end - at);
      at = end + 1;
      char kind[8], phase;
      double us;
      unsigned result;
      if (sscanf(line.c_str(), "T %7s %c %lf %u", kind, &phase, &us, &result) == 4) {
        calls++;
        times[strcmp(kind, "set") == 0 ? 0 : 1][phase == 'B' ? 1 : 0].push_back(us);
        if (result != 0) failed++;
      } else {
        sscanf(line.c_str(), "handles %ld %ld", &before, &after);
        sscanf(line.c_str(), "undocumented %d", &undocumented);
      }
    }
    EXPECT_EQ(calls, 2 * kCallsEach);
    EXPECT_EQ(undocumented, 0);
    EXPECT_GT(before, 0);
    EXPECT_LE(after, before + 2) << "the caller's handles grew";
  }
  EXPECT_EQ(failed, 0) << "calls that did not succeed although the agent runs";

  // The reader saw only whole texts.
  EXPECT_EQ(readerCode, 0u) << reader.text;
  long reads = -1, torn = -1, shared = 0, stored = 0;
  sscanf(reader.text.c_str(), "reads %ld torn %ld shared %ld stored %ld", &reads, &torn, &shared, &stored);
  EXPECT_GT(reads, 100) << reader.text;
  EXPECT_EQ(torn, 0) << reader.text;

  EXPECT_GE(passesDuringLoad, 2) << "timed passes while the callers ran at their full rate";
  EXPECT_GT(agentBefore, 0);
  EXPECT_LE(agentAfter, agentBefore + 2) << "the agent's handles grew";

  const char* kinds[] = {"set request 1120", "user trap"};
  const char* phases[] = {"before the first timed pass, paced", "while timed passes run, 100 pairs/s"};
  for (int k = 0; k < 2; k++) {
    for (int p = 0; p < 2; p++) {
      printf("[ load     ] %-16s %-36s %5zu calls: median %8.1f us, p99 %9.1f us, max %9.1f us\n", kinds[k],
             phases[p], times[k][p].size(), Percentile(times[k][p], 0.5), Percentile(times[k][p], 0.99),
             Percentile(times[k][p], 1.0));
    }
  }
  printf("[ load     ] %ld reads of the shared text and TrapData (%ld and %ld whole), %ld torn; "
         "%d timed passes during the calls at the full rate; agent handles %ld before, %ld after\n",
         reads, shared, stored, torn, passesDuringLoad, agentBefore, agentAfter);
  CloseHandle(go);
  CloseHandle(passes);
  CloseHandle(stop);
}

}  // namespace
