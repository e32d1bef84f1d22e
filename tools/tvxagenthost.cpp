// tvxagenthost: the agent host. Loads tvxmhost.dll and drives it as the
// suite's management service does: opens (creating when missing) the
// service's settings key, starts the agent with it (code 1), prints a short
// summary of the store after the start pass, runs it (code 2), prints the
// summary again after each timed pass, and stops it (code 4) on Ctrl-C or
// after a given number of timed passes. It uses only the registry and the
// library's exports, so it runs the same on a real Windows server.
// This file holds the options and their dispatch (main), the requests of
// another process and the settings; the summary is in hostsummary.cpp, the
// watching for timed passes in passwatch.cpp.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "contract/control_codes.h"
#include "contract/clients.h"
#include "contract/events.h"
#include "contract/keytable.h"
#include "contract/records.h"
#include "contract/setdata.h"
#include "contract/settings.h"
#include "contract/software.h"
#include "tools/agentdll.h"
#include "tools/agentinstall.h"
#include "tools/crashexit.h"
#include "tools/hostoptions.h"
#include "tools/hostsummary.h"
#include "tools/passwatch.h"
#include "tools/storedecode.h"
#include "tools/storeread.h"

// The management service's settings key below HKEY_LOCAL_MACHINE, and the
// library's subkey of it.
#define SETTINGS_KEY_PATH TVX_SERVICE_PARAMETERS_KEY
#define SETTINGS_SUBKEY TVX_SETTINGS_SUBKEY
// The copy of the earlier "Timeout" kept beside it while --timeout runs.
#define TIMEOUT_BACKUP_VALUE "TimeoutBeforeAgentHost"

enum : uint32_t {
  kDefaultTimeoutMs = TVX_DEFAULT_TIMEOUT_MS,
  kFirstPassDelayMs = kFirstTimedPassMs,
  kStopWaitMs = kHandOverWaitMs,  // how long the worker may take to leave
};


// The "Timeout" setting as the agent host found it before --timeout set the
// run's interval: put back when the agent host ends, so that trying the
// agent with another interval changes nothing for good.
enum : uint32_t { kSavedTimeoutBytes = 1024 };
struct SavedTimeout {
  int active;     // 1: --timeout wrote runMs, and the earlier setting waits to be put back
  int present;    // the earlier setting existed
  DWORD type;
  DWORD size;
  uint8_t data[kSavedTimeoutBytes];
  uint32_t runMs;
};

// Set by the console control handler; the main thread does the stop.
static HANDLE s_stopEvent;
// Set by the main thread once the agent is stopped and the library freed,
// so that a console close waits for that before the process ends.
static HANDLE s_doneEvent;

// ---- Command line -------------------------------------------------------------

// Prints the usage text.
static void PrintUsage(void) {
  printf(
      "Usage: tvxagenthost [--timeout MS] [--passes N] [--dll PATH]\n"
      "       tvxagenthost (--user-trap TEXT | --set ID TEXT) [--dll PATH]\n"
      "\n"
      "Loads tvxmhost.dll and drives it as the management service does: start (code 1)\n"
      "with the settings key HKEY_LOCAL_MACHINE\\" SETTINGS_KEY_PATH ",\n"
      "run (code 2), and stop (code 4) on Ctrl-C or after N timed passes. Shows the\n"
      "store after the start pass and after each timed pass. The first timed pass\n"
      "comes 60 s after run.\n"
      "\n"
      "  --timeout MS  refresh interval in ms for this run only, 1 to 4294967294 (0 and\n"
      "                4294967295, INFINITE to the agent, are refused): written as the\n"
      "                \"Timeout\" setting (REG_DWORD) of the subkey " SETTINGS_SUBKEY " while\n"
      "                the agent runs; the earlier setting is put back when the agent\n"
      "                host ends (Ctrl-C and a closed window too), removed again when\n"
      "                there was none. It is kept meanwhile in \"" TIMEOUT_BACKUP_VALUE "\"\n"
      "                beside it, from which a detached guard process puts it back\n"
      "                when this one is ended without notice (a kill; under Wine also\n"
      "                SIGTERM and SIGHUP), or else the next run of the agent host.\n"
      "                Without it, a missing \"Timeout\" is created as %u\n"
      "  --passes N    stop after N timed passes; 0 stops right after the start pass\n"
      "                (default: run until Ctrl-C)\n"
      "  --dll PATH    the library to load (default: tvxmhost.dll next to this program);\n"
      "                zqhstutl.dll must lie beside it\n"
      "  --help, /?    show this text\n"
      "\n"
      "One agent host runs at a time: a second one refuses before it touches any\n"
      "setting. A library that cannot be loaded leaves every setting as it was.\n"
      "\n"
      "Acting as another process towards an agent that runs already (nothing is\n"
      "started; each prints the result code and what it means):\n"
      "  --user-trap TEXT  send a user trap (sendTvxUserTrap): TEXT becomes \"TrapData\"\n"
      "  --set ID TEXT     send a set request (SubServiceSetData) with TEXT as an octet\n"
      "                    string: 1120 generic trap text, 1127 remove the clients of\n"
      "                    that name, 1142 server role, 1143 server role detail\n"
      "\n"
      "Setting up a server (as an administrator; nothing is started):\n"
      "  --install [--dll PATH]  register the event source " TVX_EVENT_SOURCE " with the\n"
      "                    message file zqhstutl.dll beside the library, and write the\n"
      "                    default settings that are missing\n"
      "  --uninstall       remove what --install wrote (the store stays)\n",
      (unsigned)kDefaultTimeoutMs);
}

