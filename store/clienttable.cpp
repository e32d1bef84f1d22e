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
  return CheckOpenedTreeKey(g_plat.regOpenKey(system, KeyTable[index], key), key, KeyTable[index]);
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
    DWORD realSize = dataSize;
    if (status == ERROR_MORE_DATA) {
      // The name or the data do not fit: ask for the name alone.
      memset(&probe, 0, sizeof probe);
      nameSize = sizeof probe.valueName;
      dataSize = 0;
      status = g_plat.regEnumValue(table, i, probe.valueName, &nameSize, NULL, &type, NULL,
                                   &dataSize);
      if (status == ERROR_MORE_DATA) continue;  // a name longer than any row's
      realSize = dataSize > kClientRowSize ? dataSize : kClientRowSize + 1;
      dataSize = kClientRowSize + 1;            // more than a row
    }
    if (status == ERROR_NO_MORE_ITEMS) return ERROR_SUCCESS;
    if (status != ERROR_SUCCESS) return status;
    probe.type = type;
    probe.size = realSize;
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

// The changes of the table that this process makes other than through a
// view: removals (counted as they begin and as they end, so that one that
// runs beside a pickup pass in another thread is seen however the two
// overlap) and the keys' making (at start, and when a pass makes them
// again). A view opened before such a change is not kept, and rows kept
// before it are not taken.
static volatile LONG s_tableChanges;

// Notes one such change.
static void NoteTableChange(void) { InterlockedIncrement(&s_tableChanges); }

// The rows of the last view that was known to be the table when it closed,
// with what the Table key held then (known set) and the changes counted at
// its opening; no keys. Only the thread of the pickup takes and leaves them.
static ClientTableView s_kept;

