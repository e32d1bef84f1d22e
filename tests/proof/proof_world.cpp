// The fakes and settings of the proofs' host.
#include "proof_world.h"

#include <stdio.h>
#include <string.h>

#include "../cpu/cpu_fixture.h"
#include "../filesys/drive_fakes.h"
#include "../mibstatus/fake_manager.h"
#include "clients/clients.h"
#include "contract/settings.h"
#include "contract/software.h"
#include "cpu/cpu.h"
#include "filesys/filesys.h"
#include "frame/shared.h"
#include "hoststart.h"
#include "identity/identity.h"
#include "mibstatus/mibstatus.h"
#include "platform/faultmemory.h"
#include "software/software.h"
#include "store/clienttable.h"

namespace {

// Image names that FakeTaskList hands out. They sit at file level because a plain function in the
// platform table cannot reach the fixture; Running replaces them whole.
std::vector<std::string> s_tasks;
LONG s_directoryCounter;

// A malloc'd block of 264-byte task entries, as the utility library hands
// out.
void* FakeTaskList(uint32_t* count) {
  size_t n = s_tasks.size();
  // An empty list still gets room for one entry, so the block does not hang on what calloc returns
  // for a count of zero. The zero fill ends each name shorter than its field; a name that fills
  // the field has no terminator inside it.
  uint8_t* block = (uint8_t*)calloc(n == 0 ? 1 : n, kTaskEntrySize);
  for (size_t i = 0; i < n; i++) {
    uint8_t* entry = block + i * kTaskEntrySize;
    // The id follows from the position: the first three entries get 1000, 1004 and 1008. Two
    // instances of one program thus share a name but not an id.
    uint32_t pid = (uint32_t)(1000 + 4 * i);
    memcpy(entry, &pid, 4);
    memcpy(entry + kTaskNameOffset, s_tasks[i].data(),
           s_tasks[i].size() < (size_t)kTaskNameSize ? s_tasks[i].size() : (size_t)kTaskNameSize);
  }
  *count = (uint32_t)n;
  return block;
}

// Copy of the fixture's dropDirectory_ for FakeExpand, which has no fixture object to ask.
std::string s_dropDirectory;

// The default drop directory expands to the test's own.
DWORD WINAPI FakeExpand(LPCSTR, LPSTR out, DWORD size) {
  // The text to expand is ignored. The result counts the terminator, as the Windows call does: a
  // directory of 20 characters returns 21, even if a smaller buffer cut the text short.
  snprintf(out, size, "%s", s_dropDirectory.c_str());
  return (DWORD)s_dropDirectory.size() + 1;
}

// No NETLOGON share: the default drop directory is used.
NET_API_STATUS NET_API_FUNCTION NoNetlogonShare(LMSTR, LMSTR, DWORD, LPBYTE* buffer) {
  *buffer = NULL;
  return NERR_NetNameNotFound;
}

// The share list: one share, not one of the suite's.
NET_API_STATUS NET_API_FUNCTION FakeShareEnum(LMSTR, DWORD, LPBYTE* buffer, DWORD, LPDWORD entries,
                                              LPDWORD total, LPDWORD) {
  // The record and its name share one block, so one FakeBufferFree releases both. With 2-byte
  // characters, "PUBLIC" and its terminator take 14 of the 16 extra bytes; a longer name needs
  // more room here.
  SHARE_INFO_2* info = (SHARE_INFO_2*)calloc(1, sizeof(SHARE_INFO_2) + 16);
  wchar_t* name = (wchar_t*)(info + 1);
  wcscpy(name, L"PUBLIC");
  info->shi2_netname = name;
  *buffer = (LPBYTE)info;
  *entries = 1;
  *total = 1;
  return NERR_Success;
}
// Takes back the fake share list.
NET_API_STATUS NET_API_FUNCTION FakeBufferFree(LPVOID buffer) {
  free(buffer);
  return NERR_Success;
}

// The pause after each process trap costs no time.
DWORD WINAPI QuickWait(HANDLE handle, DWORD ms) {
  // The handle of the running process is not signalled while it runs, so a real wait would last
  // the full time and then give this same answer. Waits on other handles stay real.
  if (handle == GetCurrentProcess()) return WAIT_TIMEOUT;
  return PlatDefault()->waitForSingleObject(handle, ms);
}

// Removes the drop directory and its files.
void RemoveTree(const std::string& dir) {
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      DeleteFileA((dir + "\\" + name).c_str());
    } while (FindNextFileA(h, &found));
    // The search handle is closed first because an open one can keep the directory from being
    // removed.
    FindClose(h);
  }
  RemoveDirectoryA(dir.c_str());
}

