// The in-memory registry: a tree of keys with their values, and a table of
// the handles handed out.
#include "memregistry.h"

#include <string.h>

#include <memory>
#include <mutex>

namespace {

// A key: its values in the order first set, its subkeys by upper-case name.
struct Key {
  // The spelling the key was created with, which enumeration returns. Lookups go by the upper-case
  // key of the parent's map instead.
  std::string name;
  std::string path;  // full name, as NtQueryKey gives it
  // Weak because the parent already owns its children. A strong pointer back would form a cycle,
  // and dropping the root would free nothing.
  std::weak_ptr<Key> parent;
  bool isVolatile = false;
  // Set when MemDeleteKey unlinks the key. Handles still open keep the object alive, and this flag
  // is how calls through them learn that it is gone.
  bool deleted = false;
  int64_t lastWrite = 0;  // a count of the registry's changes, as its last-write time
  std::vector<std::pair<std::string, MemValue>> values;
  std::map<std::string, std::shared_ptr<Key>> children;  // by upper-case name
};

// Guards the root, the handle table, the counters and every key. The small helpers below take no
// lock themselves, so their callers must hold it.
std::recursive_mutex s_lock;
// Null until ClearMemoryRegistry has run, so UseMemoryRegistry or ClearMemoryRegistry must come
// before any direct read of the tree.
std::shared_ptr<Key> s_root;
// Each entry shares ownership of its key, so a key removed from the tree lives on until its last
// handle is closed.
std::map<HKEY, std::shared_ptr<Key>> s_handles;
// Raised by 4 before each use, so the first handle is 0x4B004. Clearing the registry does not
// reset it, so a handle from before a clear stays invalid instead of naming a new key.
uintptr_t s_nextHandle = 0x4B000;
int64_t s_changes = 0;

// Marks a key written now, as the registry sets its last-write time.
void Touch(Key* key) { key->lastWrite = ++s_changes; }

// Names compare without regard to case.
std::string Upper(const std::string& s) {
  // Folds the letters a to z and nothing else. Other bytes, such as accented letters in a code
  // page, must match exactly.
  std::string u = s;
  for (char& c : u)
    if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return u;
}

// The names of a path, without empty ones.
std::vector<std::string> Split(const char* path) {
  std::vector<std::string> parts;
  if (path == NULL) return parts;
  std::string part;
  // The loop also handles the ending zero, so that the last name is pushed like the others.
  // "\A\\B\" gives A and B.
  for (const char* p = path;; p++) {
    if (*p == '\\' || *p == 0) {
      if (!part.empty()) parts.push_back(part);
      part.clear();
      if (*p == 0) break;
    } else {
      part += *p;
    }
  }
  return parts;
}

// The key of a handle, or null for one not handed out.
std::shared_ptr<Key> Resolve(HKEY key) {
  // The predefined key is not in the handle table and needs no opening. Any other predefined root
  // is not found there and counts as an invalid handle.
  if (key == HKEY_LOCAL_MACHINE) return s_root;
  auto it = s_handles.find(key);
  if (it == s_handles.end()) return nullptr;
  return it->second;
}

// A new handle for a key.
HKEY Hand(std::shared_ptr<Key> key) {
  HKEY h = (HKEY)(s_nextHandle += 4);
  s_handles[h] = std::move(key);
  return h;
}

// The key at a path below base, or null.
std::shared_ptr<Key> Walk(std::shared_ptr<Key> base, const char* path) {
  // A null or empty path has no parts, so the base itself comes back.
  for (const std::string& part : Split(path)) {
    auto it = base->children.find(Upper(part));
    if (it == base->children.end()) return nullptr;
    base = it->second;
  }
  return base;
}

// RegOpenKeyA and RegOpenKeyExA: the access asked for is not checked.
LONG Open(HKEY key, LPCSTR sub, PHKEY result) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> base = Resolve(key);
  if (base == nullptr) return ERROR_INVALID_HANDLE;
  if (base->deleted) return ERROR_KEY_DELETED;
  std::shared_ptr<Key> found = Walk(base, sub);
  if (found == nullptr) return ERROR_FILE_NOT_FOUND;
  *result = Hand(found);
  // Even an empty subkey gets a handle of its own here, which needs its own close. On the failures
  // above, result is left untouched.
  return ERROR_SUCCESS;
}

LONG WINAPI MemOpenKey(HKEY key, LPCSTR sub, PHKEY result) { return Open(key, sub, result); }
LONG WINAPI MemOpenKeyEx(HKEY key, LPCSTR sub, DWORD, REGSAM, PHKEY result) {
  return Open(key, sub, result);
}

