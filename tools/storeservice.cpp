// The store reader as a Windows service: install and removal through the
// service control manager, and the service's main function and control
// handler around the metrics writer's loop.
#include "tools/storeservice.h"

#include <stdio.h>
#include <string.h>

#include "contract/eventdetail.h"
#include "contract/events.h"
#include "contract/settings.h"

enum : DWORD {
  kStopWaitMs = 20000,   // removal: how long a running service may take to stop
  kStopHintMs = 1000,    // what the service tells the manager a stop takes
};

// The state of the service as the manager sees it, and what its main
// function runs.
static SERVICE_STATUS_HANDLE s_statusHandle;
static SERVICE_STATUS s_status;
static HANDLE s_serviceStop;
static MetricsServiceWork s_work;
static void* s_workContext;
static int s_exitCode;

// Tells the manager the service's state.
static void SetServiceState(DWORD state, DWORD exitCode) {
  s_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s_status.dwCurrentState = state;
  s_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s_status.dwWin32ExitCode = exitCode != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : NO_ERROR;
  s_status.dwServiceSpecificExitCode = exitCode;
  s_status.dwWaitHint = state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING ? (DWORD)kStopHintMs : 0;
  s_status.dwCheckPoint = state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING ? 1 : 0;
  SetServiceStatus(s_statusHandle, &s_status);
}

// The manager's controls: a stop or shutdown is acknowledged at once and
// ends the writer's waits; an interrogation is answered with the state.
static DWORD WINAPI ServiceControl(DWORD control, DWORD type, LPVOID data, LPVOID context) {
  (void)type;
  (void)data;
  (void)context;
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetServiceState(SERVICE_STOP_PENDING, 0);
      SetEvent(s_serviceStop);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service's main function: registers the control handler, says it
// runs, runs the work until the stop, then says it stopped.
static void WINAPI ServiceMain(DWORD argc, LPSTR* argv) {
  (void)argc;
  (void)argv;
  s_statusHandle = RegisterServiceCtrlHandlerExA(TVX_METRICS_SERVICE_NAME, ServiceControl, NULL);
  if (s_statusHandle == NULL) {
    ReportMetricsEvent(kEvMetricsService, "its control handler cannot be registered", GetLastError());
    s_exitCode = 1;
    return;
  }
  SetServiceState(SERVICE_START_PENDING, 0);
  SetServiceState(SERVICE_RUNNING, 0);
  s_exitCode = s_work(s_serviceStop, s_workContext);
  SetServiceState(SERVICE_STOPPED, (DWORD)s_exitCode);
}

int RunMetricsService(HANDLE stopEvent, MetricsServiceWork work, void* context) {
  s_serviceStop = stopEvent;
  s_work = work;
  s_workContext = context;
  char name[] = TVX_METRICS_SERVICE_NAME;
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {NULL, NULL}};
  if (!StartServiceCtrlDispatcherA(table)) {
    DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
      fprintf(stderr, "tvxstore: --service is for the service control manager; run --textfile DIR instead\n");
    else
      fprintf(stderr, "tvxstore: the service cannot reach the service control manager: error %lu\n",
              (unsigned long)error);
    return 1;
  }
  return s_exitCode;
}

void ReportMetricsEvent(uint32_t code, const char* text, uint32_t detail) {
  HANDLE source = RegisterEventSourceA(NULL, TVX_EVENT_SOURCE);
  if (source == NULL) return;
  char codeText[16], systemText[256], detailText[320];
  snprintf(codeText, sizeof codeText, "0x%08X", (unsigned)code);
  systemText[0] = 0;
  if (EventDetailIsSystemError(code, detail)) {
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, detail,
                             MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), systemText, sizeof systemText, NULL);
    if (n >= sizeof systemText) n = 0;
    while (n > 0 && (systemText[n - 1] == '\n' || systemText[n - 1] == '\r' || systemText[n - 1] == ' ' ||
                     systemText[n - 1] == '.'))
      n--;
    systemText[n] = 0;
  }
  FormatEventDetail(code, detail, systemText, detailText, sizeof detailText);
  const char* strings[3] = {codeText, text != NULL ? text : "", detailText};
  uint32_t data[2] = {code, detail};
  WORD type = EventEntryTypeOf(code) == kEventEntryWarning ? EVENTLOG_WARNING_TYPE : EVENTLOG_ERROR_TYPE;
  ReportEventA(source, type, 0, code, NULL, 3, sizeof data, strings, data);
  DeregisterEventSource(source);
}

