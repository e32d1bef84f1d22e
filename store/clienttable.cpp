// The client table below "TarvexPermanent\Host\Component\Clients": ordinary
// keys that survive reboots, one 100-byte value per client, and the
// "ClientModTime" stamp beside the table.
#include "store/clienttable.h"

#include <string.h>

#include "contract/events.h"
#include "contract/keytable.h"
#include "platform/platform.h"
#include "store/store.h"

void FillClientModTime(ClientModTimeRecord* record, const SYSTEMTIME* utc, uint32_t clientCount) {
  memset(record, 0, sizeof *record);
  if (clientCount == 0) return;
  record->year[0] = (uint8_t)(utc->wYear >> 8);
  record->year[1] = (uint8_t)utc->wYear;
  record->month = (uint8_t)(utc->wMonth + 1);
  record->day = (uint8_t)(utc->wDay + 1);
  record->hour = (uint8_t)utc->wHour;
  record->minute = (uint8_t)utc->wMinute;
  record->second = (uint8_t)utc->wSecond;
}

// Stamps "ClientModTime" below the open Clients key; the write's result is
// not examined, as with every value write of the store.
static void WriteClientModTime(HKEY clients, uint32_t clientCount) {
  SYSTEMTIME now;
  memset(&now, 0, sizeof now);
  g_plat.getSystemTime(&now);
  ClientModTimeRecord record;
  FillClientModTime(&record, &now, clientCount);
  g_plat.regSetValueEx(clients, TVX_CLIENT_MODTIME_VALUE, 0, REG_BINARY, (const BYTE*)&record,
                       sizeof record);
}

void StoreClientModTime(uint32_t clientCount) {
  HKEY system = NULL;
  if (g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, &system) != ERROR_SUCCESS) return;
  HKEY clients = NULL;
  if (g_plat.regOpenKey(system, KeyTable[kKeyClients], &clients) == ERROR_SUCCESS) {
    WriteClientModTime(clients, clientCount);
    g_plat.regCloseKey(clients);
  }
  g_plat.regCloseKey(system);
}

// Creates an ordinary key (and its missing parents) below root, or opens it
// when it exists.
static LONG CreateOrdinaryKey(HKEY root, const char* path, HKEY* key) {
  return g_plat.regCreateKeyEx(root, path, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL,
                               key, NULL);
}

// Number of rows of the table: the values that an enumeration from index 0
// yields before its first failure (a name of 20 characters or more, or data
// above 100 bytes, ends it).
static uint32_t CountTableRows(HKEY table) {
  uint32_t values = 0;
  for (DWORD i = 0;; i++) {
    char name[kClientEnumNameChars];
    DWORD nameSize = sizeof name;
    uint8_t data[kClientRowSize];
    DWORD dataSize = sizeof data;
    DWORD type = REG_NONE;
    if (g_plat.regEnumValue(table, i, name, &nameSize, NULL, &type, data, &dataSize) !=
        ERROR_SUCCESS) {
      break;
    }
    values++;
  }
  return values;
}

// True when the table holds a value of this name.
static bool RowNameTaken(HKEY table, const char* name) {
  LONG status = g_plat.regQueryValueEx(table, name, NULL, NULL, NULL, NULL);
  return status == ERROR_SUCCESS || status == ERROR_MORE_DATA;
}

uint32_t CreateClientKeys(volatile uint32_t* clientCount) {
  HKEY system = NULL;
  LONG status = g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, &system);
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(kEvSystemKeyOpen, NULL, (uint32_t)status);
    return (uint32_t)status;
  }

  HKEY clients = NULL;
  if (g_plat.regOpenKey(system, KeyTable[kKeyClients], &clients) != ERROR_SUCCESS) {
    status = CreateOrdinaryKey(system, KeyTable[kKeyClients], &clients);
    if (status != ERROR_SUCCESS) {
      // The stamp is lost, the table may still be usable.
      g_plat.reportError(kEvStoreKeyOpen, KeyTable[kKeyClients], (uint32_t)status);
      clients = NULL;
    }
  }

  uint32_t result = 0;
  HKEY table = NULL;
  if (g_plat.regOpenKey(system, KeyTable[kKeyClientsTable], &table) != ERROR_SUCCESS) {
    // A table that failed to open for another reason than its absence is
    // opened, not emptied, by the creation: its rows are counted all the same.
    status = CreateOrdinaryKey(system, KeyTable[kKeyClientsTable], &table);
    if (status != ERROR_SUCCESS) {
      g_plat.reportError(kEvStoreKeyOpen, KeyTable[kKeyClientsTable], (uint32_t)status);
      result = (uint32_t)status;
      table = NULL;
    }
  }
  *clientCount = table != NULL ? CountTableRows(table) : 0;

  if (clients != NULL) {
    WriteClientModTime(clients, *clientCount);
    g_plat.regCloseKey(clients);
  }
  if (table != NULL) g_plat.regCloseKey(table);
  g_plat.regCloseKey(system);
  return result;
}