// RegCreateKeyExA: missing keys on the way are made with the options given.
LONG WINAPI MemCreateKeyEx(HKEY key, LPCSTR sub, DWORD, LPSTR, DWORD options, REGSAM,
                           LPSECURITY_ATTRIBUTES, PHKEY result, LPDWORD disposition) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> base = Resolve(key);
  if (base == nullptr) return ERROR_INVALID_HANDLE;
  if (base->deleted) return ERROR_KEY_DELETED;
  bool isVolatile = (options & REG_OPTION_VOLATILE) != 0;
  bool created = false;
  for (const std::string& part : Split(sub)) {
    auto it = base->children.find(Upper(part));
    if (it == base->children.end()) {
      // This can refuse at the first missing name and no later, since keys made in this call have
      // the volatility asked for. A refused call therefore leaves no half-made path behind.
      if (base->isVolatile && !isVolatile) return ERROR_CHILD_MUST_BE_VOLATILE;
      auto child = std::make_shared<Key>();
      child->name = part;
      child->path = base->path + "\\" + part;
      child->parent = base;
      // The option applies to new keys. An existing key on the path keeps the volatility it was
      // made with.
      child->isVolatile = isVolatile;
      Touch(child.get());
      Touch(base.get());
      base->children[Upper(part)] = child;
      base = child;
      created = true;
    } else {
      base = it->second;
    }
  }
  // Below a missing key nothing exists, so created is true exactly when the last key of the path
  // is new.
  if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  *result = Hand(base);
  return ERROR_SUCCESS;
}

// A value of a key by name, or null.
std::pair<std::string, MemValue>* FindValue(Key* key, const char* name) {
  // A null name means the default value, stored under the empty name.
  std::string u = Upper(name ? name : "");
  // The pointer returned leads into the vector, so adding or erasing a value makes it stale. Use
  // it before changing the key's values.
  for (auto& v : key->values)
    if (Upper(v.first) == u) return &v;
  return nullptr;
}

// RegQueryValueExA, with ERROR_MORE_DATA and the size needed for a short buffer.
LONG WINAPI MemQueryValueEx(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD size) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> k = Resolve(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  if (k->deleted) return ERROR_KEY_DELETED;
  auto* v = FindValue(k.get(), name);
  if (v == nullptr) return ERROR_FILE_NOT_FOUND;
  if (type) *type = v->second.type;
  DWORD length = (DWORD)v->second.bytes.size();
  // A call without a buffer asks for the size and succeeds.
  if (data == NULL) {
    if (size) *size = length;
    return ERROR_SUCCESS;
  }
  if (size == NULL) return ERROR_INVALID_PARAMETER;
  // Nothing is copied into a short buffer. For a 4-byte value and a size of 2, the size becomes 4,
  // and the type has already been given, so the caller can retry.
  if (*size < length) {
    *size = length;
    return ERROR_MORE_DATA;
  }
  memcpy(data, v->second.bytes.data(), length);
  *size = length;
  return ERROR_SUCCESS;
}

// RegSetValueExA: a new value goes last in the enumeration.
LONG WINAPI MemSetValueEx(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> k = Resolve(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  if (k->deleted) return ERROR_KEY_DELETED;
  // The bytes are copied as given, so the caller's buffer may go afterwards. No ending zero is
  // added to text.
  MemValue value = {type, std::vector<uint8_t>(data, data + size)};
  auto* v = FindValue(k.get(), name);
  // Overwriting keeps the value's place in the enumeration and the spelling of its first name.
  if (v) v->second = value;
  else k->values.push_back({name ? name : "", value});
  // Writing the same bytes again also counts as a change and moves the last-write time.
  Touch(k.get());
  return ERROR_SUCCESS;
}

// RegDeleteKeyA: a key with subkeys is refused; open handles to it then
// answer ERROR_KEY_DELETED.
LONG WINAPI MemDeleteKey(HKEY key, LPCSTR sub) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> base = Resolve(key);
  if (base == nullptr) return ERROR_INVALID_HANDLE;
  std::vector<std::string> parts = Split(sub);
  if (parts.empty()) {
    // The key of the handle itself.
    std::shared_ptr<Key> parent = base->parent.lock();
    // The root has no parent, so an attempt to delete it ends here as well.
    if (parent == nullptr || base->deleted) return ERROR_KEY_DELETED;
    if (!base->children.empty()) return ERROR_ACCESS_DENIED;
    base->deleted = true;
    parent->children.erase(Upper(base->name));
    Touch(parent.get());
    return ERROR_SUCCESS;
  }
  std::string last = parts.back();
  parts.pop_back();
  for (const std::string& part : parts) {
    auto it = base->children.find(Upper(part));
    if (it == base->children.end()) return ERROR_FILE_NOT_FOUND;
    base = it->second;
  }
  auto it = base->children.find(Upper(last));
  if (it == base->children.end()) return ERROR_FILE_NOT_FOUND;
  if (!it->second->children.empty()) return ERROR_ACCESS_DENIED;
  // Marked before the erase, which invalidates the iterator and frees the key if no handle holds
  // it.
  it->second->deleted = true;
  base->children.erase(it);
  Touch(base.get());
  return ERROR_SUCCESS;
}

