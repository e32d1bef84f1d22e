// Times the agent's passes beside their floor: every call that the pass
// makes through the platform table (and every registry call the utility
// library makes for it) is recorded once and made again bare, straight
// against the platform, and the two are timed round by round. The
// difference is what the agent itself costs on top of the platform.
//
// Cases: the first start after the library is loaded, a later start and a
// timed pass, each against its own calls; a timed pass with 50, 500 and
// 5000 programs in the task list, and the growth from 500 to 5000; the
// merge of the task list alone; a timed pass with 50 and 500 real Windows
// programs running (sleepers of the benchmark's own, each under its own
// image name), in wall time and the agent's CPU time; the task list beside
// one native process query; a processor reading beside its native query,
// with its heap blocks; the volume collection.
//
//   bench_pass.exe [rounds] [--json] [--no-programs]
// --json writes the figures as one JSON document on standard output and the
// text on standard error; --no-programs leaves out the real programs.
//
// Runs in a private HKEY_LOCAL_MACHINE, so it leaves the real store alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/benchclients.h"
#include "bench/benchjson.h"
#include "bench/platrec.h"
#include "cpu/cpu.h"
#include "filesys/filesys.h"
#include "frame/control.h"
#include "frame/hostctx.h"
#include "identity/identity.h"
#include "mibstatus/mibstatus.h"
#include "platform/platform.h"
#include "software/software.h"
#include "store/store.h"

#include <tlhelp32.h>

namespace {

FILE* s_text = stdout;  // where the lines of text go
BenchReport s_report;
const double kPassGoal = 1.3;

// The performance counter in microseconds.
double NowUs(void) {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return (double)t.QuadPart * 1e6 / (double)f.QuadPart;
}

// User and kernel time of this process so far, in microseconds.
double ProcessCpuUs(void) {
  FILETIME created, ended, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
  ULARGE_INTEGER k, u;
  k.LowPart = kernel.dwLowDateTime;
  k.HighPart = kernel.dwHighDateTime;
  u.LowPart = user.dwLowDateTime;
  u.HighPart = user.dwHighDateTime;
  return (double)(k.QuadPart + u.QuadPart) / 10.0;
}

// ---- The Wine server's share ------------------------------------------------------
// Under Wine a good part of what a platform call costs is spent in the Wine
// server, a Linux process of its own that no Windows call counts. Its time
// on the processor is read from the Linux side, through the Z: drive, from
// /proc/<pid>/schedstat (nanoseconds) of the server of this prefix: the
// "wineserver" process whose WINEPREFIX is ours. The agent's own thread is
// read the same way (/proc/thread-self), which counts finer than the
// process times.

std::string s_wineServerStat;  // Z: path of the server's schedstat, empty when not found

// The first number of a schedstat file (time on the processor, ns) in
// microseconds, or -1 when it cannot be read.
double ScheduledUs(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return -1;
  char text[128] = {0};
  size_t got = fread(text, 1, sizeof text - 1, f);
  fclose(f);
  if (got == 0) return -1;
  return strtod(text, NULL) / 1000.0;
}

// The variable of a NUL-separated environment block, or "".
std::string EnvironValue(const std::string& path, const char* name) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == NULL) return "";
  std::string block;
  char chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0 && block.size() < (1u << 20)) block.append(chunk, got);
  fclose(f);
  std::string key = std::string(name) + "=";
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find('\0', at);
    if (end == std::string::npos) end = block.size();
    if (block.compare(at, key.size(), key) == 0) return block.substr(at + key.size(), end - at - key.size());
    at = end + 1;
  }
  return "";
}

// Finds the Wine server of this prefix among the Linux processes; leaves
// s_wineServerStat empty when there is none to be read (not under Wine, or
// no /proc on Z:).
void FindWineServer(void) {
  char prefix[1024];
  DWORD length = GetEnvironmentVariableA("WINEPREFIX", prefix, sizeof prefix);
  std::string ours = length > 0 && length < sizeof prefix ? std::string(prefix, length) : "";
  while (ours.size() > 1 && ours.back() == '/') ours.pop_back();
  WIN32_FIND_DATAA found;
  HANDLE find = FindFirstFileA("Z:\\proc\\*", &found);
  if (find == INVALID_HANDLE_VALUE) return;
  std::string candidate;
  int candidates = 0;
  do {
    if (found.cFileName[0] < '0' || found.cFileName[0] > '9') continue;
    std::string dir = std::string("Z:\\proc\\") + found.cFileName;
    FILE* f = fopen((dir + "\\comm").c_str(), "rb");
    if (f == NULL) continue;
    char comm[32] = {0};
    fread(comm, 1, sizeof comm - 1, f);
    fclose(f);
    if (strncmp(comm, "wineserver", 10) != 0) continue;
    std::string theirs = EnvironValue(dir + "\\environ", "WINEPREFIX");
    while (theirs.size() > 1 && theirs.back() == '/') theirs.pop_back();
    if (!ours.empty() && theirs == ours) {
      s_wineServerStat = dir + "\\schedstat";
      break;
    }
    if (theirs.empty()) {
      candidate = dir + "\\schedstat";
      candidates++;
    }
  } while (FindNextFileA(find, &found));
  FindClose(find);
  // A server whose environment cannot be read counts only when it is the
  // one there is (with no WINEPREFIX, the default prefix's).
  if (s_wineServerStat.empty() && ours.empty() && candidates == 1) s_wineServerStat = candidate;
}

// The Wine server's time on the processor so far, in microseconds, or -1.
double WineServerCpuUs(void) { return s_wineServerStat.empty() ? -1 : ScheduledUs(s_wineServerStat); }

// This thread's time on the processor so far, in microseconds, or -1.
double ThreadCpuUs(void) { return ScheduledUs("Z:\\proc\\thread-self\\schedstat"); }