// ---- Messages -----------------------------------------------------------------

// Explains a result of SubServiceControl: the library's own codes, a reply
// time-out, or the system's text for a Windows error.
static void DescribeResult(uint32_t result, char* out, size_t size) {
  switch (result) {
    case kEvTimeoutType: snprintf(out, size, "the \"Timeout\" setting is not a REG_DWORD"); return;
    case kEvEventCreate: snprintf(out, size, "the command events cannot be created"); return;
    case kEvCommandSignal: snprintf(out, size, "the command cannot be handed to the worker (not started?)"); return;
    case kEvThreadCreate: snprintf(out, size, "the worker thread cannot be created"); return;
    case kEvUnknownCommand: snprintf(out, size, "the worker does not know the command"); return;
    case kEvHostMutexTaken: snprintf(out, size, "another instance of the agent runs on this system (the host mutex is taken)"); return;
    case kEvHostMutexCreate: snprintf(out, size, "the host mutex cannot be created"); return;
    case kEvAlreadyStarted: snprintf(out, size, "the agent is already started in this process"); return;
    case kEvWorkerLingers: snprintf(out, size, "the worker of the last run has not ended yet; a later start tries again"); return;
    case WAIT_TIMEOUT: snprintf(out, size, "the worker did not answer within %u ms", (unsigned)kHandOverWaitMs); return;
    default: break;
  }
  out[0] = 0;
  if (result != 0 && result < 0x10000) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, result, 0,
                             out, (DWORD)size, NULL);
    while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ' || out[n - 1] == '.')) out[--n] = 0;
  }
  if (out[0] == 0) snprintf(out, size, "%s", result == 0 ? "success" : "an error of the agent; see the event log");
}

// Calls one control code and says what came of it. Returns the result.
static uint32_t CallCode(SubServiceControlFn control, uint16_t code, const char* what, void* arg,
                         volatile uint32_t* state) {
  uint32_t result = control(code, arg);
  char meaning[256];
  DescribeResult(result, meaning, sizeof meaning);
  if (result == 0) {
    if (state != NULL) printf("%s (code %u): done; SharedState %u (%s)\n", what, code, (unsigned)*state, SharedStateMeaning(*state));
    else printf("%s (code %u): done\n", what, code);
  } else {
    printf("%s (code %u) FAILED: result 0x%08X (%s)\n", what, code, (unsigned)result, meaning);
  }
  fflush(stdout);
  return result;
}

// ---- Requests of another process ------------------------------------------------

// What a set request's result says.
static const char* SetResultMeaning(uint32_t result) {
  switch (result) {
    case kSetResultDone: return "taken and stored";
    case kSetResultFailed:
      return "refused or failed: the host mutex was not obtained within 13000 ms, the value is not an "
             "octet string, the identifier is none of 1120, 1127, 1142, 1143, or storing failed";
    case kSetResultNoAgent:
      return "no running instance: the agent is not running (started, paused or stopped), or its host "
             "mutex does not exist";
    default: return "not a result of set requests";
  }
}

