// The host that the whole-pass proofs run on: every collector has work.
// Two processors whose times move, two fixed volumes and a CD-ROM, a task
// list of the test's choice with monitored programs in "ProcMon", a drop
// directory for client files, another agent's records below "TarvexHost",
// a local SNMP agent with scripted answers, fixed clocks and memory
// figures. Fakes go into the platform table first, then the counting hooks
// of platcalls.h over them.
#ifndef TVX_PROOF_WORLD_H
#define TVX_PROOF_WORLD_H

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "frame/hostctx.h"
#include "platcalls.h"
#include "support.h"

// A stored value: its type and bytes.
struct StoredValue {
  DWORD type;
  std::vector<uint8_t> bytes;
  bool operator==(const StoredValue& o) const { return type == o.type && bytes == o.bytes; }
};
// Every key below HKEY_LOCAL_MACHINE by path, each with its values by name.
using StoreTree = std::map<std::string, std::map<std::string, StoredValue>>;

class ProofWorld : public ScenarioTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Forgets the whole private HKEY_LOCAL_MACHINE and every collector's state
  // of the last run, then writes the settings and the other agent's records
  // again, and makes the data area as a start finds it.
  void ResetHost();
  // The programs that run now.
  static void Running(const std::vector<std::string>& names);
  // A client file in the drop directory.
  void DropClientFile(const std::string& file, const std::string& computerName,
                      const std::string& guidHex);
  // One minute passes: the tick count moves on and both processors work
  // (25 % and 50 % busy).
  static void MinutePasses();

  // The whole registry below the private HKEY_LOCAL_MACHINE, read directly.
  StoreTree ReadTree() const;
  // Heap blocks the lists of the data area hold, with the merge's kept block.
  static int ListBlocks(const DataArea* data);

  static void NoSuchNameAgentAnswers();
  static inline HostContext context_;
  std::string dropDirectory_;
};

// A readable line for a value, for failure messages.
std::string Describe(const std::string& key, const std::string& name, const StoredValue& value);

#endif
