// The agent host's --install and --uninstall (see agentinstall.h). Every
// key is made one level at a time, so that install knows which it created;
// that record lives in the event source key and is kept up to date after
// each step, so that an install stopped half-way is still undone whole.
#include "tools/agentinstall.h"

#include <string.h>

#include "contract/settings.h"
#include "tools/agentdll.h"

// The services key, which every Windows system has, and the levels of the
// settings path below it that install may create, outermost first.
#define SERVICES_KEY "SYSTEM\\CurrentControlSet\\Services"
#define SERVICE_NAME "ZqMgHost"
#define PARAMETERS_NAME "Parameters"
#define UTILITY_DLL_NAME "zqhstutl.dll"

// True when a and b are the same text: checks at compile time that the
// levels below make up the settings key the agent host hands the library.
static constexpr bool SameText(const char* a, const char* b) {
  while (*a != 0 && *a == *b) a++, b++;
  return *a == *b;
}
static_assert(SameText(SERVICES_KEY "\\" SERVICE_NAME "\\" PARAMETERS_NAME, TVX_SERVICE_PARAMETERS_KEY),
              "the settings levels make up the management service's settings key");

// The library's own settings key, a subkey of the service's key. The
// contract writes its path with "System" as the registry shows it.
#define HOST_SETTINGS_NAME "TVXMHOST"
#define HOST_SETTINGS_PATH SERVICES_KEY "\\" SERVICE_NAME "\\" HOST_SETTINGS_NAME

// An ASCII letter in upper case.
static constexpr char Upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

// True when a and b are the same text without regard to case, as registry
// paths compare.
static constexpr bool SameTextNoCase(const char* a, const char* b) {
  while (*a != 0 && Upper(*a) == Upper(*b)) a++, b++;
  return Upper(*a) == Upper(*b);
}
static_assert(SameTextNoCase(HOST_SETTINGS_PATH, TVX_HOST_SETTINGS_KEY),
              "the library's settings key is a subkey of the service's key");

struct SettingsLevel {
  const char* name;
  const char* path;  // below the machine key, for the messages
  uint32_t bit;
};
static const SettingsLevel kSettingsLevels[] = {
    {SERVICE_NAME, SERVICES_KEY "\\" SERVICE_NAME, kInstalledServiceKey},
    {PARAMETERS_NAME, TVX_SERVICE_PARAMETERS_KEY, kInstalledParametersKey},
    {TVX_SETTINGS_SUBKEY, TVX_SERVICE_PARAMETERS_KEY "\\" TVX_SETTINGS_SUBKEY, kInstalledSettingsSubkey},
};
enum { kSettingsLevelCount = sizeof kSettingsLevels / sizeof kSettingsLevels[0] };

#define SOURCE_KEY TVX_EVENT_LOG_APPLICATION_KEY "\\" TVX_EVENT_SOURCE
static const DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
static const DWORD kDefaultTimeoutMs = TVX_DEFAULT_TIMEOUT_MS;

// The system's text for a registry error, without its line end.
static void ErrorText(LONG status, char* out, size_t size) {
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, (DWORD)status, 0, out,
                           (DWORD)size, NULL);
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ' || out[n - 1] == '.')) n--;
  out[n] = 0;
  if (n == 0) snprintf(out, size, "unknown error");
}

// Prints why a step failed, with the registry's error, and returns it.
static LONG Refused(FILE* err, const char* what, const char* path, LONG status) {
  char text[256];
  ErrorText(status, text, sizeof text);
  fprintf(err, "tvxagenthost: %s HKEY_LOCAL_MACHINE\\%s: error %ld (%s)%s\n", what, path, (long)status, text,
          status == ERROR_ACCESS_DENIED ? "; run it as an administrator" : "");
  return status;
}

// Opens the key name below parent, creating it when missing; *created tells
// which of the two happened.
static LONG CreateLevel(HKEY parent, const char* name, HKEY* key, int* created) {
  DWORD disposition = 0;
  LONG status = RegCreateKeyExA(parent, name, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, key,
                                &disposition);
  *created = status == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
  return status;
}

