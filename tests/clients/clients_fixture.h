// Fixture of the client inventory tests: the private HKEY_LOCAL_MACHINE of
// the scenario tests, a fixed UTC clock, and helpers that build, write and
// read client-table rows as the registry holds them.
#ifndef TVX_CLIENTS_FIXTURE_H
#define TVX_CLIENTS_FIXTURE_H

#include <string.h>

#include <string>
#include <vector>

#include "contract/clients.h"
#include "support.h"

#define CLIENTS_PATH "SYSTEM\\TarvexPermanent\\Host\\Component\\Clients"
#define TABLE_PATH CLIENTS_PATH "\\Table"

using ByteVec = std::vector<uint8_t>;

inline ByteVec Bytes(const void* p, size_t n) {
  return ByteVec((const uint8_t*)p, (const uint8_t*)p + n);
}

// A row as a client file makes it: the name, unset addresses, and a GUID
// whose bytes are all guidByte.
inline ClientRow MakeRow(const char* name, uint8_t guidByte) {
  ClientRow row;
  memset(&row, 0, sizeof row);
  memset((uint8_t*)&row + 20, 0xFF, 20);
  strncpy(row.computerName, name, sizeof row.computerName - 1);
  memset(row.guid, guidByte, sizeof row.guid);
  return row;
}

inline std::string RowName(uint32_t index) {
  char name[32];
  snprintf(name, sizeof name, "ClientTable%03X", index);
  return name;
}

class ClientsTest : public ScenarioTest {
 protected:
  void SetUp() override {
    ScenarioTest::SetUp();
    now_ = {2005, 12, 6, 31, 23, 59, 58, 0};
    g_plat.getSystemTime = [](LPSYSTEMTIME t) { *t = now_; };
  }

  // Writes a row under its index's name, with the index in its field.
  static void WriteRow(uint32_t index, ClientRow row) {
    row.index = index;
    WriteValue(TABLE_PATH, RowName(index).c_str(), REG_BINARY, &row, sizeof row);
  }
  // The stored bytes of a row; empty when it does not exist.
  static ByteVec StoredRow(uint32_t index) {
    ByteVec value;
    if (!ReadValue(TABLE_PATH, RowName(index).c_str(), &value, NULL)) value.clear();
    return value;
  }
  static ByteVec RowWithIndex(ClientRow row, uint32_t index) {
    row.index = index;
    return Bytes(&row, sizeof row);
  }
  static ByteVec ModTime() {
    ByteVec value;
    if (!ReadValue(CLIENTS_PATH, "ClientModTime", &value, NULL)) value.clear();
    return value;
  }
  // Number of values of the Table key; -1 when it does not open.
  static int TableValues() { return ValueCount(TABLE_PATH); }

  // The stamp bytes of the fixed clock: 31 December 2005, 23:59:58 UTC.
  static ByteVec StampOfNow() { return {0x07, 0xD5, 0x0D, 0x20, 0x17, 0x3B, 0x3A, 0x00}; }

  inline static SYSTEMTIME now_;
  volatile uint32_t count_ = 0;
};

#endif
