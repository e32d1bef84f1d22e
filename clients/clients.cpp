// Client INI pickup: the drop directory, the client files and their rows.
#include "clients/clients.h"

#include <stdio.h>
#include <string.h>

#include "clients/clientrow.h"
#include "contract/events.h"
#include "contract/settings.h"
#include "platform/faultmemory.h"
#include "platform/platform.h"
#include "store/clienttable.h"

enum : uint32_t {
  kSwitchBufferSize = 260,  // a longer "ClientIni" counts as absent
  kShareNameChars = 80,
  kNameChars = 16,          // buffers of the five keys, NUL included
  kIpxChars = 22,
  kIpChars = 16,
  kCommunityChars = 48,
  kGuidChars = 33,
};

#define DEFAULT_IPX_TEXT "FFFFFFFFFFFF@FFFFFFFF"
#define DEFAULT_IP_TEXT "255.255.255.255"
#define DEFAULT_GUID_TEXT "00000000000000000000000000000000"

static_assert(sizeof(((ClientRow*)0)->computerName) == kNameChars, "the name is read into its field");

bool FindClientDirectory(char* directory) {
  char pointerFile[kClientPathChars];
  bool havePointer = false;
  WCHAR share[kShareNameChars];
  if (g_plat.multiByteToWideChar(CP_ACP, 0, TVX_CLIENT_SHARE, -1, share, kShareNameChars) > 0) {
    LPBYTE info = NULL;
    NET_API_STATUS status = g_plat.netShareGetInfo(NULL, share, 2, &info);
    if (status == NERR_Success && info != NULL) {
      const SHARE_INFO_2* shareInfo = (const SHARE_INFO_2*)info;
      char local[kClientPathChars];
      if (shareInfo->shi2_path != NULL &&
          g_plat.wideCharToMultiByte(CP_ACP, 0, shareInfo->shi2_path, -1, local, sizeof local,
                                     NULL, NULL) > 0) {
        int n = snprintf(pointerFile, sizeof pointerFile, "%s\\%s", local, TVX_CLIENT_POINTER_FILE);
        havePointer = n > 0 && (size_t)n < sizeof pointerFile;
      }
    }
    if (info != NULL) g_plat.netApiBufferFree(info);
  }

  directory[0] = 0;
  if (havePointer) {
    g_plat.getPrivateProfileString(TVX_CLIENT_POINTER_SECTION, TVX_CLIENT_POINTER_KEY, "", directory,
                                   kClientPathChars, pointerFile);
  }
  if (directory[0] != 0) return true;
  DWORD n = g_plat.expandEnvironmentStrings(TVX_CLIENT_DEFAULT_DIRECTORY, directory, kClientPathChars);
  if (n == 0 || n > kClientPathChars) {
    // Half an expansion would name some other directory.
    directory[0] = 0;
    return false;
  }
  return true;
}

// What was last reported of a bad "DefaultClientCommunity", so that a
// setting that stays bad is reported once, not in every pass.
static char s_reportedCommunity[96];
static bool s_communityReported;

// The settings key's failure to open that was last reported, until the key
// opens again: a key that stays missing is reported once, not in every pass.
static FaultMemory s_settingsKeyFault;

// Forgets what was last reported of the community setting alone: a setting
// that has been seen good, or gone, is reported again when it turns bad.
static void ForgetCommunityReport(void) {
  s_communityReported = false;
  s_reportedCommunity[0] = 0;
}

void ResetClientReports(void) {
  ForgetCommunityReport();
  ClearFault(&s_settingsKeyFault);
}