// RegDeleteValueA.
LONG WINAPI MemDeleteValue(HKEY key, LPCSTR name) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> k = Resolve(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  std::string u = Upper(name ? name : "");
  for (auto it = k->values.begin(); it != k->values.end(); ++it) {
    if (Upper(it->first) == u) {
      // Later values move down one index, so a caller that deletes while enumerating upwards would
      // skip one.
      k->values.erase(it);
      Touch(k.get());
      return ERROR_SUCCESS;
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

// RegEnumKeyExA: subkeys in name order.
LONG WINAPI MemEnumKeyEx(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPSTR,
                         LPDWORD, PFILETIME) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> k = Resolve(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  if (k->deleted) return ERROR_KEY_DELETED;
  if (index >= k->children.size()) return ERROR_NO_MORE_ITEMS;
  auto it = k->children.begin();
  // The index counts through the map's current order, so a key added or deleted between two calls
  // can shift the ones that follow.
  std::advance(it, index);
  const std::string& child = it->second->name;
  // The buffer needs room for the ending zero, but the size given back leaves it out. "abc" needs
  // a size of 4 and returns 3.
  if (*nameSize <= child.size()) return ERROR_MORE_DATA;
  memcpy(name, child.c_str(), child.size() + 1);
  *nameSize = (DWORD)child.size();
  return ERROR_SUCCESS;
}

// RegEnumValueA: values in the order they were first set.
LONG WINAPI MemEnumValue(HKEY key, DWORD index, LPSTR name, LPDWORD nameSize, LPDWORD, LPDWORD type,
                         LPBYTE data, LPDWORD dataSize) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> k = Resolve(key);
  if (k == nullptr) return ERROR_INVALID_HANDLE;
  if (k->deleted) return ERROR_KEY_DELETED;
  if (index >= k->values.size()) return ERROR_NO_MORE_ITEMS;
  const auto& v = k->values[index];
  if (*nameSize <= v.first.size()) return ERROR_MORE_DATA;
  DWORD length = (DWORD)v.second.bytes.size();
  // Both sizes are checked before anything is copied, so a refused call leaves the name and data
  // buffers as they were.
  if (data != NULL && dataSize != NULL && *dataSize < length) {
    *dataSize = length;
    return ERROR_MORE_DATA;
  }
  memcpy(name, v.first.c_str(), v.first.size() + 1);
  *nameSize = (DWORD)v.first.size();
  if (type) *type = v.second.type;
  if (data != NULL && dataSize != NULL) memcpy(data, v.second.bytes.data(), length);
  if (dataSize) *dataSize = length;
  return ERROR_SUCCESS;
}

// RegCloseKey.
LONG WINAPI MemCloseKey(HKEY key) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  if (key == HKEY_LOCAL_MACHINE || key == HKEY_PERFORMANCE_DATA) return ERROR_SUCCESS;
  // A second close of the same handle finds no entry and reports it invalid. Erasing the entry
  // also frees a deleted key once no other handle holds it.
  return s_handles.erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// NtQueryKey of KeyFullInformation (the last-write time and the numbers of
// subkeys and values, no class) and of KeyNameInformation (the full name).
NTSTATUS NTAPI MemQueryKey(HANDLE key, ULONG infoClass, PVOID info, ULONG length, PULONG result) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> k = Resolve((HKEY)key);
  if (k == nullptr) return (NTSTATUS)0xC0000008;  // STATUS_INVALID_HANDLE
  if (infoClass == 2) {
    struct Full {
      LARGE_INTEGER lastWrite;
      ULONG titleIndex, classOffset, classLength, subKeys, maxNameLength, maxClassLength, values,
          maxValueNameLength, maxValueDataLength;
    } full = {};
    if (k->deleted) return (NTSTATUS)0xC000017C;  // STATUS_KEY_DELETED
    full.lastWrite.QuadPart = k->lastWrite;
    // No class text follows the structure, so its offset points just past the end. The maximum
    // lengths stay zero, and callers cannot size buffers by them.
    full.classOffset = sizeof full;
    full.subKeys = (ULONG)k->children.size();
    full.values = (ULONG)k->values.size();
    // Set before the length check, so that a call with too small a buffer still learns the size to
    // bring.
    if (result) *result = sizeof full;
    if (length < sizeof full) return (NTSTATUS)0xC0000023;  // STATUS_BUFFER_TOO_SMALL
    memcpy(info, &full, sizeof full);
    return 0;
  }
  if (infoClass != 3) return (NTSTATUS)0xC000000D;  // STATUS_INVALID_PARAMETER
  // A length field of 4 bytes, then 2 bytes a character without an ending zero. The root's path
  // has 17 characters, so it needs 4 + 34 = 38 bytes.
  ULONG need = (ULONG)(sizeof(ULONG) + k->path.size() * sizeof(WCHAR));
  if (result) *result = need;
  if (length < need) return (NTSTATUS)0x80000005;  // STATUS_BUFFER_OVERFLOW
  *(ULONG*)info = (ULONG)(k->path.size() * sizeof(WCHAR));
  WCHAR* name = (WCHAR*)((ULONG*)info + 1);
  // Each byte is widened by itself, without a code page. The cast to unsigned keeps bytes above
  // 127 from turning into negative characters.
  for (size_t i = 0; i < k->path.size(); i++) name[i] = (unsigned char)k->path[i];
  return 0;
}

// A key and everything below it into the tree.
void ReadKey(const std::shared_ptr<Key>& key, const std::string& path, MemTree* tree) {
  // Naming the entry creates it, so a key without values still appears in the tree. The inner map
  // sorts values by name; MemValues keeps their enumeration order.
  auto& values = (*tree)[path];
  for (const auto& v : key->values) values[v.first] = v.second;
  for (const auto& [upper, child] : key->children)
    ReadKey(child, path.empty() ? child->name : path + "\\" + child->name, tree);
}

}  // namespace

