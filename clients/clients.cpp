// Client INI pickup: the drop directory, the client files and their rows.
#include "clients/clients.h"

#include <stdio.h>
#include <string.h>

#include "clients/clientrow.h"
#include "clients/clientfile.h"
#include "clients/refusedfiles.h"
#include "clients/waitingfiles.h"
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

// The files a pass examines, chosen from its listing: at most
// kClientFilesExaminedPerPass of those waiting longest (see waitingfiles.h),
// kept as a heap with the newest on top while the listing is walked.
struct ClientCandidate {
  uint32_t since;  // the pass in which the file was first listed
  uint32_t place;  // its place in this pass's listing
  WIN32_FIND_DATAA found;
};
static ClientCandidate s_candidates[kClientFilesExaminedPerPass];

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
  ForgetWaitingFiles();
  ClearFault(&s_settingsKeyFault);
}

// The community text that a client file without a "Community" key gets:
// the "DefaultClientCommunity" setting when it is a REG_SZ of exactly 12 hex
// digits, else the built-in text. A setting that is present but unusable is
// reported with its type, one that cannot be read with the read status.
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
    // A value that was read, or found longer than any community text, is
    // unusable (its type as the detail); any other status is a read error.
    if (status == ERROR_SUCCESS || status == ERROR_MORE_DATA)
      g_plat.reportError(kEvClientCommunitySetting, TVX_DEFAULT_COMMUNITY_VALUE, type);
    else
      g_plat.reportError(kEvClientCommunityRead, TVX_DEFAULT_COMMUNITY_VALUE, (uint32_t)status);
    snprintf(s_reportedCommunity, sizeof s_reportedCommunity, "%s", seen);
    s_communityReported = true;
  }
}

// The text of the file being taken; one file at a time, on the thread of
// the pass.
static ClientFileText s_file;

// The community default of this pass, read when the first file needs it.
struct CommunityDefault {
  bool read;
  char text[kClientCommunityDigits + 1];
};

