// Fixture of the running-software tests: a fake task list behind the
// platform seam, a record of every process trap written (with its virtual
// time), the "ProcMon" setting, and readers of the stored table. The
// virtual clock is installed, so the pause after each trap costs no real
// time and shows in the wait log.
#ifndef TVX_SOFTWARE_FIXTURE_H
#define TVX_SOFTWARE_FIXTURE_H

#include <stdint.h>

#include <string>
#include <vector>

#include "contract/software.h"
#include "software/software.h"
#include "support.h"

#define SOFTWARE_PATH "SYSTEM\\TarvexHost\\Host\\Component\\SoftwareRunning"
#define TRAP_PATH "SYSTEM\\TarvexHost\\Host\\Component\\SoftwareRunningTrap"
#define SOFTWARE_KEY_TEXT "TarvexHost\\Host\\Component\\SoftwareRunning"
#define TRAP_KEY_TEXT "TarvexHost\\Host\\Component\\SoftwareRunningTrap"

// A stored row, as read back from the registry.
struct StoredRow {
  std::string valueName;
  uint32_t index;
  uint8_t state;
  uint8_t previousState;
  uint8_t flags;
  std::string name;
};

// A process trap as it was written.
struct WrittenTrap {
  uint64_t at;        // virtual time of the write
  std::string bytes;  // all 255 bytes
  std::string text;   // up to the first NUL
};

// What the fake GetTaskList hands out: one entry per name (names of 260
// bytes or more fill the whole field without a NUL), or null.
struct TaskListFake {
  std::vector<std::string> names;
  bool fails = false;
  int calls = 0;
};

class SoftwareTest : public ScenarioTest {
 public:
  // What the fakes behind the seam hand out and what they saw.
  static TaskListFake tasks_;
  static std::vector<WrittenTrap> traps_;

 protected:
  void SetUp() override;
  void TearDown() override;

  // "ProcMon" as REG_MULTI_SZ: the entries, then the closing empty string.
  void SetProcMon(const std::vector<std::string>& entries);
  // "ProcMon" with exactly these bytes and this type.
  void SetProcMonBytes(const std::string& bytes, DWORD type);
  // The monitored entries of the setting become the list.
  void Load();
  // The programs that run now.
  void Running(const std::vector<std::string>& names) { tasks_.names = names; }
  // One merge and store.
  uint32_t Pass();

  // The list in memory, names in order.
  std::vector<std::string> ListNames() const;
  // Every row of the stored table, in value order, and the number of values
  // of the key (-1 when the key is missing).
  std::vector<StoredRow> Rows() const;
  int StoredValueCount() const;
  // The row of a program, or one with an empty value name when there is none.
  StoredRow Row(const std::string& name) const;
  // Texts of the traps written since the last call, then forgotten.
  std::vector<std::string> TakeTraps();

  SoftwareNode* list_ = NULL;
};

// The 255-byte image of a trap text: the text, then NUL bytes.
std::string TrapImage(const std::string& text);

#endif
