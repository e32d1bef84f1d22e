// The client table's rows apart from the registry calls; see clientlist.h.
#include "store/clientlist.h"

#include <string.h>

#include "contract/keytable.h"

// An ASCII letter in upper case, any other character as it is.
static char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

bool ParseRowValueName(const char* name, uint32_t* index) {
  const char* prefix = TVX_CLIENT_ROW_PREFIX;
  size_t i = 0;
  for (; prefix[i] != 0; i++) {
    if (UpperAscii(name[i]) != UpperAscii(prefix[i])) return false;
  }
  uint32_t value = 0;
  size_t digits = 0;
  for (; name[i] != 0; i++, digits++) {
    char c = name[i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = (uint32_t)(c - '0');
    else if (c >= 'A' && c <= 'F') d = (uint32_t)(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') d = (uint32_t)(c - 'a' + 10);
    else return false;
    if (digits == 8) return false;
    value = value << 4 | d;
  }
  if (digits == 0) return false;
  *index = value;
  return true;
}

bool TakeTableValue(ClientTableNode* probe, uint32_t dataSize) {
  probe->valueName[sizeof probe->valueName - 1] = 0;
  if (!ParseRowValueName(probe->valueName, &probe->index)) return false;
  probe->whole = dataSize == kClientRowSize;
  return true;
}

// The registry mostly lists the values in the order they were written, so
// the tail is tried first.
void InsertTableNode(ClientTableNode** head, ClientTableNode** tail, ClientTableNode* node) {
  node->next = NULL;
  if (*tail == NULL) {
    *head = *tail = node;
    return;
  }
  if ((*tail)->index <= node->index) {
    (*tail)->next = node;
    *tail = node;
    return;
  }
  ClientTableNode** link = head;
  while ((*link)->index <= node->index) link = &(*link)->next;
  node->next = *link;
  *link = node;
}

bool ClientNameMatches(const char* rowName, const char* name) {
  for (size_t i = 0; i < sizeof(((ClientRow*)0)->computerName); i++) {
    char a = UpperAscii(rowName[i]);
    char b = UpperAscii(name[i]);
    if (a != b) return false;
    if (a == 0) return true;
  }
  return true;
}

bool IsZeroGuid(const uint8_t* guid) {
  for (size_t i = 0; i < kClientGuidSize; i++) {
    if (guid[i] != 0) return false;
  }
  return true;
}

ClientTableNode* FindClientRow(ClientTableNode* head, const ClientRow* row) {
  bool byName = IsZeroGuid(row->guid);
  for (ClientTableNode* node = head; node != NULL; node = node->next) {
    if (!node->whole) continue;
    if (byName) {
      if (IsZeroGuid(node->row.guid) &&
          ClientNameMatches(node->row.computerName, row->computerName)) {
        return node;
      }
    } else if (memcmp(node->row.guid, row->guid, sizeof row->guid) == 0) {
      return node;
    }
  }
  return NULL;
}

// The list is in index order, so one walk finds the index.
uint32_t FreeRowIndex(const ClientTableNode* head, const ClientTableNode* tail, uint32_t rows) {
  uint32_t index = rows;
  if (tail == NULL || tail->index < index) return index;
  for (const ClientTableNode* node = head; node != NULL; node = node->next) {
    if (node->index < index) continue;
    if (node->index > index) break;
    if (index == UINT32_MAX) break;  // only a table of 2^32 values gets here
    index++;
  }
  return index;
}

void FillNewRowNode(ClientTableNode* node, uint32_t index, ClientRow* row) {
  memset(node, 0, sizeof *node);
  node->index = index;
  FormatRowValueName(node->valueName, sizeof node->valueName, TVX_CLIENT_ROW_PREFIX, index);
  node->type = kClientRowValueType;
  node->whole = true;
  row->index = index;
  node->row = *row;
}

bool IsKeptRow(const ClientTableNode* node, const char* name) {
  return node->whole && !ClientNameMatches(node->row.computerName, name);
}

uint32_t CountKeptRows(const ClientTableNode* head, const char* name) {
  uint32_t kept = 0;
  for (const ClientTableNode* node = head; node != NULL; node = node->next) {
    if (IsKeptRow(node, name)) kept++;
  }
  return kept;
}

uint32_t RenumberKeptRows(ClientTableNode* head, const char* name, KeptRowWriter write, void* context) {
  uint32_t k = 0;
  for (ClientTableNode* node = head; node != NULL; node = node->next) {
    if (!IsKeptRow(node, name)) continue;
    node->row.index = k;
    char valueName[kClientEnumNameChars];
    FormatRowValueName(valueName, sizeof valueName, TVX_CLIENT_ROW_PREFIX, k);
    write(context, valueName, &node->row);
    k++;
  }
  return k;
}