// What a user trap's result says: 0, a wait result, or a Windows error.
static void UserTrapMeaning(uint32_t result, char* out, size_t size) {
  if (result == 0) {
    snprintf(out, size, "stored as \"TrapData\"");
  } else if (result == WAIT_TIMEOUT) {
    snprintf(out, size, "the host mutex was not obtained within %u ms; nothing was stored",
             (unsigned)kUserTrapWaitMs);
  } else if (result == WAIT_ABANDONED) {
    snprintf(out, size, "the host mutex was abandoned by its holder; nothing was stored");
  } else if (result == ERROR_FILE_NOT_FOUND) {
    snprintf(out, size, "the host mutex does not exist (no agent was started on this system), or the "
                        "trap key of the store is gone");
  } else {
    DescribeResult(result, out, size);
  }
}

// Loads the library as any program would and makes one request, without
// starting anything. Returns the exit code: 0 when the request succeeded.
static int RunRequest(const HostOptions* options) {
  const char* dllName = options->dllPath != NULL ? options->dllPath : TVX_AGENT_DLL_NAME;
  HMODULE module = LoadAgentDll(options->dllPath);
  if (module == NULL) {
    printf("%s cannot be loaded: error %lu\n", dllName, (unsigned long)GetLastError());
    return 1;
  }
  uint32_t result;
  if (options->userTrap != NULL) {
    SendTvxUserTrapFn send = (SendTvxUserTrapFn)(void*)GetProcAddress(module, TVX_USERTRAP_EXPORT);
    if (send == NULL) {
      printf("%s does not export %s\n", dllName, TVX_USERTRAP_EXPORT);
      FreeLibrary(module);
      return 1;
    }
    result = send(options->userTrap);
    char meaning[300];
    UserTrapMeaning(result, meaning, sizeof meaning);
    printf("User trap: result %u (%s)\n", (unsigned)result, meaning);
  } else {
    SubServiceSetDataFn set = (SubServiceSetDataFn)(void*)GetProcAddress(module, TVX_SETDATA_EXPORT);
    if (set == NULL) {
      printf("%s does not export %s\n", dllName, TVX_SETDATA_EXPORT);
      FreeLibrary(module);
      return 1;
    }
    SetRequestValue value;
    memset(&value, 0, sizeof value);
    value.asnType = kAsnOctetString;
    value.stream = (const uint8_t*)options->setText;
    value.length = (uint32_t)strlen(options->setText);
    result = set(options->setId, NULL, &value);
    printf("Set request %u: result %u (%s)\n", (unsigned)options->setId, (unsigned)result,
           SetResultMeaning(result));
  }
  fflush(stdout);
  FreeLibrary(module);
  return result == 0 ? 0 : 1;
}

// ---- Settings -----------------------------------------------------------------

// Reads the "Timeout" of the subkey as it is, whatever its type, into saved
// so that it can be put back. Returns the registry status
// (ERROR_FILE_NOT_FOUND: there is none).
static LONG SaveTimeout(HKEY sub, SavedTimeout* saved) {
  saved->size = sizeof saved->data;
  LONG status = RegQueryValueExA(sub, TVX_TIMEOUT_VALUE, NULL, &saved->type, saved->data, &saved->size);
  saved->present = status == ERROR_SUCCESS;
  if (!saved->present) saved->size = 0;
  return status;
}

// The copy of the earlier "Timeout" that --timeout keeps beside it while
// the run's interval stands, "TimeoutBeforeAgentHost" (REG_BINARY): the
// run's interval, whether there was a setting, its type and size (32-bit
// little-endian each), then its bytes. Written before the run's interval,
// removed after the earlier setting is back, so that an agent host that is
// ended without notice (a kill, Wine's handling of SIGTERM and SIGHUP, a
// power loss) leaves the earlier setting where the next one finds it.
enum : uint32_t { kBackupHeadBytes = 16, kBackupBytes = kBackupHeadBytes + 1024 };
static_assert((uint32_t)kBackupBytes == (uint32_t)kBackupHeadBytes + (uint32_t)kSavedTimeoutBytes, "the copy holds a whole saved setting");

// Writes the copy of saved into the subkey. Returns the registry status.
static LONG WriteTimeoutBackup(HKEY sub, const SavedTimeout* saved, uint32_t runMs) {
  uint8_t value[kBackupBytes];
  uint32_t head[4] = {runMs, (uint32_t)saved->present, saved->type, saved->size};
  memcpy(value, head, sizeof head);
  memcpy(value + kBackupHeadBytes, saved->data, saved->size);
  return RegSetValueExA(sub, TIMEOUT_BACKUP_VALUE, 0, REG_BINARY, value, kBackupHeadBytes + saved->size);
}

