// The persistent client table below "TarvexPermanent": its ordinary
// (non-volatile) keys, made at start, a row added or updated by its GUID (or,
// for a client without one, by its computer name), rows removed by computer
// name, and the "ClientModTime" stamp. The client count lives in the shared
// section, so that the worker's process and the process that serves set
// requests see the same number; each writer is handed that word. Any process
// that maps the library can write it, so the table's own rows decide: every
// writer counts the rows it reads and puts the word right, and no row number
// or walk is taken from it.
#ifndef TVX_CLIENTTABLE_H
#define TVX_CLIENTTABLE_H

#include <windows.h>
#include <stdint.h>

#include "contract/clients.h"
#include "store/clientlist.h"
#include "store/store.h"

// The client table as one pickup pass sees it: its keys, open for the pass,
// and its rows, so that a client file costs no walk over the table. Rows
// stored through the view join it. The rows outlast the pass (the keys do
// not): while the view is known to be the table, closing it keeps them for
// the next pass's view, which takes them when one key query finds the Table
// key as the view left it.
struct ClientTableView {
  HKEY system;
  HKEY table;
  ClientTableNode* head;
  ClientTableNode* tail;
  uint32_t rows;  // whole rows
  // While known, the Table key held state right after the view's walk or
  // its last write, and the view holds its rows then.
  bool known;
  StoreKeyState state;
  uint32_t changes;  // the table changes in this process (removals, key makings) at the opening
};

// Opens the Clients and Table keys, creating what is missing, sets the count
// from the rows in the table and stamps "ClientModTime". Returns 0, or the
// error of creating the Table key.
uint32_t CreateClientKeys(volatile uint32_t* clientCount);

// Opens "SYSTEM" and the Table key and takes the rows kept from the last
// view (see CloseClientTable) when the table is as that view left it: the
// same last-write time and numbers of values and subkeys as right after its
// walk or its last write, and no removal, key making or failed opening in
// this process since. Otherwise it reads every row. Puts the count right
// from the rows. Reports the keys that do not open. Returns 0, 8 (out of
// memory) or a registry error; the view is then empty and closed, and no
// rows are kept.
uint32_t OpenClientTable(ClientTableView* view, volatile uint32_t* clientCount);

// Adds the row through an open view, or replaces the row of the same GUID
// in place (a row with the all-zero GUID: the row of the same computer name,
// without regard to case, whose GUID is zero too); sets the row's index
// field. A new row takes the first index from the number of rows on that no
// value of the table names. Every version of the client the view holds is
// written. Before each write the value written over is read again: when it
// no longer holds what the view says (a removal in another process has
// numbered the rows anew since), the view is read again and the row stored
// once more. Returns 0 or a registry error, also that of a row that could
// not be set (reported once per change, as every store write).
uint32_t StoreClientRowInView(ClientTableView* view, ClientRow* row,
                              volatile uint32_t* clientCount);

// Closes the view's keys. Its rows are kept for the next OpenClientTable
// while the view is known to be the table (every write through it ended
// well, the Table key held after each what the view expected, and nothing
// else in this process changed the table meanwhile); otherwise they are
// released. The rows are the thread's of the pickup: only one view is open
// at a time.
void CloseClientTable(ClientTableView* view);

// Releases the rows kept between views (at the end of a run).
void ReleaseClientTableRows(void);

// The heap blocks of the rows kept between views: one per value.
uint32_t ClientTableKeptBlocks(void);

// One row through a view of its own. Returns 0, 8 or a registry error.
uint32_t StoreClientRow(ClientRow* row, volatile uint32_t* clientCount);

// Removes every row whose computer name equals name without regard to case
// and numbers the remaining rows again from index 0, in the order of their
// indices, in place and so that no end of the process at any step loses a
// row (see RunRemoval); two versions of one client end as one. Rows another
// process adds meanwhile are numbered in after. Every row the table holds is
// read, whatever the count said; a table without rows is left as it is.
// Returns 0, 8 (out of memory) or a registry error, also that of a row or of
// the stamp that could not be set (reported once per change, as every store
// write).
uint32_t RemoveClient(const char* name, volatile uint32_t* clientCount);

// Writes "ClientModTime" for now below the Clients key. Keys that do not
// open are passed over in silence; a stamp that cannot be set is reported
// once per change, as every store write. Returns 0 or the registry error.
uint32_t StoreClientModTime(uint32_t clientCount);

// The stamp for a UTC time, or all zero when the table has no rows.
void FillClientModTime(ClientModTimeRecord* record, const SYSTEMTIME* utc, uint32_t clientCount);

#endif
