// The tools' own last word on a crash: an exception that nothing handled
// ends the program at once with a failure status and one line on standard
// error that names the exception, where it happened and in which module.
// Without it a crash ends the process however the system's crash handling
// does, and under Wine that can be with status 0.
#ifndef TVX_CRASHEXIT_H
#define TVX_CRASHEXIT_H

#include <stddef.h>
#include <stdint.h>

// Makes every unhandled exception of this process, on any of its threads
// (the agent's worker too), end it through the filter below. program names
// the program in the line it writes.
void ExitOnUnhandledException(const char* program);

// The words for an exception code: "access violation", "stack overflow",
// ...; "exception" for a code it does not know.
const char* ExceptionName(uint32_t code);

// The exit status of a process ended by exception code: the code itself,
// as Windows reports it, unless its low byte is 0. A Linux parent of a Wine
// process sees only the low byte of the status, so such a code would read
// as success: it ends with bit 0 set instead.
uint32_t CrashExitStatus(uint32_t code);

// The line written for an exception: program, name, code, the faulting
// access and address for an access violation (kind 0 read, 1 write, 8
// execute; -1 when not known), the address of the fault and where it lies
// (module and offset; module may be null). Always ends in a line feed and
// a terminating null, cut to fit into size.
void FormatCrashLine(char* out, size_t size, const char* program, uint32_t code, int accessKind,
                     uint64_t accessAddress, uint64_t faultAddress, const char* module, uint64_t offset);

#endif