// ---- The clock of the processor readings ------------------------------------------
// The passes read the tick count through the platform table; the benchmark's
// clock runs with the real one, plus a minute for each pass that is to find
// a processor reading due, as every timed pass at the default interval does.

DWORD s_tickAhead;
DWORD WINAPI PassTick(void) { return PlatDefault()->getTickCount() + s_tickAhead; }
// Before a pass: a minute on, so that its processor reading is due.
void ReadingDue(void) { s_tickAhead += 60000; }

// ---- Work beside its floor -----------------------------------------------------

// The floor's replays write into a copy of the benchmark's registry, never
// into the store the agent keeps: a replayed write would change a row key's
// last-write time, and the agent's next pass would take that for another
// program's write and rewrite the whole table, so that the work would be
// timed in a state no pass of a running agent finds. Before each replay
// the copy is made afresh from the store as the work left it (outside the
// timing) and HKEY_LOCAL_MACHINE points at it while the calls are made.
HKEY s_benchRoot;       // what HKEY_LOCAL_MACHINE stands for
HKEY s_replayParent;    // the key that holds the copy
char s_replayCopy[32];  // its name, "<process id>-floor"

// Makes the copy and points HKEY_LOCAL_MACHINE at it.
void EnterReplayCopy(void) {
  RegDeleteTreeA(s_replayParent, s_replayCopy);
  HKEY copy = NULL;
  if (RegCreateKeyExA(s_replayParent, s_replayCopy, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &copy, NULL) != 0 ||
      RegCopyTreeA(s_benchRoot, NULL, copy) != 0) {
    fprintf(stderr, "bench_pass: the registry copy for the floor cannot be made\n");
    exit(1);
  }
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, copy);
  RegCloseKey(copy);
}

// Points HKEY_LOCAL_MACHINE back at the store the agent keeps.
void LeaveReplayCopy(void) { RegOverridePredefKey(HKEY_LOCAL_MACHINE, s_benchRoot); }


// Times rounds of work (each after setUp, outside the timing) and, in turn,
// the bare replay of the calls one run of work made (recorded after one
// setUp), the two in alternating order. Adds the case to the report and prints its line.
// beside, when given, is timed in each round right after the work (a
// native query that the work is set against): its median goes to the
// case's "beside_us_median". Each kind of call is then timed alone in a few
// replays more ("call_us.<kind>", the median of its time per replay).
// floorSetUp, when given, runs before each replay (outside the timing), so
// that the replay finds the agent's state as the work found it after setUp.
BenchCase& MeasureBeside(const char* name, int rounds, void (*setUp)(void), void (*work)(void),
                         void (*beside)(void) = NULL, void (*floorSetUp)(void) = NULL) {
  if (setUp != NULL) setUp();
  Recording recording = RecordRun(work);
  // TVX_BENCH_TRACE=<case name> prints that case's recorded calls.
  const char* trace = getenv("TVX_BENCH_TRACE");
  if (trace != NULL && strcmp(trace, name) == 0) {
    fprintf(s_text, "calls of %s:\n", name);
    RecTrace(recording, s_text);
  }
  std::vector<double> workTimes, floorTimes, besideTimes;
  double cpuTotal = 0, serverTotal = 0, threadTotal = 0;
  bool serverRead = true, threadRead = true;
  int skipped = 0;
  for (int i = 0; i < rounds; i++) {
    // Every other round the floor goes first, so that neither side always
    // finds the caches as the other left them.
    bool floorFirst = (i % 2) == 1;
    Replayer replay;
    double t2 = 0, t3 = 0;
    if (floorFirst) {
      if (floorSetUp != NULL) floorSetUp();
      EnterReplayCopy();
      ReplayPrepare(&replay, &recording);
      t2 = NowUs();
      ReplayRun(&replay);
      t3 = NowUs();
      ReplayFinish(&replay);
      LeaveReplayCopy();
    }
    if (setUp != NULL) setUp();
    double s0 = WineServerCpuUs();
    double h0 = ThreadCpuUs();
    double c0 = ProcessCpuUs();
    double t0 = NowUs();
    work();
    double t1 = NowUs();
    double c1 = ProcessCpuUs();
    double h1 = ThreadCpuUs();
    double s1 = WineServerCpuUs();
    serverRead = serverRead && s0 >= 0 && s1 >= 0;
    threadRead = threadRead && h0 >= 0 && h1 >= 0;
    serverTotal += s1 - s0;
    threadTotal += h1 - h0;
    if (beside != NULL) {
      double b0 = NowUs();
      beside();
      besideTimes.push_back(NowUs() - b0);
    }
    if (!floorFirst) {
      if (floorSetUp != NULL) floorSetUp();
      EnterReplayCopy();
      ReplayPrepare(&replay, &recording);
      t2 = NowUs();
      ReplayRun(&replay);
      t3 = NowUs();
      ReplayFinish(&replay);
      LeaveReplayCopy();
    }
    skipped = replay.skipped;
    workTimes.push_back(t1 - t0);
    floorTimes.push_back(t3 - t2);
    cpuTotal += c1 - c0;
  }
  // Each kind of call timed alone, in replays of their own.
  std::map<std::string, std::vector<double>> perKind;
  for (int i = 0; i < std::max(1, std::min(rounds, 5)); i++) {
    Replayer replay;
    if (floorSetUp != NULL) floorSetUp();
    EnterReplayCopy();
    ReplayPrepare(&replay, &recording);
    std::map<std::string, double> usByKind;
    ReplayRunTimed(&replay, &usByKind);
    ReplayFinish(&replay);
    LeaveReplayCopy();
    for (const auto& [kind, us] : usByKind) perKind[kind].push_back(us);
  }
  BenchCase c;
  c.name = name;
  c.work = StatsOf(workTimes);
  c.floor = StatsOf(floorTimes);
  c.floorKind = "every platform call of the work, made bare";
  for (const auto& [kind, times] : perKind) c.extra["call_us." + kind] = StatsOf(times).median;
  if (beside != NULL) c.extra["beside_us_median"] = StatsOf(besideTimes).median;
  // The Wine server serves every process of the prefix: what it spent
  // while the work ran is counted as the work's (the others are idle).
  if (serverRead) {
    c.extra["wineserver_cpu_us_per_run"] = serverTotal / rounds;
    c.extra["cpu_with_wineserver_us_per_run"] = cpuTotal / rounds + serverTotal / rounds;
  }
  if (threadRead) {
    c.extra["thread_cpu_us_per_run"] = threadTotal / rounds;
    if (serverRead) c.extra["thread_cpu_with_wineserver_us_per_run"] = (threadTotal + serverTotal) / rounds;
  }
  c.calls = RecCounts(recording);
  c.extra["platform_calls"] = (double)recording.calls.size();
  // Every request to the registry: the registry entries, the key queries
  // and the utility library's own registry calls.
  int registry = 0;
  for (const auto& [kind, count] : c.calls) {
    if (kind.rfind("reg", 0) == 0 || kind == "ntQueryKey" || kind.rfind("zqhstutl.", 0) == 0) registry += count;
  }
  c.extra["registry_calls"] = registry;
  c.extra["replayed_calls"] = (double)RecReplayedCount(recording);
  c.extra["calls_not_replayed"] = (double)skipped;
  // The process times advance in clock ticks: their sum over the rounds,
  // divided by the rounds, is the CPU time per run.
  c.extra["cpu_us_per_run"] = cpuTotal / rounds;
  fprintf(s_text, "%-28s %6zu platform calls (%3d registry)  work %10.1f us (+-%7.1f)  floor %10.1f us  ratio %5.2f\n",
          name, recording.calls.size(), registry, c.work.median, c.work.spread, c.floor.median,
          c.floor.median > 0 ? c.work.median / c.floor.median : 0.0);
  if (skipped > 0) fprintf(s_text, "  (%d calls could not be made bare)\n", skipped);
  s_report.cases.push_back(c);
  return s_report.cases.back();
}