// Appends " --NAME "VALUE"" to the command line; a value that ends in a
// backslash gets a "." after it, so that the backslash does not escape the
// closing quote. Returns 0 when it does not fit.
static int AppendQuoted(char* line, size_t size, const char* option, const char* value) {
  size_t n = strlen(value);
  const char* dot = n > 0 && value[n - 1] == '\\' ? "." : "";
  size_t used = strlen(line);
  int written = snprintf(line + used, size - used, " %s \"%s%s\"", option, value, dot);
  return written > 0 && (size_t)written < size - used;
}

// The failure actions the service is registered with: restarted a minute
// after each failure, the count of failures reset after a day without one.
enum : DWORD {
  kRestartDelayMs = 60000,
  kFailureResetSeconds = 86400,
  kFailureActionCount = 3,  // first, second and every later failure
};

// The failure actions as the service control manager keeps them in the
// service's key ("FailureActions", REG_BINARY): the reset period, two null
// text words, the action count, the offset of the actions (20), then each
// action's type and delay, all 32-bit little-endian.
static DWORD FillFailureActionsValue(uint8_t* out, size_t size) {
  DWORD words[5 + 2 * kFailureActionCount] = {kFailureResetSeconds, 0, 0, kFailureActionCount, 20};
  for (DWORD i = 0; i < kFailureActionCount; i++) {
    words[5 + 2 * i] = SC_ACTION_RESTART;
    words[6 + 2 * i] = kRestartDelayMs;
  }
  if (size < sizeof words) return 0;
  memcpy(out, words, sizeof words);
  return (DWORD)sizeof words;
}

// Writes one value of the service's own key below the manager's Services
// key. Returns the registry status.
static LONG SetServiceKeyValue(const char* name, DWORD type, const void* data, DWORD size) {
  HKEY key;
  LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\" TVX_METRICS_SERVICE_NAME,
                              0, KEY_SET_VALUE, &key);
  if (status != ERROR_SUCCESS) return status;
  status = RegSetValueExA(key, name, 0, type, (const BYTE*)data, size);
  RegCloseKey(key);
  return status;
}

// Registers the description and the failure actions (restart a minute after
// a crash, and after a stop with an error, the count reset after a day). A
// manager that does not know these levels (Wine's takes the actions
// without keeping them and refuses the flag; both queries answer
// ERROR_INVALID_LEVEL) gets them written into the service's key in the
// layout Windows keeps them in, where a manager reads them at boot.
// Returns 0 or the error that stopped it.
static DWORD ConfigureServiceRecovery(SC_HANDLE service) {
  char text[] = "Writes the host store of tvxmhost as Prometheus metrics after each of the agent's passes.";
  SERVICE_DESCRIPTIONA description = {text};
  if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description)) return GetLastError();
  SC_ACTION actions[kFailureActionCount];
  for (DWORD i = 0; i < kFailureActionCount; i++) actions[i] = {SC_ACTION_RESTART, kRestartDelayMs};
  SERVICE_FAILURE_ACTIONSA failure = {kFailureResetSeconds, NULL, NULL, kFailureActionCount, actions};
  if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) return GetLastError();
  uint8_t kept[512];
  DWORD needed = 0;
  if (!QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS, kept, sizeof kept, &needed)) {
    DWORD error = GetLastError();
    if (error != ERROR_INVALID_LEVEL) return error;
    uint8_t value[64];
    DWORD size = FillFailureActionsValue(value, sizeof value);
    LONG status = SetServiceKeyValue("FailureActions", REG_BINARY, value, size);
    if (status != ERROR_SUCCESS) return (DWORD)status;
  }
  // A service that stops itself with an error is restarted as a crashed one is.
  SERVICE_FAILURE_ACTIONS_FLAG flag = {TRUE};
  if (!ChangeServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    DWORD error = GetLastError();
    if (QueryServiceConfig2A(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, kept, sizeof kept, &needed) ||
        GetLastError() != ERROR_INVALID_LEVEL)
      return error;
    DWORD on = 1;
    LONG status = SetServiceKeyValue("FailureActionsOnNonCrashFailures", REG_DWORD, &on, sizeof on);
    if (status != ERROR_SUCCESS) return (DWORD)status;
  }
  return 0;
}