uint32_t CreateClientKeys(volatile uint32_t* clientCount) {
  NoteTableChange();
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

void ReleaseClientTableRows(void) {
  FreeTableNodes(s_kept.head);
  memset(&s_kept, 0, sizeof s_kept);
}

uint32_t ClientTableKeptBlocks(void) {
  uint32_t blocks = 0;
  for (const ClientTableNode* node = s_kept.head; node != NULL; node = node->next) blocks++;
  return blocks;
}

void CloseClientTable(ClientTableView* view) {
  if (view->table != NULL) g_plat.regCloseKey(view->table);
  if (view->system != NULL) g_plat.regCloseKey(view->system);
  if (view->table != NULL && view->known && view->changes == (uint32_t)s_tableChanges) {
    ReleaseClientTableRows();
    s_kept = *view;
    s_kept.system = NULL;
    s_kept.table = NULL;
  } else {
    FreeTableNodes(view->head);
  }
  memset(view, 0, sizeof *view);
}

// True when two states of the Table key are the same: no write between them.
static bool SameKeyState(const StoreKeyState* a, const StoreKeyState* b) {
  return a->lastWrite == b->lastWrite && a->values == b->values && a->subKeys == b->subKeys;
}

uint32_t OpenClientTable(ClientTableView* view, volatile uint32_t* clientCount) {
  memset(view, 0, sizeof *view);
  uint32_t changes = (uint32_t)s_tableChanges;
  LONG status = OpenTable(&view->system, &view->table, kEvSystemKeyOpen, NULL, &s_pickupOpenFaults);
  if (status != ERROR_SUCCESS) {
    // The key may be another one when it opens again.
    ReleaseClientTableRows();
    memset(view, 0, sizeof *view);
    return (uint32_t)status;
  }
  view->changes = changes;
  StoreKeyState now;
  bool read = QueryStoreKeyState(view->table, &now);
  if (read && s_kept.known && s_kept.changes == changes && SameKeyState(&s_kept.state, &now)) {
    // Nobody wrote the table since the last view left it: its rows are the
    // table's.
    view->head = s_kept.head;
    view->tail = s_kept.tail;
    view->rows = s_kept.rows;
    view->known = true;
    view->state = now;
    memset(&s_kept, 0, sizeof s_kept);
  } else {
    ReleaseClientTableRows();
    uint32_t rows = 0;
    status = WalkClientTable(view->table, view, &rows);
    if (status != ERROR_SUCCESS) {
      CloseClientTable(view);
      return (uint32_t)status;
    }
    view->rows = rows;
    // The walk saw the table as it is only when nothing wrote it meanwhile.
    StoreKeyState after = {0, 0, 0};
    view->known = read && QueryStoreKeyState(view->table, &after) && SameKeyState(&now, &after);
    view->state = after;
  }
  *clientCount = view->rows;
  return 0;
}

// Before a write through a view whose state was read before its last write:
// another program's write since then would be hidden by this one, so the
// key is asked now, and the view is no longer known to be the table when it
// changed.
static void CheckViewBeforeWrite(ClientTableView* view) {
  if (!view->known) return;
  StoreKeyState now;
  if (!QueryStoreKeyState(view->table, &now) || !SameKeyState(&now, &view->state)) view->known = false;
}

// After a write through the view that ended well and added added values:
// remembers what the key holds now, when that is what the view expects.
static void NoteViewWrite(ClientTableView* view, uint32_t added) {
  if (!view->known) return;
  StoreKeyState now;
  view->known = QueryStoreKeyState(view->table, &now) && now.values == view->state.values + added &&
                now.subKeys == view->state.subKeys;
  view->state = now;
}

// Reads one value of the Table key as a removal or the pickup sees it now:
// its size, and its bytes when they fit a row. ERROR_FILE_NOT_FOUND when it
// is not there.
static LONG ReadTableValue(HKEY table, const char* valueName, ClientRow* data, uint32_t* size) {
  memset(data, 0, sizeof *data);
  DWORD bytes = sizeof *data;
  DWORD type = REG_NONE;
  LONG status = g_plat.regQueryValueEx(table, valueName, NULL, &type, (LPBYTE)data, &bytes);
  if (status == ERROR_MORE_DATA) status = ERROR_SUCCESS;  // larger than a row: the size tells
  *size = bytes;
  return status;
}

// Sets one client row under its value name in the Table key of the write
// (a store write of kKeyClientsTable, ended by the caller so that its
// failure is reported once per change). Every row the table writes goes
// through here. Returns the registry status; the write keeps its first
// failure.
static LONG WriteRowValue(StoreWrite* write, const char* valueName, DWORD type,
                          const ClientRow* row) {
  return SetStoreValue(write, valueName, type, row, kClientRowSize);
}

// True while the view still tells what a write goes over: the value of a
// match holds a version of the same client, and the name of a new row holds
// nothing. A removal in another process renumbers the rows in place, so a
// view read before it may name another client's row; the pickup then reads
// the table again rather than write over that row.
static bool ViewStillHolds(HKEY table, const char* valueName, const ClientRow* row, bool isNew) {
  ClientRow there;
  uint32_t size = 0;
  LONG status = ReadTableValue(table, valueName, &there, &size);
  if (isNew) return status == ERROR_FILE_NOT_FOUND;
  return status == ERROR_SUCCESS && size == kClientRowSize && SameClientKey(&there, row);
}

// Ends the pickup's write of one row (every version of it, or its new
// value): a refused value is reported once per change, and a write that set
// every value clears that memory. A key deleted under the view
// (ERROR_KEY_DELETED, stop) is left unreported while a try follows on the
// table read again; a write that set no value leaves the memory as it is.
static void EndRowWrite(const StoreWrite* write, bool setAny, LONG stop, bool lastTry) {
  if (!setAny) return;
  if (stop == ERROR_KEY_DELETED && !lastTry) return;
  EndStoreWrite(write);
}

// Writes the row through the view: over its match in place (and over every
// later version of the same client the view holds, which a removal cut short
// leaves, so that the newest bytes are the ones a removal keeps), or as a new
// row that joins the view; all of it is one store write. The status of the
// first value that could not be set (reported once per change, a key
// deleted under the view only on the last try); ERROR_KEY_DELETED too when
// the view no longer tells what the write goes over; 8 when the new row's
// node cannot be had (nothing is then written, so that the view stays the
// table). A view whose state was read before its last write (justOpened
// false) asks the key first whether another program wrote it since; after
// a write that ended well the key is asked what it holds now, and the view
// stays known to be the table only when that is what the write left. Any
// failure, a view that no longer holds, memory short: no longer known, and
// the next view reads the table again.
static LONG WriteClientRow(ClientTableView* view, ClientRow* row, volatile uint32_t* clientCount,
                           bool lastTry, bool justOpened) {
  if (!justOpened) CheckViewBeforeWrite(view);
  StoreWrite write = {kKeyClientsTable, view->table, ERROR_SUCCESS};
  ClientTableNode* match = FindClientRow(view->head, row);
  if (match != NULL) {
    row->index = match->index;
    bool setAny = false;
    LONG stop = ERROR_SUCCESS;
    for (ClientTableNode* version = match; version != NULL; version = FindClientRow(version->next, row)) {
      if (!ViewStillHolds(view->table, version->valueName, row, false)) {
        stop = ERROR_KEY_DELETED;
        break;
      }
      ClientRow copy = *row;
      copy.index = version->index;
      LONG status = WriteRowValue(&write, version->valueName, version->type, &copy);
      setAny = true;
      if (status == ERROR_KEY_DELETED) {
        stop = status;
        break;
      }
      if (status == ERROR_SUCCESS) version->row = copy;
    }
    EndRowWrite(&write, setAny, stop, lastTry);
    LONG result = stop != ERROR_SUCCESS ? stop : write.status;
    if (result != ERROR_SUCCESS) view->known = false;
    NoteViewWrite(view, 0);
    return result;
  }
  ClientTableNode* node = (ClientTableNode*)g_plat.memAlloc(sizeof *node);
  if (node == NULL) {
    view->known = false;
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  FillNewRowNode(node, FreeRowIndex(view->head, view->tail, view->rows), row);
  if (!ViewStillHolds(view->table, node->valueName, row, true)) {
    g_plat.memFree(node);
    view->known = false;
    return ERROR_KEY_DELETED;
  }
  LONG status = WriteRowValue(&write, node->valueName, REG_BINARY, row);
  EndRowWrite(&write, true, status, lastTry);
  if (status != ERROR_SUCCESS) {
    g_plat.memFree(node);
    view->known = false;
    return status;
  }
  InsertTableNode(&view->head, &view->tail, node);
  view->rows++;
  *clientCount = view->rows;
  NoteViewWrite(view, 1);
  return status;
}

uint32_t StoreClientRowInView(ClientTableView* view, ClientRow* row,
                              volatile uint32_t* clientCount) {
  for (int attempt = 0;; attempt++) {
    bool justOpened = view->table == NULL;
    if (justOpened) {
      uint32_t opened = OpenClientTable(view, clientCount);
      if (opened != 0) return opened;
    }
    LONG status = WriteClientRow(view, row, clientCount, attempt != 0, justOpened);
    // A removal in another process has numbered the rows anew (or the key
    // was deleted and made again): the view is no longer the table. Read it
    // again and store the row there.
    if (status == ERROR_KEY_DELETED && attempt == 0) {
      view->known = false;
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

// The open Table key a removal works on, and the store write of every row
// it sets: the first row that could not be set is the write's status, and
// set tells whether any row was tried.
struct RemovalTable {
  StoreWrite write;
  bool set;
};

// The steps of a removal on the open Table key (context, a RemovalTable).
static uint32_t RemovalRead(void* context, const char* valueName, ClientRow* data, uint32_t* size) {
  return (uint32_t)ReadTableValue(((RemovalTable*)context)->write.key, valueName, data, size);
}
static uint32_t RemovalWrite(void* context, const char* valueName, const ClientRow* row) {
  RemovalTable* table = (RemovalTable*)context;
  table->set = true;
  return (uint32_t)WriteRowValue(&table->write, valueName, REG_BINARY, row);
}
static uint32_t RemovalRemove(void* context, const char* valueName) {
  return (uint32_t)g_plat.regDeleteValue(((RemovalTable*)context)->write.key, valueName);
}
static_assert(kRemovalValueAbsent == ERROR_FILE_NOT_FOUND, "a value that is not there");
static_assert(kRemovalOutOfSpares == ERROR_NOT_ENOUGH_QUOTA, "no more room to keep values aside");

// Deletes the values of the Table key whose names are no row names (any
// length): no writer of rows makes them, so none is a row another process
// adds meanwhile. Stops at the first call that fails.
static void DeleteForeignValues(HKEY table) {
  static char name[16384];  // the longest value name the registry holds
  for (DWORD i = 0;;) {
    DWORD nameChars = sizeof name;
    LONG status = g_plat.regEnumValue(table, i, name, &nameChars, NULL, NULL, NULL, NULL);
    if (status != ERROR_SUCCESS) return;
    uint32_t index = 0;
    if (!ParseRowValueName(name, &index) && g_plat.regDeleteValue(table, name) == ERROR_SUCCESS) {
      continue;  // the values after it move down one place
    }
    i++;
  }
}

// Removes the rows of name from the table of an open view and numbers the
// kept rows again from 0 in the order of their indices, in place (see
// RunRemoval: at whatever step it stops, no row is lost); rows is the number
// of whole rows the view holds. Then the values and subkeys that are no rows
// go, and the stamp is written. With settled, a table that a removal of
// nothing would leave as it is stays untouched, and *settled tells which.
// The view's keys are closed by the caller.
static LONG RewriteWithout(ClientTableView* view, uint32_t rows, const char* name,
                           volatile uint32_t* clientCount, bool* settled) {
  if (rows == 0) {
    // Nothing to remove: the table and its stamp stay as they are.
    *clientCount = 0;
    if (settled != NULL) *settled = true;
    return ERROR_SUCCESS;
  }
  uint32_t slotCount = 2;
  while (slotCount <= 2 * rows && slotCount < 0x80000000u) slotCount <<= 1;
  ClientTableNode** slots = (ClientTableNode**)g_plat.memAlloc(slotCount * sizeof *slots);
  if (slots == NULL) return ERROR_NOT_ENOUGH_MEMORY;
  uint32_t kept = PlanRemoval(view->head, name, slots, slotCount);
  g_plat.memFree(slots);
  if (settled != NULL) {
    *settled = IsSettledTable(view->head, kept);
    if (*settled) {
      *clientCount = kept;
      return ERROR_SUCCESS;
    }
  }

  RemovalTable table = {{kKeyClientsTable, view->table, ERROR_SUCCESS}, false};
  RemovalOps ops = {&table, RemovalRead, RemovalWrite, RemovalRemove};
  LONG status = (LONG)RunRemoval(view->head, kept, &ops);
  // A row that could not be set ends the removal at that step (its status
  // is the removal's) and is reported once per change.
  if (table.set) EndStoreWrite(&table.write);
  if (status != ERROR_SUCCESS) return status;
  *clientCount = kept;
  DeleteForeignValues(view->table);
  // A key with subkeys is no row; a planted one goes, leaf by leaf, a
  // registry link among them deleted itself, never followed.
  DeleteKeysBelow(view->table);

  HKEY clients = NULL;
  status = OpenClientKey(view->system, kKeyClients, &clients);
  if (status == ERROR_SUCCESS) {
    status = WriteClientModTime(clients, kept);
    g_plat.regCloseKey(clients);
  }
  return status;
}

enum { kSettlingRounds = 2 };

uint32_t RemoveClient(const char* name, volatile uint32_t* clientCount) {
  if (name == NULL) return ERROR_INVALID_PARAMETER;
  NoteTableChange();
  ClientTableView view;
  memset(&view, 0, sizeof view);
  LONG status = OpenTable(&view.system, &view.table, kEvStoreKeyOpen, TVX_STORE_ROOT, NULL);
  if (status != ERROR_SUCCESS) return (uint32_t)status;
  // Every row the table holds, whatever the shared count says.
  uint32_t rows = 0;
  status = WalkClientTable(view.table, &view, &rows);
  if (status == ERROR_SUCCESS) status = RewriteWithout(&view, rows, name, clientCount, NULL);
  // A row the pickup adds in another process while the removal runs lands
  // after the new table's end, past a gap; the same goes for a version that
  // the pickup wrote over a place the removal has left. Read the table again
  // and number such rows in, keeping every row; a table that keeps changing
  // is left to the next removal after a few rounds. The removal is done
  // whatever these rounds meet.
  bool settled = status != ERROR_SUCCESS;
  for (int round = 0; round < kSettlingRounds && !settled; round++) {
    FreeTableNodes(view.head);
    view.head = view.tail = NULL;
    if (WalkClientTable(view.table, &view, &rows) != ERROR_SUCCESS ||
        RewriteWithout(&view, rows, NULL, clientCount, &settled) != ERROR_SUCCESS) {
      break;
    }
  }
  CloseClientTable(&view);
  NoteTableChange();
  return (uint32_t)status;
}
