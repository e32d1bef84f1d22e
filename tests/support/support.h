// Test support shared by the scenario tests: a private HKEY_LOCAL_MACHINE per
// test, capture of every event report, registry helpers, the n-th-call
// failure switch for registry calls and allocations, and a virtual clock for
// the worker's waits and tick counts.
#ifndef TVX_TEST_SUPPORT_H
#define TVX_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <stdint.h>
#include <string>
#include <vector>

#include "platform/platform.h"

// ---- Event capture -------------------------------------------------------

struct CapturedReport {
  uint32_t code;
  bool hasText;
  std::string text;
  uint32_t detail;
  bool debug;  // reported through TvxMgmtReportErrorDebug
};

// Points the two report entries of g_plat at the capture (which also
// forwards nothing to the event log, keeping test runs quiet).
void CaptureReports(void);
std::vector<CapturedReport> Reports(void);
void ClearReports(void);
// Number of captured reports with this code (and, when given, text/detail).
int CountReports(uint32_t code);
bool HasReport(uint32_t code, const char* text, uint32_t detail);
// A report without text (text was null).
bool HasReportNoText(uint32_t code, uint32_t detail);

// ---- Registry --------------------------------------------------------------

// Paths are below HKEY_LOCAL_MACHINE, which the fixture points at a fresh
// private key of its own.
bool KeyExists(const char* path);
// True when the key is volatile: a non-volatile subkey cannot be made below
// it (ERROR_CHILD_MUST_BE_VOLATILE).
bool IsVolatileKey(const char* path);
// Reads a value; false when it cannot be read.
bool ReadValue(const char* path, const char* name, std::vector<uint8_t>* data, DWORD* type);
// A stored record value, checked to be REG_BINARY; empty when it cannot be
// read.
std::vector<uint8_t> ReadBinaryValue(const char* path, const char* name);
// Number of values of a key; -1 when the key does not open.
int ValueCount(const char* path);
// Names of the values of a key, in enumeration order; none when the key
// does not open.
std::vector<std::string> ValueNames(const char* path);
void WriteValue(const char* path, const char* name, DWORD type, const void* data, DWORD size);
void WriteDword(const char* path, const char* name, DWORD value);
void WriteString(const char* path, const char* name, const char* text);
void DeleteValue(const char* path, const char* name);
void DeleteKeyTree(const char* path);
void CreateKey(const char* path);
// Makes the key at path a registry link (REG_OPTION_CREATE_LINK and its
// REG_LINK "SymbolicLinkValue") to target; both are paths below the private
// HKEY_LOCAL_MACHINE, and target need not exist. The link is volatile when
// its parent is.
void CreateLink(const char* path, const char* target);
// True when the key at path is a registry link, opened as the link itself.
bool IsLink(const char* path);
// Deletes the registry link at path itself (not its target).
void DeleteLink(const char* path);

// ---- Fault injection -------------------------------------------------------

// From now on count every registry call made through g_plat; the n-th one
// (1-based) fails with error without being made. n = 0 only counts.
void FailRegistryCallAt(int n, LONG error);
int RegistryCallCount(void);
// The same for allocations through g_plat.memAlloc (the n-th returns null).
void FailAllocationAt(int n);
int AllocationCount(void);
// Heap blocks handed out through g_plat.memAlloc and not yet freed.
int LiveAllocations(void);

// ---- Virtual clock ---------------------------------------------------------

// Replaces waits, tick counts, event signals and thread creation of g_plat.
// Time stands still while any thread that takes part runs; when all of them
// wait, it jumps to the earliest deadline. Taking part: the thread that
// installs the clock, and every thread made through g_plat.createThread.
void InstallVirtualClock(uint32_t tickBase);
void RemoveVirtualClock(void);
// Virtual milliseconds since the clock was installed.
uint64_t VirtualNow(void);
// Lets virtual time run for ms on the calling (test) thread: returns when the
// other threads have done everything due up to that moment.
void RunFor(uint64_t ms);
// Every wait made through g_plat, in order.
struct WaitRecord {
  uint64_t at;        // virtual time when the wait began
  DWORD milliseconds;
  DWORD result;
  bool onWorker;      // made by a thread created through g_plat.createThread
};
std::vector<WaitRecord> WaitLog(void);

// ---- Fixture ---------------------------------------------------------------

// Every scenario test derives from this: real calls in g_plat, reports
// captured, a private HKEY_LOCAL_MACHINE with an empty "SYSTEM" key, the
// shared section zeroed.
class ScenarioTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  HKEY privateRoot_ = NULL;
  std::string privatePath_;
};

#endif