// Stops the service when it runs, waiting up to kStopWaitMs. Returns 1 when
// it ran and now stopped, 0 when it did not run, -1 when it did not stop.
static int StopServiceAndWait(SC_HANDLE service) {
  SERVICE_STATUS status = {};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return 0;
  ULONGLONG end = GetTickCount64() + kStopWaitMs;
  while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
         GetTickCount64() < end)
    Sleep(100);
  return status.dwCurrentState == SERVICE_STOPPED ? 1 : -1;
}

// Brings an installed service to the command line wanted: changes its
// command line and start type when they differ (restarting it when it runs,
// so that the new folder and interval apply at once), then registers the
// recovery again. Says what it did; returns the exit code (0 done, also
// when nothing had to change).
static int UpdateMetricsService(SC_HANDLE manager, const char* line) {
  SC_HANDLE service = OpenServiceA(manager, TVX_METRICS_SERVICE_NAME,
                                   SERVICE_QUERY_CONFIG | SERVICE_CHANGE_CONFIG | SERVICE_QUERY_STATUS |
                                       SERVICE_STOP | SERVICE_START);
  if (service == NULL) {
    fprintf(stderr, "tvxstore: the installed service %s cannot be opened to be updated: error %lu\n",
            TVX_METRICS_SERVICE_NAME, (unsigned long)GetLastError());
    return 1;
  }
  union {
    QUERY_SERVICE_CONFIGA config;
    uint8_t bytes[8192];
  } held;
  DWORD needed = 0;
  if (!QueryServiceConfigA(service, &held.config, sizeof held, &needed)) {
    fprintf(stderr, "tvxstore: the configuration of the service %s cannot be read: error %lu\n",
            TVX_METRICS_SERVICE_NAME, (unsigned long)GetLastError());
    CloseServiceHandle(service);
    return 1;
  }
  const char* was = held.config.lpBinaryPathName != NULL ? held.config.lpBinaryPathName : "";
  int same = strcmp(was, line) == 0 && held.config.dwStartType == SERVICE_AUTO_START &&
             held.config.dwServiceType == SERVICE_WIN32_OWN_PROCESS;
  char before[4 * MAX_PATH];
  snprintf(before, sizeof before, "%s", was);
  if (!same && !ChangeServiceConfigA(service, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_NO_CHANGE,
                                     line, NULL, NULL, NULL, NULL, NULL, TVX_METRICS_SERVICE_DISPLAY)) {
    fprintf(stderr, "tvxstore: the service %s cannot be updated: error %lu\n", TVX_METRICS_SERVICE_NAME,
            (unsigned long)GetLastError());
    CloseServiceHandle(service);
    return 1;
  }
  DWORD error = ConfigureServiceRecovery(service);
  if (error != 0) {
    fprintf(stderr, "tvxstore: the recovery of the service %s cannot be registered: error %lu\n",
            TVX_METRICS_SERVICE_NAME, (unsigned long)error);
    CloseServiceHandle(service);
    return 1;
  }
  if (same) {
    printf("The service %s is installed already with these options; nothing changed:\n  %s\n",
           TVX_METRICS_SERVICE_NAME, line);
    CloseServiceHandle(service);
    return 0;
  }
  printf("Updated the service %s:\n  was: %s\n  now: %s\n", TVX_METRICS_SERVICE_NAME, before, line);
  int stopped = StopServiceAndWait(service);
  int exitCode = 0;
  if (stopped < 0) {
    fprintf(stderr, "tvxstore: the service did not stop within %u s; the new options apply at its next start\n",
            (unsigned)(kStopWaitMs / 1000));
    exitCode = 1;
  } else if (stopped > 0 && !StartServiceA(service, 0, NULL)) {
    fprintf(stderr, "tvxstore: the service stopped but cannot be started again: error %lu (sc start %s)\n",
            (unsigned long)GetLastError(), TVX_METRICS_SERVICE_NAME);
    exitCode = 1;
  } else if (stopped > 0) {
    printf("Restarted it, so that the new options apply now.\n");
  }
  CloseServiceHandle(service);
  return exitCode;
}