// Reads the install record of the source key; 0 when it has none.
static uint32_t ReadRecord(HKEY source) {
  DWORD type = REG_NONE, value = 0, size = sizeof value;
  LONG status = RegQueryValueExA(source, TVX_INSTALL_RECORD_VALUE, NULL, &type, (BYTE*)&value, &size);
  return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? value : 0;
}

// Writes a REG_DWORD value.
static LONG WriteDword(HKEY key, const char* name, DWORD value) {
  return RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof value);
}

LONG InstallAgent(HKEY machine, const char* messageFile, FILE* out, FILE* err) {
  HKEY application, source;
  int created;
  LONG status = CreateLevel(machine, TVX_EVENT_LOG_APPLICATION_KEY, &application, &created);
  if (status != ERROR_SUCCESS) return Refused(err, "cannot open the event log's key", TVX_EVENT_LOG_APPLICATION_KEY, status);
  status = CreateLevel(application, TVX_EVENT_SOURCE, &source, &created);
  RegCloseKey(application);
  if (status != ERROR_SUCCESS) return Refused(err, "cannot create the event source key", SOURCE_KEY, status);
  uint32_t record = ReadRecord(source);
  if (created) record |= kInstalledSourceKey;
  fprintf(out, "Event source %s: HKEY_LOCAL_MACHINE\\%s (%s)\n", TVX_EVENT_SOURCE, SOURCE_KEY,
          created ? "created" : "already there");

  status = WriteDword(source, TVX_INSTALL_RECORD_VALUE, record);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExA(source, "EventMessageFile", 0, REG_EXPAND_SZ, (const BYTE*)messageFile,
                            (DWORD)strlen(messageFile) + 1);
  }
  if (status == ERROR_SUCCESS) status = WriteDword(source, "TypesSupported", kTypesSupported);
  if (status != ERROR_SUCCESS) {
    RegCloseKey(source);
    return Refused(err, "cannot write the values of", SOURCE_KEY, status);
  }
  fprintf(out, "  EventMessageFile = %s (REG_EXPAND_SZ)\n  TypesSupported = %lu\n", messageFile,
          (unsigned long)kTypesSupported);

  // The settings, one level at a time below the services key.
  HKEY level;
  status = RegOpenKeyExA(machine, SERVICES_KEY, 0, KEY_ALL_ACCESS, &level);
  if (status != ERROR_SUCCESS) {
    RegCloseKey(source);
    return Refused(err, "cannot open the services key", SERVICES_KEY, status);
  }
  for (int i = 0; i < kSettingsLevelCount && status == ERROR_SUCCESS; i++) {
    HKEY next;
    status = CreateLevel(level, kSettingsLevels[i].name, &next, &created);
    RegCloseKey(level);
    if (status != ERROR_SUCCESS) {
      Refused(err, "cannot create the settings key", kSettingsLevels[i].path, status);
      break;
    }
    level = next;
    if (created) {
      record |= kSettingsLevels[i].bit;
      status = WriteDword(source, TVX_INSTALL_RECORD_VALUE, record);
      if (status != ERROR_SUCCESS) {
        Refused(err, "cannot write the install record in", SOURCE_KEY, status);
        RegCloseKey(level);
      }
    }
    if (status == ERROR_SUCCESS && i == kSettingsLevelCount - 1) {
      fprintf(out, "Settings: HKEY_LOCAL_MACHINE\\%s (%s)\n", kSettingsLevels[i].path,
              created ? "created" : "already there");
    }
  }
  if (status != ERROR_SUCCESS) {
    RegCloseKey(source);
    return status;
  }

  // "Timeout", as the agent host creates it: only when missing.
  DWORD type = REG_NONE, value = 0, size = sizeof value;
  status = RegQueryValueExA(level, TVX_TIMEOUT_VALUE, NULL, &type, (BYTE*)&value, &size);
  if (status == ERROR_FILE_NOT_FOUND) {
    status = WriteDword(level, TVX_TIMEOUT_VALUE, kDefaultTimeoutMs);
    if (status == ERROR_SUCCESS) {
      record |= kInstalledTimeout;
      status = WriteDword(source, TVX_INSTALL_RECORD_VALUE, record);
      if (status != ERROR_SUCCESS) Refused(err, "cannot write the install record in", SOURCE_KEY, status);
      else fprintf(out, "  Timeout = %lu ms (created with the default)\n", (unsigned long)kDefaultTimeoutMs);
    } else {
      Refused(err, "cannot write \"Timeout\" in", kSettingsLevels[kSettingsLevelCount - 1].path, status);
    }
  } else {
    // Any other content, readable or not, is the administrator's.
    if (status == ERROR_SUCCESS && type == REG_DWORD) {
      fprintf(out, "  Timeout = %lu ms (kept as it is)\n", (unsigned long)value);
    } else {
      fprintf(out, "  Timeout is there but not a REG_DWORD (kept as it is)\n");
    }
    status = ERROR_SUCCESS;
  }
  RegCloseKey(level);

  // The library's own settings key, which the agent opens at every start
  // and reports when it is missing: made empty when missing.
  if (status == ERROR_SUCCESS) {
    HKEY service, hostSettings;
    status = RegOpenKeyExA(machine, SERVICES_KEY "\\" SERVICE_NAME, 0, KEY_ALL_ACCESS, &service);
    if (status == ERROR_SUCCESS) {
      status = CreateLevel(service, HOST_SETTINGS_NAME, &hostSettings, &created);
      RegCloseKey(service);
    }
    if (status != ERROR_SUCCESS) {
      Refused(err, "cannot create the settings key", HOST_SETTINGS_PATH, status);
    } else {
      RegCloseKey(hostSettings);
      if (created) {
        record |= kInstalledHostSettingsKey;
        status = WriteDword(source, TVX_INSTALL_RECORD_VALUE, record);
        if (status != ERROR_SUCCESS) Refused(err, "cannot write the install record in", SOURCE_KEY, status);
      }
      if (status == ERROR_SUCCESS)
        fprintf(out, "Settings: HKEY_LOCAL_MACHINE\\%s (%s)\n", HOST_SETTINGS_PATH, created ? "created" : "already there");
    }
  }
  RegCloseKey(source);
  if (status == ERROR_SUCCESS) fprintf(out, "Installed.\n");
  return status;
}

