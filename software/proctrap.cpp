// Process start and stop traps: the monitored entries of the "ProcMon"
// setting, and the trap raised for a stored row whose program changed
// state.
#include <string.h>

#include "contract/events.h"
#include "contract/records.h"
#include "platform/platform.h"
#include "software/procmon.h"
#include "software/softmerge.h"
#include "software/software.h"
#include "store/storesoftware.h"

// 1 when the library is loaded; flips with every trap written, so that the
// trap texts carry a trailing space in turn (the first one has it) and two
// traps in a row never have the same bytes.
static uint32_t s_trapSpaceToggle = 1;

void ResetProcessTrapState(void) { s_trapSpaceToggle = 1; }

// ---- Monitored entries --------------------------------------------------------

// A monitored node's memory from the platform table; a failed allocation
// is reported.
static void* AllocMonitoredNode(size_t size) {
  void* block = g_plat.memAlloc(size);
  if (block == NULL) g_plat.reportError(kEvNodeAlloc, NULL, g_plat.getLastError());
  return block;
}

// Gives a node back to the platform table.
static void ReleaseMonitoredNode(void* block) { g_plat.memFree(block); }

static const SoftwareNodeHeap kMonitoredNodeHeap = {AllocMonitoredNode, ReleaseMonitoredNode};

// Reads "ProcMon" whole into a zeroed buffer one byte larger than the data.
// Returns the buffer (to be freed through the platform table) and its data
// size, or null when the key or value is missing, a read fails or no
// buffer can be had.
static uint8_t* ReadProcMonSetting(DWORD* dataSize) {
  HKEY key = NULL;
  if (g_plat.regOpenKeyEx(HKEY_LOCAL_MACHINE, TVX_PROCMON_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return NULL;
  }
  DWORD type = REG_NONE;
  DWORD size = 0;
  uint8_t* buffer = NULL;
  LONG status = g_plat.regQueryValueEx(key, TVX_PROCMON_VALUE, NULL, &type, NULL, &size);
  if (status == ERROR_SUCCESS) {
    buffer = (uint8_t*)g_plat.memAlloc((size_t)size + 1);
    if (buffer != NULL) {
      memset(buffer, 0, (size_t)size + 1);
      DWORD read = size;
      status = g_plat.regQueryValueEx(key, TVX_PROCMON_VALUE, NULL, &type, buffer, &read);
      // A value that grew since its size was asked fails the read; one that
      // shrank is taken at its new size.
      if (status != ERROR_SUCCESS || read > size) {
        g_plat.memFree(buffer);
        buffer = NULL;
      } else {
        *dataSize = read;
      }
    }
  }
  g_plat.regCloseKey(key);
  return buffer;
}

uint32_t LoadProcessMonitorSettings(SoftwareNode** list) {
  MonitoredList entries = {NULL, &kMonitoredNodeHeap};
  DWORD size = 0;
  uint8_t* data = ReadProcMonSetting(&size);
  if (data != NULL) {
    WalkProcMonData(data, size, AddMonitoredEntry, &entries);
    g_plat.memFree(data);
  }
  *list = entries.head;
  return 0;
}

// ---- Traps ----------------------------------------------------------------------

// Loads a trap string of language 1033 from the string resources of the
// module that holds this code (tvxmhost.dll). Returns its length, 0 when it
// cannot be loaded.
static size_t LoadTrapString(uint32_t id, char* buffer, size_t size) {
  buffer[0] = 0;
  HMODULE module = NULL;
  if (!g_plat.getModuleHandleEx(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          (LPCSTR)(void*)&CheckProcessTrap, &module)) {
    return 0;
  }
  // Strings live in blocks of 16; block n + 1 holds the ids 16n to 16n + 15.
  HRSRC resource = g_plat.findResourceEx(module, (LPCSTR)RT_STRING, MAKEINTRESOURCEA(id / 16 + 1),
                                         (WORD)kTrapStringLanguage);
  if (resource == NULL) return 0;
  HGLOBAL loaded = g_plat.loadResource(module, resource);
  if (loaded == NULL) return 0;
  const uint8_t* block = (const uint8_t*)g_plat.lockResource(loaded);
  DWORD blockSize = g_plat.sizeofResource(module, resource);
  if (block == NULL) return 0;
  return CopyStringFromBlock(block, blockSize, id % 16, buffer, size);
}

void CheckProcessTrap(const SoftwareRunningRecord* record) {
  if (record->state == record->previousState) return;
  uint8_t traps = MonitorTrapsAsked(record->monitorFlags);
  uint32_t id;
  if (record->state == kSoftwareRunning && (traps & kMonitorStartTrap) != 0) {
    id = kProcessStartedString;
  } else if (record->state == kSoftwareNotRunning && (traps & kMonitorStopTrap) != 0) {
    id = kProcessStoppedString;
  } else {
    return;
  }

  char format[kTrapStringBufferSize];
  if (LoadTrapString(id, format, sizeof format) == 0) return;
  uint8_t text[kTrapDataSize];
  memset(text, 0, sizeof text);
  size_t length = FormatTrapText((char*)text, kProcessTrapTextMax + 1, format, sizeof format,
                                 record->name, sizeof record->name);
  if (length == 0) return;
  static_assert(kProcessTrapTextMax + 2 <= kTrapDataSize, "text, space and NUL fit");
  if (s_trapSpaceToggle == 1) text[length] = ' ';

  // A trap whose key cannot be made is lost: no toggle, no pause.
  if (StoreProcessTrap(text) != 0) return;
  s_trapSpaceToggle = s_trapSpaceToggle == 1 ? 0 : 1;
  // Waiting on the process itself, which cannot end meanwhile, is a pause
  // on the clock of the platform table.
  g_plat.waitForSingleObject(g_plat.getCurrentProcess(), kProcessTrapPauseMs);
}
