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
  node->size = kClientRowSize;
  row->index = index;
  node->row = *row;
}

bool IsKeptRow(const ClientTableNode* node, const char* name) {
  return node->whole && (name == NULL || !ClientNameMatches(node->row.computerName, name));
}

bool SameClientKey(const ClientRow* a, const ClientRow* b) {
  bool aZero = IsZeroGuid(a->guid);
  if (aZero != IsZeroGuid(b->guid)) return false;
  if (!aZero) return memcmp(a->guid, b->guid, sizeof a->guid) == 0;
  return ClientNameMatches(a->computerName, b->computerName);
}

// FNV-1a over what SameClientKey compares: the GUID, or the computer name
// in upper case.
static uint32_t ClientKeyHash(const ClientRow* row) {
  uint32_t hash = 2166136261u;
  if (!IsZeroGuid(row->guid)) {
    for (size_t i = 0; i < sizeof row->guid; i++) hash = (hash ^ row->guid[i]) * 16777619u;
    return hash;
  }
  for (size_t i = 0; i < sizeof row->computerName && row->computerName[i] != 0; i++) {
    hash = (hash ^ (uint8_t)UpperAscii(row->computerName[i])) * 16777619u;
  }
  return hash ^ 1u;
}

uint32_t PlanRemoval(ClientTableNode* head, const char* name, ClientTableNode** slots,
                     uint32_t slotCount) {
  memset(slots, 0, slotCount * sizeof *slots);
  uint32_t mask = slotCount - 1;
  uint32_t kept = 0;
  for (ClientTableNode* node = head; node != NULL; node = node->next) {
    node->owner = NULL;
    node->latest = NULL;
    node->target = 0;
    node->written = false;
    if (!IsKeptRow(node, name)) continue;
    for (uint32_t slot = ClientKeyHash(&node->row) & mask;; slot = (slot + 1) & mask) {
      ClientTableNode* first = slots[slot];
      if (first == NULL) {
        slots[slot] = node;
        node->owner = node;
        node->latest = node;
        node->target = kept++;
        break;
      }
      if (SameClientKey(&first->row, &node->row)) {
        node->owner = first;
        first->latest = node;
        break;
      }
    }
  }
  return kept;
}

void FormatSpareName(char* out, size_t size, uint32_t n) {
  FormatRowValueName(out, size, TVX_CLIENT_ROW_PREFIX, UINT32_MAX - n);
}

// Value names compare as the registry compares them: ASCII letters without
// regard to case.
static bool SameValueName(const char* a, const char* b) {
  for (;; a++, b++) {
    if (UpperAscii(*a) != UpperAscii(*b)) return false;
    if (*a == 0) return true;
  }
}

// True when a value read now holds what the walk read of node.
static bool HoldsWalkBytes(const ClientTableNode* node, const ClientRow* data, uint32_t size) {
  if (size != node->size) return false;
  if (size > kClientRowSize) return true;  // the walk kept no bytes of it
  return memcmp(&node->row, data, size) == 0;
}

// The bytes a kept client ends with: its last version, at its new index.
static ClientRow FinalRow(const ClientTableNode* owner) {
  ClientRow row = owner->latest->row;
  row.index = owner->target;
  return row;
}

// True when the value of that name and index is a place of the new table:
// "ClientTable000" to the last kept row's name, in any case.
static bool IsFinalPlace(const char* valueName, uint32_t index, uint32_t kept) {
  if (index >= kept) return false;
  char place[kClientEnumNameChars];
  FormatRowValueName(place, sizeof place, TVX_CLIENT_ROW_PREFIX, index);
  return SameValueName(valueName, place);
}

enum : uint32_t { kSparesKept = 16, kSpareNamesTried = 64 };

// A value a removal has put aside under a spare name: the bytes written,
// and the client whose only other copy it was (null: bytes some other writer
// put there, which stay).
struct Spare {
  char valueName[kClientEnumNameChars];
  ClientRow row;
  ClientTableNode* owner;
};
struct SpareList {
  Spare spares[kSparesKept];
  uint32_t count;
  uint32_t nextName;
};

// Keeps a whole row read now aside under the next spare name that holds no
// value. Returns 0 or the failing step's status.
static uint32_t KeepAside(const RemovalOps* ops, SpareList* list, const ClientRow* row,
                          ClientTableNode* owner) {
  if (list->count == kSparesKept) return kRemovalOutOfSpares;
  Spare* spare = &list->spares[list->count];
  for (uint32_t tries = 0;; tries++) {
    if (tries == kSpareNamesTried) return kRemovalOutOfSpares;
    FormatSpareName(spare->valueName, sizeof spare->valueName, list->nextName++);
    ClientRow there;
    uint32_t size = 0;
    uint32_t status = ops->read(ops->context, spare->valueName, &there, &size);
    if (status == 0) continue;
    if (status != kRemovalValueAbsent) return status;
    break;
  }
  spare->row = *row;
  spare->row.index = UINT32_MAX - (list->nextName - 1);
  spare->owner = owner;
  uint32_t status = ops->write(ops->context, spare->valueName, &spare->row);
  if (status != 0) return status;
  list->count++;
  return 0;
}

