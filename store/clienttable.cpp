// The client table below "TarvexPermanent\Host\Component\Clients": ordinary
// keys that survive reboots, one 100-byte value per client, and the
// "ClientModTime" stamp beside the table.
#include "store/clienttable.h"

#include <string.h>

#include "contract/events.h"
#include "contract/keytable.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"
#include "store/store.h"
#include "store/treekey.h"

static_assert(kClientRowValueType == REG_BINARY, "client rows are REG_BINARY values");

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

// Stamps "ClientModTime" below the open Clients key as one store write
// (a failure reported once per change). Returns the write's status.
static LONG WriteClientModTime(HKEY clients, uint32_t clientCount) {
  SYSTEMTIME now;
  memset(&now, 0, sizeof now);
  g_plat.getSystemTime(&now);
  ClientModTimeRecord record;
  FillClientModTime(&record, &now, clientCount);
  StoreWrite stamp = {kKeyClients, clients, ERROR_SUCCESS};
  SetStoreValue(&stamp, TVX_CLIENT_MODTIME_VALUE, REG_BINARY, &record, sizeof record);
  return (LONG)EndStoreWrite(&stamp);
}

// Opens a key of the client table below the open "SYSTEM" key, refusing one
// reached through a registry link (TVX_ERROR_KEY_IS_LINK).
static LONG OpenClientKey(HKEY system, uint32_t index, HKEY* key) {
  LONG status = g_plat.regOpenKey(system, KeyTable[index], key);
  if (status != ERROR_SUCCESS) return status;
  status = CheckTreeKeyName(*key, KeyTable[index]);
  if (status != ERROR_SUCCESS) {
    g_plat.regCloseKey(*key);
    *key = NULL;
  }
  return status;
}

uint32_t StoreClientModTime(uint32_t clientCount) {
  HKEY system = NULL;
  LONG status = g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, &system);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  HKEY clients = NULL;
  status = OpenClientKey(system, kKeyClients, &clients);
  if (status == ERROR_SUCCESS) {
    status = WriteClientModTime(clients, clientCount);
    g_plat.regCloseKey(clients);
  }
  g_plat.regCloseKey(system);
  return (uint32_t)status;
}

// Creates an ordinary key (and its missing parents) below the open "SYSTEM"
// key, or opens it when it exists; a registry link where it belongs is
// deleted (the link, not its target) and the key made anew.
static LONG CreateOrdinaryKey(HKEY root, const char* path, HKEY* key) {
  return MakeTreeKey(root, "", path, REG_OPTION_NON_VOLATILE, key, NULL, NULL);
}

// Releases a list of table nodes.
static void FreeTableNodes(ClientTableNode* node) {
  while (node != NULL) {
    ClientTableNode* next = node->next;
    g_plat.memFree(node);
    node = next;
  }
}

// Walks every value of the Table key and counts the whole rows; with a view,
// keeps a node of every value that bears a row name. A value whose name does
// not fit the 20-character buffer is no row; one whose data exceed a row is
// no whole row, but its name is kept. Ends at the enumeration's end; any
// other failure is the result (on the handle of a key deleted meanwhile every
// index fails), 8 when a node cannot be had.
static LONG WalkClientTable(HKEY table, ClientTableView* view, uint32_t* rows) {
  *rows = 0;
  for (DWORD i = 0;; i++) {
    ClientTableNode probe;
    memset(&probe, 0, sizeof probe);
    DWORD nameSize = sizeof probe.valueName;
    DWORD dataSize = sizeof probe.row;
    DWORD type = REG_NONE;
    LONG status = g_plat.regEnumValue(table, i, probe.valueName, &nameSize, NULL, &type,
                                      (LPBYTE)&probe.row, &dataSize);
    if (status == ERROR_MORE_DATA) {
      // The name or the data do not fit: ask for the name alone.
      memset(&probe, 0, sizeof probe);
      nameSize = sizeof probe.valueName;
      dataSize = 0;
      status = g_plat.regEnumValue(table, i, probe.valueName, &nameSize, NULL, &type, NULL,
                                   &dataSize);
      if (status == ERROR_MORE_DATA) continue;  // a name longer than any row's
      dataSize = kClientRowSize + 1;            // more than a row
    }
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    probe.type = type;
    if (!TakeTableValue(&probe, dataSize)) continue;
    if (probe.whole) (*rows)++;
    if (view == NULL) continue;
    ClientTableNode* node = (ClientTableNode*)g_plat.memAlloc(sizeof *node);
    if (node == NULL) return ERROR_NOT_ENOUGH_MEMORY;
    *node = probe;
    InsertTableNode(&view->head, &view->tail, node);
  }
}

// The faults of the client table's keys that recur in every pass: "SYSTEM"
// and the table not opening for the pickup, and the keys that cannot be made
// when a pass makes them again. Reported once per change; "SYSTEM" shares
// the memory of the other writers (the same call fails alike for all). The
// table's opening and its making keep memories of their own: a table that is
// gone and cannot be made fails the two with different errors in each pass,
// and one memory would take each for a change.
struct TableOpenFaults {
  FaultMemory* system;
  FaultMemory table;
};
static TableOpenFaults s_pickupOpenFaults = {StoreSystemKeyFault(), {0, 0, 0}};
static FaultMemory s_clientsKeyFault;
static FaultMemory s_tableKeyFault;