// What became of a client file that was examined.
enum FileOutcome {
  kFileTaken,        // its row is stored and the file deleted
  kFileNotStored,    // its row could not be stored: the file stays for a later pass
  kFileUndeletable,  // its row is stored, and the file cannot be deleted
  kFileNoName,       // read whole, no usable computer name: neither stored nor deleted
  kFileUnreadable,   // not opened, read or converted now: looked at again in a later pass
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

// Reads the keys after "ComputerName" into the row; false when a key's
// text could not be converted (a passing fault: the row is not used).
static bool ReadClientKeys(const ClientFileText* file, CommunityDefault* community, ClientRow* row) {
  char ipx[kIpxChars];
  DWORD n = 0;
  if (!ReadClientFileKey(file, "NetworkAddressIPX", DEFAULT_IPX_TEXT, ipx, sizeof ipx, &n)) return false;
  FillClientIpx(row, ipx, n);

  char ip[kIpChars];
  if (!ReadClientFileKey(file, "NetworkAddressIP", DEFAULT_IP_TEXT, ip, sizeof ip, &n)) return false;
  if (n > 0) {
    uint32_t address = (uint32_t)g_plat.inetAddr(ip);
    memcpy(row->ipv4, &address, sizeof row->ipv4);
  }

  if (!community->read) {
    ReadDefaultCommunity(community->text);
    community->read = true;
  }
  char communityText[kCommunityChars];
  if (!ReadClientFileKey(file, "Community", community->text, communityText, sizeof communityText, &n))
    return false;
  FillClientCommunity(row, communityText, n);

  char guid[kGuidChars];
  if (!ReadClientFileKey(file, "GUID", DEFAULT_GUID_TEXT, guid, sizeof guid, &n)) return false;
  FillClientGuid(row, guid, n);
  return true;
}

// Takes one client file: builds its row, stores it through the pass's view
// of the client table and deletes the file once its row is stored. A row
// that cannot be stored leaves its file in the drop directory, so that a
// later pass stores it instead of losing the client.
static FileOutcome TakeClientFile(const char* path, CommunityDefault* community,
                                  ClientTableView* table, volatile uint32_t* clientCount) {
  // The file is held, so that it is read whole from one version of it, and
  // its keys are read from the bytes read: a file that cannot be read now is
  // no file without a name.
  HANDLE held = HoldClientFile(path);
  if (held == INVALID_HANDLE_VALUE) return kFileUnreadable;
  bool whole = ReadClientFileText(held, &s_file);
  g_plat.closeHandle(held);
  if (!whole) return kFileUnreadable;
  ClientRow row;
  PrepareClientRow(&row);
  DWORD n = 0;
  if (!ReadClientFileKey(&s_file, "ComputerName", "Unknown", row.computerName, kNameChars, &n))
    return kFileUnreadable;
  if (!IsClientNameTaken(row.computerName, n)) return kFileNoName;
  if (!ReadClientKeys(&s_file, community, &row)) return kFileUnreadable;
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
  uint32_t taken;       // files whose rows were stored (or tried), at most kClientFilesPerPass
  uint32_t examined;    // files examined, at most kClientFilesExaminedPerPass
  bool stopped;         // the client table does not open: no more files in this pass
  uint32_t candidates;  // files chosen from the listing
};

// Examines one listed file that is not remembered: refuses it from its
// listing (a name that cannot be used, a size beyond any client file's)
// without reading it, else takes it. Files that are refused, and taken
// files that cannot be deleted, are remembered; a file whose examination
// came to an end leaves the memory of waiting files, and one that could not
// be read goes behind every file waiting now.
static void ExamineClientFile(PickupPass* pass, const WIN32_FIND_DATAA* found,
                              volatile uint32_t* clientCount) {
  pass->examined++;
  char path[kClientPathChars];
  int length = snprintf(path, sizeof path, "%s\\%s", pass->directory, found->cFileName);
  // A path beyond the Windows limit would be cut to another file's name.
  if (length < 0 || (size_t)length >= sizeof path ||
      !IsUsableClientFileName(found->cFileName, sizeof found->cFileName)) {
    RefuseClientFile(found, kRefusedBadName);
    ForgetWaitingFile(found->cFileName);
    return;
  }
  if (found->nFileSizeHigh != 0 || found->nFileSizeLow > kClientFileMaxBytes) {
    RefuseClientFile(found, kRefusedTooLarge);
    ForgetWaitingFile(found->cFileName);
    return;
  }
  switch (TakeClientFile(path, &pass->community, &pass->table, clientCount)) {
    case kFileTaken:
      pass->taken++;
      ForgetWaitingFile(found->cFileName);
      break;
    case kFileUndeletable:
      pass->taken++;
      RefuseClientFile(found, kRefusedUndeletable);
      ForgetWaitingFile(found->cFileName);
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
      ForgetWaitingFile(found->cFileName);
      break;
    case kFileUnreadable:
      // A passing fault: the file is not remembered as refused, and a later
      // pass looks at it again, after the files that wait now.
      RequeueWaitingFile(found->cFileName);
      break;
  }
}

// True while the pass may examine one more file.
static bool BudgetLeft(const PickupPass* pass) {
  return !pass->stopped && pass->taken < kClientFilesPerPass &&
         pass->examined < kClientFilesExaminedPerPass;
}

// True when candidate a waits longer than b: an earlier first listing, or
// the same and an earlier place in this listing.
static bool WaitsLonger(const ClientCandidate* a, const ClientCandidate* b) {
  return a->since != b->since ? a->since < b->since : a->place < b->place;
}

// Moves the candidate at i down the heap (the newest on top) to its place.
static void SiftDown(uint32_t i, uint32_t count) {
  for (;;) {
    uint32_t newest = i;
    uint32_t left = 2 * i + 1;
    uint32_t right = left + 1;
    if (left < count && WaitsLonger(&s_candidates[newest], &s_candidates[left])) newest = left;
    if (right < count && WaitsLonger(&s_candidates[newest], &s_candidates[right])) newest = right;
    if (newest == i) return;
    ClientCandidate swap = s_candidates[i];
    s_candidates[i] = s_candidates[newest];
    s_candidates[newest] = swap;
    i = newest;
  }
}

// Offers one listed file to the pass's choice: kept while fewer files are
// chosen than a pass may examine, or when it waits longer than the newest
// one chosen, which then gives way.
static void OfferCandidate(PickupPass* pass, uint32_t since, uint32_t place,
                           const WIN32_FIND_DATAA* found) {
  uint32_t at;
  if (pass->candidates < kClientFilesExaminedPerPass) {
    at = pass->candidates++;
    s_candidates[at].since = since;
    s_candidates[at].place = place;
    s_candidates[at].found = *found;
    // Up the heap while it is newer than its parent.
    while (at > 0 && WaitsLonger(&s_candidates[(at - 1) / 2], &s_candidates[at])) {
      ClientCandidate swap = s_candidates[at];
      s_candidates[at] = s_candidates[(at - 1) / 2];
      s_candidates[(at - 1) / 2] = swap;
      at = (at - 1) / 2;
    }
    return;
  }
  ClientCandidate offered;
  offered.since = since;
  offered.place = place;
  if (!WaitsLonger(&offered, &s_candidates[0])) return;
  offered.found = *found;
  s_candidates[0] = offered;
  SiftDown(0, pass->candidates);
}

// Sorts the chosen files from the one waiting longest (the heap taken apart
// from its top).
static void SortCandidates(uint32_t count) {
  for (uint32_t end = count; end > 1; end--) {
    ClientCandidate swap = s_candidates[0];
    s_candidates[0] = s_candidates[end - 1];
    s_candidates[end - 1] = swap;
    SiftDown(0, end - 1);
  }
}

// Walks the listing of the drop directory whole: marks the remembered
// refused files as seen, notes when each other file was first listed and
// chooses the ones the pass examines. Returns true when the listing was
// walked to its end.
static bool ChooseClientFiles(PickupPass* pass, const char* pattern) {
  WIN32_FIND_DATAA found;
  HANDLE search = g_plat.findFirstFile(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return true;
  uint32_t place = 0;
  bool whole = false;
  do {
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
    uint64_t size = (uint64_t)found.nFileSizeHigh << 32 | found.nFileSizeLow;
    uint64_t written = (uint64_t)found.ftLastWriteTime.dwHighDateTime << 32 |
                       found.ftLastWriteTime.dwLowDateTime;
    found.cFileName[sizeof found.cFileName - 1] = 0;
    if (!IsRefusedClientFile(found.cFileName, size, written)) {
      OfferCandidate(pass, WaitingSince(found.cFileName), place, &found);
    }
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
  if (WaitingFileCount() == 0) KeyWaitingFiles(g_plat.getTickCount());
  // The files waiting longest go first, so that files that arrive later,
  // however many and wherever they sort, never keep out one that waits.
  bool listedWhole = ChooseClientFiles(&pass, pattern);
  SortCandidates(pass.candidates);
  for (uint32_t i = 0; i < pass.candidates && BudgetLeft(&pass); i++) {
    ExamineClientFile(&pass, &s_candidates[i].found, clientCount);
  }
  EndRefusedFilesPass(listedWhole);
  EndWaitingPass(listedWhole);
  if (RefusedClientFileCount() < kRefusedFilesKept) s_memoryFullReported = false;

  // The stamp counts the rows the table holds, not what the shared word says.
  bool counted = pass.table.table != NULL;
  uint32_t rows = pass.table.rows;
  CloseClientTable(&pass.table);
  if (pass.taken > 0) StoreClientModTime(counted ? rows : *clientCount);
  return 0;
}
