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