// Non-zero when key holds neither values nor subkeys.
static int KeyIsEmpty(HKEY key) {
  DWORD subkeys = 1, values = 1;
  LONG status = RegQueryInfoKeyA(key, NULL, NULL, NULL, &subkeys, NULL, NULL, &values, NULL, NULL, NULL, NULL);
  return status == ERROR_SUCCESS && subkeys == 0 && values == 0;
}

// Deletes the key name below parent when it is there and empty. Prints what
// happened; returns 0 or the registry error that refused the delete.
static LONG RemoveEmptyKey(HKEY parent, const char* name, const char* path, FILE* out, FILE* err) {
  HKEY key;
  LONG status = RegOpenKeyExA(parent, name, 0, KEY_QUERY_VALUE, &key);
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return Refused(err, "cannot open", path, status);
  int empty = KeyIsEmpty(key);
  RegCloseKey(key);
  if (!empty) {
    fprintf(out, "  kept HKEY_LOCAL_MACHINE\\%s: it holds more than install wrote\n", path);
    return ERROR_SUCCESS;
  }
  status = RegDeleteKeyA(parent, name);
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return Refused(err, "cannot delete", path, status);
  fprintf(out, "  removed HKEY_LOCAL_MACHINE\\%s\n", path);
  return ERROR_SUCCESS;
}