// The ratio of a case's medians, 0 without a floor.
double RatioOf(const BenchCase& c) { return c.floor.median > 0 ? c.work.median / c.floor.median : 0; }

// ---- Start and timed passes ------------------------------------------------------

// A start: the data area zeroed, the one-time gathering and the first pass.
void StartPass(void) {
  HostContext* context = &g_HostContext;
  FreeHostLists(&context->data);
  memset(&context->data, 0, sizeof context->data);
  SetFixedRecordBytes(&context->data, 60000);
  if (InitHostData(context) != 0 || RefreshHostData(&context->data, kPassStart) != 0) {
    fprintf(stderr, "bench_pass: the start pass failed\n");
    exit(1);
  }
}

// The library's once-per-load state as it is right after loading: the
// first-pass flag and the first-call flags of the collectors.
void AsIfJustLoaded(void) {
  g_firstPassFlag = 1;
  ResetCpuInventoryCheck();
  ResetDriveErrorMemory();
  ResetPortProbeState();
  ResetProcessTrapState();
  ResetMibStatusState();
}

// The state a later start finds: the worker of the run before closed the
// SNMP service's handles as it ended, so the start pass opens them afresh.
// The floor replays in that state too: a service manager handle of the
// agent's still open would make the replay's own open cheaper than the
// start's, and a close of it would be a call that no start makes.
void AsTheEndedWorkerLeftIt(void) { CloseSnmpServiceHandles(); }

// A pass of the worker after its first time-out.
void TimedPass(void) { RefreshHostData(&g_HostContext.data, kPassTimed); }

// Two passes, so that the rows are as every pass of a running agent finds
// them: the first gives each new program its row (previous state 0), the
// second its steady row (previous state that of the first).
void SteadyPasses(void) {
  TimedPass();
  TimedPass();
}

// ---- Task lists of a given size ---------------------------------------------------

std::vector<uint8_t> s_taskTemplate;  // the block every BenchTaskList hands out

// n distinct image names in a scrambled order and mixed case, so that the
// pass lower-cases and sorts them as it would a real snapshot.
void MakeTaskTemplate(uint32_t n) {
  s_taskTemplate.assign((size_t)n * kTaskEntrySize, 0);
  uint32_t seed = 12345;
  for (uint32_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    uint32_t j = seed % (i + 1);  // Fisher-Yates: entry i takes j's place
    if (j != i) {
      memcpy(&s_taskTemplate[(size_t)i * kTaskEntrySize], &s_taskTemplate[(size_t)j * kTaskEntrySize],
             kTaskEntrySize);
    }
    uint8_t* entry = &s_taskTemplate[(size_t)j * kTaskEntrySize];
    memcpy(entry, &i, sizeof i);  // the process id
    char* name = (char*)entry + kTaskNameOffset;
    memset(name, 0, kTaskNameSize);
    snprintf(name, kTaskNameSize, "%sProgram%05u.exe", i % 3 == 0 ? "Svc" : "app", i);
  }
}

// A fresh copy of the template, as the utility library hands out a fresh
// block, written whole as the library writes it.
void* CopyTaskTemplate(void) {
  void* block = malloc(s_taskTemplate.empty() ? 1 : s_taskTemplate.size());
  if (block != NULL && !s_taskTemplate.empty()) memcpy(block, s_taskTemplate.data(), s_taskTemplate.size());
  return block;
}