int InstallMetricsService(const char* textfileDir, uint32_t everySeconds, const char* dllPath,
                          const char* programInclude, const char* programExclude) {
  char program[MAX_PATH], dir[MAX_PATH], dll[MAX_PATH], line[4 * MAX_PATH];
  DWORD n = GetModuleFileNameA(NULL, program, sizeof program);
  DWORD d = GetFullPathNameA(textfileDir, sizeof dir, dir, NULL);
  DWORD l = dllPath != NULL ? GetFullPathNameA(dllPath, sizeof dll, dll, NULL) : 1;
  if (n == 0 || n >= sizeof program || d == 0 || d >= sizeof dir || l == 0 || l >= sizeof dll) {
    fprintf(stderr, "tvxstore: the paths of the program, the folder or the library are too long\n");
    return 1;
  }
  DWORD attributes = GetFileAttributesA(dir);
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    fprintf(stderr, "tvxstore: %s is not a folder; the service writes its file there\n", dir);
    return 1;
  }
  snprintf(line, sizeof line, "\"%s\" --service", program);
  int fits = AppendQuoted(line, sizeof line, "--textfile", dir);
  if (everySeconds != 0) {
    size_t used = strlen(line);
    snprintf(line + used, sizeof line - used, " --every %u", (unsigned)everySeconds);
  }
  if (dllPath != NULL) fits &= AppendQuoted(line, sizeof line, "--dll", dll);
  if (programInclude != NULL) fits &= AppendQuoted(line, sizeof line, "--program-include", programInclude);
  if (programExclude != NULL) fits &= AppendQuoted(line, sizeof line, "--program-exclude", programExclude);
  if (!fits) {
    fprintf(stderr, "tvxstore: the service's command line is too long\n");
    return 1;
  }
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CREATE_SERVICE | SC_MANAGER_CONNECT);
  if (manager == NULL) {
    fprintf(stderr, "tvxstore: the service control manager cannot be opened: error %lu (run as an administrator)\n",
            (unsigned long)GetLastError());
    return 1;
  }
  SC_HANDLE service = CreateServiceA(manager, TVX_METRICS_SERVICE_NAME, TVX_METRICS_SERVICE_DISPLAY,
                                     SERVICE_CHANGE_CONFIG | SERVICE_QUERY_CONFIG, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, line, NULL, NULL, NULL, NULL, NULL);
  DWORD error = service == NULL ? GetLastError() : 0;
  if (error == ERROR_SERVICE_EXISTS) {
    int exitCode = UpdateMetricsService(manager, line);
    CloseServiceHandle(manager);
    return exitCode;
  }
  if (service != NULL) {
    error = ConfigureServiceRecovery(service);
    CloseServiceHandle(service);
    if (error != 0) {
      fprintf(stderr, "tvxstore: the service is created, but its recovery cannot be registered: error %lu "
              "(--install-service again tries again)\n", (unsigned long)error);
      CloseServiceHandle(manager);
      return 1;
    }
  }
  CloseServiceHandle(manager);
  if (error != 0) {
    fprintf(stderr, "tvxstore: the service cannot be created: error %lu\n", (unsigned long)error);
    return 1;
  }
  printf("Installed the service %s (\"%s\"), started automatically with Windows and restarted a minute\n"
         "after a failure:\n  %s\n"
         "Start it now with: sc start %s\n",
         TVX_METRICS_SERVICE_NAME, TVX_METRICS_SERVICE_DISPLAY, line, TVX_METRICS_SERVICE_NAME);
  return 0;
}

int UninstallMetricsService(void) {
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CONNECT);
  if (manager == NULL) {
    fprintf(stderr, "tvxstore: the service control manager cannot be opened: error %lu (run as an administrator)\n",
            (unsigned long)GetLastError());
    return 1;
  }
  SC_HANDLE service = OpenServiceA(manager, TVX_METRICS_SERVICE_NAME, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service == NULL) {
    DWORD error = GetLastError();
    CloseServiceHandle(manager);
    if (error == ERROR_SERVICE_DOES_NOT_EXIST)
      fprintf(stderr, "tvxstore: the service %s is not installed\n", TVX_METRICS_SERVICE_NAME);
    else
      fprintf(stderr, "tvxstore: the service cannot be opened: error %lu\n", (unsigned long)error);
    return 1;
  }
  if (StopServiceAndWait(service) < 0)
    fprintf(stderr, "tvxstore: the service did not stop within %u s; it is removed once it stops\n",
            (unsigned)(kStopWaitMs / 1000));
  int done = DeleteService(service);
  DWORD error = done ? 0 : GetLastError();
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!done) {
    fprintf(stderr, "tvxstore: the service cannot be removed: error %lu\n", (unsigned long)error);
    return 1;
  }
  printf("Removed the service %s.\n", TVX_METRICS_SERVICE_NAME);
  return 0;
}