// A key and everything below it, read directly, into the tree.
void ReadKey(HKEY parent, const std::string& path, StoreTree* tree) {
  HKEY key;
  if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  // Naming the path here enters the key even when it has no values, so an empty key still shows up
  // in the tree.
  auto& values = (*tree)[path];
  for (DWORD i = 0;; i++) {
    char name[512];
    DWORD nameLength = sizeof name;
    BYTE data[8192];
    DWORD size = sizeof data;
    DWORD type = 0;
    if (RegEnumValueA(key, i, name, &nameLength, NULL, &type, data, &size) != ERROR_SUCCESS) break;
    values[name] = {type, std::vector<uint8_t>(data, data + size)};
  }
  // Child names are collected first and the key is closed before the descent, so the recursion
  // holds no key open however deep it goes.
  std::vector<std::string> children;
  for (DWORD i = 0;; i++) {
    char name[512];
    DWORD nameLength = sizeof name;
    if (RegEnumKeyExA(key, i, name, &nameLength, NULL, NULL, NULL, NULL) != ERROR_SUCCESS) break;
    children.push_back(name);
  }
  RegCloseKey(key);
  for (const std::string& child : children) {
    ReadKey(parent, path.empty() ? child : path + "\\" + child, tree);
  }
}

}  // namespace

// Shows at most 48 bytes, while the bracketed size is the full one. A REG_DWORD of 1 named
// HostFlags ends in "HostFlags type 4 [4] 01 00 00 00".
std::string Describe(const std::string& key, const std::string& name, const StoredValue& value) {
  std::string text = key + ":" + name + " type " + std::to_string(value.type) + " [" +
                     std::to_string(value.bytes.size()) + "]";
  for (size_t i = 0; i < value.bytes.size() && i < 48; i++) {
    char hex[4];
    snprintf(hex, sizeof hex, " %02X", value.bytes[i]);
    text += hex;
  }
  return text;
}

void ProofWorld::SetUp() {
  ScenarioTest::SetUp();
  char temp[MAX_PATH];
  GetTempPathA(sizeof temp, temp);
  char dir[MAX_PATH];
  // The process id keeps parallel runs apart, and the counter keeps apart the tests within one
  // process.
  snprintf(dir, sizeof dir, "%stvxproof-%lu-%ld", temp, GetCurrentProcessId(),
           (long)InterlockedIncrement(&s_directoryCounter));
  dropDirectory_ = dir;
  s_dropDirectory = dir;
  CreateDirectoryA(dir, NULL);

  // Processors: the fake native interface for the count and the times, the
  // real null device.
  g_native = NativeFake();
  g_native.tick = 5000000;
  UseFakeNative();
  g_plat.ntOpenFile = PlatDefault()->ntOpenFile;
  // The SNMP side, SMBIOS and the web agent's event; the closing of handles
  // is the manager fake's, which passes the real ones on.
  UseFakeManager();
  g_manager.serviceState = SERVICE_RUNNING;
  for (uint32_t object = 1; object <= 3; object++) Answer(2, object, (AsnInteger32)object);
  NoSuchNameAgentAnswers();
  UseFakeDrives();
  g_drives.drives = {Fixed("C:\\", "SYSTEM", "NTFS", 8, 512, 100000, 500000),
                     Fixed("D:\\", "DATA", "NTFS", 16, 512, 300000, 900000),
                     OfType("E:\\", DRIVE_CDROM)};
  g_plat.getTaskList = FakeTaskList;
  g_plat.expandEnvironmentStrings = FakeExpand;
  g_plat.netShareGetInfo = NoNetlogonShare;
  g_plat.netShareEnum = FakeShareEnum;
  g_plat.netApiBufferFree = FakeBufferFree;
  g_plat.waitForSingleObject = QuickWait;
  g_plat.isAppliance = []() { return 0; };
  g_plat.globalMemoryStatusEx = [](LPMEMORYSTATUSEX m) -> BOOL {
    m->dwMemoryLoad = 40;
    m->ullTotalPhys = 8ull << 30;
    m->ullAvailPhys = 5ull << 30;
    m->ullTotalPageFile = 12ull << 30;
    m->ullAvailPageFile = 9ull << 30;
    m->ullTotalVirtual = 128ull << 40;
    m->ullAvailVirtual = 127ull << 40;
    m->ullAvailExtendedVirtual = 0;
    return TRUE;
  };
  // Static, so that the lambdas can use it without a capture; one with a capture would not convert
  // to a plain function pointer. The third field is the weekday and has to agree with the date.
  // Local and system time are equal, as if there were no zone offset.
  static const SYSTEMTIME kNow = {2026, 12, 4, 24, 14, 30, 0, 0};
  g_plat.getLocalTime = [](LPSYSTEMTIME t) { *t = kNow; };
  g_plat.getSystemTime = [](LPSYSTEMTIME t) { *t = kNow; };
  g_plat.uuidCreate = [](UUID* uuid) -> RPC_STATUS {
    // The same bytes every time, so that stored values made from it do not differ between runs.
    memset(uuid, 0x5A, sizeof *uuid);
    return RPC_S_OK;
  };
  s_tasks.clear();
  // The context is static and outlives each test's fixture. Zeroed, it holds no list, so ResetHost
  // and TearDown can free it even if no pass ever ran.
  memset(&context_, 0, sizeof context_);
}

