// Where the agent's settings and persistent values live, below
// HKEY_LOCAL_MACHINE, and the files it reads. Standard headers only.
#ifndef TVX_SETTINGS_H
#define TVX_SETTINGS_H

// The management service's settings key, as the suite's service and the
// agent host hand it to SubServiceControl(1, ...), and the library's subkey
// of it with the REG_DWORD "Timeout" (refresh interval in ms).
#define TVX_SERVICE_PARAMETERS_KEY "SYSTEM\\CurrentControlSet\\Services\\ZqMgHost\\Parameters"
#define TVX_SETTINGS_SUBKEY "TVXMHost"
#define TVX_TIMEOUT_VALUE "Timeout"
// The "Timeout" the agent host creates when it is missing (one minute).
#define TVX_DEFAULT_TIMEOUT_MS 60000

// The event source of the library's reports in the Application log, and the
// key below which the event log looks up each source's message file.
#define TVX_EVENT_SOURCE "TarvexHostAgent"
#define TVX_EVENT_LOG_APPLICATION_KEY "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application"

// Settings key of this library ("HostFlags", "ClientIni").
#define TVX_HOST_SETTINGS_KEY "System\\CurrentControlSet\\Services\\ZqMgHost\\TVXMHOST"

// Persistent identity key ("UseSMBIOSGuid", "hostGUID", and the server-role
// values of the set requests).
#define TVX_IDENTITY_KEY "SOFTWARE\\Tarvex Vistrel Agent"

// Settings key of the suite's web agent ("HTTPPort").
#define TVX_WEB_AGENT_KEY "System\\CurrentControlSet\\Services\\TVXWebMgmt\\Parameters"

// The appliance information file, read by the OS identity and the appliance
// record.
#define TVX_APPLIANCE_FILE "C:\\TARVEX\\QALINFO.INI"
#define TVX_APPLIANCE_SECTION "TvxAppliance"

#endif
