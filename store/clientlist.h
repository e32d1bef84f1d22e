// The client table's rows as one pass reads them, apart from the registry
// calls: which values of the Table key are rows (their names, sizes and
// bytes), the list of them in the order of their indices, the row that a
// stored row replaces, the index of a new row, and a removal's plan and the
// order of its steps, which no end of its process at any step makes lose a
// row.
// Any process can write the Table key, so every value is taken as outside
// input. No Windows header, so that this builds natively for fuzzing and
// sanitizers.
#ifndef TVX_CLIENTLIST_H
#define TVX_CLIENTLIST_H

#include <stddef.h>
#include <stdint.h>

#include "contract/clients.h"

// The registry type of a row the table writes (REG_BINARY).
enum : uint32_t { kClientRowValueType = 3 };

// One value of the Table key whose name is a row name ("ClientTable" and
// hex digits), kept in the order of the indices in the names. Only a value
// of exactly 100 bytes is a whole row; any other still holds its name, so
// that no new row is written over it.
struct ClientTableNode {
  ClientTableNode* next;
  uint32_t index;  // the index in the value name
  char valueName[kClientEnumNameChars];
  uint32_t type;
  bool whole;
  uint32_t size;   // the value's size as the walk read it
  ClientRow row;   // the stored bytes of a whole row (or the first size bytes)
  // A removal's plan (PlanRemoval): the row this value is a version of, and
  // for that row's first value, its place among the kept rows, the value
  // whose bytes it keeps (the last version) and whether they are written.
  ClientTableNode* owner;   // null: a value the removal drops
  ClientTableNode* latest;
  uint32_t target;
  bool written;
};

// The index of a row's value name: "ClientTable" (in any case, as the
// registry compares names) and one to eight hex digits, nothing after them.
bool ParseRowValueName(const char* name, uint32_t* index);

// Takes one value as the walk of the Table key read it: probe holds its
// name (cut to the buffer), its type and the bytes of a row, dataSize its
// size. Sets the index and whether it is a whole row; false when the name
// is no row name, and the value is then no part of the table.
bool TakeTableValue(ClientTableNode* probe, uint32_t dataSize);

// Puts a node into the list in the order of the indices, after the nodes
// of the same index.
void InsertTableNode(ClientTableNode** head, ClientTableNode** tail, ClientTableNode* node);

// The computer name of a row against a name, ASCII letters without regard
// to case, neither read past its 16 bytes.
bool ClientNameMatches(const char* rowName, const char* name);

// True for the GUID of a client file without one: 16 zero bytes.
bool IsZeroGuid(const uint8_t* guid);

// The whole row of the list that row replaces: the first of the same GUID;
// for a row without a GUID (all zero), the first of the same computer name
// without regard to case that has none either. Null when none.
ClientTableNode* FindClientRow(ClientTableNode* head, const ClientRow* row);

// The index of a new row: rows (the number of whole rows), or when a value
// of the list bears that index (a gap in the numbering), the next one that
// none bears.
uint32_t FreeRowIndex(const ClientTableNode* head, const ClientTableNode* tail, uint32_t rows);

// Fills a node for a new row of that index, of type kClientRowValueType, and sets
// the row's index field to it.
void FillNewRowNode(ClientTableNode* node, uint32_t index, ClientRow* row);

// True for a node that a removal of name keeps: a whole row of another
// computer name (every whole row when name is null).
bool IsKeptRow(const ClientTableNode* node, const char* name);

// True when two whole rows are versions of one client: the same GUID, or
// both without a GUID and the same computer name without regard to case.
bool SameClientKey(const ClientRow* a, const ClientRow* b);

// Plans a removal of name over the list of a walk: every client that is
// kept (whole rows of another name) keeps one row, at the place of its first
// value in index order, with the bytes of its last value, so that two
// versions of one client (a copy a removal that died left behind, a row
// stored twice) end as one with the newer bytes. Returns the number of rows
// kept; they go to "ClientTable000" on, in that order. slots is room for
// the plan's index of clients: slotCount pointers, a power of two above
// twice the whole rows of the list.
uint32_t PlanRemoval(ClientTableNode* head, const char* name, ClientTableNode** slots,
                     uint32_t slotCount);

// What a removal does to the Table key, so that the same steps run on the
// registry and on a model. Each returns 0, kRemovalValueAbsent (read and
// remove of a value that is not there) or another status, which ends the
// removal.
enum : uint32_t { kRemovalValueAbsent = 2, kRemovalOutOfSpares = 1816 };
struct RemovalOps {
  void* context;
  // Reads a value: its size, and its bytes when they fit a row.
  uint32_t (*read)(void* context, const char* valueName, ClientRow* data, uint32_t* size);
  // Writes a whole row (REG_BINARY, 100 bytes) under that name.
  uint32_t (*write)(void* context, const char* valueName, const ClientRow* row);
  // Deletes a value.
  uint32_t (*remove)(void* context, const char* valueName);
};

// Carries out a planned removal so that no row is ever lost, whenever the
// process that runs it dies and whatever another writer adds meanwhile: each
// kept row is written to its new place before anything that holds its only
// copy is written over, a value is written over only when it holds what the
// walk read (or what is already copied), anything else there is first kept
// under a spare name at the top of the index range (far from where new rows
// go), and the values the plan drops are removed last, each only when it
// still holds what the walk read and the row it is a version of stands whole
// at its new place. What a removal cut short leaves (old and new places of a
// row both holding it, rows of the name not yet dropped) loses nothing, and
// the next removal's plan folds the versions into one. Before the moves,
// every older version of a client is given its last bytes, so that whatever
// version is left, the next removal keeps those. Returns 0 or the first
// failing step's status (kRemovalOutOfSpares when more values than a
// removal keeps aside would have to be).
uint32_t RunRemoval(ClientTableNode* head, uint32_t kept, const RemovalOps* ops);

// True when a planned list is the table a removal leaves: whole rows of
// distinct clients under "ClientTable000" to the name of row kept - 1, each
// with its index in its index field, and no other value, so that a removal
// of nothing would change nothing.
bool IsSettledTable(const ClientTableNode* head, uint32_t kept);

// The value name of a spare: "ClientTable" and n counted down from FFFFFFFF.
void FormatSpareName(char* out, size_t size, uint32_t n);

#endif