// Opens "SYSTEM" and the Table key below it for a writer; reports what does
// not open (the "SYSTEM" failure with the writer's own code and text).
static LONG OpenTable(HKEY* system, HKEY* table, uint32_t systemCode, const char* systemText) {
  LONG status = g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, system);
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(systemCode, systemText, (uint32_t)status);
    return status;
  }
  status = g_plat.regOpenKey(*system, KeyTable[kKeyClientsTable], table);
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(kEvStoreKeyOpen, KeyTable[kKeyClientsTable], (uint32_t)status);
    g_plat.regCloseKey(*system);
  }
  return status;
}

uint32_t StoreClientRow(ClientRow* row, volatile uint32_t* clientCount) {
  HKEY system = NULL;
  HKEY table = NULL;
  LONG status = OpenTable(&system, &table, kEvSystemKeyOpen, NULL);
  if (status != ERROR_SUCCESS) return (uint32_t)status;

  uint32_t result = 0;
  bool replaced = false;
  for (DWORD i = 0;; i++) {
    char name[kClientEnumNameChars];
    DWORD nameSize = sizeof name;
    uint8_t data[kClientRowSize];
    memset(data, 0, sizeof data);
    DWORD dataSize = sizeof data;
    DWORD type = REG_NONE;
    if (g_plat.regEnumValue(table, i, name, &nameSize, NULL, &type, data, &dataSize) !=
        ERROR_SUCCESS) {
      break;
    }
    // Only a whole row holds a GUID; a shorter value is no match.
    if (dataSize != kClientRowSize ||
        memcmp(data + offsetof(ClientRow, guid), row->guid, sizeof row->guid) != 0) {
      continue;
    }
    memcpy(&row->index, data, sizeof row->index);
    g_plat.regSetValueEx(table, name, 0, type, (const BYTE*)row, kClientRowSize);
    replaced = true;
    break;
  }

  if (!replaced) {
    // The next index is the count. When the numbering has a gap (a failed
    // write, a value removed by hand), the count can name a row that exists:
    // the new row then takes the next free name instead of overwriting it.
    uint32_t index = *clientCount;
    char name[kClientEnumNameChars];
    FormatRowValueName(name, sizeof name, TVX_CLIENT_ROW_PREFIX, index);
    while (index < UINT32_MAX - 1 && RowNameTaken(table, name)) {
      index++;
      FormatRowValueName(name, sizeof name, TVX_CLIENT_ROW_PREFIX, index);
    }
    // The count goes up before the write, so a failed write leaves it one
    // above the rows that exist, and no later row reuses the index.
    row->index = index;
    *clientCount = index + 1;
    result = (uint32_t)g_plat.regSetValueEx(table, name, 0, REG_BINARY, (const BYTE*)row,
                                            kClientRowSize);
  }
  g_plat.regCloseKey(table);
  g_plat.regCloseKey(system);
  return result;
}

// The computer name of a row against the name to remove, ASCII letters
// without regard to case, neither read past its 16 bytes.
static bool ClientNameMatches(const char* rowName, const char* name) {
  for (size_t i = 0; i < sizeof(((ClientRow*)0)->computerName); i++) {
    char a = rowName[i];
    char b = name[i];
    if (a >= 'a' && a <= 'z') a = (char)(a - 'a' + 'A');
    if (b >= 'a' && b <= 'z') b = (char)(b - 'a' + 'A');
    if (a != b) return false;
    if (a == 0) return true;
  }
  return true;
}

