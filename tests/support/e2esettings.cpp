/*
 * Writes and reads values of the real registry below HKEY_LOCAL_MACHINE. A test that changes a
 * value calls SaveValue first and RestoreValue afterwards with the same path and name, passing the
 * saved state between them.
 */
#include "e2esettings.h"

#include <gtest/gtest.h>

#include <string>

void WriteAgentTimeout(const char* settingsPath, DWORD timeoutMs) {
  std::string path = std::string(settingsPath) + "\\TVXMHost";
  HKEY sub;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, NULL, 0, KEY_ALL_ACCESS, NULL, &sub, NULL));
  RegSetValueExA(sub, "Timeout", 0, REG_DWORD, (const BYTE*)&timeoutMs, sizeof timeoutMs);
  RegCloseKey(sub);
}

SavedValue SaveValue(const char* path, const char* name) {
  SavedValue saved;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return saved;
  DWORD size = 0;
  // Without a buffer this query gives only type and size; present turns true only once the second
  // query has read the data.
  if (RegQueryValueExA(key, name, NULL, &saved.type, NULL, &size) == ERROR_SUCCESS) {
    saved.data.resize(size);
    saved.present = RegQueryValueExA(key, name, NULL, &saved.type, saved.data.data(), &size) == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return saved;
}

void RestoreValue(const char* path, const char* name, const SavedValue& saved) {
  HKEY key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, NULL, 0, KEY_ALL_ACCESS, NULL, &key, NULL) != ERROR_SUCCESS)
    return;
  // A value that was absent before is deleted, not written back empty.
  if (saved.present) RegSetValueExA(key, name, 0, saved.type, saved.data.data(), (DWORD)saved.data.size());
  else RegDeleteValueA(key, name);
  RegCloseKey(key);
}