uint32_t CreateClientKeys(volatile uint32_t* clientCount) {
  HKEY system = NULL;
  LONG status = g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, &system);
  if (status != ERROR_SUCCESS) {
    ReportFault(s_pickupOpenFaults.system, kEvSystemKeyOpen, NULL, (uint32_t)status);
    return (uint32_t)status;
  }
  ClearFault(s_pickupOpenFaults.system);

  // Each key is opened, or made when missing, in one step that never
  // follows a registry link (a link where the key belongs is removed).
  HKEY clients = NULL;
  status = CreateOrdinaryKey(system, KeyTable[kKeyClients], &clients);
  if (status != ERROR_SUCCESS) {
    // The stamp is lost, the table may still be usable.
    ReportFault(&s_clientsKeyFault, kEvStoreKeyOpen, KeyTable[kKeyClients], (uint32_t)status);
    clients = NULL;
  }
  if (clients != NULL) ClearFault(&s_clientsKeyFault);

  uint32_t result = 0;
  HKEY table = NULL;
  {
    // A table that exists is opened, not emptied: its rows are counted.
    status = CreateOrdinaryKey(system, KeyTable[kKeyClientsTable], &table);
    if (status != ERROR_SUCCESS) {
      ReportFault(&s_tableKeyFault, kEvStoreKeyOpen, KeyTable[kKeyClientsTable], (uint32_t)status);
      result = (uint32_t)status;
      table = NULL;
    }
  }
  if (table != NULL) ClearFault(&s_tableKeyFault);
  // A walk that fails half-way counts the rows it saw.
  uint32_t rows = 0;
  if (table != NULL) WalkClientTable(table, NULL, &rows);
  *clientCount = rows;

  // A stamp that cannot be written is reported; the table still serves.
  if (clients != NULL) {
    WriteClientModTime(clients, rows);
    g_plat.regCloseKey(clients);
  }
  if (table != NULL) g_plat.regCloseKey(table);
  g_plat.regCloseKey(system);
  return result;
}

// Opens "SYSTEM" and the Table key below it for a writer; reports what does
// not open (the "SYSTEM" failure with the writer's own code and text), once
// per change through faults, or every time when faults is null.
static LONG OpenTable(HKEY* system, HKEY* table, uint32_t systemCode, const char* systemText,
                      TableOpenFaults* faults) {
  LONG status = g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_STORE_ROOT, system);
  if (status != ERROR_SUCCESS) {
    ReportFault(faults ? faults->system : NULL, systemCode, systemText, (uint32_t)status);
    return status;
  }
  if (faults != NULL) ClearFault(faults->system);
  status = OpenClientKey(*system, kKeyClientsTable, table);
  if (status != ERROR_SUCCESS) {
    ReportFault(faults ? &faults->table : NULL, kEvStoreKeyOpen, KeyTable[kKeyClientsTable],
                (uint32_t)status);
    g_plat.regCloseKey(*system);
    return status;
  }
  // The table is there: its making, when a pass has to make it again, is
  // reported afresh too.
  if (faults != NULL) {
    ClearFault(&faults->table);
    ClearFault(&s_tableKeyFault);
  }
  return status;
}

void CloseClientTable(ClientTableView* view) {
  if (view->table != NULL) g_plat.regCloseKey(view->table);
  if (view->system != NULL) g_plat.regCloseKey(view->system);
  FreeTableNodes(view->head);
  memset(view, 0, sizeof *view);
}

uint32_t OpenClientTable(ClientTableView* view, volatile uint32_t* clientCount) {
  memset(view, 0, sizeof *view);
  LONG status = OpenTable(&view->system, &view->table, kEvSystemKeyOpen, NULL, &s_pickupOpenFaults);
  if (status != ERROR_SUCCESS) {
    memset(view, 0, sizeof *view);
    return (uint32_t)status;
  }
  uint32_t rows = 0;
  status = WalkClientTable(view->table, view, &rows);
  if (status != ERROR_SUCCESS) {
    CloseClientTable(view);
    return (uint32_t)status;
  }
  view->rows = rows;
  *clientCount = rows;
  return 0;
}

// Sets one row's value through the view as a store write of its own. A key
// deleted under the view (ERROR_KEY_DELETED) is left unreported while a try
// follows on the table read again.
static LONG SetClientRowValue(ClientTableView* view, const char* valueName, DWORD type,
                              const ClientRow* row, bool lastTry) {
  StoreWrite write = {kKeyClientsTable, view->table, ERROR_SUCCESS};
  LONG status = SetStoreValue(&write, valueName, type, row, kClientRowSize);
  if (lastTry || status != ERROR_KEY_DELETED) EndStoreWrite(&write);
  return status;
}

