// The client table's rows as one pass reads them, apart from the registry
// calls: which values of the Table key are rows (their names, sizes and
// bytes), the list of them in the order of their indices, the row that a
// stored row replaces, the index of a new row and the rows a removal keeps.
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
  ClientRow row;   // the stored bytes of a whole row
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
// computer name.
bool IsKeptRow(const ClientTableNode* node, const char* name);

// The number of rows of the list that a removal of name keeps.
uint32_t CountKeptRows(const ClientTableNode* head, const char* name);

// Writes the rows a removal of name keeps again from index 0, in the list's
// order: sets each one's index field and hands it to write with its value
// name ("ClientTable000", ...). Returns the number of rows handed on.
typedef void (*KeptRowWriter)(void* context, const char* valueName, const ClientRow* row);
uint32_t RenumberKeptRows(ClientTableNode* head, const char* name, KeptRowWriter write, void* context);

#endif