// The template's entries in a new order, the same names: a round of the
// merge case that sorted the very order of the round before would find
// the processor's branch predictor trained on it (a real pass comes a
// minute after the last, the predictor's history long since overwritten),
// and a short list would then sort several times faster than any real
// pass sorts it.
uint32_t s_orderSeed = 777;
void ReorderTaskTemplate(void) {
  uint32_t n = (uint32_t)(s_taskTemplate.size() / kTaskEntrySize);
  uint8_t held[kTaskEntrySize];
  for (uint32_t i = n; i > 1; i--) {
    s_orderSeed = s_orderSeed * 1103515245u + 12345u;
    uint32_t j = (s_orderSeed >> 8) % i;  // Fisher-Yates: entry i - 1 takes j's place
    if (j == i - 1) continue;
    memcpy(held, &s_taskTemplate[(size_t)(i - 1) * kTaskEntrySize], kTaskEntrySize);
    memcpy(&s_taskTemplate[(size_t)(i - 1) * kTaskEntrySize], &s_taskTemplate[(size_t)j * kTaskEntrySize],
           kTaskEntrySize);
    memcpy(&s_taskTemplate[(size_t)j * kTaskEntrySize], held, kTaskEntrySize);
  }
}

// A copy made before the timing, which the next BenchTaskList hands out
// instead of making its own (the merge case: the library's part of the
// task list is not the merge's).
void* s_preparedBlock;

// The task list of the cases with a given number of programs: the
// prepared copy, else a fresh one.
void* BenchTaskList(uint32_t* count) {
  *count = (uint32_t)(s_taskTemplate.size() / kTaskEntrySize);
  void* block = s_preparedBlock != NULL ? s_preparedBlock : CopyTaskTemplate();
  s_preparedBlock = NULL;
  return block;
}

// A timed pass with n programs in the task list, in steady state (every
// program already has its row).
BenchCase& MeasureTimedPassWithTasks(uint32_t n, int rounds) {
  MakeTaskTemplate(n);
  g_plat.getTaskList = BenchTaskList;
  SteadyPasses();
  char name[64];
  snprintf(name, sizeof name, "timed pass %u tasks", (unsigned)n);
  BenchCase& c = MeasureBeside(name, rounds, ReadingDue, TimedPass);
  c.floorKind = "every platform call of the pass made bare; the task list is the benchmark's block";
  c.extra["tasks"] = n;
  g_plat.getTaskList = PlatDefault()->getTaskList;
  return c;
}

// ---- The merge alone ----------------------------------------------------------------
// The running-software collection with every registry call answered at
// once, so that what is timed is the agent's own work on the task list:
// lower-casing, sorting, removing duplicates, merging and walking the rows.

// Registry calls that succeed at once and do nothing.
LONG WINAPI QuickCreate(HKEY, LPCSTR, DWORD, LPSTR, DWORD, REGSAM, LPSECURITY_ATTRIBUTES, PHKEY result,
                        LPDWORD) {
  *result = (HKEY)(uintptr_t)0x7E57;
  return 0;
}
LONG WINAPI QuickSet(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD) { return 0; }
LONG WINAPI QuickDelete(HKEY, LPCSTR) { return 0; }
LONG WINAPI QuickClose(HKEY) { return 0; }
LONG WINAPI QuickOpen(HKEY, LPCSTR, PHKEY result) {
  *result = (HKEY)(uintptr_t)0x7E57;
  return 0;
}
LONG WINAPI QuickOpenEx(HKEY, LPCSTR, DWORD, REGSAM, PHKEY result) {
  *result = (HKEY)(uintptr_t)0x7E57;
  return 0;
}
LONG WINAPI QuickQueryValue(HKEY, LPCSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD) { return ERROR_FILE_NOT_FOUND; }
LONG WINAPI QuickEnumValue(HKEY, DWORD, LPSTR, LPDWORD, LPDWORD, LPDWORD, LPBYTE, LPDWORD) {
  return ERROR_NO_MORE_ITEMS;
}
LONG WINAPI QuickDeleteValue(HKEY, LPCSTR) { return 0; }

// The rows of the merge case, which the key answers it holds.
uint32_t s_mergeRows;

// The one key of the quick registry answers as the pass's component key by
// name, and as a row key that holds the merge's rows and was not written
// since: the merge case writes its rows as a steady pass does, in place.
NTSTATUS WINAPI QuickQueryKey(HANDLE, ULONG kind, PVOID buffer, ULONG size, PULONG got) {
  if (kind == 3) {
    static const wchar_t kName[] = L"\\REGISTRY\\MACHINE\\SYSTEM\\TarvexHost\\Host\\Component";
    ULONG bytes = (ULONG)(sizeof kName - sizeof(wchar_t));
    if (size < sizeof(ULONG) + bytes) return (NTSTATUS)0xC0000023;  // STATUS_BUFFER_TOO_SMALL
    *(ULONG*)buffer = bytes;
    memcpy((uint8_t*)buffer + sizeof(ULONG), kName, bytes);
    *got = sizeof(ULONG) + bytes;
    return 0;
  }
  if (kind == 2 && size >= 44) {
    memset(buffer, 0, size);
    ((LARGE_INTEGER*)buffer)->QuadPart = 1;  // the same last-write time every time
    ((ULONG*)buffer)[8] = s_mergeRows;       // values (after the time, five fields)
    *got = 44;
    return 0;
  }
  return (NTSTATUS)0xC0000001;
}

SoftwareNode* s_mergeList;

// One running-software collection into the merge case's own list, with
// the store's keys of a pass as a pass has them.
void MergeOnly(void) {
  BeginStorePass();
  uint32_t status = CollectRunningSoftware(&s_mergeList);
  EndStorePass();
  if (status != 0) {
    fprintf(stderr, "bench_pass: the running-software collection failed\n");
    exit(1);
  }
}