// Releases the kept rows and their list.
static void FreeKeptRows(ClientRow** kept, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) g_plat.memFree(kept[i]);
  g_plat.memFree(kept);
}

// Lowers the shared count by one row; it never wraps below zero.
static void DropOneRow(volatile uint32_t* clientCount) {
  uint32_t count = *clientCount;
  if (count > 0) *clientCount = count - 1;
}

uint32_t RemoveClient(const char* name, volatile uint32_t* clientCount) {
  if (name == NULL) return ERROR_INVALID_PARAMETER;
  uint32_t rows = *clientCount;
  if (rows == 0) return 0;

  HKEY system = NULL;
  HKEY table = NULL;
  LONG status = OpenTable(&system, &table, kEvStoreKeyOpen, TVX_STORE_ROOT);
  if (status != ERROR_SUCCESS) return (uint32_t)status;

  ClientRow** kept = (ClientRow**)g_plat.memAlloc(rows * sizeof(ClientRow*));
  if (kept == NULL) {
    g_plat.regCloseKey(table);
    g_plat.regCloseKey(system);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  uint32_t keptCount = 0;
  for (uint32_t i = 0; i < rows; i++) {
    ClientRow* block = (ClientRow*)g_plat.memAlloc(sizeof(ClientRow));
    if (block == NULL) {
      g_plat.regCloseKey(table);
      g_plat.regCloseKey(system);
      FreeKeptRows(kept, keptCount);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    memset(block, 0, sizeof *block);
    char valueName[kClientEnumNameChars];
    FormatRowValueName(valueName, sizeof valueName, TVX_CLIENT_ROW_PREFIX, i);
    DWORD size = sizeof *block;
    DWORD type = REG_NONE;
    status = g_plat.regQueryValueEx(table, valueName, NULL, &type, (LPBYTE)block, &size);
    if (status == ERROR_FILE_NOT_FOUND) {
      // A row missing in the numbering (a failed write, a value removed by
      // hand): the rewrite below closes the gap.
      g_plat.memFree(block);
      DropOneRow(clientCount);
      continue;
    }
    if (status != ERROR_SUCCESS) {
      g_plat.regCloseKey(table);
      g_plat.regCloseKey(system);
      FreeKeptRows(kept, keptCount);
      g_plat.memFree(block);
      return (uint32_t)status;
    }
    if (ClientNameMatches(block->computerName, name)) {
      g_plat.memFree(block);
      DropOneRow(clientCount);
      continue;
    }
    kept[keptCount++] = block;
  }

  g_plat.regCloseKey(table);
  table = NULL;
  status = g_plat.regDeleteKey(system, KeyTable[kKeyClientsTable]);
  if (status != ERROR_SUCCESS) {
    g_plat.regCloseKey(system);
    FreeKeptRows(kept, keptCount);
    return (uint32_t)status;
  }
  status = CreateOrdinaryKey(system, KeyTable[kKeyClientsTable], &table);
  if (status != ERROR_SUCCESS) {
    g_plat.reportError(kEvStoreKeyOpen, KeyTable[kKeyClientsTable], (uint32_t)status);
    g_plat.regCloseKey(system);
    FreeKeptRows(kept, keptCount);
    return (uint32_t)status;
  }
  for (uint32_t k = 0; k < keptCount; k++) {
    kept[k]->index = k;
    char valueName[kClientEnumNameChars];
    FormatRowValueName(valueName, sizeof valueName, TVX_CLIENT_ROW_PREFIX, k);
    g_plat.regSetValueEx(table, valueName, 0, REG_BINARY, (const BYTE*)kept[k], kClientRowSize);
    g_plat.memFree(kept[k]);
    kept[k] = NULL;
  }
  g_plat.regCloseKey(table);

  HKEY clients = NULL;
  status = g_plat.regOpenKey(system, KeyTable[kKeyClients], &clients);
  if (status == ERROR_SUCCESS) {
    WriteClientModTime(clients, *clientCount);
    g_plat.regCloseKey(clients);
  }
  g_plat.regCloseKey(system);
  g_plat.memFree(kept);
  return (uint32_t)status;
}
