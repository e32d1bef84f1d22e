// Operating-system identification: the name, version and build texts, the OS
// type code and byte 800 of the "OSInformation" record, filled once at start
// from the Windows version information and the registry, or on an appliance
// from the appliance information file.
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "identity/identity.h"
#include "platform/platform.h"

static_assert(offsetof(OsInformationRecord, name) == 0, "OS name offset");
static_assert(sizeof(OsInformationRecord::name) == 256, "OS name field is 256 bytes");
static_assert(sizeof(OsInformationRecord::version) == 256, "OS version field is 256 bytes");
static_assert(sizeof(OsInformationRecord::build) == 256, "build text field is 256 bytes");

enum : uint32_t {
  kOsTextSize = 256,          // each of the three text fields
  kCurrentTypeSize = 64,      // room for "CurrentType", its NUL included
  // Room for "ProductName": the longest that the name field holds beside a
  // blank, the longest service-pack text and the bitness suffix, so the name
  // of a version from 6 on is never cut (118 + 1 + 127 + 9 = 255).
  kProductNameSize = 118,
  kProductValueSize = 100,    // room for "ProductType" and "ProductSuite"
  kCsdSize = 128,             // szCSDVersion of the version structures
};

enum : uint8_t {
  kOsTypeUnknown = 1,
  kOsTypeNt = 3,
  kOsTypeMinorZero = 15,
  kOsTypeMinorOther = 17,
};

static const char kCurrentVersionKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
static const char kProductOptionsKey[] = "System\\CurrentControlSet\\Control\\ProductOptions";
static const char kNtServerName[] = "Microsoft Windows NT Server";
static const char kNtWorkstationName[] = "Microsoft Windows NT Workstation";
static const char kBitnessSuffix[] = " (64-bit)";

// Appends text to the NUL-terminated string in a field of size bytes, cut so
// that the field stays NUL-terminated: no text can run past its field.
static void AppendText(char* field, size_t size, const char* text) {
  size_t used = strnlen(field, size - 1);
  size_t count = strnlen(text, size - 1 - used);
  memcpy(field + used, text, count);
  field[used + count] = 0;
}

// Replaces the string in a field of size bytes by text, cut to fit.
static void SetText(char* field, size_t size, const char* text) {
  field[0] = 0;
  AppendText(field, size, text);
}