// Writes the row through the view: over its match in place, or as a new row
// that joins the view. The status of the row's write (reported once per
// change, a key deleted under the view only on the last try); 8 when the
// new row's node cannot be had (nothing is then written, so that the view
// stays the table).
static LONG WriteClientRow(ClientTableView* view, ClientRow* row, volatile uint32_t* clientCount,
                           bool lastTry) {
  ClientTableNode* match = FindClientRow(view->head, row);
  if (match != NULL) {
    row->index = match->index;
    LONG status = SetClientRowValue(view, match->valueName, match->type, row, lastTry);
    if (status == ERROR_SUCCESS) match->row = *row;
    return status;
  }
  ClientTableNode* node = (ClientTableNode*)g_plat.memAlloc(sizeof *node);
  if (node == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  FillNewRowNode(node, FreeRowIndex(view->head, view->tail, view->rows), row);
  LONG status = SetClientRowValue(view, node->valueName, REG_BINARY, row, lastTry);
  if (status != ERROR_SUCCESS) {
    g_plat.memFree(node);
    return status;
  }
  InsertTableNode(&view->head, &view->tail, node);
  view->rows++;
  *clientCount = view->rows;
  return status;
}

uint32_t StoreClientRowInView(ClientTableView* view, ClientRow* row,
                              volatile uint32_t* clientCount) {
  for (int attempt = 0;; attempt++) {
    if (view->table == NULL) {
      uint32_t opened = OpenClientTable(view, clientCount);
      if (opened != 0) return opened;
    }
    LONG status = WriteClientRow(view, row, clientCount, attempt != 0);
    // A removal deletes the Table key and makes it again, with its rows
    // numbered anew: the view's handle then names the deleted key, and the
    // view no longer the table. Read the new table and store the row there.
    if (status == ERROR_KEY_DELETED && attempt == 0) {
      CloseClientTable(view);
      continue;
    }
    return (uint32_t)status;
  }
}

uint32_t StoreClientRow(ClientRow* row, volatile uint32_t* clientCount) {
  ClientTableView view;
  memset(&view, 0, sizeof view);
  uint32_t result = StoreClientRowInView(&view, row, clientCount);
  CloseClientTable(&view);
  return result;
}

// Writes one row that a removal keeps into the Table key of the write
// (context), which keeps the first row that could not be set.
static void WriteKeptRow(void* context, const char* valueName, const ClientRow* row) {
  SetStoreValue((StoreWrite*)context, valueName, REG_BINARY, row, kClientRowSize);
}

// Rewrites the table of an open view without the rows of name, numbered
// again from 0 in the order of their indices; rows is the number of whole
// rows the view holds. The view's keys are closed by the caller.
static LONG RewriteWithout(ClientTableView* view, uint32_t rows, const char* name,
                           volatile uint32_t* clientCount) {
  if (rows == 0) {
    // Nothing to remove: the table and its stamp stay as they are.
    *clientCount = 0;
    return ERROR_SUCCESS;
  }
  uint32_t kept = CountKeptRows(view->head, name);

  g_plat.regCloseKey(view->table);
  view->table = NULL;
  // Keys planted below the table are no rows: they go with it, leaf by leaf,
  // a registry link among them deleted itself, never followed.
  LONG status = DeleteTreeKey(view->system, "", KeyTable[kKeyClientsTable]);
  if (status != ERROR_SUCCESS) {
    *clientCount = rows;
    return status;
  }
  // From here the table holds the kept rows, or as many as get written.
  *clientCount = kept;
  status = CreateOrdinaryKey(view->system, KeyTable[kKeyClientsTable], &view->table);
  if (status != ERROR_SUCCESS) {
    view->table = NULL;
    g_plat.reportError(kEvStoreKeyOpen, KeyTable[kKeyClientsTable], (uint32_t)status);
    return status;
  }
  StoreWrite keptRows = {kKeyClientsTable, view->table, ERROR_SUCCESS};
  RenumberKeptRows(view->head, name, WriteKeptRow, &keptRows);
  LONG rowsStatus = (LONG)EndStoreWrite(&keptRows);

  HKEY clients = NULL;
  status = OpenClientKey(view->system, kKeyClients, &clients);
  if (status == ERROR_SUCCESS) {
    status = WriteClientModTime(clients, kept);
    g_plat.regCloseKey(clients);
  }
  // A kept row that could not be written fails the removal before its stamp.
  return rowsStatus != ERROR_SUCCESS ? rowsStatus : status;
}

uint32_t RemoveClient(const char* name, volatile uint32_t* clientCount) {
  if (name == NULL) return ERROR_INVALID_PARAMETER;
  ClientTableView view;
  memset(&view, 0, sizeof view);
  LONG status = OpenTable(&view.system, &view.table, kEvStoreKeyOpen, TVX_STORE_ROOT, NULL);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  // Every row the table holds, whatever the shared count says.
  uint32_t rows = 0;
  status = WalkClientTable(view.table, &view, &rows);
  if (status == ERROR_SUCCESS) status = RewriteWithout(&view, rows, name, clientCount);
  CloseClientTable(&view);
  return (uint32_t)status;
}