// Reads the copy in the subkey into saved (active, with its run's interval).
// Returns 1 when there is a whole one, 0 when there is none, -1 when the
// value is not one this program writes.
static int ReadTimeoutBackup(HKEY sub, SavedTimeout* saved) {
  uint8_t value[kBackupBytes];
  DWORD type = REG_NONE, size = sizeof value;
  LONG status = RegQueryValueExA(sub, TIMEOUT_BACKUP_VALUE, NULL, &type, value, &size);
  if (status == ERROR_FILE_NOT_FOUND) return 0;
  if (status != ERROR_SUCCESS || type != REG_BINARY || size < kBackupHeadBytes) return -1;
  uint32_t head[4];
  memcpy(head, value, sizeof head);
  if (head[1] > 1 || head[3] > kSavedTimeoutBytes || kBackupHeadBytes + head[3] != size ||
      (head[1] == 0 && head[3] != 0))
    return -1;
  memset(saved, 0, sizeof *saved);
  saved->active = 1;
  saved->runMs = head[0];
  saved->present = (int)head[1];
  saved->type = head[2];
  saved->size = head[3];
  memcpy(saved->data, value + kBackupHeadBytes, saved->size);
  return 1;
}

// Puts the "Timeout" of the subkey back as saved holds it (deleted when
// there was none), unless someone changed it since the run's interval was
// written: a setting that is no longer the run's is theirs and stays. Then
// removes the copy. Says what it did.
static void PutBackTimeout(HKEY sub, SavedTimeout* saved) {
  if (!saved->active) return;
  saved->active = 0;
  DWORD type = REG_NONE, value = 0, size = sizeof value;
  LONG status = RegQueryValueExA(sub, TVX_TIMEOUT_VALUE, NULL, &type, (BYTE*)&value, &size);
  int putBack = 0;
  if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value || value != saved->runMs) {
    printf("\"Timeout\" was changed during the run; it stays as it is now\n");
    putBack = 1;
  } else if (saved->present) {
    status = RegSetValueExA(sub, TVX_TIMEOUT_VALUE, 0, saved->type, saved->data, saved->size);
    putBack = status == ERROR_SUCCESS;
    if (!putBack) printf("\"Timeout\" cannot be put back: error %ld\n", status);
    else if (saved->type == REG_DWORD && saved->size == sizeof(DWORD))
      printf("\"Timeout\" put back to %lu ms\n", (unsigned long)ReadLe32(saved->data));
    else printf("\"Timeout\" put back as it was\n");
  } else {
    status = RegDeleteValueA(sub, TVX_TIMEOUT_VALUE);
    putBack = status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    if (!putBack) printf("\"Timeout\" cannot be removed again: error %ld\n", status);
    else printf("\"Timeout\" removed again: there was none before the run\n");
  }
  // The copy goes only once the setting is as it should be, so that the
  // next run can still put it back.
  if (putBack) {
    status = RegDeleteValueA(sub, TIMEOUT_BACKUP_VALUE);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
      printf("\"%s\" cannot be removed: error %ld\n", TIMEOUT_BACKUP_VALUE, status);
  } else {
    printf("The earlier setting stays kept in \"%s\"; the next run of the agent host puts it back\n",
           TIMEOUT_BACKUP_VALUE);
  }
  fflush(stdout);
}

// Puts back the "Timeout" that an earlier agent host's --timeout replaced
// and could not put back itself, as its copy beside the setting says. Runs
// while this agent host holds the instance lock, so no other run's copy is
// taken. Returns 0 when a copy could not be dealt with (the run stops
// before changing anything), else 1.
static int PutBackLeftTimeout(void) {
  HKEY sub;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY_PATH "\\" SETTINGS_SUBKEY, 0,
                              KEY_QUERY_VALUE | KEY_SET_VALUE, &sub);
  if (status == ERROR_FILE_NOT_FOUND) return 1;
  if (status != ERROR_SUCCESS) {
    printf("The settings subkey %s cannot be opened: error %ld\n", SETTINGS_SUBKEY, status);
    return 0;
  }
  static SavedTimeout left;
  int found = ReadTimeoutBackup(sub, &left);
  int ok = 1;
  if (found > 0) {
    printf("An earlier run of the agent host with --timeout %lu ended without putting \"Timeout\" back "
           "(it was ended without notice); putting it back now:\n  ",
           (unsigned long)left.runMs);
    PutBackTimeout(sub, &left);
  } else if (found < 0) {
    printf("\"%s\" is not a copy this program writes; nothing is put back from it. Remove it, then run "
           "again: reg delete HKLM\\%s\\%s /v %s\n",
           TIMEOUT_BACKUP_VALUE, SETTINGS_KEY_PATH, SETTINGS_SUBKEY, TIMEOUT_BACKUP_VALUE);
    ok = 0;
  }
  RegCloseKey(sub);
  return ok;
}