// Deletes a value that may be missing.
static LONG RemoveValue(HKEY key, const char* name) {
  LONG status = RegDeleteValueA(key, name);
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

// Removes what the record says install created in the settings, deepest
// first, clearing each bit in the record as it is dealt with.
static LONG UninstallSettings(HKEY machine, HKEY source, uint32_t* record, FILE* out, FILE* err) {
  // The parent of each level; a level whose parent is gone is gone too.
  HKEY parents[kSettingsLevelCount + 1];
  int opened = 0;
  LONG status = RegOpenKeyExA(machine, SERVICES_KEY, 0, KEY_ALL_ACCESS, &parents[0]);
  if (status == ERROR_SUCCESS) opened = 1;
  while (status == ERROR_SUCCESS && opened <= kSettingsLevelCount) {
    status = RegOpenKeyExA(parents[opened - 1], kSettingsLevels[opened - 1].name, 0, KEY_ALL_ACCESS, &parents[opened]);
    if (status == ERROR_SUCCESS) opened++;
  }
  if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
    const char* path = opened == 0 ? SERVICES_KEY : kSettingsLevels[opened - 1].path;
    Refused(err, "cannot open", path, status);
    for (int i = 0; i < opened; i++) RegCloseKey(parents[i]);
    return status;
  }
  status = ERROR_SUCCESS;

  const char* subkeyPath = kSettingsLevels[kSettingsLevelCount - 1].path;
  if ((*record & kInstalledTimeout) && opened == kSettingsLevelCount + 1) {
    HKEY subkey = parents[kSettingsLevelCount];
    DWORD type = REG_NONE, value = 0, size = sizeof value;
    LONG query = RegQueryValueExA(subkey, TVX_TIMEOUT_VALUE, NULL, &type, (BYTE*)&value, &size);
    if (query == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && value == kDefaultTimeoutMs) {
      status = RemoveValue(subkey, TVX_TIMEOUT_VALUE);
      if (status != ERROR_SUCCESS) Refused(err, "cannot delete \"Timeout\" in", subkeyPath, status);
      else fprintf(out, "  removed \"Timeout\" from HKEY_LOCAL_MACHINE\\%s\n", subkeyPath);
    } else if (query != ERROR_FILE_NOT_FOUND) {
      fprintf(out, "  kept \"Timeout\" in HKEY_LOCAL_MACHINE\\%s: it was changed after install\n", subkeyPath);
    }
  }
  if (status == ERROR_SUCCESS) *record &= ~kInstalledTimeout;
  // The library's settings key lies below the service's key (parents[1]),
  // so it goes before that key may.
  if (status == ERROR_SUCCESS && (*record & kInstalledHostSettingsKey) && opened >= 2) {
    status = RemoveEmptyKey(parents[1], HOST_SETTINGS_NAME, HOST_SETTINGS_PATH, out, err);
  }
  if (status == ERROR_SUCCESS) *record &= ~kInstalledHostSettingsKey;
  for (int i = kSettingsLevelCount - 1; i >= 0 && status == ERROR_SUCCESS; i--) {
    // Level i is parents[i + 1]; its handle goes before the key may go.
    while (opened > i + 1) RegCloseKey(parents[--opened]);
    if ((*record & kSettingsLevels[i].bit) && i < opened) {
      status = RemoveEmptyKey(parents[i], kSettingsLevels[i].name, kSettingsLevels[i].path, out, err);
    }
    if (status == ERROR_SUCCESS) *record &= ~kSettingsLevels[i].bit;
  }
  for (int i = 0; i < opened; i++) RegCloseKey(parents[i]);
  LONG written = WriteDword(source, TVX_INSTALL_RECORD_VALUE, *record);
  if (status == ERROR_SUCCESS && written != ERROR_SUCCESS) {
    status = Refused(err, "cannot write the install record in", SOURCE_KEY, written);
  }
  return status;
}