// Compares two ASCII texts without regard to case.
static bool EqualsNoCase(const char* a, const char* b) {
  for (;; a++, b++) {
    char x = (*a >= 'a' && *a <= 'z') ? (char)(*a - 32) : *a;
    char y = (*b >= 'a' && *b <= 'z') ? (char)(*b - 32) : *b;
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// Reads a registry value of at most capacity bytes into buffer, which has one
// byte more, and ends the data with a NUL where it ends: a text stored
// without its NUL is still read as a string inside the buffer. Returns the
// status; the buffer holds an empty text when the read fails.
static LONG QueryText(HKEY key, const char* name, char* buffer, DWORD capacity, DWORD* type) {
  DWORD size = capacity;
  *type = REG_NONE;
  LONG status = g_plat.regQueryValueEx(key, name, NULL, type, (LPBYTE)buffer, &size);
  if (status != ERROR_SUCCESS) {
    buffer[0] = 0;
    return status;
  }
  buffer[size < capacity ? size : capacity] = 0;
  return status;
}

// Names a Windows NT 4.0 or earlier host by its product type, with the
// product suite of a server, from the ProductOptions key.
void GetNtProductName(char* nameField) {
  HKEY key = NULL;
  if (g_plat.regOpenKeyEx(HKEY_LOCAL_MACHINE, kProductOptionsKey, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  // One buffer serves both values in turn; the extra byte keeps it a string.
  char buffer[kProductValueSize + 1];
  DWORD type = REG_NONE;
  if (QueryText(key, "ProductType", buffer, kProductValueSize, &type) != ERROR_SUCCESS) {
    g_plat.regCloseKey(key);
    return;
  }
  if (type == REG_SZ && (EqualsNoCase(buffer, "LanmanNT") || EqualsNoCase(buffer, "ServerNT"))) {
    SetText(nameField, kOsTextSize, kNtServerName);
    memset(buffer, 0, sizeof buffer);
    // The first string of the suite, whether REG_SZ or REG_MULTI_SZ, names it.
    if (QueryText(key, "ProductSuite", buffer, kProductValueSize, &type) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_MULTI_SZ) && buffer[0] != 0) {
      AppendText(nameField, kOsTextSize, " ");
      AppendText(nameField, kOsTextSize, buffer);
    }
  } else {
    SetText(nameField, kOsTextSize, kNtWorkstationName);
  }
  g_plat.regCloseKey(key);
}

// The texts of the CurrentVersion key that name the system: "CurrentType"
// for the build text of every version, "ProductName" for the name from
// version 6 on. Each is empty unless it is a REG_SZ that fits its buffer.
struct CurrentVersionTexts {
  char currentType[kCurrentTypeSize + 1];
  char productName[kProductNameSize + 1];
};

// Reads one REG_SZ of the CurrentVersion key into text (capacity + 1 bytes),
// or leaves it empty when the value is missing, too long or of another type.
static void ReadCurrentVersionText(HKEY key, const char* name, char* text, DWORD capacity) {
  DWORD type = REG_NONE;
  if (QueryText(key, name, text, capacity, &type) != ERROR_SUCCESS || type != REG_SZ) {
    text[0] = 0;
  }
}

// Reads "CurrentType" and "ProductName" in one opening of the CurrentVersion
// key; both stay empty when it does not open.
static void ReadCurrentVersion(CurrentVersionTexts* texts) {
  texts->currentType[0] = 0;
  texts->productName[0] = 0;
  HKEY key = NULL;
  if (g_plat.regOpenKeyEx(HKEY_LOCAL_MACHINE, kCurrentVersionKey, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  ReadCurrentVersionText(key, "CurrentType", texts->currentType, kCurrentTypeSize);
  ReadCurrentVersionText(key, "ProductName", texts->productName, kProductNameSize);
  g_plat.regCloseKey(key);
}

// Edition name of a Windows version above 4, by the minor version's column:
// the first test that holds wins.
static const char* EditionName(DWORD minorVersion, BYTE productType, WORD suiteMask) {
  if (minorVersion == 0) {
    if (productType == VER_NT_WORKSTATION) return "Microsoft Windows 2000 Professional";
    if (suiteMask & VER_SUITE_DATACENTER) return "Microsoft Windows 2000 Data Center";
    if (suiteMask & VER_SUITE_ENTERPRISE) return "Microsoft Windows 2000 Advanced Server";
    return "Microsoft Windows 2000 Server";
  }
  if (productType == VER_NT_WORKSTATION) return "Microsoft Windows XP";
  if (suiteMask & VER_SUITE_DATACENTER) return "Microsoft Windows Server 2003, Data Center Edition";
  if (suiteMask & VER_SUITE_ENTERPRISE) return "Microsoft Windows Server 2003, Enterprise Edition";
  if (suiteMask & VER_SUITE_BLADE) return "Microsoft Windows Server 2003, Web Edition";
  return "Microsoft Windows Server 2003, Standard Edition";
}

// The texts of Windows NT 4.0 and earlier.
static void DescribeNt(OsInformationRecord* record, const OSVERSIONINFOA* version,
                       const char* csd, const char* currentType) {
  GetNtProductName(record->name);
  AppendText(record->name, kOsTextSize, " ");
  AppendText(record->name, kOsTextSize, csd);
  snprintf(record->version, kOsTextSize, "%2u.%02u", (unsigned)version->dwMajorVersion,
           (unsigned)version->dwMinorVersion);
  snprintf(record->build, kOsTextSize, "%s %lu ", csd, (unsigned long)version->dwBuildNumber);
  if (currentType[0] != 0) AppendText(record->build, kOsTextSize, currentType);
}

// The texts of a Windows version above 4, which need the extended version
// structure; when it cannot be read the texts stay empty. From version 6 on
// the edition table, which knows only 2000, XP and Server 2003, would
// misname the system, so the system's own product name is used when it
// could be read.
static void DescribeEdition(OsInformationRecord* record, const OSVERSIONINFOA* version,
                            const char* csd, const CurrentVersionTexts* texts) {
  OSVERSIONINFOEXA extended;
  memset(&extended, 0, sizeof extended);
  extended.dwOSVersionInfoSize = sizeof extended;
  if (!g_plat.getVersionEx((LPOSVERSIONINFOA)&extended)) return;
  const char* currentType = texts->currentType;
  if (version->dwMajorVersion >= 6 && texts->productName[0] != 0) {
    SetText(record->name, kOsTextSize, texts->productName);
  } else {
    SetText(record->name, kOsTextSize,
            EditionName(version->dwMinorVersion, extended.wProductType, extended.wSuiteMask));
  }
  AppendText(record->name, kOsTextSize, " ");
  AppendText(record->name, kOsTextSize, csd);
  AppendText(record->name, kOsTextSize, kBitnessSuffix);
  snprintf(record->version, kOsTextSize, "%u.%u", (unsigned)version->dwMajorVersion,
           (unsigned)version->dwMinorVersion);
  if (csd[0] == 0) {
    snprintf(record->build, kOsTextSize, "Build %lu", (unsigned long)version->dwBuildNumber);
  } else {
    snprintf(record->build, kOsTextSize, "%s, Build %lu", csd,
             (unsigned long)version->dwBuildNumber);
  }
  if (currentType[0] != 0) {
    AppendText(record->build, kOsTextSize, " ");
    AppendText(record->build, kOsTextSize, currentType);
  }
}

// Reads one text of the appliance information file into a field of size
// bytes; the field stays NUL-terminated whatever the file holds.
static void ReadApplianceText(const char* key, const char* defaultText, char* field,
                              DWORD size) {
  g_plat.getPrivateProfileString(TVX_APPLIANCE_SECTION, key, defaultText, field, size,
                                 TVX_APPLIANCE_FILE);
  field[size - 1] = 0;
}

// Fills the identity texts, the OS type code, byte 800 and the port 23
// indicator once at start; every failure leaves a defined result and none is
// reported.
void CollectOsIdentity(OsInformationRecord* record) {
  uint8_t portIndicator = Port23Indicator();

  record->always1 = 1;
  memset(record->name, 0, sizeof record->name);
  memset(record->version, 0, sizeof record->version);
  memset(record->build, 0, sizeof record->build);
  record->osType = kOsTypeUnknown;
  record->port23 = portIndicator;

  if (g_plat.isAppliance()) {
    ReadApplianceText("OsName", "Tarvex Appliance Operating System", record->name,
                      sizeof record->name);
    ReadApplianceText("OsVersion", "1.0", record->version, sizeof record->version);
    return;
  }

  CurrentVersionTexts texts;
  ReadCurrentVersion(&texts);

  OSVERSIONINFOA version;
  memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  if (!g_plat.getVersionEx(&version)) return;
  record->osType = kOsTypeNt;

  // The service-pack text, kept a string even if the structure's is not.
  char csd[kCsdSize];
  memcpy(csd, version.szCSDVersion, sizeof csd);
  csd[sizeof csd - 1] = 0;

  if (version.dwMajorVersion <= 4) {
    DescribeNt(record, &version, csd, texts.currentType);
    return;
  }
  record->osType = version.dwMinorVersion != 0 ? kOsTypeMinorOther : kOsTypeMinorZero;
  DescribeEdition(record, &version, csd, &texts);
}
