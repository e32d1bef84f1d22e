// libFuzzer target for the client table's row logic (store/clientlist.cpp)
// over a Table key that any process may have written: the input makes the
// key's values (names, types, sizes, bytes) and then a run of store and
// removal requests. A small in-memory key stands for the registry, and the
// steps between the calls are those of store/clienttable.cpp (the walk with
// its 20-character name buffer and 100-byte data buffer, the write over a
// match or of a new row, the rewrite after a removal). Checked against a
// model of the table: the walk keeps every value of a row name and counts
// exactly the whole rows, in index order; a store replaces the first row of
// its key or adds one under a name no value bears, at the first free index
// from the row count; a removal drops exactly the rows of the name, keeps
// every other row once, in order, and numbers them again from 0.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "contract/keytable.h"
#include "store/clientlist.h"

namespace {

// One value of the Table key.
struct Value {
  std::string name;
  uint32_t type;
  std::vector<uint8_t> data;
};

// The input, read a byte at a time; 0 past its end.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t at;
};

uint8_t Next(Reader* r) { return r->at < r->size ? r->data[r->at++] : 0; }
bool More(const Reader* r) { return r->at < r->size; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 32) : c; }

// Registry names compare without regard to case.
bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

Value* FindValue(std::vector<Value>* key, const std::string& name) {
  for (Value& v : *key) {
    if (SameName(v.name, name)) return &v;
  }
  return nullptr;
}

// Sets a value as RegSetValueEx does: in place when the name exists.
void SetValue(std::vector<Value>* key, const std::string& name, uint32_t type, const void* bytes,
              size_t size) {
  Value* v = FindValue(key, name);
  if (v == nullptr) {
    key->push_back(Value{name, type, {}});
    v = &key->back();
  }
  v->type = type;
  v->data.assign((const uint8_t*)bytes, (const uint8_t*)bytes + size);
}

// The model's reading of a row name, written apart from the product's.
bool ModelRowIndex(const std::string& name, uint32_t* index) {
  static const char kPrefix[] = "CLIENTTABLE";
  size_t p = sizeof kPrefix - 1;
  if (name.size() <= p || name.size() > p + 8) return false;
  for (size_t i = 0; i < p; i++) {
    if (Upper(name[i]) != kPrefix[i]) return false;
  }
  uint32_t value = 0;
  for (size_t i = p; i < name.size(); i++) {
    char c = Upper(name[i]);
    if (c >= '0' && c <= '9') value = value * 16 + (uint32_t)(c - '0');
    else if (c >= 'A' && c <= 'F') value = value * 16 + (uint32_t)(c - 'A' + 10);
    else return false;
  }
  *index = value;
  return true;
}

// The model's computer name match: ASCII case folded, up to the NUL or 16 bytes.
bool ModelNameMatches(const char* a, const char* b) {
  for (size_t i = 0; i < 16; i++) {
    if (Upper(a[i]) != Upper(b[i])) return false;
    if (a[i] == 0) return true;
  }
  return true;
}

// A value the walk sees: a name that fits its buffer with the NUL.
bool Listed(const Value& v) { return v.name.size() < kClientEnumNameChars; }

struct View {
  ClientTableNode* head = nullptr;
  ClientTableNode* tail = nullptr;
  uint32_t rows = 0;
};

void FreeView(View* view) {
  for (ClientTableNode* n = view->head; n != nullptr;) {
    ClientTableNode* next = n->next;
    free(n);
    n = next;
  }
  *view = View{};
}

// The walk of WalkClientTable over the key: a name past the buffer is no
// row, data past a row is read for its name alone (then no whole row).
void Walk(const std::vector<Value>& key, View* view) {
  for (const Value& v : key) {
    if (!Listed(v)) continue;
    ClientTableNode probe;
    memset(&probe, 0, sizeof probe);
    memcpy(probe.valueName, v.name.data(), v.name.size());
    uint32_t dataSize = (uint32_t)v.data.size();
    if (dataSize <= sizeof probe.row) {
      if (dataSize != 0) memcpy(&probe.row, v.data.data(), dataSize);
    } else {
      dataSize = kClientRowSize + 1;
    }
    probe.type = v.type;
    probe.size = (uint32_t)v.data.size();
    if (!TakeTableValue(&probe, dataSize)) continue;
    if (probe.whole) view->rows++;
    ClientTableNode* node = (ClientTableNode*)malloc(sizeof *node);
    *node = probe;
    InsertTableNode(&view->head, &view->tail, node);
  }
}