// Opens the management service's settings key, creating it and the
// library's subkey when missing, and sees to the "Timeout" setting: with
// --timeout the earlier setting is kept in saved and in its copy beside it,
// then the run's interval is written, to be put back at the end
// (RestoreTimeout); without it, a missing one is created with the default.
// The library opens the subkey itself from the key handed to it.
static int PrepareSettings(const HostOptions* options, HKEY* settings, uint32_t* timeoutMs, int* timeoutKnown,
                           SavedTimeout* saved) {
  memset(saved, 0, sizeof *saved);
  DWORD disposition;
  LONG status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY_PATH, 0, NULL, REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, NULL, settings, &disposition);
  if (status != ERROR_SUCCESS) {
    printf("The settings key HKEY_LOCAL_MACHINE\\%s cannot be opened or created: error %ld\n", SETTINGS_KEY_PATH, status);
    return 0;
  }
  HKEY sub;
  status = RegCreateKeyExA(*settings, SETTINGS_SUBKEY, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &sub,
                           &disposition);
  if (status != ERROR_SUCCESS) {
    printf("The settings subkey %s cannot be opened or created: error %ld\n", SETTINGS_SUBKEY, status);
    RegCloseKey(*settings);
    return 0;
  }
  *timeoutKnown = 1;
  DWORD type = REG_NONE, value = 0, size = sizeof value;
  const char* origin = "set";
  if (options->timeoutGiven) {
    status = SaveTimeout(sub, saved);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
      printf("\"Timeout\" cannot be read to be put back after the run (error %ld); --timeout is not used\n", status);
      RegCloseKey(sub);
      RegCloseKey(*settings);
      return 0;
    }
    status = WriteTimeoutBackup(sub, saved, options->timeoutMs);
    if (status != ERROR_SUCCESS) {
      printf("The earlier \"Timeout\" cannot be kept in \"%s\" (error %ld); --timeout is not used\n",
             TIMEOUT_BACKUP_VALUE, status);
      RegCloseKey(sub);
      RegCloseKey(*settings);
      return 0;
    }
    value = options->timeoutMs;
    origin = saved->present ? "for this run; the earlier setting is put back at the end"
                            : "for this run; removed again at the end";
  } else {
    status = RegQueryValueExA(sub, TVX_TIMEOUT_VALUE, NULL, &type, (BYTE*)&value, &size);
  }
  if (options->timeoutGiven || status == ERROR_FILE_NOT_FOUND) {
    if (!options->timeoutGiven) {
      value = kDefaultTimeoutMs;
      origin = "missing, created with the default";
    }
    status = RegSetValueExA(sub, TVX_TIMEOUT_VALUE, 0, REG_DWORD, (const BYTE*)&value, sizeof value);
    if (status != ERROR_SUCCESS) {
      printf("\"Timeout\" cannot be written: error %ld\n", status);
      if (options->timeoutGiven) RegDeleteValueA(sub, TIMEOUT_BACKUP_VALUE);
      RegCloseKey(sub);
      RegCloseKey(*settings);
      return 0;
    }
    if (options->timeoutGiven) {
      saved->active = 1;
      saved->runMs = value;
    }
    type = REG_DWORD;
  }
  printf("Settings: HKEY_LOCAL_MACHINE\\%s\\%s\n", SETTINGS_KEY_PATH, SETTINGS_SUBKEY);
  if (status == ERROR_SUCCESS && type == REG_DWORD) {
    printf("  Timeout = %lu ms (%s)\n", (unsigned long)value, origin);
    *timeoutMs = value;
  } else {
    const char* typeName = RegistryTypeName(type);
    printf("  Timeout is not a readable REG_DWORD (%s, status %ld): the start will fail\n",
           typeName != NULL ? typeName : "unknown type", status);
    *timeoutKnown = 0;
  }
  RegCloseKey(sub);
  return 1;
}