// Writes one kept client at its new place. The value there is written over
// only when it holds what the walk read and is no client's last copy still
// to be written; otherwise a whole row there is kept aside first.
static uint32_t WriteFinalRow(const RemovalOps* ops, SpareList* spares, ClientTableNode* owner,
                              ClientTableNode* at) {
  ClientRow row = FinalRow(owner);
  char place[kClientEnumNameChars];
  FormatRowValueName(place, sizeof place, TVX_CLIENT_ROW_PREFIX, owner->target);
  if (at == owner->latest && at->whole && memcmp(&at->row, &row, sizeof row) == 0) {
    owner->written = true;  // already in place
    return 0;
  }
  ClientRow there;
  uint32_t size = 0;
  uint32_t status = ops->read(ops->context, place, &there, &size);
  if (status != 0 && status != kRemovalValueAbsent) return status;
  bool present = status == 0;
  bool asWalked = at == NULL ? !present : present && HoldsWalkBytes(at, &there, size);
  bool needed = asWalked && at != NULL && at->owner != NULL && at->owner->latest == at &&
                !at->owner->written;
  if (present && size == kClientRowSize && (!asWalked || needed)) {
    status = KeepAside(ops, spares, &there, asWalked ? at->owner : NULL);
    if (status != 0) return status;
  }
  status = ops->write(ops->context, place, &row);
  if (status != 0) return status;
  owner->written = true;
  return 0;
}

// Removes a value the plan drops when it still holds expected (size bytes)
// and, for a version of a kept client, that client stands whole at its new
// place. A value that changed since, or whose client's place does not hold
// it, stays. Returns 0 or the failing step's status.
static uint32_t DropValue(const RemovalOps* ops, const char* valueName, const ClientTableNode* walked,
                          const ClientRow* expected, const ClientTableNode* owner) {
  ClientRow there;
  uint32_t size = 0;
  uint32_t status = ops->read(ops->context, valueName, &there, &size);
  if (status == kRemovalValueAbsent) return 0;
  if (status != 0) return status;
  if (walked != NULL ? !HoldsWalkBytes(walked, &there, size)
                     : size != kClientRowSize || memcmp(&there, expected, sizeof there) != 0) {
    return 0;
  }
  if (owner != NULL) {
    char place[kClientEnumNameChars];
    FormatRowValueName(place, sizeof place, TVX_CLIENT_ROW_PREFIX, owner->target);
    ClientRow row = FinalRow(owner);
    status = ops->read(ops->context, place, &there, &size);
    if (status == kRemovalValueAbsent) return 0;
    if (status != 0) return status;
    if (size != kClientRowSize || memcmp(&there, &row, sizeof row) != 0) return 0;
  }
  status = ops->remove(ops->context, valueName);
  return status == kRemovalValueAbsent ? 0 : status;
}

bool IsSettledTable(const ClientTableNode* head, uint32_t kept) {
  uint32_t place = 0;
  for (const ClientTableNode* node = head; node != NULL; node = node->next, place++) {
    if (node->owner != node || node->latest != node || node->target != place ||
        node->row.index != place ||
        !IsFinalPlace(node->valueName, node->index, kept)) {
      return false;
    }
  }
  return place == kept;
}

uint32_t RunRemoval(ClientTableNode* head, uint32_t kept, const RemovalOps* ops) {
  SpareList spares;
  spares.count = 0;
  spares.nextName = 0;
  // The kept rows, in order, each to its place; at is the walk's value of
  // that name, found along the list, which is in index order.
  // First every older version of a client takes its last bytes, so that
  // whichever version a removal cut short leaves, the next one keeps the
  // same bytes; the last version itself is not touched here, so that until
  // this is done it is the last one in index order as well.
  for (ClientTableNode* node = head; node != NULL; node = node->next) {
    if (node->owner == NULL || node->owner->latest == node) continue;
    ClientRow there;
    uint32_t size = 0;
    uint32_t status = ops->read(ops->context, node->valueName, &there, &size);
    if (status == kRemovalValueAbsent) continue;
    if (status != 0) return status;
    if (!HoldsWalkBytes(node, &there, size)) continue;
    ClientRow row = node->owner->latest->row;
    row.index = node->index;
    if (size == kClientRowSize && memcmp(&there, &row, sizeof row) == 0) continue;
    status = ops->write(ops->context, node->valueName, &row);
    if (status != 0) return status;
    node->row = row;
  }
  ClientTableNode* cursor = head;
  for (ClientTableNode* node = head; node != NULL; node = node->next) {
    if (node->owner != node) continue;
    uint32_t place = node->target;
    while (cursor != NULL && cursor->index < place) cursor = cursor->next;
    ClientTableNode* at = NULL;
    for (ClientTableNode* n = cursor; n != NULL && n->index == place; n = n->next) {
      if (IsFinalPlace(n->valueName, place, kept)) at = n;
    }
    uint32_t status = WriteFinalRow(ops, &spares, node, at);
    if (status != 0) return status;
  }
  // Then what the plan drops: the rows of the name, values that are no whole
  // rows, older versions and old places of kept clients, the spares.
  for (ClientTableNode* node = head; node != NULL; node = node->next) {
    if (IsFinalPlace(node->valueName, node->index, kept)) continue;
    uint32_t status = DropValue(ops, node->valueName, node, NULL, node->owner);
    if (status != 0) return status;
  }
  for (uint32_t i = 0; i < spares.count; i++) {
    const Spare* spare = &spares.spares[i];
    if (spare->owner == NULL) continue;
    uint32_t status = DropValue(ops, spare->valueName, NULL, &spare->row, spare->owner);
    if (status != 0) return status;
  }
  return 0;
}