void ProofWorld::NoSuchNameAgentAnswers() {
  g_manager.unscripted.kind = ScriptedAnswer::kErrorStatus;
}

void ProofWorld::TearDown() {
  UnhookPlatform();
  FreeHostLists(&context_.data);
  RemoveTree(dropDirectory_);
  ResetPortProbeState();
  ScenarioTest::TearDown();
}

void ProofWorld::ResetHost() {
  // Must come before the memset of context_ below, which wipes the pointers to these lists.
  FreeHostLists(&context_.data);
  // Deletes the key with everything below it, so HKEY_LOCAL_MACHINE must already be the private
  // one here. The status is ignored, since on a first run there may be nothing to delete.
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SYSTEM");
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE");
  CreateKey("SYSTEM");
  WriteDword(TVX_HOST_SETTINGS_KEY, "HostFlags", 1);  // no real port 23 probe
  WriteString(TVX_HOST_SETTINGS_KEY, "ClientIni", "1");
  // An octal escape takes up to three digits, so the zero before a flag digit is written \000;
  // "\03" would be one character of value 3. The last \0 and the literal's own terminator, which
  // sizeof counts, make the double zero that ends a REG_MULTI_SZ.
  const char procMon[] = "3Alpha.exe\0003Beta.exe\0009Gamma.exe\0";
  WriteValue(TVX_SERVICE_PARAMETERS_KEY, "ProcMon", REG_MULTI_SZ, procMon, sizeof procMon);
  // Another agent of the suite with its own records.
  const uint8_t mibStats[8] = {3, 2, 0, 0, 60, 0, 0, 0};
  std::vector<uint8_t> revisions(3984, 0);
  revisions[0] = 2;
  revisions[1] = 7;
  revisions[2] = 1;
  // Copies the 11 letters without a terminator; the zero-filled vector supplies it.
  memcpy(&revisions[4], "TVXSTOR.DLL", 11);
  WriteValue("SYSTEM\\TarvexHost\\Storage", "MibStats", REG_BINARY, mibStats, sizeof mibStats);
  WriteValue("SYSTEM\\TarvexHost\\Storage", "SoftwareRevisions", REG_BINARY, revisions.data(),
             (DWORD)revisions.size());
  RemoveTree(dropDirectory_);
  CreateDirectoryA(dropDirectory_.c_str(), NULL);

  // These states live outside context_, so clearing the context does not reach them. A collector
  // that gains state of its own needs its reset here, or one run would colour the next.
  ResetPortProbeState();
  ResetProcessTrapState();
  ResetDriveErrorMemory();
  ResetMibStatusState();
  g_mibSnmpSkip = 0;
  ResetClientReports();
  ResetCpuInventoryCheck();
  ForgetStandingFaults();
  g_firstPassFlag = 0;
  g_shared.clientCount = 0;
  memset(&context_, 0, sizeof context_);
  FreshDataArea(&context_.data);
  // Last, so that the live counts start from zero after the cleanup and setup above and show only
  // what the run itself leaves.
  PlatForgetLive();
}

void ProofWorld::Running(const std::vector<std::string>& names) { s_tasks = names; }

void ProofWorld::DropClientFile(const std::string& file, const std::string& computerName,
                                const std::string& guidHex) {
  std::string path = dropDirectory_ + "\\" + file;
  // Binary mode, because the text carries its own \r\n and text mode would turn each \n into
  // another pair. A failed open ends only this function, so the caller goes on unless it checks
  // for the fatal failure.
  FILE* f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::string text = "[ClientData]\r\nComputerName=" + computerName +
                     "\r\nNetworkAddressIP=10.1.2.3\r\nGUID=" + guidHex + "\r\n";
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

void ProofWorld::MinutePasses() {
  // The tick count and the processor times must cover the same minute, or the busy shares would no
  // longer come out at 25 and 50 %. The fake wall clock stays at kNow.
  g_native.tick += 60000;
  Advance(0, kMinute, kMinute / 4);
  Advance(1, kMinute, kMinute / 2);
}

StoreTree ProofWorld::ReadTree() const {
  StoreTree tree;
  // Reads the same two roots that ResetHost clears; a root that does not exist adds no entry.
  ReadKey(HKEY_LOCAL_MACHINE, "SYSTEM", &tree);
  ReadKey(HKEY_LOCAL_MACHINE, "SOFTWARE", &tree);
  return tree;
}

// Counts one block per node: 2 processors, 2 volumes and 5 programs give 9 before the kept blocks.
// The month test compares the sum exactly with the live heap count, so a new list in the data area
// has to be counted here too.
int ProofWorld::ListBlocks(const DataArea* data) {
  int n = 0;
  for (const CpuUsageRow* r = data->cpu.head; r; r = r->next) n++;
  for (const FileSystemNode* f = data->fileSystems.head; f; f = f->next) n++;
  for (const SoftwareNode* s = data->softwareList; s; s = s->next) n++;
  // The merge's block of sort keys and the client table's rows, kept from
  // pass to pass.
  return n + (int)SoftwareKeptBlocks() + (int)ClientTableKeptBlocks();
}