// Times the collection of n tasks in steady state with the registry
// answering at once; returns the median in microseconds. The task list
// block of each round is made before the round's timing starts, as the
// utility library writes it before the merge sees it, with the same
// names in a new order (ReorderTaskTemplate); its release by the merge is
// timed. The making of the block, fresh pages and all, is timed
// apart ("task_block_us_median"): the timed passes with tasks count it.
double MeasureMerge(uint32_t n, int rounds) {
  MakeTaskTemplate(n);
  g_plat.getTaskList = BenchTaskList;
  g_plat.regCreateKeyEx = QuickCreate;
  g_plat.regSetValueEx = QuickSet;
  g_plat.regDeleteKey = QuickDelete;
  g_plat.regCloseKey = QuickClose;
  g_plat.regOpenKey = QuickOpen;
  g_plat.regOpenKeyEx = QuickOpenEx;
  g_plat.regQueryValueEx = QuickQueryValue;
  g_plat.regEnumValue = QuickEnumValue;
  g_plat.regDeleteValue = QuickDeleteValue;
  g_plat.ntQueryKey = QuickQueryKey;
  s_mergeRows = n;
  FreeSoftwareList(&s_mergeList);
  MergeOnly();  // every program's row, then its steady row
  MergeOnly();
  std::vector<double> times, blockTimes;
  for (int i = 0; i < rounds; i++) {
    ReorderTaskTemplate();
    double b0 = NowUs();
    s_preparedBlock = CopyTaskTemplate();
    double t0 = NowUs();
    MergeOnly();
    double t1 = NowUs();
    times.push_back(t1 - t0);
    blockTimes.push_back(t0 - b0);
  }
  FreeSoftwareList(&s_mergeList);
  const PlatformTable* real = PlatDefault();
  g_plat.getTaskList = real->getTaskList;
  g_plat.regCreateKeyEx = real->regCreateKeyEx;
  g_plat.regSetValueEx = real->regSetValueEx;
  g_plat.regDeleteKey = real->regDeleteKey;
  g_plat.regCloseKey = real->regCloseKey;
  g_plat.regOpenKey = real->regOpenKey;
  g_plat.regOpenKeyEx = real->regOpenKeyEx;
  g_plat.regQueryValueEx = real->regQueryValueEx;
  g_plat.regEnumValue = real->regEnumValue;
  g_plat.regDeleteValue = real->regDeleteValue;
  g_plat.ntQueryKey = real->ntQueryKey;
  BenchCase c;
  c.name = "merge " + std::to_string(n) + " tasks";
  c.work = StatsOf(times);
  c.hasFloor = false;
  c.extra["tasks"] = n;
  c.extra["task_block_us_median"] = StatsOf(blockTimes).median;
  fprintf(s_text, "%-28s work %10.1f us (+-%7.1f)  registry answered at once; task list block made before: %.1f us\n",
          c.name.c_str(), c.work.median, c.work.spread, c.extra["task_block_us_median"]);
  s_report.cases.push_back(c);
  return c.work.median;
}

// ---- Real programs --------------------------------------------------------------------
// Copies of the benchmark's sleeper under names of their own, started and
// ended here. Each tells a semaphore when it runs and waits for this
// process to end, so that none outlives the benchmark.

struct Sleepers {
  std::string folder;
  std::vector<std::string> files;
  std::vector<HANDLE> processes;
};

// Ends every sleeper and removes its copy and folder.
void EndSleepers(Sleepers* s) {
  for (HANDLE p : s->processes) TerminateProcess(p, 0);
  for (HANDLE p : s->processes) {
    WaitForSingleObject(p, 10000);
    CloseHandle(p);
  }
  s->processes.clear();
  for (const std::string& f : s->files) DeleteFileA(f.c_str());
  s->files.clear();
  if (!s->folder.empty()) RemoveDirectoryA(s->folder.c_str());
}

// Starts n sleepers and waits until each of them runs. Returns false (with
// those started ended again) when that fails.
bool StartSleepers(uint32_t n, Sleepers* s) {
  char self[MAX_PATH], temp[MAX_PATH];
  GetModuleFileNameA(NULL, self, sizeof self);
  char* slash = strrchr(self, '\\');
  if (slash == NULL) return false;
  std::string sleeper = std::string(self, slash + 1) + "tvxbench_sleeper.exe";
  GetTempPathA(sizeof temp, temp);
  s->folder = std::string(temp) + "tvx-bench-sleepers-" + std::to_string(GetCurrentProcessId());
  CreateDirectoryA(s->folder.c_str(), NULL);

  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE ready = CreateSemaphoreA(&inherit, 0, (LONG)n + 1, NULL);
  HANDLE self_ = NULL;
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self_, SYNCHRONIZE,
                  TRUE, 0);
  bool ok = ready != NULL && self_ != NULL;
  for (uint32_t i = 0; ok && i < n; i++) {
    char file[64];
    snprintf(file, sizeof file, "\\TvxSleep%04u.exe", (unsigned)i);
    std::string path = s->folder + file;
    if (!CopyFileA(sleeper.c_str(), path.c_str(), FALSE)) {
      fprintf(stderr, "bench_pass: cannot copy %s to %s\n", sleeper.c_str(), path.c_str());
      ok = false;
      break;
    }
    s->files.push_back(path);
    char command[MAX_PATH + 64];
    snprintf(command, sizeof command, "\"%s\" %llu %llu", path.c_str(),
             (unsigned long long)(uintptr_t)self_, (unsigned long long)(uintptr_t)ready);
    STARTUPINFOA startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION pi;
    // Under load Wine now and then fails a start; a few more tries.
    BOOL started = FALSE;
    DWORD error = 0;
    for (int attempt = 0; attempt < 5 && !started; attempt++) {
      if (attempt > 0) Sleep(200);
      started = CreateProcessA(path.c_str(), command, NULL, NULL, TRUE, DETACHED_PROCESS, NULL, NULL,
                               &startup, &pi);
      if (!started) error = GetLastError();
    }
    if (!started) {
      fprintf(stderr, "bench_pass: cannot start %s (error %lu)\n", path.c_str(), error);
      ok = false;
      break;
    }
    CloseHandle(pi.hThread);
    s->processes.push_back(pi.hProcess);
  }
  for (uint32_t i = 0; ok && i < n; i++) {
    if (WaitForSingleObject(ready, 60000) != WAIT_OBJECT_0) {
      fprintf(stderr, "bench_pass: only %u of %u sleepers started\n", (unsigned)i, (unsigned)n);
      ok = false;
    }
  }
  if (ready != NULL) CloseHandle(ready);
  if (self_ != NULL) CloseHandle(self_);
  if (!ok) EndSleepers(s);
  return ok;
}

