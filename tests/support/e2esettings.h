// The settings key that the end-to-end programs hand to the library, as the
// management service hands over its own key.
#ifndef TVX_TEST_E2ESETTINGS_H
#define TVX_TEST_E2ESETTINGS_H

#include <windows.h>

#include <stdint.h>

#include <vector>

// Makes the key settingsPath below HKEY_LOCAL_MACHINE with its subkey
// "TVXMHost", and sets "Timeout" there to timeoutMs. Fails the test (call
// it inside ASSERT_NO_FATAL_FAILURE) when the subkey cannot be made.
void WriteAgentTimeout(const char* settingsPath, DWORD timeoutMs);

// A value below HKEY_LOCAL_MACHINE as a test found it, to put back after.
struct SavedValue {
  bool present = false;
  DWORD type = 0;
  std::vector<uint8_t> data;
};

// The value name of the key below HKEY_LOCAL_MACHINE at path, or one that
// says it is not there.
SavedValue SaveValue(const char* path, const char* name);
// Puts back a value as SaveValue found it: set again, or deleted.
void RestoreValue(const char* path, const char* name, const SavedValue& saved);

#endif