// Puts the "Timeout" that --timeout replaced back as it was found (deleted
// when there was none), and removes its copy; see PutBackTimeout.
static void RestoreTimeout(HKEY settings, SavedTimeout* saved) {
  if (!saved->active) return;
  HKEY sub;
  LONG status = RegOpenKeyExA(settings, SETTINGS_SUBKEY, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &sub);
  if (status != ERROR_SUCCESS) {
    saved->active = 0;
    printf("\"Timeout\" cannot be put back: the subkey %s does not open (error %ld)\n", SETTINGS_SUBKEY, status);
    return;
  }
  PutBackTimeout(sub, saved);
  RegCloseKey(sub);
}

// ---- One agent host at a time ---------------------------------------------------

// The named object that an agent host holds while it may change settings:
// taken before any of them is touched, so that a second agent host refuses
// before it reads or writes "Timeout" (two --timeout runs would otherwise
// each keep the other's interval as the earlier setting). The system
// releases it when the process ends, however it ends.
#define INSTANCE_LOCK_NAME "Global\\TarvexAgentHost"

// Takes the instance lock for the rest of the process. Returns 1 when this
// agent host holds it, 0 after saying why not.
static int TakeInstanceLock(void) {
  HANDLE lock = CreateMutexA(NULL, FALSE, INSTANCE_LOCK_NAME);
  DWORD error = GetLastError();
  if (lock != NULL && error != ERROR_ALREADY_EXISTS) return 1;
  if (lock != NULL) CloseHandle(lock);
  if (lock != NULL || error == ERROR_ACCESS_DENIED)
    fprintf(stderr,
            "tvxagenthost: another agent host runs on this system (it holds \"%s\"); nothing was started or "
            "changed. Stop it first (Ctrl-C in its window).\n",
            INSTANCE_LOCK_NAME);
  else
    fprintf(stderr, "tvxagenthost: the lock \"%s\" cannot be made (error %lu); nothing was started or changed\n",
            INSTANCE_LOCK_NAME, (unsigned long)error);
  return 0;
}

// ---- The guard of an ended run ------------------------------------------------

// The command line of the guard that an agent host with --timeout starts:
// "tvxagenthost.exe --put-back-timeout-after PID". Not an option for people.
#define TIMEOUT_GUARD_OPTION "--put-back-timeout-after"

// Whether the subkey holds a copy of an earlier "Timeout".
static int TimeoutCopyLeft(void) {
  HKEY sub;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, SETTINGS_KEY_PATH "\\" SETTINGS_SUBKEY, 0, KEY_QUERY_VALUE, &sub) !=
      ERROR_SUCCESS)
    return 0;
  LONG status = RegQueryValueExA(sub, TIMEOUT_BACKUP_VALUE, NULL, NULL, NULL, NULL);
  RegCloseKey(sub);
  return status == ERROR_SUCCESS;
}

// The guard: waits for the agent host of process pid to end, however it
// ends, and when it left its copy of the earlier "Timeout" behind (it was
// killed, or ended by a signal that Wine turns into no console event), puts
// the setting back under the instance lock. When another agent host holds
// the lock by then, that one has put it back at its start. Returns 0.
static int RunTimeoutGuard(const char* pidText) {
  char* end = NULL;
  unsigned long pid = strtoul(pidText, &end, 10);
  if (end == pidText || *end != 0) return 2;
  HANDLE host = OpenProcess(SYNCHRONIZE, FALSE, (DWORD)pid);
  if (host != NULL) {
    WaitForSingleObject(host, INFINITE);
    CloseHandle(host);
  }
  if (!TimeoutCopyLeft()) return 0;
  HANDLE lock = CreateMutexA(NULL, FALSE, INSTANCE_LOCK_NAME);
  if (lock == NULL || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
  PutBackLeftTimeout();
  CloseHandle(lock);
  return 0;
}

// Starts the guard of this run, detached (a session of its own under Wine,
// so that a signal to this process's group does not reach it), before the
// run's interval is written. A guard that cannot start leaves the copy to
// the next agent host; the run goes on and says so.
static void StartTimeoutGuard(void) {
  char program[MAX_PATH], line[MAX_PATH + 64];
  DWORD n = GetModuleFileNameA(NULL, program, sizeof program);
  if (n == 0 || n >= sizeof program) return;
  snprintf(line, sizeof line, "\"%s\" " TIMEOUT_GUARD_OPTION " %lu", program, (unsigned long)GetCurrentProcessId());
  STARTUPINFOA startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  if (!CreateProcessA(NULL, line, NULL, NULL, FALSE, DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, NULL, NULL,
                      &startup, &process)) {
    printf("The guard that puts \"Timeout\" back if this run is killed cannot start (error %lu); the next run "
           "of the agent host does it instead\n",
           (unsigned long)GetLastError());
    return;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
}

// Whether the command line asks for --install or --uninstall.
static int AsksForInstall(int argc, char** argv) {
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "--install") == 0 || strcmp(argv[i], "--uninstall") == 0) return 1;
  return 0;
}