// The view holds every value of a row name, in index order, and counts the
// whole ones; each node is its value.
void CheckView(const std::vector<Value>& key, const View& view) {
  size_t named = 0;
  uint32_t whole = 0;
  for (const Value& v : key) {
    uint32_t index;
    if (!Listed(v) || !ModelRowIndex(v.name, &index)) continue;
    named++;
    if (v.data.size() == kClientRowSize) whole++;
  }
  if (whole != view.rows) abort();
  size_t nodes = 0;
  const ClientTableNode* last = nullptr;
  for (const ClientTableNode* n = view.head; n != nullptr; n = n->next) {
    nodes++;
    if (last != nullptr && last->index > n->index) abort();
    if (n->next == nullptr && n != view.tail) abort();
    last = n;
    const Value* v = FindValue((std::vector<Value>*)&key, n->valueName);
    uint32_t index;
    if (v == nullptr || !ModelRowIndex(v->name, &index) || index != n->index) abort();
    if (n->whole != (v->data.size() == kClientRowSize)) abort();
    if (n->whole && memcmp(&n->row, v->data.data(), kClientRowSize) != 0) abort();
  }
  if (nodes != named) abort();
}

// The names of the input's clients: few, so that rows share them, in
// several cases; the last fills all 16 bytes without a NUL.
const char* const kNames[] = {"ALPHA", "alpha", "Beta", "BETA", "gamma", "", "ABCDEFGHIJKLMNOP"};

// A row of the input: a computer name, a GUID (often zero, else one of a
// few), and a tag that tells rows apart.
ClientRow InputRow(Reader* r) {
  ClientRow row;
  memset(&row, 0, sizeof row);
  memset((uint8_t*)&row + kClientUnsetFirst, 0xFF, kClientUnsetEnd - kClientUnsetFirst);
  uint8_t pick = Next(r);
  const char* name = kNames[pick % (sizeof kNames / sizeof kNames[0])];
  memcpy(row.computerName, name, strnlen(name, sizeof row.computerName));
  uint8_t guid = Next(r);
  if (guid % 3 != 0) memset(row.guid, guid % 5, sizeof row.guid);
  row.community[0] = Next(r);
  row.communityLength = 1;
  row.index = (uint32_t)pick * 0x01010101u;  // as a hostile writer leaves it
  return row;
}

// A value name of the input: mostly row names in the forms a writer may
// use (any case, any number of digits), some not.
std::string InputName(Reader* r) {
  uint8_t kind = Next(r);
  uint32_t index = Next(r);
  if (kind & 0x10) index = index << 8 | Next(r);
  if ((kind & 0x60) == 0x60) index = 0xFFFFFFF0u | (index & 0xF);
  char digits[16];
  static const char* const kForms[] = {"%03X", "%X", "%08X", "%03x", "%09X", "%X!"};
  snprintf(digits, sizeof digits, kForms[(kind >> 1) % 6], (unsigned)index);
  std::string prefix = (kind & 0x80) ? "clienttable" : "ClientTable";
  switch (kind & 1) {
    case 0: return prefix + digits;
    default: {
      size_t length = Next(r) % 25;
      std::string raw;
      for (size_t i = 0; i < length; i++) raw.push_back((char)(Next(r) | 1));
      return raw;
    }
  }
}

