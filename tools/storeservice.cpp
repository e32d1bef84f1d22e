// The store reader as a Windows service: install and removal through the
// service control manager, and the service's main function and control
// handler around the metrics writer's loop.
#include "tools/storeservice.h"

#include <stdio.h>
#include <string.h>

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
  char codeText[16], detailText[32];
  snprintf(codeText, sizeof codeText, "0x%08X", (unsigned)code);
  snprintf(detailText, sizeof detailText, "%u (0x%08X)", (unsigned)detail, (unsigned)detail);
  const char* strings[3] = {codeText, text != NULL ? text : "", detailText};
  uint32_t data[2] = {code, detail};
  ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, code, NULL, 3, sizeof data, strings, data);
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
  SC_HANDLE manager = OpenSCManagerA(NULL, NULL, SC_MANAGER_CREATE_SERVICE);
  if (manager == NULL) {
    fprintf(stderr, "tvxstore: the service control manager cannot be opened: error %lu (run as an administrator)\n",
            (unsigned long)GetLastError());
    return 1;
  }
  SC_HANDLE service = CreateServiceA(manager, TVX_METRICS_SERVICE_NAME, TVX_METRICS_SERVICE_DISPLAY,
                                     SERVICE_CHANGE_CONFIG, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                     SERVICE_ERROR_NORMAL, line, NULL, NULL, NULL, NULL, NULL);
  DWORD error = service == NULL ? GetLastError() : 0;
  if (service != NULL) {
    char text[] = "Writes the host store of tvxmhost as Prometheus metrics after each of the agent's passes.";
    SERVICE_DESCRIPTIONA description = {text};
    ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  if (error == ERROR_SERVICE_EXISTS) {
    fprintf(stderr, "tvxstore: the service %s is installed already (--uninstall-service removes it)\n",
            TVX_METRICS_SERVICE_NAME);
    return 1;
  }
  if (error != 0) {
    fprintf(stderr, "tvxstore: the service cannot be created: error %lu\n", (unsigned long)error);
    return 1;
  }
  printf("Installed the service %s (\"%s\"), started automatically with Windows:\n  %s\n"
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
  SERVICE_STATUS status = {};
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    ULONGLONG end = GetTickCount64() + kStopWaitMs;
    while (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED &&
           GetTickCount64() < end)
      Sleep(100);
    if (status.dwCurrentState != SERVICE_STOPPED)
      fprintf(stderr, "tvxstore: the service did not stop within %u s; it is removed once it stops\n",
              (unsigned)(kStopWaitMs / 1000));
  }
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