// True when the key path exists below machine.
static int KeyExists(HKEY machine, const char* path) {
  HKEY key;
  if (RegOpenKeyExA(machine, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  RegCloseKey(key);
  return 1;
}

// True when the value name exists in the key path below machine.
static int ValueExists(HKEY machine, const char* path, const char* name) {
  HKEY key;
  if (RegOpenKeyExA(machine, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return 0;
  LONG status = RegQueryValueExA(key, name, NULL, NULL, NULL, NULL);
  RegCloseKey(key);
  return status == ERROR_SUCCESS;
}

// True when the source key's values are those install writes: an
// "EventMessageFile" of type REG_EXPAND_SZ that names zqhstutl.dll, and a
// "TypesSupported" of 7. Another program's registration of the same source
// names a message file of its own.
static int SourceValuesAreInstalls(HKEY source, char* why, size_t whySize) {
  char file[MAX_PATH + 1];
  DWORD type = REG_NONE, size = sizeof file - 1;
  LONG status = RegQueryValueExA(source, "EventMessageFile", NULL, &type, (BYTE*)file, &size);
  if (status != ERROR_SUCCESS || type != REG_EXPAND_SZ) {
    snprintf(why, whySize, "the source's \"EventMessageFile\" is %s, not the REG_EXPAND_SZ path install writes",
             status == ERROR_FILE_NOT_FOUND ? "missing" : status == ERROR_SUCCESS ? "of another type" : "unreadable");
    return 0;
  }
  file[size < sizeof file ? size : sizeof file - 1] = 0;
  const char* base = file;
  for (const char* p = file; *p != 0; p++)
    if (*p == '\\' || *p == '/') base = p + 1;
  if (!SameTextNoCase(base, UTILITY_DLL_NAME)) {
    snprintf(why, whySize, "the source's \"EventMessageFile\" names %s, not the %s install registers", file,
             UTILITY_DLL_NAME);
    return 0;
  }
  DWORD types = 0;
  size = sizeof types;
  status = RegQueryValueExA(source, "TypesSupported", NULL, &type, (BYTE*)&types, &size);
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof types || types != kTypesSupported) {
    snprintf(why, whySize, "the source's \"TypesSupported\" is not the %lu install writes", (unsigned long)kTypesSupported);
    return 0;
  }
  return 1;
}

// Checks that the install record is one that install writes, before
// uninstall acts on it: a REG_DWORD of the bits install sets, in a source
// key whose values are install's, and consistent with the keys there (a key
// that install created had nothing below it, so what install then found
// below it, it created too). Returns 1, or 0 with why saying what the
// record names that install does not write.
static int CheckInstallRecord(HKEY machine, HKEY source, DWORD type, DWORD size, char* why, size_t whySize) {
  if (type != REG_DWORD || size != sizeof(DWORD)) {
    snprintf(why, whySize, "\"%s\" is not the REG_DWORD install writes", TVX_INSTALL_RECORD_VALUE);
    return 0;
  }
  uint32_t record = ReadRecord(source);
  if (record & ~kInstalledAll) {
    snprintf(why, whySize, "\"%s\" = 0x%08lX names items install never makes", TVX_INSTALL_RECORD_VALUE,
             (unsigned long)record);
    return 0;
  }
  if (!SourceValuesAreInstalls(source, why, whySize)) return 0;
  for (int i = 0; i + 1 < kSettingsLevelCount; i++) {
    if ((record & kSettingsLevels[i].bit) && !(record & kSettingsLevels[i + 1].bit) &&
        KeyExists(machine, kSettingsLevels[i + 1].path)) {
      snprintf(why, whySize, "it says install created HKEY_LOCAL_MACHINE\\%s but not %s below it, which is there",
               kSettingsLevels[i].path, kSettingsLevels[i + 1].name);
      return 0;
    }
  }
  const char* subkeyPath = kSettingsLevels[kSettingsLevelCount - 1].path;
  if ((record & kSettingsLevels[kSettingsLevelCount - 1].bit) && !(record & kInstalledTimeout) &&
      ValueExists(machine, subkeyPath, TVX_TIMEOUT_VALUE)) {
    snprintf(why, whySize, "it says install created HKEY_LOCAL_MACHINE\\%s but not the \"Timeout\" in it", subkeyPath);
    return 0;
  }
  return 1;
}

LONG UninstallAgent(HKEY machine, FILE* out, FILE* err) {
  HKEY application, source;
  LONG status = RegOpenKeyExA(machine, TVX_EVENT_LOG_APPLICATION_KEY, 0, KEY_ALL_ACCESS, &application);
  if (status == ERROR_SUCCESS) {
    status = RegOpenKeyExA(application, TVX_EVENT_SOURCE, 0, KEY_ALL_ACCESS, &source);
    if (status != ERROR_SUCCESS) RegCloseKey(application);
  }
  if (status == ERROR_FILE_NOT_FOUND) {
    fprintf(out, "Nothing to uninstall: there is no event source %s.\n", TVX_EVENT_SOURCE);
    return ERROR_SUCCESS;
  }
  if (status != ERROR_SUCCESS) return Refused(err, "cannot open the event source key", SOURCE_KEY, status);

  DWORD type = REG_NONE, size = 0;
  if (RegQueryValueExA(source, TVX_INSTALL_RECORD_VALUE, NULL, &type, NULL, &size) != ERROR_SUCCESS) {
    fprintf(out, "Nothing to uninstall: the event source %s was not registered by --install; left as it is.\n",
            TVX_EVENT_SOURCE);
    RegCloseKey(source);
    RegCloseKey(application);
    return ERROR_SUCCESS;
  }
  char why[512];
  if (!CheckInstallRecord(machine, source, type, size, why, sizeof why)) {
    fprintf(err,
            "tvxagenthost: --uninstall refused: the install record of HKEY_LOCAL_MACHINE\\%s is not one that "
            "--install writes: %s. Nothing was removed.\n",
            SOURCE_KEY, why);
    RegCloseKey(source);
    RegCloseKey(application);
    return ERROR_INVALID_DATA;
  }
  uint32_t record = ReadRecord(source);
  fprintf(out, "Uninstalling what --install wrote:\n");
  status = UninstallSettings(machine, source, &record, out, err);
  if (status == ERROR_SUCCESS) {
    status = RemoveValue(source, "EventMessageFile");
    if (status == ERROR_SUCCESS) status = RemoveValue(source, "TypesSupported");
    if (status == ERROR_SUCCESS) status = RemoveValue(source, TVX_INSTALL_RECORD_VALUE);
    if (status != ERROR_SUCCESS) Refused(err, "cannot delete the values of", SOURCE_KEY, status);
  }
  RegCloseKey(source);
  if (status == ERROR_SUCCESS) {
    if (record & kInstalledSourceKey) {
      status = RemoveEmptyKey(application, TVX_EVENT_SOURCE, SOURCE_KEY, out, err);
    } else {
      fprintf(out, "  removed the values of HKEY_LOCAL_MACHINE\\%s (the key was there before install)\n", SOURCE_KEY);
    }
  }
  RegCloseKey(application);
  if (status == ERROR_SUCCESS) fprintf(out, "Uninstalled.\n");
  return status;
}

// The message file install registers: zqhstutl.dll beside the agent
// library (tvxmhost.dll next to the program, or --dll PATH). Returns 0 when
// the path does not fit.
static int MessageFilePath(const char* dllPath, char* out, size_t size) {
  if (!AgentDllPath(dllPath, out, size)) return 0;
  char* slash = strrchr(out, '\\');
  char* cut = slash != NULL ? slash + 1 : out;
  size_t room = size - (size_t)(cut - out);
  return snprintf(cut, room, "%s", UTILITY_DLL_NAME) < (int)room;
}

int RunInstallOptions(int argc, char** argv, int* exitCode) {
  int install = 0, uninstall = 0, others = 0, dllMissing = 0;
  const char* dllPath = NULL;
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--install") == 0) install++;
    else if (strcmp(argv[i], "--uninstall") == 0) uninstall++;
    else if (strcmp(argv[i], "--dll") == 0 && i + 1 < argc) dllPath = argv[++i];
    else if (strcmp(argv[i], "--dll") == 0) dllMissing = 1;
    else others++;
  }
  if (install + uninstall == 0) return 0;
  if (dllMissing) {
    fprintf(stderr, "tvxagenthost: --dll needs a value: the path of tvxmhost.dll (see --help)\n");
    *exitCode = 2;
    return 1;
  }
  if (install + uninstall > 1 || others > 0 || (uninstall && dllPath != NULL)) {
    fprintf(stderr, "tvxagenthost: --install goes alone, with --dll PATH at most; --uninstall goes alone (see --help)\n");
    *exitCode = 2;
    return 1;
  }
  if (uninstall) {
    *exitCode = UninstallAgent(HKEY_LOCAL_MACHINE, stdout, stderr) == ERROR_SUCCESS ? 0 : 1;
    return 1;
  }
  char messageFile[MAX_PATH];
  if (!MessageFilePath(dllPath, messageFile, sizeof messageFile)) {
    fprintf(stderr, "tvxagenthost: --install: the path of %s is too long\n", UTILITY_DLL_NAME);
    *exitCode = 1;
    return 1;
  }
  DWORD attributes = GetFileAttributesA(messageFile);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    fprintf(stderr, "tvxagenthost: --install: no %s at %s; it must lie beside %s\n", UTILITY_DLL_NAME, messageFile,
            TVX_AGENT_DLL_NAME);
    *exitCode = 1;
    return 1;
  }
  *exitCode = InstallAgent(HKEY_LOCAL_MACHINE, messageFile, stdout, stderr) == ERROR_SUCCESS ? 0 : 1;
  return 1;
}
