// The settings key that the end-to-end programs hand to the library, as the
// management service hands over its own key.
#ifndef TVX_TEST_E2ESETTINGS_H
#define TVX_TEST_E2ESETTINGS_H

#include <windows.h>

// Makes the key settingsPath below HKEY_LOCAL_MACHINE with its subkey
// "TVXMHost", and sets "Timeout" there to timeoutMs. Fails the test (call
// it inside ASSERT_NO_FATAL_FAILURE) when the subkey cannot be made.
void WriteAgentTimeout(const char* settingsPath, DWORD timeoutMs);

#endif
