// A simulated month: 43200 timed passes at the default 60 s interval on the
// in-memory registry, with the tick count wrapping once half-way. Between
// passes monitored and other programs start and stop, fixed drives appear
// and vanish, client files arrive, generic trap texts, user traps and client
// removals come in, and the processors' times move on. After every pass the
// program list must be sorted, unique and in the states the merge allows;
// the stored rows of programs, volumes and processors must be exactly the
// lists; every trap a transition of a monitored program calls for must have
// been raised once, in row order, with its alternating trailing space; the
// client table must hold exactly the rows that the files and removals left;
// and heap blocks and handles must be back to what the lists hold.
//
// Seeded: TVX_MONTH_SEED sets the random seed (printed at the start), so that a
// failure reproduces; TVX_MONTH_PASSES shortens or lengthens the run.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>

#include "../cpu/cpu_fixture.h"
#include "../filesys/drive_fakes.h"
#include "../mibstatus/fake_manager.h"
#include "clients/clients.h"
#include "contract/clients.h"
#include "contract/settings.h"
#include "contract/setdata.h"
#include "contract/software.h"
#include "cpu/cpu.h"
#include "filesys/filesys.h"
#include "frame/setdata.h"
#include "frame/shared.h"
#include "hoststart.h"
#include "identity/identity.h"
#include "memregistry.h"
#include "mibstatus/mibstatus.h"
#include "proof_world.h"
#include "software/software.h"

namespace {

#define COMPONENT "SYSTEM\\TarvexHost\\Host\\Component"
#define CLIENTS_TABLE "SYSTEM\\TarvexPermanent\\Host\\Component\\Clients\\Table"

// The monitored programs, in the order and case the setting lists them, and
// their flags.
const struct {
  const char* name;
  char flags;
} kMonitored[] = {{"alpha.exe", '3'}, {"beta.exe", '1'}, {"delta.exe", '2'},
                  {"epsilon.exe", '9'}, {"gamma.exe", '3'}};

// Every "TrapData" written below the process trap key, in order.
std::vector<std::string> s_processTraps;
LONG(WINAPI* s_nextSetValue)(HKEY, LPCSTR, DWORD, DWORD, const BYTE*, DWORD);

// Records a process trap after it is written.
LONG WINAPI RecordProcessTrap(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                              DWORD size) {
  LONG status = s_nextSetValue(key, name, reserved, type, data, size);
  if (name != NULL && strcmp(name, "TrapData") == 0 && size == kTrapDataSize) {
    // Process traps and generic traps share the value name: tell them apart
    // by the stored copy.
    MemValue stored;
    if (MemRead(COMPONENT "\\SoftwareRunningTrap", "TrapData", &stored) &&
        stored.bytes == std::vector<uint8_t>(data, data + size))
      s_processTraps.push_back(std::string((const char*)data, strnlen((const char*)data, size)));
  }
  return status;
}

// The host mutex of set requests and user traps: always there and free.
const HANDLE kFakeHostMutex = (HANDLE)(uintptr_t)0x70A0;

class MonthTest : public ProofWorld {
 protected:
  void SetUp() override {
    ProofWorld::SetUp();
    UseMemoryRegistry();
    s_nextSetValue = g_plat.regSetValueEx;
    g_plat.regSetValueEx = RecordProcessTrap;
    g_plat.openMutex = [](DWORD, BOOL, LPCSTR) -> HANDLE { return kFakeHostMutex; };
    auto wait = g_plat.waitForSingleObject;
    s_wait = wait;
    g_plat.waitForSingleObject = [](HANDLE h, DWORD ms) -> DWORD {
      return h == kFakeHostMutex ? WAIT_OBJECT_0 : s_wait(h, ms);
    };
    g_plat.releaseMutex = [](HANDLE h) -> BOOL { return h == kFakeHostMutex; };
    s_close = g_plat.closeHandle;
    g_plat.closeHandle = [](HANDLE h) -> BOOL { return h == kFakeHostMutex ? TRUE : s_close(h); };
    HookPlatform();
  }
  void TearDown() override {
    memset(&g_shared, 0, sizeof g_shared);
    ProofWorld::TearDown();
  }

  static inline DWORD(WINAPI* s_wait)(HANDLE, DWORD);
  static inline BOOL(WINAPI* s_close)(HANDLE);
};

// The model of what the host holds.
struct ClientModel {
  std::string name;
  int guid;  // 1-based number of its GUID
};

// The GUID text of client GUID number n.
std::string GuidHex(int n) {
  char text[40];
  snprintf(text, sizeof text, "%032X", n);
  return text;
}

// Client names match without regard to case, as a removal compares them.
bool SameNameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (toupper((unsigned char)a[i]) != toupper((unsigned char)b[i])) return false;
  return true;
}

