// Times the start pass (InitHostData and the first refresh pass) and a timed
// refresh pass beside the bare registry calls that they make, replayed
// straight against the registry, and prints both figures and their ratio.
// The difference is what the agent itself costs on top of the registry.
// A processor reading is timed beside the one native query it makes, with
// the heap blocks it takes per reading.
// The volume collection is timed the same way beside its bare drive calls.
//
// Runs in a private HKEY_LOCAL_MACHINE, so it leaves the real store alone.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "frame/control.h"
#include "frame/hostctx.h"
#include "cpu/cpu.h"
#include "filesys/filesys.h"
#include "platform/platform.h"
#include "software/software.h"

namespace {

// One recorded registry call, failed ones included. Keys are numbered in the
// order they were returned; 0 is HKEY_LOCAL_MACHINE, -1 a key that did not
// open.
enum Op { kOpen, kOpenEx, kCreate, kQuery, kSet, kClose, kDelete };
struct Call {
  Op op;
  int key;
  int result;  // number of the key opened or created
  std::string text;
  DWORD type;
  DWORD size;
  DWORD options;
  REGSAM access;
};

std::vector<Call> s_calls;
std::vector<HKEY> s_keys;  // recorded key numbers to live handles
// Keys the pass used without opening them (predefined keys): their numbers
// stand for the same handles in the replay.
std::vector<std::pair<int, HKEY>> s_predefined;

int KeyNumber(HKEY key) {
  for (size_t i = 0; i < s_keys.size(); i++) {
    if (s_keys[i] == key) return (int)i;
  }
  s_keys.push_back(key);
  s_predefined.push_back({(int)s_keys.size() - 1, key});
  return (int)s_keys.size() - 1;
}

int NewKey(HKEY key) {
  s_keys.push_back(key);
  return (int)s_keys.size() - 1;
}

LONG WINAPI RecOpen(HKEY k, LPCSTR s, PHKEY r) {
  LONG status = PlatDefault()->regOpenKey(k, s, r);
  s_calls.push_back({kOpen, KeyNumber(k), status == 0 ? NewKey(*r) : -1, s ? s : "", 0, 0, 0, 0});
  return status;
}
LONG WINAPI RecOpenEx(HKEY k, LPCSTR s, DWORD o, REGSAM a, PHKEY r) {
  LONG status = PlatDefault()->regOpenKeyEx(k, s, o, a, r);
  s_calls.push_back({kOpenEx, KeyNumber(k), status == 0 ? NewKey(*r) : -1, s ? s : "", 0, 0, o, a});
  return status;
}
LONG WINAPI RecCreate(HKEY k, LPCSTR s, DWORD z, LPSTR c, DWORD o, REGSAM a,
                      LPSECURITY_ATTRIBUTES sa, PHKEY r, LPDWORD d) {
  LONG status = PlatDefault()->regCreateKeyEx(k, s, z, c, o, a, sa, r, d);
  s_calls.push_back({kCreate, KeyNumber(k), status == 0 ? NewKey(*r) : -1, s, 0, 0, o, a});
  return status;
}
LONG WINAPI RecQuery(HKEY k, LPCSTR n, LPDWORD z, LPDWORD t, LPBYTE d, LPDWORD s) {
  DWORD size = s ? *s : 0;
  s_calls.push_back({kQuery, KeyNumber(k), -1, n ? n : "", 0, size, 0, 0});
  return PlatDefault()->regQueryValueEx(k, n, z, t, d, s);
}
LONG WINAPI RecSet(HKEY k, LPCSTR n, DWORD z, DWORD t, const BYTE* d, DWORD s) {
  s_calls.push_back({kSet, KeyNumber(k), -1, n ? n : "", t, s, 0, 0});
  return PlatDefault()->regSetValueEx(k, n, z, t, d, s);
}
LONG WINAPI RecClose(HKEY k) {
  s_calls.push_back({kClose, KeyNumber(k), -1, "", 0, 0, 0, 0});
  return PlatDefault()->regCloseKey(k);
}
LONG WINAPI RecDelete(HKEY k, LPCSTR s) {
  s_calls.push_back({kDelete, KeyNumber(k), -1, s, 0, 0, 0, 0});
  return PlatDefault()->regDeleteKey(k, s);
}

void Record(bool on) {
  const PlatformTable* real = PlatDefault();
  g_plat.regOpenKey = on ? RecOpen : real->regOpenKey;
  g_plat.regOpenKeyEx = on ? RecOpenEx : real->regOpenKeyEx;
  g_plat.regCreateKeyEx = on ? RecCreate : real->regCreateKeyEx;
  g_plat.regQueryValueEx = on ? RecQuery : real->regQueryValueEx;
  g_plat.regSetValueEx = on ? RecSet : real->regSetValueEx;
  g_plat.regCloseKey = on ? RecClose : real->regCloseKey;
  g_plat.regDeleteKey = on ? RecDelete : real->regDeleteKey;
}

// Makes the recorded calls again, straight against the registry.
void Replay(const std::vector<Call>& calls) {
  static std::vector<uint8_t> buffer(65536, 0);
  std::vector<HKEY> keys(calls.size() * 2 + 2, (HKEY)NULL);
  keys[0] = HKEY_LOCAL_MACHINE;
  for (const auto& p : s_predefined) keys[p.first] = p.second;
  HKEY failed = NULL;
  for (const Call& c : calls) {
    HKEY* result = c.result >= 0 ? &keys[c.result] : &failed;
    HKEY parent = keys[c.key];
    switch (c.op) {
      case kOpen:
        RegOpenKeyA(parent, c.text.c_str(), result);
        break;
      case kOpenEx:
        RegOpenKeyExA(parent, c.text.c_str(), c.options, c.access, result);
        break;
      case kCreate:
        RegCreateKeyExA(parent, c.text.c_str(), 0, NULL, c.options, c.access, NULL, result,
                        NULL);
        break;
      case kQuery: {
        DWORD size = std::min<DWORD>(c.size, (DWORD)buffer.size());
        DWORD type;
        RegQueryValueExA(parent, c.text.c_str(), NULL, &type, buffer.data(), &size);
        break;
      }
      case kSet:
        RegSetValueExA(parent, c.text.c_str(), 0, c.type, buffer.data(),
                       std::min<DWORD>(c.size, (DWORD)buffer.size()));
        break;
      case kClose:
        RegCloseKey(parent);
        break;
      case kDelete:
        RegDeleteKeyA(parent, c.text.c_str());
        break;
    }
  }
}

double Now(void) {
  LARGE_INTEGER t, f;
  QueryPerformanceCounter(&t);
  QueryPerformanceFrequency(&f);
  return (double)t.QuadPart * 1e6 / (double)f.QuadPart;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The medians, in microseconds, of a piece of the agent's work and of the
// bare calls it makes.
struct Beside {
  double work;
  double bare;
  double Ratio() const { return bare > 0 ? work / bare : 0.0; }
};

// Runs work and then bare, rounds times in turn, each timed on its own.
template <typename Work, typename Bare>
Beside TimeBeside(int rounds, Work work, Bare bare) {
  std::vector<double> workTimes, bareTimes;
  for (int i = 0; i < rounds; i++) {
    double t0 = Now();
    work();
    double t1 = Now();
    bare();
    double t2 = Now();
    workTimes.push_back(t1 - t0);
    bareTimes.push_back(t2 - t1);
  }
  return Beside{Median(workTimes), Median(bareTimes)};
}

// The registry calls that one run of pass makes, recorded for the replay.
std::vector<Call> RecordCalls(void (*pass)(void)) {
  s_calls.clear();
  s_keys.clear();
  s_predefined.clear();
  s_keys.push_back(HKEY_LOCAL_MACHINE);
  Record(true);
  pass();
  Record(false);
  return s_calls;
}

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

void TimedPass(void) { RefreshHostData(&g_HostContext.data, kPassTimed); }

// Times one kind of pass and the replay of its registry calls.
void Measure(const char* name, void (*pass)(void), int rounds) {
  std::vector<Call> calls = RecordCalls(pass);
  Beside t = TimeBeside(rounds, pass, [&] { Replay(calls); });
  printf("%-12s %5zu registry calls  pass %9.1f us  bare calls %9.1f us  ratio %5.2f\n", name,
         calls.size(), t.work, t.bare, t.Ratio());
}

// ---- Processor reading ------------------------------------------------------

DWORD s_benchTick;
DWORD WINAPI BenchTick(void) { return s_benchTick; }
long s_benchAllocations;
void* CountedAlloc(size_t size) {
  s_benchAllocations++;
  return PlatDefault()->memAlloc(size);
}

// Times a processor reading (SampleCpuUsage with a reading due) beside the
// bare native query it makes, and counts the heap blocks it takes.
void MeasureCpuReading(int rounds) {
  CpuUsageState state = {};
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
  // Each round's tick is a minute on, so that every reading is due.
  Beside t = TimeBeside(
      rounds,
      [&] {
        s_benchTick += 60000;
        readings += (int)SampleCpuUsage(&state);
      },
      [&] {
        PlatDefault()->ntQuerySystemInformation(SystemProcessorPerformanceInformation, bare, sizeof bare, NULL);
      });
  printf("%-12s %5d processors      reading %6.1f us  bare query %6.1f us  ratio %5.2f  "
         "allocations per reading %.2f\n",
         "cpu reading", (int)CpuProcessorCount(), t.work, t.bare, t.Ratio(),
         readings > 0 ? (double)(s_benchAllocations - allocationsBefore) / readings : 0.0);
  FreeCpuUsage(&state);
  g_plat.getTickCount = PlatDefault()->getTickCount;
  g_plat.memAlloc = PlatDefault()->memAlloc;
}

// The volume collection (the list of the last one freed first, as every
// pass does) beside the bare platform calls it makes: the drive strings, the
// type of every drive, and the volume information and free space of each
// fixed drive.
FileSystemState s_volumes;

void CollectVolumes(void) {
  FreeFileSystems(&s_volumes);
  if (CollectFileSystems(&s_volumes) != 0) {
    fprintf(stderr, "bench_pass: the volume collection failed\n");
    exit(1);
  }
}

int BareVolumeCalls(void) {
  char drives[256] = {0};
  DWORD length = GetLogicalDriveStringsA(255, drives);
  int fixed = 0;
  for (const char* root = drives; root < drives + length && *root != 0; root += strlen(root) + 1) {
    if (GetDriveTypeA(root) != DRIVE_FIXED) continue;
    char label[80] = "", name[80] = "";
    DWORD a, b, c, d;
    if (GetVolumeInformationA(root, label, sizeof label, NULL, NULL, NULL, name, sizeof name)) {
      GetDiskFreeSpaceA(root, &a, &b, &c, &d);
    }
    fixed++;
  }
  return fixed;
}

void MeasureVolumes(int rounds) {
  CollectVolumes();
  int rows = 0;
  for (FileSystemNode* n = s_volumes.head; n != NULL; n = n->next) rows++;
  int fixed = BareVolumeCalls();
  Beside t = TimeBeside(rounds, CollectVolumes, BareVolumeCalls);
  printf("%-12s %5d fixed drives    collect %6.1f us  bare calls %9.1f us  ratio %5.2f\n", "volumes",
         rows, t.work, t.bare, t.Ratio());
  if (rows != fixed) printf("  (the bare calls found %d fixed drives)\n", fixed);
  FreeFileSystems(&s_volumes);
}

// ---- Running software ---------------------------------------------------------
// The collector merges a task list of n tasks into its list and stores n
// rows; timed beside the registry calls of that store made bare.

std::vector<uint8_t> s_taskTemplate;  // the block every GetTaskList hands out
SoftwareNode* s_softwareList;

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
    char* name = (char*)&s_taskTemplate[(size_t)j * kTaskEntrySize + kTaskNameOffset];
    memset(name, 0, kTaskNameSize);
    snprintf(name, kTaskNameSize, "%sProgram%05u.exe", i % 3 == 0 ? "Svc" : "app", i);
  }
}

