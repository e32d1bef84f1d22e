// Fault walks over whole passes: the start (the one-time gathering and the
// start pass, and StartAgent's own steps around them), and a timed pass in
// which every collector has work. Each
// failable platform call of the pass is failed alone, once per run; the run
// must not crash, must end with the status and report that the rules of the
// failing step give for that call, must leave no handle and no heap block
// beyond what a clean run keeps, and the next pass without faults must store
// what a clean pass stores.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <set>

#include "contract/events.h"
#include "contract/settings.h"
#include "frame/control.h"
#include "frame/shared.h"
#include "hoststart.h"
#include "../mibstatus/fake_manager.h"
#include "proof_world.h"

namespace {

// ---- What each failing call must give ----------------------------------------

// The collector or writer that a call belongs to, from the call itself or,
// for "SYSTEM" and other shared keys, from the calls after it.
enum Step {
  kUnknown, kOsIdent, kCpu, kIdentity, kOsInfo, kFileSystems, kStoreKeys, kProcMon, kStartStore,
  kClients, kSoftware, kMibStats, kMibStatus, kPortProbe, kClientKeys, kClientStamp, kStoreHeal,
  kPassStamp
};
const char* const kStepNames[] = {"?", "OS identity", "processors", "system identity",
                                  "OSInformation", "file systems", "store keys", "ProcMon",
                                  "start-only values", "client files", "running software",
                                  "MibStats", "MIB status array", "port 23 setting",
                                  "client keys", "client stamp", "store keys check",
                                  "pass stamp"};

bool Has(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }
bool Is(const PlatCall& c, const char* entry) { return strcmp(PlatEntryName(c.entry), entry) == 0; }
// Registry calls, and the name query that checks a store key is no link.
bool IsRegistry(const PlatCall& c) {
  return strncmp(PlatEntryName(c.entry), "reg", 3) == 0 || Is(c, "ntQueryKey");
}

Step OwnStep(const PlatCall& c, bool inInit) {
  const std::string& a = c.arg;
  if (IsRegistry(c)) {
    // The MIB status array reads the suite's records (ours too) with the
    // extended calls; the writers open with RegOpenKeyA.
    // The row keys, deleted through handles opened as links, are never
    // among them.
    // (The start makes them with the other store keys.)
    if (!(inInit && Is(c, "regCreateKeyEx"))) {
      if (Has(a, "FileSystem")) return kFileSystems;
      if (Has(a, "SoftwareRunning")) return kSoftware;
    }
    bool reads = Is(c, "regOpenKeyEx") || Is(c, "regQueryValueEx") || Is(c, "regEnumKeyEx");
    if (reads && (Has(a, "HKLM\\SYSTEM\\TarvexHost") || a == "HKLM\\SYSTEM" || Has(a, "IRC")))
      return kMibStatus;
    // "TarvexHost" itself is opened first by the agents' record scan (the
    // heal of a timed pass opens it before, as a parent of the store keys).
    if (!inInit && Is(c, "regOpenKey") && a == "HKLM\\SYSTEM\\TarvexHost") return kMibStatus;
    if (Has(a, "Services\\SNMP")) return kMibStatus;  // the SNMP service's key
    if (Has(a, "ZqMgHost\\TVXMHOST:HostFlags")) return kPortProbe;
    if (Has(a, "ZqMgHost\\TVXMHOST:ClientIni")) return kClients;
    if (Has(a, "Parameters:ProcMon")) return kProcMon;
    if (Has(a, "Parameters:DefaultClientCommunity")) return kClients;
    if (Has(a, "ZqMgHost")) return kUnknown;  // the value read next tells
    if (inInit && Has(a, "TarvexPermanent")) return kClientKeys;
    if (inInit && Is(c, "regCreateKeyEx") && Has(a, "TarvexHost")) return kStoreKeys;
    if (Has(a, "CPUUsage") || Has(a, "Std_Equip\\Component\\Cpu")) return kCpu;
    if (Has(a, "Tarvex Vistrel Agent") || Has(a, "TVXWebMgmt")) return kIdentity;
    if (Has(a, "CurrentVersion") || Has(a, "ProductOptions")) return kOsIdent;
    if (Has(a, ":OSInformation")) return kOsInfo;
    if (Has(a, "FileSystem")) return kFileSystems;
    if (Has(a, "TarvexPermanent") || Has(a, "ZqMgHost\\TVXMHOST")) return kClients;
    if (Has(a, "ProcMon")) return kProcMon;
    if (Has(a, "SoftwareRunning")) return kSoftware;
    if (Has(a, "Host:PassStamp")) return kPassStamp;
    if (Has(a, "Host:MibStats")) return kMibStats;
    if (Has(a, "Host:SoftwareRevisions") || Has(a, "GenericTrap") ||
        Has(a, "CriticalSoftwareUpdate") || Has(a, "SoftwareVersion") || Has(a, "AppError"))
      return kStartStore;
    if (Has(a, "MibStatusArray") || Has(a, "TarvexHost#") || Has(a, "TarvexHost\\Storage") ||
        Has(a, "IRC"))
      return kMibStatus;
    return kUnknown;
  }
  const char* e = PlatEntryName(c.entry);
  static const struct {
    const char* entry;
    Step step;
  } kByEntry[] = {
      {"ntQuerySystemInformation", kCpu}, {"ntOpenFile", kCpu},
      {"netShareEnum", kIdentity}, {"uuidCreate", kIdentity}, {"globalMemoryStatusEx", kIdentity},
      {"getLogicalDriveStrings", kFileSystems}, {"getVolumeInformation", kFileSystems},
      {"getDiskFreeSpace", kFileSystems}, {"getDiskFreeSpaceEx", kFileSystems},
      {"netShareGetInfo", kClients}, {"expandEnvironmentStrings", kClients},
      {"findFirstFile", kClients}, {"findNextFile", kClients}, {"findClose", kClients},
      {"deleteFile", kClients}, {"inetAddr", kClients}, {"multiByteToWideChar", kClients},
      {"wideCharToMultiByte", kClients},
      {"getTaskList", kSoftware}, {"getModuleHandleEx", kSoftware}, {"findResourceEx", kSoftware},
      {"loadResource", kSoftware}, {"lockResource", kSoftware}, {"sizeofResource", kSoftware},
      {"waitForSingleObject", kSoftware},
      {"getSystemDirectory", kMibStatus}, {"snmpMutexWait", kMibStatus},
      {"loadLibraryEx", kMibStatus}, {"getProcAddress", kMibStatus}, {"freeLibrary", kMibStatus},
      {"openSCManager", kMibStatus}, {"openService", kMibStatus},
      {"queryServiceStatus", kMibStatus}, {"closeServiceHandle", kMibStatus},
      {"openEvent", kMibStatus}, {"tvxSnmpAlloc", kMibStatus},
      {"getProcessTimes", kPassStamp},
  };
  for (const auto& b : kByEntry) {
    if (strcmp(e, b.entry) == 0) return b.step;
  }
  if (strcmp(e, "getVersionEx") == 0) return inInit ? kOsIdent : kIdentity;
  if (strcmp(e, "getPrivateProfileString") == 0 || strcmp(e, "getPrivateProfileInt") == 0)
    return inInit ? kOsIdent : kClients;
  return kUnknown;  // allocations, SMBIOS: the step around them
}

// Steps of every call of a clean run's trace. Unknown calls take the step of
// the next known one, except allocations, SMBIOS and closing calls, which
// belong to the step before them. inInitUntil: calls before it are in the
// one-time gathering.
std::vector<Step> StepsOf(const std::vector<PlatCall>& trace, size_t inInitUntil) {
  std::vector<Step> steps(trace.size(), kUnknown);
  for (size_t i = 0; i < trace.size(); i++) steps[i] = OwnStep(trace[i], i < inInitUntil);
  for (size_t i = 0; i < trace.size(); i++) {
    if (steps[i] != kUnknown) continue;
    bool before = Is(trace[i], "memAlloc") || Is(trace[i], "initSmbios") ||
                  Is(trace[i], "isSmbiosAvailable") || Is(trace[i], "smbGetRecordByType") ||
                  Is(trace[i], "regCloseKey") || Is(trace[i], "closeHandle");
    if (before) {
      for (size_t j = i; j-- > 0;) {
        if (steps[j] != kUnknown) {
          steps[i] = steps[j];
          break;
        }
      }
    } else {
      for (size_t j = i + 1; j < trace.size(); j++) {
        if (steps[j] != kUnknown) {
          steps[i] = steps[j];
          break;
        }
      }
    }
  }
  return steps;
}

// The client pickup's row store (after the file's last field is read, up
// to the deletion of the file) as [from, to] positions of the trace, and
// the calls of the stamp after it marked as such.
void MarkClientPickup(const std::vector<PlatCall>& trace, std::vector<Step>* steps, int* from,
                      int* to) {
  *from = *to = 0;
  for (size_t i = 0; i < trace.size(); i++) {
    if (Has(trace[i].arg, "ClientData/GUID")) *from = (int)i + 1;
    if (Is(trace[i], "deleteFile")) *to = (int)i + 1;
  }
  for (size_t i = *to; *to != 0 && i < trace.size() && (*steps)[i] == kClients; i++)
    (*steps)[i] = kClientStamp;
}

// A timed pass begins by looking for store keys that are gone: the
// registry calls (and the appliance question) before the first call of the
// processor step.
void MarkStoreHeal(const std::vector<PlatCall>& trace, std::vector<Step>* steps) {
  for (size_t i = 0; i < trace.size(); i++) {
    if (!IsRegistry(trace[i]) && !Is(trace[i], "isAppliance") && !Is(trace[i], "getCurrentThreadId")) break;
    (*steps)[i] = kStoreHeal;
  }
}

enum ResultKind { kZero, kInjected, kCode };
enum DetailKind {
  kDetailAny, kDetailRegistry, kDetailLastError, kDetailNet, kDetailRpc, kDetailWaitFailed,
  kDetailNotActive
};

// What a failure gives: the result of the run and the one report it makes
// (none when code is 0).
struct Expected {
  ResultKind result;
  uint32_t resultCode;  // for kCode
  uint32_t report;      // 0: nothing is reported
  const char* text;     // nullptr: not checked; "": no text
  DetailKind detail;
};

// A rule: the step, the entry (nullptr: any), a part of the call's detail
// that must be present (nullptr: any), and what follows. First match wins.
struct Rule {
  Step step;
  const char* entry;
  const char* argPart;
  Expected expected;
};

#define NO_REPORT 0, nullptr, kDetailAny
const char* const kNoText = "";

// The rules of each step, from its failure table. Failures to open keys
// are reported; CollectClients and the other steps marked as not ending the
// pass leave the result 0.
#define STORE_WRITE(path) kEvStoreKeyOpen, path, kDetailRegistry
const Rule kRules[] = {
    // The pass stamp, last in every pass: its write is checked, reported
    // once per change and returned; without its process's time it is
    // written all the same.
    {kPassStamp, "regSetValueEx", "PassStamp",
     {kInjected, 0, kEvPassStampWrite, "TarvexHost\\Host", kDetailRegistry}},
    {kPassStamp, "regOpenKey", "HKLM\\SYSTEM\\",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexHost\\Host", kDetailRegistry}},
    {kPassStamp, "regOpenKey", "HKLM\\SYSTEM", {kInjected, 0, kEvSystemKeyOpen, kNoText, kDetailRegistry}},
    {kPassStamp, "getProcessTimes", nullptr, {kZero, 0, NO_REPORT}},
    // "hostGUID" must be written: its failure is returned.
    {kIdentity, "regSetValueEx", "hostGUID",
     {kInjected, 0, kEvHostGuidWrite, "SOFTWARE\\Tarvex Vistrel Agent", kDetailRegistry}},
    // The identity step's setting "UseSMBIOSGuid": its result is not examined.
    {kIdentity, "regSetValueEx", "Tarvex Vistrel Agent", {kZero, 0, NO_REPORT}},
    // Every value of the store is checked: one that cannot be set is
    // reported with its key's path and fails its writer, whose step ends the
    // pass or not by its own rule. Any other value write has no rule.
    {kCpu, "regSetValueEx", nullptr,
     {kInjected, 0, STORE_WRITE("TarvexHost\\Host\\Component\\CPUUsage")}},
    {kOsInfo, "regSetValueEx", nullptr,
     {kInjected, 0, STORE_WRITE("TarvexHost\\Host\\Component")}},
    {kFileSystems, "regSetValueEx", nullptr,
     {kInjected, 0, STORE_WRITE("TarvexHost\\Host\\Component\\FileSystem")}},
    // A row past the new end that cannot be deleted fails the write as a row
    // that cannot be set; so does the trim of a whole write (the first after
    // the start) whose list of values fails, as the key may then hold a row
    // that is no longer true.
    {kFileSystems, "regDeleteValue", nullptr,
     {kInjected, 0, STORE_WRITE("TarvexHost\\Host\\Component\\FileSystem")}},
    {kFileSystems, "regEnumValue", nullptr,
     {kCode, ERROR_CANTREAD, kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\FileSystem", kDetailAny}},
    {kSoftware, "regDeleteValue", nullptr,
     {kZero, 0, STORE_WRITE("TarvexHost\\Host\\Component\\SoftwareRunning")}},
    {kSoftware, "regEnumValue", nullptr,
     {kZero, 0, kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\SoftwareRunning", kDetailAny}},
    {kMibStats, "regSetValueEx", nullptr, {kInjected, 0, STORE_WRITE("TarvexHost\\Host")}},
    {kMibStatus, "regSetValueEx", "MibStatusArray",
     {kInjected, 0, STORE_WRITE("TarvexHost\\Host\\Component")}},
    {kStartStore, "regSetValueEx", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component\\SoftwareVersion",
     {kInjected, 0, STORE_WRITE("TarvexHost\\Host\\Component\\SoftwareVersion")}},
    {kStartStore, "regSetValueEx", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap",
     {kInjected, 0, STORE_WRITE("TarvexHost\\Host\\Component\\GenericTrap")}},
    {kStartStore, "regSetValueEx", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component\\CriticalSoftwareUpdate",
     {kInjected, 0, STORE_WRITE("TarvexHost\\Host\\Component\\CriticalSoftwareUpdate")}},
    {kStartStore, "regSetValueEx", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component\\AppError",
     {kInjected, 0, STORE_WRITE("TarvexHost\\Host\\Component\\AppError")}},
    {kStartStore, "regSetValueEx", "HKLM\\SYSTEM\\TarvexHost\\Host",
     {kInjected, 0, STORE_WRITE("TarvexHost\\Host")}},
    // The program rows and the process trap do not end the pass: the rows
    // are written again in the next one, the trap is lost.
    {kSoftware, "regSetValueEx", "SoftwareRunningTrap",
     {kZero, 0, STORE_WRITE("TarvexHost\\Host\\Component\\SoftwareRunningTrap")}},
    {kSoftware, "regSetValueEx", nullptr,
     {kZero, 0, STORE_WRITE("TarvexHost\\Host\\Component\\SoftwareRunning")}},
    // A client row that cannot be set keeps its file for the next pass; a
    // stamp that cannot be set is lost until the next one.
    {kClients, "regSetValueEx", nullptr,
     {kZero, 0, STORE_WRITE("TarvexPermanent\\Host\\Component\\Clients\\Table")}},
    {kClientStamp, "regSetValueEx", nullptr,
     {kZero, 0, STORE_WRITE("TarvexPermanent\\Host\\Component\\Clients")}},
    {kClientKeys, "regSetValueEx", nullptr,
     {kZero, 0, STORE_WRITE("TarvexPermanent\\Host\\Component\\Clients")}},
    // Keys closed: results not examined, nothing reported.
    {kUnknown, "regCloseKey", nullptr, {kZero, 0, NO_REPORT}},
    {kUnknown, "closeHandle", nullptr, {kZero, 0, NO_REPORT}},
    // The processor set-up and store.
    {kCpu, nullptr, "Std_Equip\\", {kZero, 0, NO_REPORT}},  // the inventory count fails silently
    {kCpu, "ntOpenFile", nullptr, {kCode, kEvNullDevice, kEvNullDevice, kNoText, kDetailAny}},
    {kCpu, "memAlloc", nullptr, {kCode, kEvNodeAlloc, kEvNodeAlloc, kNoText, kDetailLastError}},
    {kCpu, "regOpenKey", "HKLM\\SYSTEM\\TarvexHost\\",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\CPUUsage", kDetailRegistry}},
    {kCpu, "regOpenKey", "HKLM\\SYSTEM",
     {kInjected, 0, kEvSystemKeyOpen, kNoText, kDetailRegistry}},
    // A failed processor count reads as 0 processors: outside what is kept.
    {kCpu, "ntQuerySystemInformation", "class 0",
     {kCode, kEvProcessorCount, kEvProcessorCount, kNoText, kDetailAny}},
    {kCpu, "ntQuerySystemInformation", nullptr, {kZero, 0, NO_REPORT}},
    // OS identification reports nothing and fails nothing.
    {kOsIdent, nullptr, nullptr, {kZero, 0, NO_REPORT}},
    {kPortProbe, nullptr, nullptr, {kZero, 0, NO_REPORT}},
    // System identity.
    {kIdentity, "getVersionEx", nullptr,
     {kZero, 0, kEvVersionRead, kNoText, kDetailLastError}},
    {kIdentity, "netShareEnum", nullptr, {kZero, 0, kEvShareEnum, kNoText, kDetailNet}},
    {kIdentity, "uuidCreate", nullptr, {kZero, 0, kEvUuidCreate, kNoText, kDetailRpc}},
    {kIdentity, "regCreateKeyEx", "Tarvex Vistrel Agent",
     {kInjected, 0, kEvIdentityKey, "SOFTWARE\\Tarvex Vistrel Agent", kDetailRegistry}},
    {kIdentity, "regOpenKeyEx", "Tarvex Vistrel Agent",
     {kInjected, 0, kEvIdentityKey, "SOFTWARE\\Tarvex Vistrel Agent", kDetailRegistry}},
    {kIdentity, nullptr, nullptr, {kZero, 0, NO_REPORT}},
    // The record writers: "SYSTEM", then the value's key.
    {kOsInfo, "regOpenKey", "HKLM\\SYSTEM\\",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexHost\\Host\\Component", kDetailRegistry}},
    {kOsInfo, "regOpenKey", "HKLM\\SYSTEM", {kInjected, 0, kEvSystemKeyOpen, kNoText, kDetailRegistry}},
    {kMibStats, "regOpenKey", "HKLM\\SYSTEM\\",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexHost\\Host", kDetailRegistry}},
    {kMibStats, "regOpenKey", "HKLM\\SYSTEM", {kInjected, 0, kEvSystemKeyOpen, kNoText, kDetailRegistry}},
    {kStartStore, "regOpenKey", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component\\SoftwareVersion",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\SoftwareVersion", kDetailRegistry}},
    {kStartStore, "regOpenKey", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component\\GenericTrap",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\GenericTrap", kDetailRegistry}},
    {kStartStore, "regOpenKey", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component\\CriticalSoftwareUpdate",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\CriticalSoftwareUpdate",
      kDetailRegistry}},
    {kStartStore, "regOpenKey", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component\\AppError",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexHost\\Host\\Component\\AppError", kDetailRegistry}},
    {kStartStore, "regOpenKey", "HKLM\\SYSTEM\\TarvexHost\\Host",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexHost\\Host", kDetailRegistry}},
    {kStartStore, "regOpenKey", "HKLM\\SYSTEM", {kInjected, 0, kEvSystemKeyOpen, kNoText, kDetailRegistry}},
    // The timed pass's look for store keys that are gone: a key that fails
    // to open for another reason than its absence is left to its writer.
    {kStoreHeal, nullptr, nullptr, {kZero, 0, NO_REPORT}},
    // The key creation of the start.
    // Each key is made below its opened parent: a parent that does not
    // open is the key's creation failing.
    {kStoreKeys, "regOpenKey", "HKLM\\SYSTEM\\",
     {kInjected, 0, kEvStoreKeyCreate, nullptr, kDetailRegistry}},
    {kStoreKeys, "regOpenKey", "HKLM\\SYSTEM", {kInjected, 0, kEvSystemKeyOpen, kNoText, kDetailRegistry}},
    {kStoreKeys, "regCreateKeyEx", nullptr, {kInjected, 0, kEvStoreKeyCreate, nullptr, kDetailRegistry}},
    // The client keys of the start: a key that does not open is created.
    {kClientKeys, "regCreateKeyEx", "Clients\\Table",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients\\Table", kDetailRegistry}},
    {kClientKeys, "regCreateKeyEx", "Clients",
     {kZero, 0, kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients", kDetailRegistry}},
    // The keys are made one level at a time below their opened parents: a
    // parent that does not open is the key's creation failing.
    {kClientKeys, "regOpenKey", "HKLM\\SYSTEM\\TarvexPermanent\\Host\\Component\\Clients",
     {kInjected, 0, kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients\\Table", kDetailRegistry}},
    {kClientKeys, "regOpenKey", "HKLM\\SYSTEM\\",
     {kZero, 0, kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients", kDetailRegistry}},
    {kClientKeys, "regCreateKeyEx", "HKLM\\SYSTEM\\",
     {kZero, 0, kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients", kDetailRegistry}},
    {kClientKeys, "regOpenKey", "HKLM\\SYSTEM", {kInjected, 0, kEvSystemKeyOpen, kNoText, kDetailRegistry}},
    {kClientKeys, nullptr, nullptr, {kZero, 0, NO_REPORT}},
    // File systems.
    {kFileSystems, "getLogicalDriveStrings", nullptr,
     {kCode, kEvDriveStrings, kEvDriveStrings, kNoText, kDetailLastError}},
    {kFileSystems, "getVolumeInformation", nullptr,
     {kZero, 0, kEvVolumeQuery, nullptr, kDetailLastError}},
    {kFileSystems, "getDiskFreeSpace", nullptr, {kZero, 0, kEvVolumeQuery, nullptr, kDetailLastError}},
    {kFileSystems, "getDiskFreeSpaceEx", nullptr, {kZero, 0, kEvVolumeQuery, nullptr, kDetailLastError}},
    {kFileSystems, "memAlloc", nullptr, {kCode, kEvNodeAlloc, kEvNodeAlloc, kNoText, kDetailLastError}},
    // The row key is kept: its parent opened, the key opened (made when
    // gone), its link value asked for (a failure reads as no link); keys
    // planted below it are listed, opened as links and deleted.
    {kFileSystems, "regOpenKeyEx", nullptr,
     {kZero, 0, kEvRowKeyDelete, "TarvexHost\\Host\\Component\\FileSystem", kDetailRegistry}},
    {kFileSystems, "regQueryValueEx", "SymbolicLinkValue", {kZero, 0, NO_REPORT}},
    {kFileSystems, "regEnumKeyEx", nullptr,
     {kZero, 0, kEvRowKeyDelete, "TarvexHost\\Host\\Component\\FileSystem", kDetailRegistry}},
    {kFileSystems, "regDeleteKey", nullptr,
     {kZero, 0, kEvRowKeyDelete, "TarvexHost\\Host\\Component\\FileSystem", kDetailRegistry}},
    {kFileSystems, "regOpenKey", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component",
     {kInjected, 0, kEvStoreKeyCreate, "TarvexHost\\Host\\Component\\FileSystem", kDetailRegistry}},
    {kFileSystems, "regCreateKeyEx", nullptr,
     {kInjected, 0, kEvStoreKeyCreate, "TarvexHost\\Host\\Component\\FileSystem", kDetailRegistry}},
    // Client pickup never ends a pass; it reports only keys that do not open.
    {kClients, "regOpenKeyEx", "ZqMgHost\\TVXMHOST",
     {kZero, 0, kEvStoreKeyOpen, "System\\CurrentControlSet\\Services\\ZqMgHost\\TVXMHOST",
      kDetailRegistry}},
    {kClients, "regOpenKey", "ZqMgHost\\TVXMHOST",
     {kZero, 0, kEvStoreKeyOpen, "System\\CurrentControlSet\\Services\\ZqMgHost\\TVXMHOST",
      kDetailRegistry}},
    {kClients, "regOpenKey", "HKLM\\SYSTEM\\TarvexPermanent\\Host\\Component\\Clients\\Table",
     {kZero, 0, kEvStoreKeyOpen, "TarvexPermanent\\Host\\Component\\Clients\\Table", kDetailRegistry}},
    {kClients, "regOpenKey", "HKLM\\SYSTEM\\TarvexPermanent\\", {kZero, 0, NO_REPORT}},
    {kClients, "regOpenKey", "HKLM\\SYSTEM", {kZero, 0, kEvSystemKeyOpen, kNoText, kDetailRegistry}},
    // The default community of client files: a setting that cannot be read
    // is reported, and the built-in default is used.
    {kClients, "regQueryValueEx", "DefaultClientCommunity",
     {kZero, 0, kEvClientCommunityRead, "DefaultClientCommunity", kDetailRegistry}},
    // A file whose row is stored but that cannot be deleted is remembered,
    // and reported once at debug level.
    {kClients, "deleteFile", nullptr, {kZero, 0, kEvClientFileRefused, "c1.ini", kDetailAny}},
    {kClients, nullptr, nullptr, {kZero, 0, NO_REPORT}},
    {kClientStamp, nullptr, nullptr, {kZero, 0, NO_REPORT}},
    // ProcMon: unreadable means no monitored entries; the start goes on.
    {kProcMon, "memAlloc", "792", {kZero, 0, kEvNodeAlloc, kNoText, kDetailLastError}},
    {kProcMon, nullptr, nullptr, {kZero, 0, NO_REPORT}},
    // Running software.
    {kSoftware, "memAlloc", nullptr, {kCode, kEvNodeAlloc, kEvNodeAlloc, kNoText, kDetailLastError}},
    {kSoftware, "regOpenKeyEx", nullptr,
     {kZero, 0, kEvRowKeyDelete, "TarvexHost\\Host\\Component\\SoftwareRunning", kDetailRegistry}},
    {kSoftware, "regQueryValueEx", "SymbolicLinkValue", {kZero, 0, NO_REPORT}},
    {kSoftware, "regEnumKeyEx", nullptr,
     {kZero, 0, kEvRowKeyDelete, "TarvexHost\\Host\\Component\\SoftwareRunning", kDetailRegistry}},
    {kSoftware, "regDeleteKey", nullptr,
     {kZero, 0, kEvRowKeyDelete, "TarvexHost\\Host\\Component\\SoftwareRunning", kDetailRegistry}},
    // The parent of the row key or of the trap key: that key is not made.
    {kSoftware, "regOpenKey", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component",
     {kZero, 0, kEvStoreKeyCreate, nullptr, kDetailRegistry}},
    {kSoftware, "regCreateKeyEx", "SoftwareRunningTrap",
     {kZero, 0, kEvStoreKeyCreate, "TarvexHost\\Host\\Component\\SoftwareRunningTrap", kDetailRegistry}},
    {kSoftware, "regOpenKey", "SoftwareRunningTrap",
     {kZero, 0, kEvStoreKeyCreate, "TarvexHost\\Host\\Component\\SoftwareRunningTrap", kDetailRegistry}},
    {kSoftware, "regCreateKeyEx", nullptr,
     {kZero, 0, kEvStoreKeyCreate, "TarvexHost\\Host\\Component\\SoftwareRunning", kDetailRegistry}},
    {kSoftware, nullptr, nullptr, {kZero, 0, NO_REPORT}},
    // The MIB status array reports only an agent's subkey that does not
    // open; three keys end the pass.
    {kMibStatus, "regOpenKeyEx", "HKLM\\SYSTEM\\TarvexHost\\Host\\Component", {kInjected, 0, NO_REPORT}},
    // An agent's subkey that does not open is passed over, and reported.
    {kMibStatus, "regOpenKeyEx", "HKLM\\SYSTEM\\TarvexHost\\",
     {kZero, 0, kEvStoreKeyOpen, nullptr, kDetailRegistry}},
    {kMibStatus, "regOpenKeyEx", "HKLM\\SYSTEM\\TarvexHost", {kInjected, 0, NO_REPORT}},
    {kMibStatus, "regOpenKey", "HKLM\\SYSTEM\\TarvexHost", {kInjected, 0, NO_REPORT}},
    {kMibStatus, "regOpenKeyEx", "HKLM\\SYSTEM", {kInjected, 0, NO_REPORT}},
    // The suite's SNMP lock not had in time: the pass does without the
    // local SNMP agent's answers, with one debug report.
    {kMibStatus, "snmpMutexWait", nullptr,
     {kZero, 0, kEvSnmpLockBusy, "TarvexSnmpMutex", kDetailAny}},
    {kMibStatus, nullptr, nullptr, {kZero, 0, NO_REPORT}},
};

bool Matches(const Rule& r, Step step, const PlatCall& c) {
  if (r.step != kUnknown && r.step != step) return false;
  if (r.entry != nullptr && strcmp(r.entry, PlatEntryName(c.entry)) != 0) return false;
  if (r.argPart != nullptr) {
    // A part ending in a separator matches every key below; any other
    // ends where the key path does.
    size_t at = c.arg.find(r.argPart);
    if (at == std::string::npos) return false;
    size_t end = at + strlen(r.argPart);
    if (r.argPart[strlen(r.argPart) - 1] != '\\' && end < c.arg.size() && c.arg[end] != ':' &&
        c.arg[end] != '#')
      return false;
  }
  return true;
}

const Rule* RuleFor(Step step, const PlatCall& c) {
  for (const Rule& r : kRules) {
    if (Matches(r, step, c)) return &r;
  }
  return nullptr;
}

// A store key is made below its opened parent: a parent open (regOpenKey of
// a path A, then nothing but the making of A's own missing ancestors, name
// and link checks and closes, up to the creation of a key below A) fails as
// the creation it serves. Returns the position of that creation, or i.
size_t Served(const std::vector<PlatCall>& trace, size_t i) {
  if (!Is(trace[i], "regOpenKey")) return i;
  const std::string& a = trace[i].arg;
  for (size_t j = i + 1; j < trace.size(); j++) {
    const PlatCall& c = trace[j];
    if (Is(c, "regCreateKeyEx") && c.arg.compare(0, a.size() + 1, a + "\\") == 0) return j;
    bool ancestor = (Is(c, "regOpenKey") || Is(c, "regCreateKeyEx")) && a.compare(0, c.arg.size(), c.arg) == 0;
    bool check = Is(c, "ntQueryKey") || Is(c, "regCloseKey") ||
                 (Is(c, "regQueryValueEx") && Has(c.arg, ":SymbolicLinkValue"));
    if (!ancestor && !check) return i;
  }
  return i;
}

uint32_t DetailValue(DetailKind kind) {
  switch (kind) {
    case kDetailRegistry: return kInjectedRegistryError;
    case kDetailLastError: return kInjectedLastError;
    case kDetailNet: return kInjectedNetStatus;
    case kDetailRpc: return kInjectedRpcStatus;
    case kDetailWaitFailed: return WAIT_FAILED;
    case kDetailNotActive: return ERROR_SERVICE_NOT_ACTIVE;
    default: return 0;
  }
}

// With TVX_PROOF_TRACE set, the clean run's calls and their steps.
void PrintTraceWhenAsked(const char* what, const std::vector<PlatCall>& trace,
                         const std::vector<Step>& steps) {
  if (getenv("TVX_PROOF_TRACE") == NULL) return;
  for (size_t i = 0; i < trace.size(); i++) {
    printf("%s %4zu %-26s %-18s %s\n", what, i + 1, PlatEntryName(trace[i].entry),
           kStepNames[steps[i]], trace[i].arg.c_str());
  }
}

// ---- The walks ------------------------------------------------------------------

struct RunOutcome {
  uint32_t result;
  std::vector<CapturedReport> reports;
  std::map<std::string, int> live;  // census after the run
  int listBlocks;
  std::vector<PlatCall> trace;
};

class WalkTest : public ProofWorld {
 public:
  static HostContext& Context() { return context_; }

 protected:
  void SetUp() override {
    ProofWorld::SetUp();
    HookPlatform();
  }

  // Runs fn with the n-th call failing (0: none) and takes what it left.
  RunOutcome Run(int n, const std::function<uint32_t()>& fn) {
    ClearReports();
    PlatFailAt(n);
    RunOutcome out;
    out.result = fn();
    out.trace = PlatTrace();
    PlatFailAt(0);
    out.reports = Reports();
    out.live = PlatLive();
    out.listBlocks = ListBlocks(&context_.data);
    return out;
  }

  // The checks that every run makes: the status and report of the rule,
  // and nothing left behind beyond the lists and what the clean run keeps.
  void CheckOutcome(const RunOutcome& out, const RunOutcome& clean, const Rule* rule,
                    const PlatCall& call) {
    ASSERT_NE(rule, nullptr) << "no rule for this call";
    const Expected& e = rule->expected;
    switch (e.result) {
      case kZero: EXPECT_EQ(out.result, 0u); break;
      case kInjected: EXPECT_EQ(out.result, DetailValue(kDetailRegistry)); break;
      case kCode: EXPECT_EQ(out.result, e.resultCode); break;
    }
    std::string seen;
    for (const CapturedReport& r : out.reports) {
      char line[160];
      snprintf(line, sizeof line, " [%08X %s %u]", r.code, r.hasText ? r.text.c_str() : "(null)",
               r.detail);
      seen += line;
    }
    if (e.report == 0) {
      EXPECT_TRUE(out.reports.empty()) << "unexpected reports:" << seen;
    } else {
      ASSERT_EQ(out.reports.size(), 1u) << "reports:" << seen;
      const CapturedReport& r = out.reports[0];
      EXPECT_EQ(r.code, e.report) << seen;
      if (e.text == kNoText) {
        EXPECT_FALSE(r.hasText) << seen;
      } else if (e.text != nullptr) {
        EXPECT_EQ(r.text, e.text) << seen;
      }
      if (e.detail != kDetailAny) {
        EXPECT_EQ(r.detail, DetailValue(e.detail)) << seen;
      }
    }
    // Heap blocks: exactly the nodes of the lists. Other resources: no more
    // of any kind than the clean run keeps.
    std::map<std::string, int> live = out.live;
    EXPECT_EQ(live["heap"], out.listBlocks) << "heap blocks beyond the lists";
    live.erase("heap");
    for (const auto& [kind, n] : live) {
      auto it = clean.live.find(kind);
      int kept = it == clean.live.end() ? 0 : it->second;
      EXPECT_LE(n, kept) << kind << " left open";
    }
    (void)call;
  }

  // Every key of the tree equals the same key in one of the clean trees.
  static void ExpectTreeOfCleanPass(const StoreTree& tree, const std::vector<const StoreTree*>& clean,
                                    const std::set<std::string>& excused) {
    std::set<std::string> keys;
    for (const auto& [k, v] : tree) keys.insert(k);
    for (const StoreTree* c : clean)
      for (const auto& [k, v] : *c) keys.insert(k);
    for (const std::string& key : keys) {
      auto valuesOf = [&](const StoreTree& t) {
        std::map<std::string, StoredValue> values;
        auto it = t.find(key);
        if (it != t.end()) values = it->second;
        for (auto v = values.begin(); v != values.end();) {
          // The pass stamp differs from pass to pass by design (its count and
          // times); its own tests check it.
          bool skip = excused.count(key + ":" + v->first) || excused.count(key + ":*") ||
                      (key == "SYSTEM\\TarvexHost\\Host" && v->first == "PassStamp");
          v = skip ? values.erase(v) : std::next(v);
        }
        return values;
      };
      std::map<std::string, StoredValue> mine = valuesOf(tree);
      bool same = false;
      for (const StoreTree* c : clean) same |= mine == valuesOf(*c);
      if (!same) {
        std::string text;
        for (const auto& [name, value] : mine) text += "\n  got " + Describe(key, name, value);
        for (const auto& [name, value] : valuesOf(*clean[0]))
          text += "\n  clean " + Describe(key, name, value);
        ADD_FAILURE() << "key " << key << " differs from a clean pass's:" << text;
      }
    }
  }
};

// The stored program and volume rows are exactly the lists in memory.
void ExpectRowsAreTheLists(const StoreTree& tree) {
  auto rowsOf = [&](const char* key) {
    auto it = tree.find(std::string("SYSTEM\\TarvexHost\\Host\\Component\\") + key);
    return it == tree.end() ? std::map<std::string, StoredValue>() : it->second;
  };
  std::map<std::string, StoredValue> programs = rowsOf("SoftwareRunning");
  size_t i = 0;
  for (const SoftwareNode* n = WalkTest::Context().data.softwareList; n; n = n->next, i++) {
    char name[32];
    snprintf(name, sizeof name, "SoftwareRunning%03X", (unsigned)i);
    std::vector<uint8_t> row((const uint8_t*)&n->row, (const uint8_t*)&n->row + sizeof n->row);
    EXPECT_TRUE(programs.count(name) && programs[name].bytes == row) << name << " is not the list's node";
  }
  EXPECT_EQ(programs.size(), i) << "program rows beside the list";
  std::map<std::string, StoredValue> volumes = rowsOf("FileSystem");
  i = 0;
  for (const FileSystemNode* n = WalkTest::Context().data.fileSystems.head; n; n = n->next, i++) {
    char name[32];
    snprintf(name, sizeof name, "FileSystem%03X", (unsigned)i);
    std::vector<uint8_t> row((const uint8_t*)&n->row, (const uint8_t*)&n->row + sizeof n->row);
    EXPECT_TRUE(volumes.count(name) && volumes[name].bytes == row) << name << " is not the list's node";
  }
  EXPECT_EQ(volumes.size(), i) << "volume rows beside the list";
}

// The start: the one-time gathering and the start pass, with a monitored
// program running; after a failed start, a new start; then one timed pass
// without faults.
TEST_F(WalkTest, EveryFailurePointOfTheStart) {
  auto prepare = [&]() {
    ResetHost();
    Running({"beta.exe", "services.exe"});
    DropClientFile("c1.ini", "ADMIN-PC", "00112233445566778899AABBCCDDEEFF");
  };
  auto start = [&]() -> uint32_t { return StartPasses(&context_); };
  auto afterwards = [&](uint32_t result) {
    if (result != 0) {
      FreeHostLists(&context_.data);
      FreshDataArea(&context_.data);
      EXPECT_EQ(StartPasses(&context_), 0u) << "no recovery";
    }
    MinutePasses();
    EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u) << "no recovery";
  };

  prepare();
  RunOutcome clean = Run(0, start);
  ASSERT_EQ(clean.result, 0u);
  ASSERT_TRUE(clean.reports.empty()) << clean.reports[0].code;
  afterwards(0);
  StoreTree cleanTree = ReadTree();
  // Calls of the one-time gathering: those before the first store write of
  // the start pass ("SoftwareRevisions").
  size_t initCalls = 0;
  while (initCalls < clean.trace.size() && !Has(clean.trace[initCalls].arg, "Host:SoftwareRevisions"))
    initCalls++;
  std::vector<Step> steps = StepsOf(clean.trace, initCalls);
  std::vector<int> points = FailablePositions(clean.trace);
  int rowStoreFrom, rowStoreTo;
  MarkClientPickup(clean.trace, &steps, &rowStoreFrom, &rowStoreTo);
  ASSERT_LT(rowStoreFrom, rowStoreTo);
  PrintTraceWhenAsked("start", clean.trace, steps);

  int walked = 0, healed = 0;
  for (int n : points) {
    const PlatCall& call = clean.trace[n - 1];
    SCOPED_TRACE(testing::Message() << "start, call " << n << " " << PlatEntryName(call.entry) << " "
                                    << call.arg << " (" << kStepNames[steps[n - 1]] << ")");
    prepare();
    RunOutcome out = Run(n, start);
    ASSERT_TRUE(out.trace.size() >= (size_t)n && out.trace[n - 1].failed) << "the run went otherwise";
    size_t served = Served(clean.trace, n - 1);
    CheckOutcome(out, clean, RuleFor(steps[served], clean.trace[served]), call);
    // A start that failed releases its lists (StartAgent does so).
    afterwards(out.result);
    std::set<std::string> excused;
    // The OS identity and the saved version are settled once per start: a
    // failure there that does not fail the start shows until the next one.
    if (out.result == 0 && (steps[n - 1] == kOsIdent || steps[n - 1] == kIdentity)) {
      excused.insert("SYSTEM\\TarvexHost\\Host\\Component:OSInformation");
      excused.insert("SYSTEM\\TarvexHost\\Host\\Component:MibStatusArray");
      // A GUID that could not be made is stored as zero.
      if (Is(call, "uuidCreate")) excused.insert("SOFTWARE\\Tarvex Vistrel Agent:hostGUID");
    }
    if (steps[n - 1] == kClientStamp) {
      excused.insert("SYSTEM\\TarvexPermanent\\Host\\Component\\Clients:*");
      excused.insert("SYSTEM\\TarvexPermanent\\Host\\Component\\Clients\\Table:*");
    }
    // An unreadable "ProcMon" gives a run without monitored programs.
    if (out.result == 0 && steps[n - 1] == kProcMon) {
      excused.insert("SYSTEM\\TarvexHost\\Host\\Component\\SoftwareRunning:*");
      excused.insert("SYSTEM\\TarvexHost\\Host\\Component\\SoftwareRunningTrap:*");
    }
    if (out.result == 0 && Is(call, "regSetValueEx")) {
      // A value of the start only whose write failed stays missing until the
      // next start.
      std::string key = call.arg.substr(5, call.arg.find(':') - 5);
      excused.insert(key + call.arg.substr(call.arg.find(':')));
      // The MIB status array reads our own records back.
      excused.insert("SYSTEM\\TarvexHost\\Host\\Component:MibStatusArray");
    }
    ExpectTreeOfCleanPass(ReadTree(), {&cleanTree}, excused);
    // What a start settles once heals at the next start, without a fault.
    if (!excused.empty()) {
      healed++;
      FreeHostLists(&context_.data);
      FreshDataArea(&context_.data);
      DropClientFile("c1.ini", "ADMIN-PC", "00112233445566778899AABBCCDDEEFF");
      EXPECT_EQ(StartPasses(&context_), 0u);
      MinutePasses();
      EXPECT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
      // (The trailing space of process traps alternates per load, not per
      // start.)
      ExpectTreeOfCleanPass(ReadTree(), {&cleanTree},
                            {"SYSTEM\\TarvexHost\\Host\\Component\\SoftwareRunningTrap:TrapData"});
    }
    walked++;
    if (HasFailure()) break;
  }
  printf("[ proof    ] start: %d failure points walked of %zu calls; %d left a fault until the next "
         "start, which healed it\n",
         walked, clean.trace.size(), healed);
  EXPECT_GT(walked, 50);
}

// ---- The start's own steps ---------------------------------------------------

// What a failure of one of StartAgent's own calls gives: those before the
// gathering (the settings, the host mutex, the release of a stopped run) and
// those after the start pass (the events, the library reference, the worker
// thread, the hand-over of command 1). The calls between are the gathering
// and the start pass, walked above.
struct OwnRule {
  bool afterPass;
  const char* entry;
  const char* argPart;  // nullptr: any
  Expected expected;
};

#define TVX_WALK_NAME_PREFIX "tvxproof-start-walk-"
const char* const kWalkMutexName = TVX_WALK_NAME_PREFIX "TarvexHostMutex";
const char* const kWalkMarkerName = TVX_WALK_NAME_PREFIX "TarvexHostInstance";

const OwnRule kOwnRules[] = {
    // Whether the worker of an earlier run still runs: a failed look takes
    // it for ended, and the release below waits for it.
    {false, "waitForSingleObject", "0 ms", {kZero, 0, NO_REPORT}},
    {false, "regOpenKey", "TVXMHost",
     {kInjected, 0, kEvStoreKeyOpen, "TVXMHost", kDetailRegistry}},
    {false, "regQueryValueEx", ":Timeout", {kInjected, 0, kEvTimeoutRead, "Timeout", kDetailRegistry}},
    {false, "regCloseKey", nullptr, {kZero, 0, NO_REPORT}},
    {false, "createMutex", "TarvexHostInstance",
     {kCode, kEvHostMutexCreate, kEvHostMutexCreate, kWalkMarkerName, kDetailLastError}},
    {false, "createMutex", "TarvexHostMutex",
     {kCode, kEvHostMutexCreate, kEvHostMutexCreate, kWalkMutexName, kDetailLastError}},
    // The stopped run's worker not seen to end: its run is kept.
    {false, "waitForSingleObject", "13000 ms",
     {kCode, kEvWorkerLingers, kEvWorkerLingers, kNoText, kDetailWaitFailed}},
    {false, "closeHandle", nullptr, {kZero, 0, NO_REPORT}},
    {true, "createEvent", nullptr, {kCode, kEvEventCreate, kEvEventCreate, kNoText, kDetailLastError}},
    // Without a reference of its own the worker runs all the same.
    {true, "getModuleHandleEx", nullptr, {kZero, 0, NO_REPORT}},
    {true, "createThread", nullptr,
     {kCode, kEvThreadCreate, kEvThreadCreate, kNoText, kDetailLastError}},
    // The look whether the new worker takes commands fails: command 1 is not
    // handed over, and the start fails as with a worker that has ended.
    {true, "waitForSingleObject", "0 ms",
     {kCode, kEvCommandSignal, kEvCommandSignal, kNoText, kDetailNotActive}},
    {true, "setEvent", nullptr, {kCode, kEvCommandSignal, kEvCommandSignal, kNoText, kDetailLastError}},
    {true, "waitForSingleObject", "13000 ms",
     {kCode, WAIT_FAILED, kEvReplyTimeout, kNoText, kDetailWaitFailed}},
};

const Rule* OwnRuleFor(bool afterPass, const PlatCall& c) {
  static std::vector<Rule> rules;  // each as a Rule for CheckOutcome
  rules.clear();
  for (const OwnRule& r : kOwnRules) {
    if (r.afterPass != afterPass || strcmp(r.entry, PlatEntryName(c.entry)) != 0) continue;
    // A wait is told by its time alone.
    bool wait = Is(c, "waitForSingleObject");
    if (r.argPart != nullptr && (wait ? c.arg != r.argPart : !Has(c.arg, r.argPart))) continue;
    rules.push_back({kUnknown, r.entry, r.argPart, r.expected});
    return &rules.back();
  }
  return nullptr;
}

// The calls of StartAgent before its gathering: the settings key (which the
// census does not know, so its path begins with "?"), the host mutex and the
// release of the stopped run.
bool IsOwnCallBeforeTheGathering(const PlatCall& c) {
  static const char* const kEntries[] = {"waitForSingleObject", "isTerminalServicesEnabled",
                                         "makeGlobalMutex", "createMutex", "getLastError",
                                         "closeHandle", "memFree"};
  if (IsRegistry(c)) return c.arg.rfind("?", 0) == 0;
  for (const char* e : kEntries) {
    if (Is(c, e)) return true;
  }
  return false;
}

// StartAgent itself, on a fresh load of the library (no host mutex yet) and
// on a start after a stop (the mutex kept, the stopped run to release): each
// of its own calls failed in turn. The start must give the result and the one
// report of that step and hold no handle, key, library reference or heap
// block beyond what its context keeps; its worker, when it made one, must
// end; a start after it must succeed without a report; and once that is
// stopped and released as an unload does, nothing may be left but what the
// clean run's unload leaves.
TEST_F(WalkTest, EveryFailurePointOfTheStartsOwnSteps) {
  // Names of this walk's own for the host mutex and the instance marker, so
  // that no other agent on the machine decides whether the start gets them.
  UnhookPlatform();
  g_plat.isTerminalServicesEnabled = []() { return 1; };
  g_plat.makeGlobalMutex = [](const char* baseName, char* buffer) {
    snprintf(buffer, ZQ_MUTEX_NAME_MAX, TVX_WALK_NAME_PREFIX "%s", baseName);
  };
  HookPlatform();
  // The library reference is taken as in the DLL: here the program's module.
  g_libraryModule = GetModuleHandleA(NULL);
  struct ModuleBack {
    ~ModuleBack() { g_libraryModule = NULL; }
  } moduleBack;

  HKEY settings = NULL;
  auto ending = [&]() {
    HANDLE worker = context_.workerThread;
    if (worker != NULL && WaitForSingleObject(worker, 0) == WAIT_TIMEOUT &&
        context_.runState != kStateStopped) {
      EXPECT_EQ(StopAgent(&context_), 0u);
    }
    if (worker != NULL) {
      EXPECT_EQ(WaitForSingleObject(worker, 20000), WAIT_OBJECT_0) << "the worker runs on";
    }
  };
  // Stops what runs and releases everything, as an unload after a stop.
  auto unload = [&]() {
    ending();
    ReleaseAtUnload(&context_);
    if (settings != NULL) RegCloseKey(settings);
    settings = NULL;
  };
  struct Guard {
    std::function<void()> f;
    ~Guard() { f(); }
  } guard{unload};

  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a start after a stop" : "the first start after the load");
    auto prepare = [&]() {
      unload();
      ResetHost();
      Running({"beta.exe", "services.exe"});
      WriteDword(TVX_SERVICE_PARAMETERS_KEY "\\TVXMHost", "Timeout", 60000);
      ASSERT_EQ(RegOpenKeyA(HKEY_LOCAL_MACHINE, TVX_SERVICE_PARAMETERS_KEY, &settings), ERROR_SUCCESS);
      if (restart) {
        ASSERT_EQ(StartAgent(&context_, &settings), 0u);
        ASSERT_EQ(StopAgent(&context_), 0u);
      }
    };
    auto start = [&]() -> uint32_t { return StartAgent(&context_, &settings); };

    prepare();
    RunOutcome clean = Run(0, start);
    ASSERT_EQ(clean.result, 0u);
    ASSERT_TRUE(clean.reports.empty()) << std::hex << clean.reports[0].code;
    // What an unload leaves: only the SNMP manager library, which the pass
    // loads once per load of the agent and keeps.
    unload();
    const std::map<std::string, int> kept = PlatLive();
    EXPECT_EQ(kept, (std::map<std::string, int>{{"library", 1}}));
    size_t gatheringFrom = 0;
    while (gatheringFrom < clean.trace.size() && IsOwnCallBeforeTheGathering(clean.trace[gatheringFrom]))
      gatheringFrom++;
    size_t passTo = gatheringFrom;
    while (passTo < clean.trace.size() && !Is(clean.trace[passTo], "createEvent")) passTo++;
    ASSERT_LT(passTo, clean.trace.size());
    // Before the gathering: the settings, then the mutex of a fresh load or
    // the wait for the stopped run's worker.
    bool settingsRead = false, ownStepSeen = false;
    for (size_t i = 0; i < gatheringFrom; i++) {
      settingsRead |= Is(clean.trace[i], "regQueryValueEx") && Has(clean.trace[i].arg, ":Timeout");
      ownStepSeen |= restart ? Is(clean.trace[i], "waitForSingleObject") && Has(clean.trace[i].arg, "13000")
                             : Is(clean.trace[i], "createMutex");
    }
    ASSERT_TRUE(settingsRead && ownStepSeen) << "the start's own steps were not found before its gathering";

    int walked = 0;
    for (int n : FailablePositions(clean.trace)) {
      if ((size_t)n > gatheringFrom && (size_t)n <= passTo) continue;  // the gathering and the pass
      const PlatCall& call = clean.trace[n - 1];
      SCOPED_TRACE(testing::Message() << "start, call " << n << " " << PlatEntryName(call.entry)
                                      << " " << call.arg);
      prepare();
      RunOutcome out = Run(n, start);
      ASSERT_TRUE(out.trace.size() >= (size_t)n && out.trace[n - 1].failed) << "the run went otherwise";
      CheckOutcome(out, clean, OwnRuleFor((size_t)n > passTo, call), call);
      if (out.result != 0) {
        // A failed start leaves no worker behind, and the next start works.
        ending();
        ClearReports();
        EXPECT_EQ(start(), 0u) << "no recovery";
        EXPECT_TRUE(Reports().empty()) << std::hex << Reports()[0].code;
      }
      EXPECT_EQ(g_shared.SharedState, kStateStarted);
      unload();
      EXPECT_EQ(PlatLive(), kept) << "left after the unload";
      walked++;
      if (HasFailure()) break;
    }
    printf("[ proof    ] %s: %d failure points of the start's own steps walked\n",
           restart ? "start after a stop" : "first start", walked);
    EXPECT_GE(walked, restart ? 11 : 8);
    if (HasFailure()) break;
  }
}

// A timed pass in which every collector has work: the monitored Alpha
// starts, the monitored Beta stops, a program not seen before gets a node, a
// client file waits, the processors moved on. Then a pass without faults on the same host.
TEST_F(WalkTest, EveryFailurePointOfATimedPass) {
  auto prepare = [&]() {
    ResetHost();
    Running({"beta.exe", "services.exe"});
    ASSERT_EQ(StartPasses(&context_), 0u);
    MinutePasses();
    ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
    Running({"alpha.exe", "services.exe", "gamma.exe", "newprog.exe"});
    DropClientFile("c1.ini", "ADMIN-PC", "00112233445566778899AABBCCDDEEFF");
    MinutePasses();
  };
  auto pass = [&]() -> uint32_t { return RefreshHostData(&context_.data, kPassTimed); };

  prepare();
  RunOutcome clean = Run(0, pass);
  ASSERT_EQ(clean.result, 0u);
  ASSERT_TRUE(clean.reports.empty()) << std::hex << clean.reports[0].code;
  StoreTree afterOne = ReadTree();
  MinutePasses();
  ASSERT_EQ(pass(), 0u);
  StoreTree afterTwo = ReadTree();
  std::vector<Step> steps = StepsOf(clean.trace, 0);
  MarkStoreHeal(clean.trace, &steps);
  std::vector<int> points = FailablePositions(clean.trace);
  PrintTraceWhenAsked("timed pass", clean.trace, steps);
  int rowStoreFrom, rowStoreTo;
  MarkClientPickup(clean.trace, &steps, &rowStoreFrom, &rowStoreTo);
  ASSERT_LT(rowStoreFrom, rowStoreTo);

  int walked = 0;
  int statusQueriesFailed = 0;
  for (int n : points) {
    const PlatCall& call = clean.trace[n - 1];
    SCOPED_TRACE(testing::Message() << "timed pass, call " << n << " " << PlatEntryName(call.entry)
                                    << " " << call.arg << " (" << kStepNames[steps[n - 1]] << ")");
    prepare();
    RunOutcome out = Run(n, pass);
    ASSERT_TRUE(out.trace.size() >= (size_t)n && out.trace[n - 1].failed) << "the run went otherwise";
    size_t served = Served(clean.trace, n - 1);
    CheckOutcome(out, clean, RuleFor(steps[served], clean.trace[served]), call);
    // A pass that ends early leaves "MibStats" as the pass before stored it.
    bool mibStatsWritten = false;
    for (size_t i = n; i < out.trace.size(); i++) mibStatsWritten |= Has(out.trace[i].arg, "Host:MibStats");
    if (out.result != 0 && steps[n - 1] != kMibStatus) {
      EXPECT_FALSE(mibStatsWritten) << "the pass went on";
    }
    MinutePasses();
    // The SNMP service's handles are kept from pass to pass: only a failed
    // status query makes the next pass open them again.
    int scmOpens = g_manager.scmOpenCalls, serviceOpens = g_manager.serviceOpenCalls;
    EXPECT_EQ(pass(), 0u) << "no recovery";
    int reopened = Is(call, "queryServiceStatus") ? 1 : 0;
    statusQueriesFailed += reopened;
    EXPECT_EQ(g_manager.scmOpenCalls - scmOpens, reopened) << "service manager opened";
    EXPECT_EQ(g_manager.serviceOpenCalls - serviceOpens, reopened) << "service opened";
    // A client row that cannot be stored keeps its file, and the next pass
    // stores it: only a stamp that cannot be written is lost.
    std::set<std::string> excused;
    if (steps[n - 1] == kClientStamp) {
      excused.insert("SYSTEM\\TarvexPermanent\\Host\\Component\\Clients:*");
      excused.insert("SYSTEM\\TarvexPermanent\\Host\\Component\\Clients\\Table:*");
    }
    // Without the table's key no trap is checked in that pass: the
    // transitions it saw are not seen again.
    // A trap text that cannot be loaded raises no trap (and the trailing
    // space of the next one follows from that).
    bool textLost = Is(call, "getModuleHandleEx") || Is(call, "findResourceEx") ||
                    Is(call, "loadResource") || Is(call, "lockResource") || Is(call, "sizeofResource");
    // So does a "TrapData" write that fails. A merge whose node allocation
    // failed, or a table key that could not be made, leaves its transitions
    // to the next pass that writes, which raises their traps.
    const PlatCall& made = clean.trace[served];  // a parent open fails as the creation it serves
    bool trapLost = steps[served] == kSoftware &&
                    ((Is(made, "regCreateKeyEx") && Has(made.arg, "SoftwareRunningTrap")) ||
                     Has(call.arg, "Trap:TrapData"));
    if (textLost || trapLost)
      excused.insert("SYSTEM\\TarvexHost\\Host\\Component\\SoftwareRunningTrap:TrapData");
    // The task skipped for want of a node is taken in by the next pass, after
    // the others' states have moved on: its rows are then those of neither
    // clean pass, but still exactly the list.
    if (steps[n - 1] == kSoftware && Is(call, "memAlloc"))
      excused.insert("SYSTEM\\TarvexHost\\Host\\Component\\SoftwareRunning:*");
    ExpectRowsAreTheLists(ReadTree());
    ExpectTreeOfCleanPass(ReadTree(), {&afterOne, &afterTwo}, excused);
    walked++;
    if (HasFailure()) break;
  }
  printf("[ proof    ] timed pass: %d failure points walked of %zu calls\n", walked, clean.trace.size());
  EXPECT_GT(walked, 50);
  EXPECT_EQ(statusQueriesFailed, 1) << "the pass queries the SNMP service once, on kept handles";
}

// The local SNMP session of the same timed pass: its open, and each of its
// requests, failed in turn through the scripted manager (its functions come
// from the manager library, not from the platform table). Nothing of this
// is reported and none of it ends the pass; the session is closed whenever
// it was opened, no SNMP block stays, and the next pass stores what a clean
// one stores.
TEST_F(WalkTest, EveryFailureOfTheLocalSnmpSession) {
  auto prepare = [&]() {
    ResetHost();
    g_manager.answers.clear();
    for (uint32_t object = 1; object <= 3; object++) Answer(2, object, (AsnInteger32)object);
    g_manager.openFails = false;
    Running({"beta.exe", "services.exe"});
    ASSERT_EQ(StartPasses(&context_), 0u);
    MinutePasses();
    ASSERT_EQ(RefreshHostData(&context_.data, kPassTimed), 0u);
    Running({"alpha.exe", "services.exe", "gamma.exe", "newprog.exe"});
    DropClientFile("c1.ini", "ADMIN-PC", "00112233445566778899AABBCCDDEEFF");
    MinutePasses();
    g_manager.requests.clear();
  };
  auto pass = [&]() -> uint32_t { return RefreshHostData(&context_.data, kPassTimed); };
  prepare();
  ASSERT_EQ(pass(), 0u);
  std::vector<std::string> asked;
  for (const SeenRequest& r : g_manager.requests) asked.push_back(r.oid);
  ASSERT_GT(asked.size(), 3u);
  StoreTree afterOne = ReadTree();
  MinutePasses();
  ASSERT_EQ(pass(), 0u);
  StoreTree afterTwo = ReadTree();

  int walked = 0;
  for (size_t k = 0; k <= asked.size(); k++) {
    SCOPED_TRACE(k == 0 ? std::string("the session's open") : "the request for " + asked[k - 1]);
    prepare();
    if (k == 0) g_manager.openFails = true;
    else g_manager.answers[asked[k - 1]].kind = ScriptedAnswer::kExchangeFails;
    ClearReports();
    int opens = g_manager.openCalls, closes = g_manager.closeCalls;
    EXPECT_EQ(pass(), 0u);
    EXPECT_TRUE(Reports().empty());
    EXPECT_EQ(g_manager.closeCalls - closes, k == 0 ? 0 : g_manager.openCalls - opens);
    EXPECT_TRUE(g_manager.liveBlocks.empty()) << "SNMP blocks left";
    std::map<std::string, int> live = PlatLive();
    EXPECT_EQ(live["heap"], ListBlocks(&context_.data));
    g_manager.openFails = false;
    g_manager.answers.clear();
    for (uint32_t object = 1; object <= 3; object++) Answer(2, object, (AsnInteger32)object);
    MinutePasses();
    EXPECT_EQ(pass(), 0u) << "no recovery";
    ExpectTreeOfCleanPass(ReadTree(), {&afterOne, &afterTwo}, {});
    walked++;
    if (HasFailure()) break;
  }
  printf("[ proof    ] local SNMP session: %d failure points walked\n", walked);
}

}  // namespace