// The number of processes the task list sees now.
uint32_t TaskCount(void) {
  uint32_t count = 0;
  free(PlatDefault()->getTaskList(&count));
  return count;
}

// The task list beside the one native process query that is its floor.
std::vector<uint8_t> s_queryBuffer;
// One task list, released again.
void TaskListOnce(void) {
  uint32_t count = 0;
  free(PlatDefault()->getTaskList(&count));
}
// One native process query into a buffer large enough.
void NativeQueryOnce(void) {
  ULONG length = 0;
  PlatDefault()->ntQuerySystemInformation(SystemProcessInformation, s_queryBuffer.data(),
                                          (ULONG)s_queryBuffer.size(), &length);
}

// The way the task list was read before, for comparison: a Toolhelp
// snapshot walked process by process into a growing block.
void ToolhelpWalkOnce(void) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  std::vector<uint8_t> block;
  PROCESSENTRY32 entry;
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    size_t at = block.size();
    block.resize(at + kTaskEntrySize);
    memcpy(&block[at], &entry.th32ProcessID, 4);
    memcpy(&block[at + kTaskNameOffset], entry.szExeFile, kTaskNameSize - 1);
    entry.dwSize = sizeof entry;
  }
  CloseHandle(snapshot);
}

// Sizes the buffer of the native query for the processes of now.
void SizeQueryBuffer(void) {
  ULONG length = 0;
  PlatDefault()->ntQuerySystemInformation(SystemProcessInformation, NULL, 0, &length);
  s_queryBuffer.assign((size_t)length * 2 + 65536, 0);
}

// Times the task list beside one native query, and the Toolhelp walk.
BenchCase& MeasureTaskList(const char* name, int rounds) {
  SizeQueryBuffer();
  TaskListOnce();
  std::vector<double> work, floor, toolhelp;
  for (int i = 0; i < rounds; i++) {
    double t0 = NowUs();
    TaskListOnce();
    double t1 = NowUs();
    NativeQueryOnce();
    double t2 = NowUs();
    ToolhelpWalkOnce();
    double t3 = NowUs();
    work.push_back(t1 - t0);
    floor.push_back(t2 - t1);
    toolhelp.push_back(t3 - t2);
  }
  BenchCase c;
  c.name = name;
  c.work = StatsOf(work);
  c.floor = StatsOf(floor);
  c.floorKind = "one NtQuerySystemInformation(SystemProcessInformation) into a buffer large enough";
  c.calls["ntQuerySystemInformation"] = 1;
  c.extra["processes"] = TaskCount();
  c.extra["toolhelp_walk_us_median"] = StatsOf(toolhelp).median;
  fprintf(s_text, "%-28s %6.0f processes      work %10.1f us (+-%7.1f)  floor %10.1f us  ratio %5.2f"
          "  (Toolhelp walk %.1f us)\n",
          name, c.extra["processes"], c.work.median, c.work.spread, c.floor.median, RatioOf(c),
          c.extra["toolhelp_walk_us_median"]);
  s_report.cases.push_back(c);
  return s_report.cases.back();
}

// A timed pass with n real programs running beside the prefix's own (none:
// the prefix's own alone), its processor reading due as at the default
// interval, and in the same rounds one native process query: the physical
// floor of a pass, which must at least learn which processes run. The
// pass's median over the query's is "passOverProcessQuery".
void MeasureRealPrograms(uint32_t n, int rounds) {
  Sleepers sleepers;
  double t0 = NowUs();
  if (n > 0 && !StartSleepers(n, &sleepers)) {
    fprintf(s_text, "real programs %u: could not be started (see standard error)\n", (unsigned)n);
    return;
  }
  char name[64];
  if (n > 0) {
    fprintf(s_text, "(%u sleepers started in %.1f s)\n", (unsigned)n, (NowUs() - t0) / 1e6);
    snprintf(name, sizeof name, "task list %u programs", (unsigned)n);
    MeasureTaskList(name, rounds);
  }
  SizeQueryBuffer();
  SteadyPasses();  // every program gets its steady row
  snprintf(name, sizeof name, "timed pass %u programs", (unsigned)n);
  BenchCase& c = MeasureBeside(name, rounds, ReadingDue, TimedPass, NativeQueryOnce);
  c.extra["programs"] = n;
  c.extra["processes"] = TaskCount();
  c.extra["process_query_us_median"] = c.extra["beside_us_median"];
  c.extra["passOverProcessQuery"] =
      c.extra["beside_us_median"] > 0 ? c.work.median / c.extra["beside_us_median"] : 0;
  c.floorKind = "every platform call of the pass made bare; the task list is one native process query";
  // The process times advance in clock ticks (10 ms under Wine): the
  // thread's time on the processor, read from the Linux side, is finer.
  auto figure = [&c](const char* name) { return c.extra.count(name) ? c.extra[name] : -1.0; };
  fprintf(s_text, "%-28s wall %10.1f us  agent CPU %10.1f us per pass, %.1f us with the Wine server's"
          " (agent thread %.1f us, %.1f us with the server's)\n",
          "", c.work.median, c.extra["cpu_us_per_run"], figure("cpu_with_wineserver_us_per_run"),
          figure("thread_cpu_us_per_run"), figure("thread_cpu_with_wineserver_us_per_run"));
  fprintf(s_text, "%-28s %.0f processes: one native process query %.1f us, pass over it %.2fx\n", "",
          c.extra["processes"], c.extra["process_query_us_median"], c.extra["passOverProcessQuery"]);
  if (n > 0) {
    EndSleepers(&sleepers);
    TimedPass();  // the rows of the ended programs go
  }
}