// A store request as StoreClientRowInView makes it through an open view.
void Store(std::vector<Value>* key, View* view, Reader* r) {
  ClientRow row = InputRow(r);
  bool byName = IsZeroGuid(row.guid);
  const ClientTableNode* first = nullptr;  // the model's match
  for (const ClientTableNode* n = view->head; n != nullptr && first == nullptr; n = n->next) {
    if (!n->whole) continue;
    bool zero = true;
    for (uint8_t b : n->row.guid) zero &= b == 0;
    if (byName ? zero && ModelNameMatches(n->row.computerName, row.computerName)
               : memcmp(n->row.guid, row.guid, 16) == 0) {
      first = n;
    }
  }
  ClientTableNode* match = FindClientRow(view->head, &row);
  if (match != first) abort();
  if (match != nullptr) {
    // Every version of the client the view holds, as WriteClientRow does.
    row.index = match->index;
    for (ClientTableNode* v = match; v != nullptr; v = FindClientRow(v->next, &row)) {
      ClientRow copy = row;
      copy.index = v->index;
      SetValue(key, v->valueName, v->type, &copy, kClientRowSize);
      v->row = copy;
    }
    return;
  }
  uint32_t index = FreeRowIndex(view->head, view->tail, view->rows);
  // The first index from the row count that no value of a row name bears.
  auto borne = [&](uint32_t i) {
    for (const ClientTableNode* n = view->head; n != nullptr; n = n->next) {
      if (n->index == i) return true;
    }
    return false;
  };
  if (index < view->rows || borne(index)) abort();
  for (uint32_t i = view->rows; i < index; i++) {
    if (!borne(i)) abort();
  }
  ClientTableNode* node = (ClientTableNode*)malloc(sizeof *node);
  FillNewRowNode(node, index, &row);
  uint32_t parsed;
  if (row.index != index || node->type != kClientRowValueType || !node->whole ||
      !ModelRowIndex(node->valueName, &parsed) || parsed != index ||
      memcmp(&node->row, &row, sizeof row) != 0) {
    abort();
  }
  // No value of the key, listed or not, bears the new name.
  if (FindValue(key, node->valueName) != nullptr) abort();
  SetValue(key, node->valueName, kClientRowValueType, &row, kClientRowSize);
  InsertTableNode(&view->head, &view->tail, node);
  view->rows++;
}

// The model's key of a client: its GUID, or without one its name.
bool ModelSameClient(const ClientRow& a, const ClientRow& b) {
  bool aZero = true, bZero = true;
  for (size_t i = 0; i < 16; i++) {
    aZero &= a.guid[i] == 0;
    bZero &= b.guid[i] == 0;
  }
  if (aZero != bZero) return false;
  if (!aZero) return memcmp(a.guid, b.guid, 16) == 0;
  return ModelNameMatches(a.computerName, b.computerName);
}

// The bytes of a row after its index field.
std::string Body(const void* row) { return std::string((const char*)row + 4, kClientRowSize - 4); }

// The steps of a removal on the in-memory key, as the registry takes them:
// the process ends at step dieAt (nothing more reaches the key), and the
// pickup of another process adds a row at step appendAt, under a name no
// value bears.
struct ModelKey {
  std::vector<Value>* key;
  uint32_t steps;
  uint32_t dieAt;     // 0: never
  uint32_t appendAt;  // 0: never
  std::string appendName;
  ClientRow appended;
  bool appendDone;
};

bool ModelStep(ModelKey* m) {
  m->steps++;
  if (m->steps == m->appendAt && FindValue(m->key, m->appendName) == nullptr) {
    SetValue(m->key, m->appendName, kClientRowValueType, &m->appended, kClientRowSize);
    m->appendDone = true;
  }
  return m->dieAt != 0 && m->steps >= m->dieAt;
}

uint32_t ModelRead(void* context, const char* valueName, ClientRow* data, uint32_t* size) {
  ModelKey* m = (ModelKey*)context;
  if (ModelStep(m)) return 5;
  const Value* v = FindValue(m->key, valueName);
  if (v == nullptr) return kRemovalValueAbsent;
  *size = (uint32_t)v->data.size();
  memset(data, 0, sizeof *data);
  if (v->data.size() <= kClientRowSize && !v->data.empty()) memcpy(data, v->data.data(), v->data.size());
  return 0;
}

