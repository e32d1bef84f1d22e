// Client INI pickup: the drop directory, the client files and their rows.
#include "clients/clients.h"

#include <stdio.h>
#include <string.h>

#include "clients/clientrow.h"
#include "clients/refusedfiles.h"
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

// Set while a refused file could not be remembered for want of room, so
// that a full memory is reported once, not for every file in every pass.
static bool s_memoryFullReported;

// Where in the listing the next pass begins to examine files: the place of
// the first file the last pass left for want of budget, counted among the
// listing's files as they stand after that pass's deletions, or 0. The
// budget of a pass thus goes round the whole directory: what sorts first
// cannot keep the files after it out, however many of them cannot be
// remembered.
static uint32_t s_resumeAt;

// Forgets what was last reported of the community setting alone: a setting
// that has been seen good, or gone, is reported again when it turns bad.
static void ForgetCommunityReport(void) {
  s_communityReported = false;
  s_reportedCommunity[0] = 0;
}

void ResetClientReports(void) {
  ForgetCommunityReport();
  ForgetRefusedClientFiles();
  s_memoryFullReported = false;
  s_resumeAt = 0;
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

// What became of a client file that was examined.
enum FileOutcome {
  kFileTaken,        // its row is stored and the file deleted
  kFileNotStored,    // its row could not be stored: the file stays for a later pass
  kFileUndeletable,  // its row is stored, and the file cannot be deleted
  kFileNoName,       // read whole, no usable computer name: neither stored nor deleted
  kFileUnreadable,   // could not be opened or read now: looked at again in a later pass
};

// Opens a client file for reading, sharing it for reading only: while the
// handle is held no writer can change, replace or delete the file, so that
// its keys are read from one version of it. INVALID_HANDLE_VALUE when it
// cannot be opened now (held open by its writer or a scanner without
// sharing, gone, or refused).
static HANDLE HoldClientFile(const char* path) {
  return g_plat.createFile(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, NULL);
}

// True when the held file reads to its end within the bound of a client
// file: a read that fails (a range locked by another process, an I/O error)
// or a file grown past the bound is no file read whole.
static bool ReadsWhole(HANDLE file) {
  char buffer[512];
  uint32_t total = 0;
  for (;;) {
    DWORD got = 0;
    if (!g_plat.readFile(file, buffer, sizeof buffer, &got, NULL)) return false;
    if (got == 0) return true;
    total += got;
    if (total > kClientFileMaxBytes) return false;
  }
}

// Reads the keys after "ComputerName" into the row.
static void ReadClientKeys(const char* path, CommunityDefault* community, ClientRow* row) {
  char ipx[kIpxChars];
  DWORD n = ReadClientKey(path, "NetworkAddressIPX", DEFAULT_IPX_TEXT, ipx, sizeof ipx);
  FillClientIpx(row, ipx, n);

  char ip[kIpChars];
  n = ReadClientKey(path, "NetworkAddressIP", DEFAULT_IP_TEXT, ip, sizeof ip);
  if (n > 0) {
    uint32_t address = (uint32_t)g_plat.inetAddr(ip);
    memcpy(row->ipv4, &address, sizeof row->ipv4);
  }

  if (!community->read) {
    ReadDefaultCommunity(community->text);
    community->read = true;
  }
  char communityText[kCommunityChars];
  n = ReadClientKey(path, "Community", community->text, communityText, sizeof communityText);
  FillClientCommunity(row, communityText, n);

  char guid[kGuidChars];
  n = ReadClientKey(path, "GUID", DEFAULT_GUID_TEXT, guid, sizeof guid);
  FillClientGuid(row, guid, n);
}

// Takes one client file: builds its row, stores it through the pass's view
// of the client table and deletes the file once its row is stored. A row
// that cannot be stored leaves its file in the drop directory, so that a
// later pass stores it instead of losing the client.
static FileOutcome TakeClientFile(const char* path, CommunityDefault* community,
                                  ClientTableView* table, volatile uint32_t* clientCount) {
  // A profile read of a file that cannot be read gives the defaults, as a
  // file without the keys does: the file is held, and read whole, so that
  // only a file that was read is taken for one without a name.
  HANDLE held = HoldClientFile(path);
  if (held == INVALID_HANDLE_VALUE) return kFileUnreadable;
  ClientRow row;
  PrepareClientRow(&row);
  DWORD n = ReadClientKey(path, "ComputerName", "Unknown", row.computerName, kNameChars);
  bool named = IsClientNameTaken(row.computerName, n);
  if (named) ReadClientKeys(path, community, &row);
  bool whole = ReadsWhole(held);
  g_plat.closeHandle(held);
  if (!whole) return kFileUnreadable;
  if (!named) return kFileNoName;
  if (StoreClientRowInView(table, &row, clientCount) != 0) return kFileNotStored;
  return g_plat.deleteFile(path) ? kFileTaken : kFileUndeletable;
}

// Remembers a refused file by its listed name, size and write time, and
// reports it once, at debug level, with the reason as the detail. A file
// that does not fit the full memory is reported once for all of them.
static void RefuseClientFile(const WIN32_FIND_DATAA* found, uint32_t reason) {
  uint64_t size = (uint64_t)found->nFileSizeHigh << 32 | found->nFileSizeLow;
  uint64_t written = (uint64_t)found->ftLastWriteTime.dwHighDateTime << 32 |
                     found->ftLastWriteTime.dwLowDateTime;
  if (RememberRefusedClientFile(found->cFileName, size, written)) {
    g_plat.reportErrorDebug(kEvClientFileRefused, found->cFileName, reason);
  } else if (!s_memoryFullReported) {
    g_plat.reportErrorDebug(kEvClientFileRefused, found->cFileName, kRefusedMemoryFull);
    s_memoryFullReported = true;
  }
}

// What one pass of pickup has done so far.
struct PickupPass {
  const char* directory;
  ClientTableView table;
  CommunityDefault community;
  uint32_t taken;      // files whose rows were stored (or tried), at most kClientFilesPerPass
  uint32_t examined;   // files examined, at most kClientFilesExaminedPerPass
  bool stopped;        // the client table does not open: no more files in this pass
  bool budgetSpent;    // a file was left for want of budget
  uint32_t resumeAt;   // where the next pass begins examining (see s_resumeAt)
};


// Examines one listed file that is not remembered: refuses it from its
// listing (a name that cannot be used, a size beyond any client file's)
// without reading it, else takes it. Files that are refused, and taken
// files that cannot be deleted, are remembered.
static void ExamineClientFile(PickupPass* pass, const WIN32_FIND_DATAA* found,
                              volatile uint32_t* clientCount, bool* deleted) {
  *deleted = false;
  pass->examined++;
  char path[kClientPathChars];
  int length = snprintf(path, sizeof path, "%s\\%s", pass->directory, found->cFileName);
  // A path beyond the Windows limit would be cut to another file's name.
  if (length < 0 || (size_t)length >= sizeof path ||
      !IsUsableClientFileName(found->cFileName, sizeof found->cFileName)) {
    RefuseClientFile(found, kRefusedBadName);
    return;
  }
  if (found->nFileSizeHigh != 0 || found->nFileSizeLow > kClientFileMaxBytes) {
    RefuseClientFile(found, kRefusedTooLarge);
    return;
  }
  switch (TakeClientFile(path, &pass->community, &pass->table, clientCount)) {
    case kFileTaken:
      pass->taken++;
      *deleted = true;
      break;
    case kFileUndeletable:
      pass->taken++;
      RefuseClientFile(found, kRefusedUndeletable);
      break;
    case kFileNotStored:
      pass->taken++;
      // A table that cannot be opened (reported once) keeps every file for
      // a later pass: trying it again for each file would only repeat the
      // report.
      if (pass->table.table == NULL) pass->stopped = true;
      break;
    case kFileNoName:
      RefuseClientFile(found, kRefusedNoName);
      break;
    case kFileUnreadable:
      // A passing fault: the file is not remembered, and a later pass
      // looks at it again.
      break;
  }
}

// True while the pass may examine one more file.
static bool BudgetLeft(const PickupPass* pass) {
  return !pass->stopped && pass->taken < kClientFilesPerPass &&
         pass->examined < kClientFilesExaminedPerPass;
}

// Walks one listing of the drop directory, files counted from 0, and
// examines the files not remembered whose place lies in [from, to) while
// the budget lasts. Remembered files are marked as seen wherever they lie;
// the walk stops at place to unless wholeListing is set. Returns true when
// the listing was walked to its end. The first file left for want of
// budget sets where the next pass resumes.
static bool WalkClientListing(PickupPass* pass, const char* pattern, uint32_t from, uint32_t to,
                              bool wholeListing, volatile uint32_t* clientCount) {
  WIN32_FIND_DATAA found;
  HANDLE search = g_plat.findFirstFile(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return true;
  uint32_t place = 0;
  uint32_t deletedBefore = 0;
  bool whole = false;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    if (!wholeListing && place >= to) break;
    uint64_t size = (uint64_t)found.nFileSizeHigh << 32 | found.nFileSizeLow;
    uint64_t written = (uint64_t)found.ftLastWriteTime.dwHighDateTime << 32 |
                       found.ftLastWriteTime.dwLowDateTime;
    bool inTurn = place >= from && place < to;
    if (!IsRefusedClientFile(found.cFileName, size, written) && inTurn && !pass->stopped) {
      if (BudgetLeft(pass)) {
        bool deleted = false;
        ExamineClientFile(pass, &found, clientCount, &deleted);
        if (deleted) deletedBefore++;
      } else if (!pass->budgetSpent) {
        pass->budgetSpent = true;
        pass->resumeAt = place - deletedBefore;
      }
    }
    if (pass->stopped) break;
    place++;
  } while ((whole = !g_plat.findNextFile(search, &found)) == false);
  g_plat.findClose(search);
  return whole;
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

  // The table is read when the first file is stored, and once only: each
  // file is then matched in memory, not by a walk over the registry.
  PickupPass pass;
  memset(&pass, 0, sizeof pass);
  pass.directory = directory;
  // This pass's turn begins where the last one left files for want of
  // budget, goes to the listing's end, and then round from its start. The
  // first walk goes over the whole listing, so that remembered files that
  // have left the directory are forgotten.
  uint32_t from = s_resumeAt;
  bool listedWhole = WalkClientListing(&pass, pattern, from, UINT32_MAX, true, clientCount);
  if (from > 0 && BudgetLeft(&pass)) {
    WalkClientListing(&pass, pattern, 0, from, false, clientCount);
  }
  s_resumeAt = pass.budgetSpent ? pass.resumeAt : 0;
  EndRefusedFilesPass(listedWhole && !pass.stopped);
  if (RefusedClientFileCount() < kRefusedFilesKept) s_memoryFullReported = false;

  // The stamp counts the rows the table holds, not what the shared word says.
  bool counted = pass.table.table != NULL;
  uint32_t rows = pass.table.rows;
  CloseClientTable(&pass.table);
  if (pass.taken > 0) StoreClientModTime(counted ? rows : *clientCount);
  return 0;
}