// Clearing comes first, so that a root exists before the table leads to it. The earlier entries of
// g_plat are not saved here, so a caller who needs them back must copy the table beforehand.
void UseMemoryRegistry(void) {
  ClearMemoryRegistry();
  g_plat.regOpenKey = MemOpenKey;
  g_plat.regOpenKeyEx = MemOpenKeyEx;
  g_plat.regCreateKeyEx = MemCreateKeyEx;
  g_plat.regQueryValueEx = MemQueryValueEx;
  g_plat.regSetValueEx = MemSetValueEx;
  g_plat.regDeleteKey = MemDeleteKey;
  g_plat.regDeleteValue = MemDeleteValue;
  g_plat.regEnumKeyEx = MemEnumKeyEx;
  g_plat.regEnumValue = MemEnumValue;
  g_plat.regCloseKey = MemCloseKey;
  g_plat.ntQueryKey = MemQueryKey;
}

// Handles are dropped together with the old tree, while the handle and change counters run on.
void ClearMemoryRegistry(void) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  s_root = std::make_shared<Key>();
  s_root->path = "\\REGISTRY\\MACHINE";
  s_handles.clear();
}

// Calls the functions above directly and not through g_plat, so hooks laid over the table do not
// see these writes. Nothing is written when the key cannot be made, as for a missing key below a
// volatile one. The lock is taken for each step, not across all three.
void MemWrite(const std::string& path, const std::string& name, DWORD type, const void* data,
              size_t size) {
  HKEY key;
  if (MemCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) !=
      ERROR_SUCCESS)
    return;
  MemSetValueEx(key, name.c_str(), 0, type, (const BYTE*)data, (DWORD)size);
  MemCloseKey(key);
}

bool MemRead(const std::string& path, const std::string& name, MemValue* value) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> k = Walk(s_root, path.c_str());
  if (k == nullptr) return false;
  auto* v = FindValue(k.get(), name.c_str());
  if (v == nullptr) return false;
  *value = v->second;
  return true;
}

std::vector<std::pair<std::string, MemValue>> MemValues(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::shared_ptr<Key> k = Walk(s_root, path.c_str());
  if (k == nullptr) return {};
  return k->values;
}

bool MemKeyExists(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  return Walk(s_root, path.c_str()) != nullptr;
}

// Takes the key with everything below it, where MemDeleteKey would refuse. A missing key is no
// error, and an empty path removes nothing, so the root cannot be emptied this way.
void MemDeleteTree(const std::string& path) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  std::vector<std::string> parts = Split(path.c_str());
  if (parts.empty()) return;
  std::string last = parts.back();
  parts.pop_back();
  std::shared_ptr<Key> base = s_root;
  for (const std::string& part : parts) {
    auto it = base->children.find(Upper(part));
    if (it == base->children.end()) return;
    base = it->second;
  }
  base->children.erase(Upper(last));
}

MemTree MemReadTree(void) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  MemTree tree;
  // Starts at the root's children, so paths begin with a key name such as "SOFTWARE", and the root
  // itself gets no entry.
  for (const auto& [upper, child] : s_root->children) ReadKey(child, child->name, &tree);
  return tree;
}

int MemOpenHandles(void) {
  std::lock_guard<std::recursive_mutex> hold(s_lock);
  // HKEY_LOCAL_MACHINE is not in the table and does not count. A test can compare this number
  // before and after a run to find handles left open.
  return (int)s_handles.size();
}
