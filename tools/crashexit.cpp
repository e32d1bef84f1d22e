// The unhandled-exception filter of the agent host and the store reader:
// one line on standard error, then the process ends with a failure status.
#include "tools/crashexit.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>

static const char* s_program = "program";

// What the common exception codes mean, for the crash line.
struct ExceptionWords {
  uint32_t code;
  const char* name;
};
static const ExceptionWords kExceptionWords[] = {
    {0xC0000005u, "access violation"},
    {0xC00000FDu, "stack overflow"},
    {0xC0000094u, "integer division by zero"},
    {0xC0000095u, "integer overflow"},
    {0xC000001Du, "illegal instruction"},
    {0xC0000096u, "privileged instruction"},
    {0xC000008Cu, "array bounds exceeded"},
    {0x80000002u, "datatype misalignment"},
    {0xC0000006u, "in-page error"},
    {0x80000003u, "breakpoint"},
    {0xC000008Eu, "floating-point division by zero"},
    {0xC0000090u, "floating-point invalid operation"},
    {0xC0000374u, "heap corruption"},
    {0xC0000409u, "stack buffer overrun"},
    {0xC0000420u, "assertion failure"},
    {0xE06D7363u, "unhandled C++ exception"},
    {0x20474343u, "unhandled C++ exception"},
};

// Looks the code up in the table above.
const char* ExceptionName(uint32_t code) {
  for (const ExceptionWords& words : kExceptionWords) {
    if (words.code == code) return words.name;
  }
  return "exception";
}

// The code, with bit 0 set when its low byte would read as success.
uint32_t CrashExitStatus(uint32_t code) {
  return (code & 0xFFu) != 0 ? code : (code | 1u);
}

// Writes the crash line into out; see the header.
void FormatCrashLine(char* out, size_t size, const char* program, uint32_t code, int accessKind,
                     uint64_t accessAddress, uint64_t faultAddress, const char* module, uint64_t offset) {
  if (size == 0) return;
  char access[96] = "";
  if (code == 0xC0000005u && accessKind >= 0) {
    const char* kind = accessKind == 1 ? "writing" : accessKind == 8 ? "executing" : "reading";
    snprintf(access, sizeof access, " %s 0x%llx", kind, (unsigned long long)accessAddress);
  }
  char where[MAX_PATH + 48] = "";
  if (module != NULL) snprintf(where, sizeof where, " in %s+0x%llx", module, (unsigned long long)offset);
  int n = snprintf(out, size, "%s: crashed: %s (0x%08lX)%s at 0x%llx%s; ending with status 0x%08lX\n",
                   program, ExceptionName(code), (unsigned long)code, access, (unsigned long long)faultAddress,
                   where, (unsigned long)CrashExitStatus(code));
  // A line cut short still ends in a line feed.
  if (n < 0 || (size_t)n >= size) {
    if (size >= 2) out[size - 2] = '\n';
    out[size - 1] = '\0';
  }
}

// The filter: names the exception on standard error and ends the process.
// It writes with WriteFile into a buffer on its own stack, since the thread
// that crashed may hold the C runtime's stream locks.
static LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* pointers) {
  const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
  uint32_t code = record->ExceptionCode;
  int accessKind = -1;
  uint64_t accessAddress = 0;
  if (code == 0xC0000005u && record->NumberParameters >= 2) {
    accessKind = (int)record->ExceptionInformation[0];
    accessAddress = (uint64_t)record->ExceptionInformation[1];
  }
  uint64_t fault = (uint64_t)(uintptr_t)record->ExceptionAddress;
  HMODULE module = NULL;
  char modulePath[MAX_PATH];
  const char* moduleName = NULL;
  uint64_t offset = 0;
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         (LPCSTR)record->ExceptionAddress, &module) &&
      GetModuleFileNameA(module, modulePath, sizeof modulePath) != 0) {
    modulePath[sizeof modulePath - 1] = '\0';
    const char* slash = strrchr(modulePath, '\\');
    moduleName = slash != NULL ? slash + 1 : modulePath;
    offset = fault - (uint64_t)(uintptr_t)module;
  }
  char line[512];
  FormatCrashLine(line, sizeof line, s_program, code, accessKind, accessAddress, fault, moduleName, offset);
  DWORD written;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line, (DWORD)strlen(line), &written, NULL);
  TerminateProcess(GetCurrentProcess(), CrashExitStatus(code));
  return EXCEPTION_EXECUTE_HANDLER;
}

// Installs the filter for the whole process.
void ExitOnUnhandledException(const char* program) {
  if (program != NULL) s_program = program;
  // No dialog box of the system's own for the faults it would report.
  SetErrorMode(GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  SetUnhandledExceptionFilter(OnUnhandledException);
}
