// The store reader as a Windows service: registered with the service
// control manager under a name of its own, started automatically, it runs
// "tvxstore --service --textfile DIR ..." and writes the metrics file after
// each of the agent's passes until the manager stops it. Its failures go to
// the event log under the agent's event source.
#ifndef TVX_STORESERVICE_H
#define TVX_STORESERVICE_H

#include <windows.h>
#include <stdint.h>

#define TVX_METRICS_SERVICE_NAME "TvxHostMetrics"
#define TVX_METRICS_SERVICE_DISPLAY "Tarvex host metrics writer"

// Registers the service: automatic start, its own process, this program
// with "--service --textfile DIR" (DIR made absolute), "--every SECONDS"
// when everySeconds is not 0, "--dll PATH" when dllPath is not null, and
// "--program-include"/"--program-exclude" with the patterns not null;
// restarted a minute after a failure, the failure count reset after a day.
// A service installed already is brought to that command line (restarted
// when it runs and the line changed); with the same options nothing
// changes. Says what it did or why not; returns the exit code (0 done).
int InstallMetricsService(const char* textfileDir, uint32_t everySeconds, const char* dllPath,
                          const char* programInclude, const char* programExclude);

// Stops the service when it runs (up to 20 s) and removes it. Returns the
// exit code (0 done, 1 when it is not installed or cannot be removed).
int UninstallMetricsService(void);

// The work of the service: runs until stopEvent is set; returns the exit
// code it ends with.
typedef int (*MetricsServiceWork)(HANDLE stopEvent, void* context);

// Hands this process to the service control manager, which runs work in
// the service's main function; stopEvent is set at the manager's stop or
// shutdown, and the stop is acknowledged at once. Returns the exit code;
// 1 when the process was not started by the manager.
int RunMetricsService(HANDLE stopEvent, MetricsServiceWork work, void* context);

// Writes an event of the agent's event source (code, text, detail), of the
// type the event list gives the code and laid out as the agent's own
// reports are, the system's text of a Windows error in the detail.
void ReportMetricsEvent(uint32_t code, const char* text, uint32_t detail);

#endif