// ---- Processor reading --------------------------------------------------------------

DWORD s_benchTick;
// The benchmark's clock of the processor readings, and a counting heap.
DWORD WINAPI BenchTick(void) { return s_benchTick; }
long s_benchAllocations;
void* CountedAlloc(size_t size) {
  s_benchAllocations++;
  return PlatDefault()->memAlloc(size);
}

// Times a processor reading (SampleCpuUsage with a reading due) beside the
// bare native query it makes, and counts the heap blocks it takes.
double MeasureCpuReading(int rounds) {
  CpuUsageState state = {};
  DWORD(WINAPI * passClock)(void) = g_plat.getTickCount;
  g_plat.getTickCount = BenchTick;
  g_plat.memAlloc = CountedAlloc;
  if (InitCpuUsage(&state) != 0) {
    fprintf(stderr, "bench_pass: the processor set-up failed\n");
    exit(1);
  }
  SampleCpuUsage(&state);  // the once-per-load inventory check
  static SYSTEM_PROCESSOR_PERFORMANCE_INFORMATION bare[kCpuMaxProcessors];
  long allocationsBefore = s_benchAllocations;
  int readings = 0;
  std::vector<double> work, floor;
  for (int i = 0; i < rounds; i++) {
    s_benchTick += 60000;  // a minute on, so that every reading is due
    double t0 = NowUs();
    readings += (int)SampleCpuUsage(&state);
    double t1 = NowUs();
    PlatDefault()->ntQuerySystemInformation(SystemProcessorPerformanceInformation, bare, sizeof bare, NULL);
    double t2 = NowUs();
    work.push_back(t1 - t0);
    floor.push_back(t2 - t1);
  }
  double perReading = readings > 0 ? (double)(s_benchAllocations - allocationsBefore) / readings : 0.0;
  BenchCase c;
  c.name = "cpu reading";
  c.work = StatsOf(work);
  c.floor = StatsOf(floor);
  c.floorKind = "one NtQuerySystemInformation(SystemProcessorPerformanceInformation)";
  c.calls["ntQuerySystemInformation"] = 1;
  c.extra["processors"] = CpuProcessorCount();
  c.extra["allocations_per_reading"] = perReading;
  fprintf(s_text, "%-28s %6d processors     work %10.1f us (+-%7.1f)  floor %10.1f us  ratio %5.2f  "
          "allocations per reading %.2f\n",
          "cpu reading", (int)CpuProcessorCount(), c.work.median, c.work.spread, c.floor.median,
          RatioOf(c), perReading);
  s_report.cases.push_back(c);
  FreeCpuUsage(&state);
  g_plat.getTickCount = passClock;
  g_plat.memAlloc = PlatDefault()->memAlloc;
  return perReading;
}

// ---- Volumes ----------------------------------------------------------------------

FileSystemState s_volumes;

// One volume collection, the list of the last one freed first as in a pass.
void CollectVolumes(void) {
  FreeFileSystems(&s_volumes);
  if (CollectFileSystems(&s_volumes) != 0) {
    fprintf(stderr, "bench_pass: the volume collection failed\n");
    exit(1);
  }
}

// ---- Goals ------------------------------------------------------------------------