// ---- Main ---------------------------------------------------------------------

// Ctrl-C, Ctrl-Break, or the console closing: asks the main thread to stop
// the agent. A closing console ends the process when this returns, so it
// waits a while for the stop first.
static BOOL WINAPI OnConsoleControl(DWORD type) {
  SetEvent(s_stopEvent);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT)
    WaitForSingleObject(s_doneEvent, kStopWaitMs + 2000);
  return TRUE;
}

// Stops the agent (code 4) and unloads the library once its worker has
// left. Returns the result of code 4.
static uint32_t StopAndUnload(SubServiceControlFn control, HMODULE module, volatile uint32_t* state, int codeStop) {
  uint32_t result = 0;
  if (codeStop) result = CallCode(control, 4, "Stop", NULL, state);
  int running = WaitForModuleThreads(module, kStopWaitMs);
  if (running > 0) {
    printf("The agent's worker has not ended within %u ms; the library stays loaded.\n", (unsigned)kStopWaitMs);
  } else {
    FreeLibrary(module);
  }
  fflush(stdout);
  return result;
}

// Loads the library, starts, runs and stops the agent; see PrintUsage.
int main(int argc, char** argv) {
  // A crash anywhere in the process, the agent's worker included, ends the
  // host with a failure status that names it.
  ExitOnUnhandledException("tvxagenthost");
  if (argc == 3 && strcmp(argv[1], TIMEOUT_GUARD_OPTION) == 0) return RunTimeoutGuard(argv[2]);
  int installExit;
  if (AsksForInstall(argc, argv) && !TakeInstanceLock()) return 1;
  if (RunInstallOptions(argc, argv, &installExit)) return installExit;
  HostOptions options;
  char why[512];
  HostParse parsed = ParseHostOptions(argc, argv, &options, why, sizeof why);
  if (parsed == kHostParseHelp) {
    PrintUsage();
    return 0;
  }
  if (parsed == kHostParseError) {
    fprintf(stderr, "tvxagenthost: %s\n", why);
    return 2;
  }
  if (options.userTrap != NULL || options.setRequest) return RunRequest(&options);

  // Nothing is read or written before the lock is held; the setting an
  // earlier run could not put back comes first.
  if (!TakeInstanceLock()) return 1;
  if (!PutBackLeftTimeout()) return 1;

  s_stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  s_doneEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (s_stopEvent == NULL || s_doneEvent == NULL) {
    printf("Cannot create events: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }

  // The library is loaded from its full path, and its import zqhstutl.dll
  // only from beside it or from the system directory. It is loaded before
  // any setting is made, so that a run that cannot load it changes nothing.
  char dllName[MAX_PATH];
  if (!AgentDllPath(options.dllPath, dllName, sizeof dllName)) {
    snprintf(dllName, sizeof dllName, "%s", options.dllPath != NULL ? options.dllPath : TVX_AGENT_DLL_NAME);
  }
  HMODULE module = LoadAgentDll(options.dllPath);
  if (module == NULL) {
    DWORD error = GetLastError();
    char loadWhy[1024];
    DescribeAgentDllLoadFailure(options.dllPath, error, loadWhy, sizeof loadWhy);
    printf("%s cannot be loaded: %s\nNo setting was changed.\n", TVX_AGENT_DLL_NAME, loadWhy);
    return 1;
  }
  SubServiceControlFn control = (SubServiceControlFn)(void*)GetProcAddress(module, TVX_CONTROL_EXPORT);
  if (control == NULL) {
    printf("%s does not export SubServiceControl; no setting was changed\n", dllName);
    FreeLibrary(module);
    return 1;
  }

  HKEY settings;
  uint32_t timeoutMs = kDefaultTimeoutMs;
  int timeoutKnown = 0;
  static SavedTimeout savedTimeout;
  if (options.timeoutGiven) StartTimeoutGuard();
  if (!PrepareSettings(&options, &settings, &timeoutMs, &timeoutKnown, &savedTimeout)) {
    FreeLibrary(module);
    return 1;
  }
  volatile uint32_t* state = FindSharedState(module);
  printf("Loaded %s; SharedState %s\n", dllName, state != NULL ? SharedStateMeaning(*state) : "not found");
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);

  printf("Starting (code 1): the start pass gathers and stores the host's records...\n");
  fflush(stdout);
  uint32_t result = CallCode(control, 1, "Start", &settings, state);
  if (result != 0) {
    StopAndUnload(control, module, state, 0);
    RestoreTimeout(settings, &savedTimeout);
    RegCloseKey(settings);
    SetEvent(s_doneEvent);
    return 1;
  }
  PrintSummary("after the start pass", state);

  int exitCode = 0;
  PassWatch watch;
  memset(&watch, 0, sizeof watch);
  if (options.passes != 0 && (!OpenPassWatch(&watch) || !ArmPassWatch(&watch))) exitCode = 1;
  // This process runs the agent: only its own stamps are its passes, and
  // the start pass's stamp is the one they count from.
  if (exitCode == 0 && options.passes != 0) FollowOwnPasses(&watch);
  // With --passes 0 the agent is stopped right after the start pass,
  // without being run.
  if (exitCode == 0 && options.passes != 0) {
    result = CallCode(control, 2, "Run", NULL, state);
    if (result != 0) exitCode = 1;
  }
  if (exitCode == 0 && options.passes != 0) {
    char at[16];
    ClockText(at, kFirstPassDelayMs);
    printf("\nWaiting for the first timed pass: it comes 60 s after run, at about %s.\n", at);
    DescribeInterval(timeoutMs, timeoutKnown);
    if (options.passes > 0) printf("Stopping after %ld timed pass%s; ", options.passes, options.passes == 1 ? "" : "es");
    printf("Ctrl-C stops the agent.\n");
    fflush(stdout);

    ULONGLONG dueAt = GetTickCount64() + kFirstPassDelayMs;
    int hasDue = 1;
    // Timed passes counted so far: every pass that the stamp shows came is
    // counted, also when several ended while the summary was printed.
    long counted = 0;
    while (options.passes < 0 || counted < options.passes) {
      PassesSeen came;
      PassEvent event = WaitForPass(&watch, s_stopEvent, dueAt, hasDue, &came);
      if (event == kStopAsked) {
        printf("\nCtrl-C: stopping.\n");
        break;
      }
      if (event == kWatchFailed) {
        exitCode = 1;
        break;
      }
      if (event == kPassOverdue) {
        // Only a pass that ran is shown and counted: one that the agent's
        // pass stamp does not show has not ended.
        char at[16];
        ClockText(at, 0);
        printf("Timed pass %ld was due by now (%s) and has not ended; still waiting.\n", counted + 1, at);
        fflush(stdout);
        hasDue = 0;
        continue;
      }
      ULONGLONG passAt = GetTickCount64();
      long first = counted + 1;
      counted += (long)came.passes;
      char title[96];
      if (counted > first)
        snprintf(title, sizeof title, "after timed pass %ld (passes %ld to %ld ended meanwhile)", counted, first,
                 counted - 1);
      else
        snprintf(title, sizeof title, "after timed pass %ld", counted);
      if (came.stamp.lastResult != 0)
        printf("\nTimed pass %ld ended early (status %lu): the values it did not reach are those of the pass "
               "before.\n",
               counted, (unsigned long)came.stamp.lastResult);
      PrintSummary(title, state);
      ULONGLONG delay = 0;
      hasDue = timeoutKnown && NextPassDelay(timeoutMs, &delay);
      if (hasDue) dueAt = passAt + delay;
      if (options.passes >= 0 && counted >= options.passes) break;
      if (hasDue) {
        char at[16];
        ClockText(at, dueAt > GetTickCount64() ? dueAt - GetTickCount64() : 0);
        printf("Waiting for timed pass %ld, due at about %s.\n", counted + 1, at);
      } else {
        printf("No further timed pass is due; Ctrl-C stops the agent.\n");
      }
      fflush(stdout);
    }
  }
  ClosePassWatch(&watch);
  if (StopAndUnload(control, module, state, 1) != 0) exitCode = 1;
  RestoreTimeout(settings, &savedTimeout);
  RegCloseKey(settings);
  SetEvent(s_doneEvent);
  return exitCode;
}