void* BenchTaskList(uint32_t* count) {
  *count = (uint32_t)(s_taskTemplate.size() / kTaskEntrySize);
  void* block = malloc(s_taskTemplate.empty() ? 1 : s_taskTemplate.size());
  if (block != NULL && !s_taskTemplate.empty()) memcpy(block, s_taskTemplate.data(), s_taskTemplate.size());
  return block;
}

void SoftwarePass(void) {
  if (CollectRunningSoftware(&s_softwareList) != 0) {
    fprintf(stderr, "bench_pass: the running-software pass failed\n");
    exit(1);
  }
}

// Times the collection and store of n tasks in steady state (every program
// already in the list) and the replay of the store's registry calls.
// Returns the median time of the pass in microseconds.
double MeasureSoftware(uint32_t n, int rounds) {
  MakeTaskTemplate(n);
  g_plat.getTaskList = BenchTaskList;
  FreeSoftwareList(&s_softwareList);
  SoftwarePass();

  std::vector<Call> calls = RecordCalls(SoftwarePass);
  Beside t = TimeBeside(rounds, SoftwarePass, [&] { Replay(calls); });
  printf("software %4u tasks %5zu registry calls  pass %9.1f us  bare calls %9.1f us  ratio %5.2f\n",
         (unsigned)n, calls.size(), t.work, t.bare, t.Ratio());
  FreeSoftwareList(&s_softwareList);
  g_plat.getTaskList = PlatDefault()->getTaskList;
  return t.work;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 50;
  if (rounds < 1) rounds = 1;
  // A private HKEY_LOCAL_MACHINE with an empty "SYSTEM".
  HKEY root;
  char path[64];
  snprintf(path, sizeof path, "Software\\tvxmhost-bench\\%lu", GetCurrentProcessId());
  RegDeleteTreeA(HKEY_CURRENT_USER, path);
  RegCreateKeyExA(HKEY_CURRENT_USER, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &root, NULL);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, root);
  HKEY system;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM", 0, NULL, 0, KEY_ALL_ACCESS, NULL, &system, NULL);
  RegCloseKey(system);
  g_plat.reportError = [](uint32_t, const char*, uint32_t) {};
  g_plat.reportErrorDebug = [](uint32_t, const char*, uint32_t) {};

  printf("median of %d rounds, each pass beside the same registry calls made bare\n", rounds);
  Measure("start pass", StartPass, rounds);
  Measure("timed pass", TimedPass, rounds);
  MeasureCpuReading(rounds);
  MeasureVolumes(rounds);

  // Running software: the store within 1.3x of its bare calls, and 10x the
  // tasks within 12x the time.
  int softwareRounds = rounds < 20 ? rounds : 20;
  printf("running software, median of %d rounds: collect and store through the platform table\n"
         "(goal: ratio up to 1.30; 10x the tasks in at most 12x the time)\n",
         softwareRounds);
  MeasureSoftware(50, softwareRounds);
  double t500 = MeasureSoftware(500, softwareRounds);
  double t5000 = MeasureSoftware(5000, softwareRounds);
  printf("software growth 500 -> 5000 tasks: %.2fx the time for 10x the tasks\n",
         t500 > 0 ? t5000 / t500 : 0.0);

  FreeHostLists(&g_HostContext.data);
  RegOverridePredefKey(HKEY_LOCAL_MACHINE, NULL);
  RegCloseKey(root);
  RegDeleteTreeA(HKEY_CURRENT_USER, path);
  return 0;
}