// A goal on a case's ratio of work to floor.
void AddRatioGoal(const BenchCase& c, double goal) {
  char text[64];
  snprintf(text, sizeof text, "work/floor <= %.2f", goal);
  AddGoal(&s_report, s_text, c.name, text, RatioOf(c), RatioOf(c) <= goal);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 50;
  bool json = false, programs = true;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0)
      json = true;
    else if (strcmp(argv[i], "--no-programs") == 0)
      programs = false;
    else if (atoi(argv[i]) > 0)
      rounds = atoi(argv[i]);
    else {
      fprintf(stderr, "usage: bench_pass.exe [rounds] [--json] [--no-programs]\n");
      return 2;
    }
  }
  if (json) s_text = stderr;
  s_report.benchmark = "bench_pass";
  s_report.rounds = rounds;

  // A private HKEY_LOCAL_MACHINE with an empty "SYSTEM".
  HKEY root;
  char path[64];
  snprintf(path, sizeof path, "Software\\tvxmhost-bench\\%lu", GetCurrentProcessId());
  RegDeleteTreeA(HKEY_CURRENT_USER, path);
  RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &root, NULL);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, root);
  s_benchRoot = root;
  RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\tvxmhost-bench", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &s_replayParent,
                  NULL);
  snprintf(s_replayCopy, sizeof s_replayCopy, "%lu-floor", GetCurrentProcessId());
  HKEY system;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &system, NULL);
  RegCloseKey(system);
  g_plat.getTickCount = PassTick;
  FindWineServer();
  if (s_wineServerStat.empty()) fprintf(s_text, "note: the Wine server's processor time cannot be read\n");
  // Reports go nowhere; should a pass report, the call counts show it.
  g_plat.reportError = [](uint32_t, const char*, uint32_t) {};
  g_plat.reportErrorDebug = [](uint32_t, const char*, uint32_t) {};

  fprintf(s_text, "median of %d rounds (+- interquartile spread); floor: the same platform calls made bare\n",
          rounds);
  BenchCase& firstStart = MeasureBeside("start pass, first after load", rounds, AsIfJustLoaded, StartPass);
  BenchCase firstStartCopy = firstStart;
  BenchCase laterStart =
      MeasureBeside("start pass, later", rounds, AsTheEndedWorkerLeftIt, StartPass, NULL, AsTheEndedWorkerLeftIt);
  SteadyPasses();
  // A timed pass as at the default interval, its processor reading due;
  // and for comparison one that finds none due (as the passes of a short
  // interval mostly do).
  BenchCase timed = MeasureBeside("timed pass", rounds, ReadingDue, TimedPass);
  MeasureBeside("timed pass, no processor reading", rounds, NULL, TimedPass);
  BenchCase taskList = MeasureTaskList("task list", rounds);

  int taskRounds = std::max(1, std::min(rounds, 20));
  BenchCase t50 = MeasureTimedPassWithTasks(50, taskRounds);
  BenchCase t500 = MeasureTimedPassWithTasks(500, taskRounds);
  BenchCase t5000 = MeasureTimedPassWithTasks(5000, taskRounds);
  s_report.growth.push_back({"timed pass, 500 -> 5000 tasks", 500, 5000,
                             t500.work.median > 0 ? t5000.work.median / t500.work.median : 0,
                             t500.floor.median > 0 ? t5000.floor.median / t500.floor.median : 0});
  fprintf(s_text, "timed pass growth 500 -> 5000 tasks: work %.2fx, floor %.2fx\n", s_report.growth.back().work,
          s_report.growth.back().floor);
  TimedPass();  // back to the prefix's own programs

  double m500 = MeasureMerge(500, taskRounds);
  double m5000 = MeasureMerge(5000, taskRounds);
  double m50000 = MeasureMerge(50000, std::max(1, std::min(rounds, 5)));
  s_report.growth.push_back({"merge, 500 -> 5000 tasks", 500, 5000, m500 > 0 ? m5000 / m500 : 0, 0});
  s_report.growth.push_back({"merge, 5000 -> 50000 tasks", 5000, 50000, m5000 > 0 ? m50000 / m5000 : 0, 0});
  fprintf(s_text, "merge growth: 500 -> 5000 tasks %.2fx, 5000 -> 50000 tasks %.2fx\n",
          s_report.growth[1].work, s_report.growth[2].work);

  std::vector<BenchCase> realCases;
  {
    int realRounds = std::max(1, std::min(rounds, 10));
    for (uint32_t n : {0u, 50u, 500u}) {
      if (n > 0 && !programs) break;
      size_t before = s_report.cases.size();
      MeasureRealPrograms(n, realRounds);
      for (size_t i = before; i < s_report.cases.size(); i++) realCases.push_back(s_report.cases[i]);
    }
  }

  double clientGrowth = MeasureClientPickup(taskRounds, MeasureBeside, TimedPass, ReadingDue, &s_report, s_text);
  double allocations = MeasureCpuReading(rounds);
  CollectVolumes();
  BenchCase& volumes = MeasureBeside("volumes", rounds, NULL, CollectVolumes);
  (void)volumes;
  FreeFileSystems(&s_volumes);

  fprintf(s_text, "goals (printed, not tested):\n");
  AddRatioGoal(firstStartCopy, kPassGoal);
  AddRatioGoal(laterStart, kPassGoal);
  AddRatioGoal(timed, kPassGoal);
  AddRatioGoal(t50, kPassGoal);
  AddRatioGoal(t500, kPassGoal);
  AddRatioGoal(t5000, kPassGoal);
  for (const BenchCase& c : realCases) AddRatioGoal(c, kPassGoal);
  // Against the physical floor, by the processors this run may use: on
  // one, at most 4.5 times one native process query with the prefix's own
  // processes and 1.2 times with 500 programs more; on two, where each
  // round trip to the Wine server crosses processors, 1.5 times with 500.
  DWORD_PTR processMask = 0, systemMask = 0;
  int processors = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) {
    for (DWORD_PTR m = processMask; m != 0; m &= m - 1) processors++;
  }
  fprintf(s_text, "processors this run may use: %d\n", processors);
  for (const BenchCase& c : realCases) {
    auto over = c.extra.find("passOverProcessQuery");
    auto programsRunning = c.extra.find("programs");
    if (over == c.extra.end() || programsRunning == c.extra.end()) continue;
    bool many = programsRunning->second >= 500;
    double goal = processors == 1 ? (programsRunning->second == 0 ? 4.5 : many ? 1.2 : 0)
                  : processors == 2 && many ? 1.5
                                            : 0;
    if (goal == 0) continue;
    char text[64];
    snprintf(text, sizeof text, "pass/process query <= %.1f", goal);
    AddGoal(&s_report, s_text, c.name + " over one process query", text, over->second, over->second <= goal);
  }
  AddRatioGoal(taskList, kPassGoal);
  // The registry calls a timed pass makes (the README lists them).
  AddGoal(&s_report, s_text, "timed pass registry calls", "<= 70", timed.extra["registry_calls"],
          timed.extra["registry_calls"] <= 70);
  // Unchanged tasks cost what their merge costs, not a row write each.
  AddGoal(&s_report, s_text, "timed pass 5000 tasks over 500 tasks", "<= 2x", s_report.growth[0].work,
          s_report.growth[0].work <= 2.0);
  AddGoal(&s_report, s_text, "merge growth 500 -> 5000 tasks", "<= 14x for 10x the tasks", s_report.growth[1].work,
          s_report.growth[1].work <= 14.0);
  AddGoal(&s_report, s_text, "merge growth 5000 -> 50000 tasks", "<= 14x for 10x the tasks",
          s_report.growth[2].work, s_report.growth[2].work <= 14.0);
  AddGoal(&s_report, s_text, "cpu reading allocations", "0 per reading", allocations, allocations == 0.0);
  AddClientPickupGoal(&s_report, s_text, clientGrowth);

  std::map<std::string, int> skipped = ReplaySkippedKinds();
  for (const auto& kind : skipped)
    fprintf(s_text, "note: %d calls of %s could not be made bare\n", kind.second, kind.first.c_str());
  if (json) fputs(ReportJson(s_report).c_str(), stdout);

  FreeHostLists(&g_HostContext.data);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, NULL);
  RegCloseKey(root);
  RegDeleteTreeA(HKEY_CURRENT_USER, path);
  RegDeleteTreeA(s_replayParent, s_replayCopy);
  RegDeleteKeyA(s_replayParent, s_replayCopy);
  RegCloseKey(s_replayParent);
  return 0;
}