uint32_t ModelWrite(void* context, const char* valueName, const ClientRow* row) {
  ModelKey* m = (ModelKey*)context;
  if (ModelStep(m)) return 5;
  SetValue(m->key, valueName, kClientRowValueType, row, kClientRowSize);
  return 0;
}

uint32_t ModelRemove(void* context, const char* valueName) {
  ModelKey* m = (ModelKey*)context;
  if (ModelStep(m)) return 5;
  for (size_t i = 0; i < m->key->size(); i++) {
    if (SameName((*m->key)[i].name, valueName)) {
      m->key->erase(m->key->begin() + (long)i);
      return 0;
    }
  }
  return kRemovalValueAbsent;
}

// One removal of name (null: of nothing) through the product's plan and
// steps, over a fresh walk of the key; whether the table was settled already.
uint32_t RunOnce(ModelKey* m, const char* name, bool* settled) {
  View view;
  Walk(*m->key, &view);
  CheckView(*m->key, view);
  uint32_t result = 0;
  *settled = view.rows == 0;
  if (view.rows != 0) {
    uint32_t slotCount = 2;
    while (slotCount <= 2 * view.rows) slotCount <<= 1;
    std::vector<ClientTableNode*> slots(slotCount);
    uint32_t kept = PlanRemoval(view.head, name, slots.data(), slotCount);
    *settled = IsSettledTable(view.head, kept);
    if (name != nullptr || !*settled) {
      RemovalOps ops = {m, ModelRead, ModelWrite, ModelRemove};
      result = RunRemoval(view.head, kept, &ops);
    }
  }
  FreeView(&view);
  return result;
}

// A removal as RemoveClient makes it (its own rows, then up to two rounds
// that number in what came meanwhile). Returns the first round's result.
uint32_t ModelRemoveClient(ModelKey* m, const char* name) {
  bool settled = false;
  uint32_t result = RunOnce(m, name, &settled);
  for (int round = 0; round < 2 && result == 0; round++) {
    if (RunOnce(m, nullptr, &settled) != 0 || settled) break;
  }
  return result;
}

// Rows the pickup has added in this input, so that each is another client.
uint32_t g_appended;