// The community text that a client file without a "Community" key gets:
// the "DefaultClientCommunity" setting when it is a REG_SZ of exactly 12 hex
// digits, else the built-in text. A setting that is present but unusable is
// reported (its read status, else its type, as the detail).
static void ReadDefaultCommunity(char* text) {
  snprintf(text, kClientCommunityDigits + 1, "%s", TVX_DEFAULT_CLIENT_COMMUNITY);
  HKEY key = NULL;
  if (g_plat.regOpenKeyEx(HKEY_LOCAL_MACHINE, TVX_SERVICE_PARAMETERS_KEY, 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS) {
    ForgetCommunityReport();
    return;
  }
  char value[64];
  memset(value, 0, sizeof value);
  DWORD size = sizeof value - 1;
  DWORD type = REG_NONE;
  LONG status = g_plat.regQueryValueEx(key, TVX_DEFAULT_COMMUNITY_VALUE, NULL, &type, (LPBYTE)value,
                                       &size);
  g_plat.regCloseKey(key);
  if (status == ERROR_FILE_NOT_FOUND) {
    ForgetCommunityReport();
    return;
  }
  if (status == ERROR_SUCCESS && type == REG_SZ && IsCommunityText(value, size)) {
    memcpy(text, value, kClientCommunityDigits);
    text[kClientCommunityDigits] = 0;
    ForgetCommunityReport();
    return;
  }
  char seen[sizeof s_reportedCommunity];
  snprintf(seen, sizeof seen, "%ld/%lu/%s", (long)status, (unsigned long)type,
           status == ERROR_SUCCESS ? value : "");
  if (!s_communityReported || strcmp(seen, s_reportedCommunity) != 0) {
    g_plat.reportError(kEvClientCommunitySetting, TVX_DEFAULT_COMMUNITY_VALUE,
                       status != ERROR_SUCCESS ? (uint32_t)status : type);
    snprintf(s_reportedCommunity, sizeof s_reportedCommunity, "%s", seen);
    s_communityReported = true;
  }
}

// The community default of this pass, read when the first file needs it.
struct CommunityDefault {
  bool read;
  char text[kClientCommunityDigits + 1];
};

// Reads one key of the file's "ClientData" section; returns its length.
static DWORD ReadClientKey(const char* path, const char* key, const char* defaultText, char* buffer,
                           DWORD size) {
  DWORD n = g_plat.getPrivateProfileString(TVX_CLIENT_SECTION, key, defaultText, buffer, size, path);
  return n < size ? n : size - 1;
}

// Takes one client file: builds its row, stores it through the pass's view
// of the client table and deletes the file once its row is stored. A row
// that cannot be stored leaves its file in the drop directory, so that a
// later pass stores it instead of losing the client. Returns false for a
// file without a usable computer name, which stays.
static bool TakeClientFile(const char* path, CommunityDefault* community, ClientTableView* table,
                           volatile uint32_t* clientCount) {
  ClientRow row;
  PrepareClientRow(&row);
  DWORD n = ReadClientKey(path, "ComputerName", "Unknown", row.computerName, kNameChars);
  if (!IsClientNameTaken(row.computerName, n)) return false;

  char ipx[kIpxChars];
  n = ReadClientKey(path, "NetworkAddressIPX", DEFAULT_IPX_TEXT, ipx, sizeof ipx);
  FillClientIpx(&row, ipx, n);

  char ip[kIpChars];
  n = ReadClientKey(path, "NetworkAddressIP", DEFAULT_IP_TEXT, ip, sizeof ip);
  if (n > 0) {
    uint32_t address = (uint32_t)g_plat.inetAddr(ip);
    memcpy(row.ipv4, &address, sizeof row.ipv4);
  }

  if (!community->read) {
    ReadDefaultCommunity(community->text);
    community->read = true;
  }
  char communityText[kCommunityChars];
  n = ReadClientKey(path, "Community", community->text, communityText, sizeof communityText);
  FillClientCommunity(&row, communityText, n);

  char guid[kGuidChars];
  n = ReadClientKey(path, "GUID", DEFAULT_GUID_TEXT, guid, sizeof guid);
  FillClientGuid(&row, guid, n);

  if (StoreClientRowInView(table, &row, clientCount) == 0) g_plat.deleteFile(path);
  return true;
}

// True when the "ClientIni" switch can be read into its buffer. A settings
// key that does not open (missing or refused) turns pickup off and is
// reported once per change: when it stops opening, when its error changes,
// and again after it has opened in between.
static bool ClientPickupOn(void) {
  HKEY key = NULL;
  LONG status = g_plat.regOpenKey(HKEY_LOCAL_MACHINE, TVX_HOST_SETTINGS_KEY, &key);
  if (status != ERROR_SUCCESS) {
    ReportFault(&s_settingsKeyFault, kEvStoreKeyOpen, TVX_HOST_SETTINGS_KEY, (uint32_t)status);
    return false;
  }
  ClearFault(&s_settingsKeyFault);
  uint8_t value[kSwitchBufferSize];
  DWORD size = sizeof value;
  DWORD type = REG_NONE;
  status = g_plat.regQueryValueEx(key, TVX_CLIENT_SWITCH_VALUE, NULL, &type, value, &size);
  g_plat.regCloseKey(key);
  return status == ERROR_SUCCESS;
}

uint32_t CollectClients(volatile uint32_t* clientCount) {
  if (!ClientPickupOn()) return 0;
  char directory[kClientPathChars];
  if (!FindClientDirectory(directory)) return 0;
  char pattern[kClientPathChars];
  int length = snprintf(pattern, sizeof pattern, "%s\\%s", directory, TVX_CLIENT_FILE_PATTERN);
  if (length < 0 || (size_t)length >= sizeof pattern) return 0;

  WIN32_FIND_DATAA found;
  HANDLE search = g_plat.findFirstFile(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  // The table is read when the first file is stored, and once only: each
  // file is then matched in memory, not by a walk over the registry.
  ClientTableView table;
  memset(&table, 0, sizeof table);
  uint32_t taken = 0;
  uint32_t examined = 0;
  CommunityDefault community = {};
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    // A path beyond the Windows limit would be cut to another file's name.
    char path[kClientPathChars];
    length = snprintf(path, sizeof path, "%s\\%s", directory, found.cFileName);
    if (length < 0 || (size_t)length >= sizeof path) continue;
    examined++;
    if (TakeClientFile(path, &community, &table, clientCount)) {
      taken++;
      // A table that cannot be opened (reported once) keeps every file for
      // a later pass: trying it again for each file would only repeat the
      // report.
      if (table.table == NULL) break;
    }
    // A full drop directory is taken a bounded share per pass, so that the
    // pass stays short; the rest wait for the next passes.
  } while (taken < kClientFilesPerPass && examined < kClientFilesExaminedPerPass &&
           g_plat.findNextFile(search, &found));
  g_plat.findClose(search);

  // The stamp counts the rows the table holds, not what the shared word says.
  bool counted = table.table != NULL;
  uint32_t rows = table.rows;
  CloseClientTable(&table);
  if (taken > 0) StoreClientModTime(counted ? rows : *clientCount);
  return 0;
}