TEST_F(MonthTest, AMonthOfPasses) {
  uint64_t seed = getenv("TVX_MONTH_SEED") ? strtoull(getenv("TVX_MONTH_SEED"), NULL, 0)
                                           : (uint64_t)GetTickCount64() ^ GetCurrentProcessId();
  int passes = getenv("TVX_MONTH_PASSES") ? atoi(getenv("TVX_MONTH_PASSES")) : 43200;
  printf("[ proof    ] month: seed %llu (TVX_MONTH_SEED=%llu reproduces it), %d passes\n",
         (unsigned long long)seed, (unsigned long long)seed, passes);
  std::mt19937_64 rng(seed);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  auto pick = [&](int n) { return (int)(rng() % (uint64_t)n); };

  // The host's settings and another agent's records.
  MemWrite(TVX_HOST_SETTINGS_KEY, "HostFlags", REG_DWORD, "\1\0\0\0", 4);
  MemWrite(TVX_HOST_SETTINGS_KEY, "ClientIni", REG_SZ, "1", 2);
  std::string procMon;
  for (const auto& m : kMonitored) procMon += std::string(1, m.flags) + m.name + '\0';
  procMon += '\0';
  MemWrite(TVX_SERVICE_PARAMETERS_KEY, "ProcMon", REG_MULTI_SZ, procMon.data(), procMon.size());
  const uint8_t mibStats[8] = {3, 2, 0, 0, 60, 0, 0, 0};
  MemWrite("SYSTEM\\TarvexHost\\Storage", "MibStats", REG_BINARY, mibStats, 8);
  MemWrite("SYSTEM", "", REG_NONE, "", 0);

  // The world: programs, drives, clients.
  std::vector<std::string> programs;
  for (const auto& m : kMonitored) programs.push_back(m.name);
  for (int i = 0; i < 24; i++) {
    char name[32];
    snprintf(name, sizeof name, "prog%02d.exe", i);
    programs.push_back(name);
  }
  std::set<std::string> running = {"prog00.exe", "alpha.exe"};
  struct DriveSlot {
    const char* root;
    bool present;
  } fixed[] = {{"C:\\", true}, {"D:\\", true}, {"F:\\", false}, {"G:\\", true}};
  const char* computerNames[] = {"ADMIN0", "ADMIN1", "ADMIN2", "ADMIN3", "ADMIN4", "ADMIN5"};
  std::vector<ClientModel> clients;
  std::string genericTrap(255, '\0');

  g_native.tick = (DWORD)(0x100000000ull - 15ull * 86400000ull);  // wraps after 15 days
  ResetProcessTrapState();
  ResetDriveErrorMemory();
  ResetMibStatusState();
  g_mibSnmpSkip = 0;
  ResetClientReports();
  ResetCpuInventoryCheck();
  memset(&g_shared, 0, sizeof g_shared);
  g_firstPassFlag = 0;
  FreshDataArea(&context_.data);
  PlatForgetLive();
  ASSERT_EQ(StartPasses(&context_), 0u);
  g_shared.SharedState = kStateRunning;
  std::map<std::string, int> baseline = PlatLive();
  baseline.erase("heap");

  // State per monitored program as the model sees it; the trap toggle.
  std::map<std::string, uint8_t> monitoredState;
  for (const auto& m : kMonitored) monitoredState[m.name] = 0;
  bool spaceNext = true;
  int trapsRaised = 0, filesDropped = 0, removals = 0, setTexts = 0, wrapPass = -1;
  uint32_t busy[2] = {25, 50};

  for (int pass = 1; pass <= passes; pass++) {
    // ---- The world moves on ----
    for (const std::string& p : programs) {
      if (chance(0.02)) {
        if (running.count(p)) running.erase(p);
        else running.insert(p);
      }
    }
    std::vector<std::string> tasks(running.begin(), running.end());
    tasks.push_back("services.exe");
    if (chance(0.2) && !tasks.empty()) tasks.push_back(tasks[pick((int)tasks.size())]);  // two instances
    for (std::string& t : tasks) {
      if (chance(0.05)) std::transform(t.begin(), t.end(), t.begin(), ::toupper);  // as Windows names it
    }
    std::shuffle(tasks.begin(), tasks.end(), rng);
    Running(tasks);
    for (DriveSlot& d : fixed) {
      if (d.root[0] != 'C' && chance(0.01)) d.present = !d.present;
    }
    g_drives.drives.clear();
    for (const DriveSlot& d : fixed) {
      if (d.present) g_drives.drives.push_back(Fixed(d.root, "VOL", "NTFS", 8, 512, 1000 + pass % 7, 9000));
      if (d.root[0] == 'D') g_drives.drives.push_back(OfType("E:\\", DRIVE_CDROM));
    }
    if (chance(0.01)) {
      ClientModel c = {computerNames[pick(6)], 1 + pick(8)};
      DropClientFile("drop" + std::to_string(pass) + ".ini", c.name, GuidHex(c.guid));
      bool found = false;
      for (ClientModel& row : clients) {
        if (row.guid == c.guid) {
          row.name = c.name;
          found = true;
        }
      }
      if (!found) clients.push_back(c);
      filesDropped++;
    }
    uint32_t previousTick = g_native.tick;
    for (int i = 0; i < 2; i++) {
      if (chance(0.1)) busy[i] = (uint32_t)pick(101);
    }
    g_native.tick += 60000;
    for (int i = 0; i < 2; i++) Advance((uint32_t)i, kMinute, kMinute * busy[i] / 100);
    if (g_native.tick < previousTick) wrapPass = pass;

    // ---- The pass ----
    s_processTraps.clear();
    ClearReports();
    ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u) << "pass " << pass;
    SCOPED_TRACE(testing::Message() << "pass " << pass << " of seed " << seed);

    // ---- The program list ----
    std::vector<const SoftwareNode*> nodes;
    for (const SoftwareNode* n = context_.data.softwareList; n; n = n->next) nodes.push_back(n);
    std::set<std::string> expectedNames(running.begin(), running.end());
    expectedNames.insert("services.exe");
    for (const auto& m : kMonitored) expectedNames.insert(m.name);
    std::vector<std::string> expected(expectedNames.begin(), expectedNames.end());
    ASSERT_EQ(nodes.size(), expected.size());
    std::vector<std::string> expectedTraps;
    for (size_t i = 0; i < nodes.size(); i++) {
      const SoftwareRunningRecord& row = nodes[i]->row;
      ASSERT_STREQ(row.name, expected[i].c_str()) << "the list is not the sorted, unique set of names";
      bool isRunning = running.count(row.name) || expected[i] == "services.exe";
      ASSERT_EQ(row.state, isRunning ? 1 : 2) << row.name;
      char flags = 0;
      for (const auto& m : kMonitored)
        if (expected[i] == m.name) flags = m.flags;
      ASSERT_EQ(row.monitorFlags, (uint8_t)flags) << row.name;
      if (flags != 0) {
        uint8_t before = monitoredState[row.name];
        ASSERT_EQ(row.previousState, before) << row.name;
        monitoredState[row.name] = row.state;
        int kinds = flags & 0x0F;
        const char* text = NULL;
        if (row.state != before && row.state == 1 && (kinds == 1 || kinds == 3)) text = "started";
        if (row.state != before && row.state == 2 && (kinds == 2 || kinds == 3)) text = "stopped";
        if (text != NULL) {
          expectedTraps.push_back(std::string("Process ") + row.name + " has " + text + "." +
                                  (spaceNext ? " " : ""));
          spaceNext = !spaceNext;
        }
      }
      // The stored row is the node, at its position.
      char valueName[32];
      snprintf(valueName, sizeof valueName, "SoftwareRunning%03X", (unsigned)i);
      MemValue stored;
      ASSERT_TRUE(MemRead(COMPONENT "\\SoftwareRunning", valueName, &stored)) << valueName;
      ASSERT_EQ(row.index, (uint32_t)i);
      ASSERT_TRUE(stored.bytes == std::vector<uint8_t>((const uint8_t*)&row, (const uint8_t*)&row + sizeof row))
          << valueName;
    }
    ASSERT_EQ(MemValues(COMPONENT "\\SoftwareRunning").size(), nodes.size()) << "stale program rows";
    ASSERT_EQ(s_processTraps, expectedTraps) << "the traps of this pass";
    trapsRaised += (int)expectedTraps.size();

    // ---- Volumes and processors: rows exactly the lists ----
    std::vector<std::string> roots;
    for (const DriveSlot& d : fixed)
      if (d.present) roots.push_back(std::string(d.root, 2));
    size_t v = 0;
    for (const FileSystemNode* f = context_.data.fileSystems.head; f; f = f->next, v++) {
      ASSERT_LT(v, roots.size());
      ASSERT_EQ(std::string(f->row.description, 2), roots[v]);
      char valueName[32];
      snprintf(valueName, sizeof valueName, "FileSystem%03X", (unsigned)v);
      MemValue stored;
      ASSERT_TRUE(MemRead(COMPONENT "\\FileSystem", valueName, &stored)) << valueName;
      ASSERT_TRUE(stored.bytes ==
                  std::vector<uint8_t>((const uint8_t*)&f->row, (const uint8_t*)&f->row + sizeof f->row));
    }
    ASSERT_EQ(v, roots.size());
    ASSERT_EQ(MemValues(COMPONENT "\\FileSystem").size(), roots.size()) << "stale volume rows";
    size_t p = 0;
    for (const CpuUsageRow* r = context_.data.cpu.head; r; r = r->next, p++) {
      char valueName[32];
      snprintf(valueName, sizeof valueName, "CPUUsage%03X", (unsigned)p);
      MemValue stored;
      ASSERT_TRUE(MemRead(COMPONENT "\\CPUUsage", valueName, &stored));
      ASSERT_TRUE(stored.bytes ==
                  std::vector<uint8_t>((const uint8_t*)&r->value, (const uint8_t*)&r->value + sizeof r->value));
      // A reading every minute, also across the wrap of the tick count.
      ASSERT_EQ(r->value.utilisation[0], busy[p]) << "processor " << p;
      if (pass >= 60) {
        ASSERT_NE(r->value.utilisation[3], kCpuFigureNotAvailable);
      }
    }
    ASSERT_EQ(p, 2u);

    // ---- Between passes: set requests, user traps, client removals ----
    if (chance(0.02)) {
      std::string text(pick(300), 'x');
      for (char& c : text) c = (char)(' ' + pick(95));
      SetRequestValue value = {kAsnOctetString, {0, 0, 0}, (const uint8_t*)text.data(),
                               (uint32_t)text.size(), 0};
      ASSERT_EQ(SubServiceSetData(kSetGenericTrapText, NULL, &value), (uint32_t)kSetResultDone);
      genericTrap.assign(255, '\0');
      genericTrap.replace(0, std::min<size_t>(255, text.size()), text.substr(0, 255));
      ASSERT_EQ(std::string(g_shared.trapText, 256), genericTrap + '\0');
      setTexts++;
    }
    if (chance(0.01)) {
      std::string text = "user trap " + std::to_string(pass);
      ASSERT_EQ(sendTvxUserTrap(text.c_str()), 0u);
      genericTrap.assign(255, '\0');
      genericTrap.replace(0, text.size(), text);
      setTexts++;
    }
    if (chance(0.004)) {
      std::string name = computerNames[pick(6)];
      if (chance(0.5)) std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      SetRequestValue value = {kAsnOctetString, {0, 0, 0}, (const uint8_t*)name.data(),
                               (uint32_t)name.size(), 0};
      ASSERT_EQ(SubServiceSetData(kSetRemoveClient, NULL, &value), (uint32_t)kSetResultDone);
      clients.erase(std::remove_if(clients.begin(), clients.end(),
                                   [&](const ClientModel& c) { return SameNameIgnoringCase(c.name, name); }),
                    clients.end());
      removals++;
    }
    MemValue trap;
    ASSERT_TRUE(MemRead(COMPONENT "\\GenericTrap", "TrapData", &trap));
    ASSERT_EQ(std::string(trap.bytes.begin(), trap.bytes.end()), genericTrap) << "whole trap text";

    // ---- The client table: exactly the model's rows ----
    auto rows = MemValues(CLIENTS_TABLE);
    ASSERT_EQ(rows.size(), clients.size()) << "client rows";
    ASSERT_EQ(g_shared.clientCount, (uint32_t)clients.size()) << "client count";
    for (size_t i = 0; i < rows.size(); i++) {
      const ClientRow* row = (const ClientRow*)rows[i].second.bytes.data();
      ASSERT_EQ(rows[i].second.bytes.size(), sizeof(ClientRow));
      char valueName[32];
      snprintf(valueName, sizeof valueName, "ClientTable%03X", (unsigned)i);
      ASSERT_EQ(rows[i].first, valueName);
      ASSERT_EQ(row->index, (uint32_t)i);
      ASSERT_STREQ(row->computerName, clients[i].name.c_str());
      ASSERT_EQ(row->guid[15], (uint8_t)clients[i].guid);
    }

    // ---- Nothing kept beyond the lists ----
    std::map<std::string, int> live = PlatLive();
    ASSERT_EQ(live["heap"], ListBlocks(&context_.data)) << "heap blocks beyond the lists";
    live.erase("heap");
    ASSERT_EQ(live, baseline) << "handles beyond the start's";
    ASSERT_EQ(MemOpenHandles(), 0) << "registry keys left open";
    ASSERT_TRUE(Reports().empty()) << std::hex << Reports()[0].code;
    if (HasFatalFailure()) return;
  }
  printf("[ proof    ] month: %d passes, tick count wrapped before pass %d, %d process traps, "
         "%d client files, %d removals, %d trap texts\n",
         passes, wrapPass, trapsRaised, filesDropped, removals, setTexts);
  if (passes >= 43200) {
    EXPECT_GT(wrapPass, 0);
  }
}

}  // namespace