// A removal over the key as it stands, its process ended at a step of the
// input, while the pickup adds a row at another. The model: the clients kept
// are the whole rows of other names, one per client (GUID, or name without
// one), in the order of their first rows, each with the bytes of its last.
// At whatever step the removal ended, every kept client's bytes and the
// added row are in the key; the next removal (at once, when the first ran
// to its end) leaves exactly them, numbered from 0, and no other row value.
void Remove(std::vector<Value>* key, View* view, Reader* r) {
  const char* name = kNames[Next(r) % (sizeof kNames / sizeof kNames[0])];
  uint32_t dieAt = Next(r);
  if (dieAt & 0x80) dieAt = (dieAt & 0x7F) << 4 | (Next(r) & 0xF);
  uint32_t appendAt = Next(r) % 64;
  if (view->rows == 0) return;  // the table stays as it is
  // The model's plan over the view of the walk.
  std::vector<ClientRow> clients;
  for (const ClientTableNode* n = view->head; n != nullptr; n = n->next) {
    bool kept = n->whole && !ModelNameMatches(n->row.computerName, name);
    if (IsKeptRow(n, name) != kept) abort();
    if (!kept) continue;
    bool merged = false;
    for (ClientRow& c : clients) {
      if (ModelSameClient(c, n->row)) {
        c = n->row;
        merged = true;
        break;
      }
    }
    if (!merged) clients.push_back(n->row);
  }
  std::vector<std::string> wanted;
  for (const ClientRow& c : clients) wanted.push_back(Body(&c));

  ModelKey m{key, 0, dieAt, appendAt, {}, {}, false};
  char appendName[kClientEnumNameChars];
  uint32_t appendIndex = FreeRowIndex(view->head, view->tail, view->rows);
  FormatRowValueName(appendName, sizeof appendName, TVX_CLIENT_ROW_PREFIX, appendIndex);
  m.appendName = appendName;
  memset(&m.appended, 0, sizeof m.appended);
  m.appended.index = appendIndex;
  memcpy(m.appended.computerName, "ADDED", 5);
  // A client of its own: no other removal of the input adds the same one.
  memset(m.appended.guid, 0xEE, sizeof m.appended.guid);
  memcpy(m.appended.guid, &g_appended, sizeof g_appended);
  g_appended++;
  uint32_t result = ModelRemoveClient(&m, name);
  bool died = dieAt != 0 && m.steps >= dieAt;
  if (!died && result != 0) abort();
  if (m.appendDone) wanted.push_back(Body(&m.appended));

  // Nothing lost, wherever it ended.
  for (const std::string& body : wanted) {
    bool found = false;
    for (const Value& v : *key) found |= v.data.size() == kClientRowSize && Body(v.data.data()) == body;
    if (!found) abort();
  }
  if (died) {
    m.dieAt = 0;
    m.appendAt = 0;
    if (ModelRemoveClient(&m, name) != 0) abort();
  }
  // Exactly the kept clients and the added row, numbered from 0; in order
  // unless the removal was cut short.
  std::vector<std::pair<uint32_t, std::string>> placed;
  for (const Value& v : *key) {
    uint32_t index;
    if (!Listed(v) || !ModelRowIndex(v.name, &index)) continue;
    if (v.data.size() != kClientRowSize) {
      // A value that is no row goes with the removal that saw it; one cut
      // short after the last row went leaves a table without rows as it is.
      if (!died) abort();
      continue;
    }
    ClientRow row;
    memcpy(&row, v.data.data(), sizeof row);
    char canonical[kClientEnumNameChars];
    FormatRowValueName(canonical, sizeof canonical, TVX_CLIENT_ROW_PREFIX, index);
    if (!SameName(v.name, canonical) || row.index != index) abort();
    if (ModelNameMatches(row.computerName, name)) abort();
    placed.push_back({index, Body(&row)});
  }
  std::sort(placed.begin(), placed.end());
  std::vector<std::string> rows;
  for (size_t i = 0; i < placed.size(); i++) {
    if (placed[i].first != i) abort();
    rows.push_back(placed[i].second);
  }
  if (rows.size() != wanted.size()) abort();
  if (!died) {
    if (rows != wanted) abort();
  } else {
    std::vector<std::string> a = rows, b = wanted;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    if (a != b) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size, 0};
  g_appended = 0;
  std::vector<Value> key;
  size_t values = Next(&r) % 48;
  for (size_t i = 0; i < values && More(&r); i++) {
    std::string name = InputName(&r);
    uint32_t type = Next(&r) % 12;
    uint8_t sizing = Next(&r);
    size_t length = sizing % 4 == 1 ? sizing >> 2 : sizing % 4 == 2 ? 101 + (sizing >> 2) : 100;
    std::vector<uint8_t> bytes(length, 0);
    if (length >= kClientRowSize) {
      ClientRow row = InputRow(&r);
      memcpy(bytes.data(), &row, sizeof row);
    } else {
      for (size_t b = 0; b < length; b++) bytes[b] = (uint8_t)(sizing + b);
    }
    if (FindValue(&key, name) == nullptr) key.push_back(Value{name, type, bytes});
  }

  View view;
  Walk(key, &view);
  CheckView(key, view);
  for (int ops = 0; ops < 64 && More(&r); ops++) {
    if (Next(&r) % 3 != 2) {
      Store(&key, &view, &r);
      // The view stays the table: a fresh walk reads the same rows.
      View fresh;
      Walk(key, &fresh);
      CheckView(key, fresh);
      CheckView(key, view);
      FreeView(&fresh);
    } else {
      Remove(&key, &view, &r);
      FreeView(&view);
      Walk(key, &view);
      CheckView(key, view);
    }
  }
  FreeView(&view);
  return 0;
}
