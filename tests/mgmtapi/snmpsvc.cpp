// tvxsnmpsvc.exe: a stand-in for the host's SNMP service in the test Wine
// prefix, registered there as service "SNMP". Wine's service manager knows no
// SNMP service; the end-to-end tests start this one once snmpd serves on
// 127.0.0.1:161 and stop it before they stop snmpd, so that a service-manager
// query for "SNMP" answers running exactly while the agent answers. It does
// nothing but report its state.
#include <windows.h>

static SERVICE_STATUS_HANDLE g_statusHandle;
static HANDLE g_stopEvent;
static char g_serviceName[] = "SNMP";

// Tells the service manager the service's state.
static void ReportState(DWORD state, DWORD exitCode) {
  SERVICE_STATUS status = {};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode;
  SetServiceStatus(g_statusHandle, &status);
}

// Stop and shutdown end the service; an interrogation is answered by the
// service manager from the last report.
static DWORD WINAPI Control(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      ReportState(SERVICE_STOP_PENDING, NO_ERROR);
      SetEvent(g_stopEvent);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Reports running, then waits for the stop.
static void WINAPI ServiceMain(DWORD, LPSTR*) {
  g_statusHandle = RegisterServiceCtrlHandlerExA(g_serviceName, Control, nullptr);
  if (g_statusHandle == nullptr) return;
  g_stopEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (g_stopEvent == nullptr) {
    ReportState(SERVICE_STOPPED, GetLastError());
    return;
  }
  ReportState(SERVICE_RUNNING, NO_ERROR);
  WaitForSingleObject(g_stopEvent, INFINITE);
  CloseHandle(g_stopEvent);
  ReportState(SERVICE_STOPPED, NO_ERROR);
}

int main(void) {
  SERVICE_TABLE_ENTRYA table[] = {{g_serviceName, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherA(table) ? 0 : 1;
}
