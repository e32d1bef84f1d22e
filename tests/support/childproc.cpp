#include "childproc.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "tools/agentdll.h"

// The file name is appended without a separator, so the directory has to end in one.
std::string ProgramPath(const char* file) {
  char dir[MAX_PATH];
  ProgramDirectory(dir, sizeof dir);
  return std::string(dir) + file;
}

namespace {

// The quoted program path and the arguments, as CreateProcessA wants them
// (writable).
std::vector<char> CommandLine(const char* file, const std::string& args) {
  // The quotes keep a path with spaces in one piece; the arguments go in unchanged, so the caller
  // quotes those that need it.
  std::string command = "\"" + ProgramPath(file) + "\" " + args;
  std::vector<char> line(command.begin(), command.end());
  line.push_back(0);
  return line;
}

// Standard handles for the child, handed over through inheritance.
STARTUPINFOA RedirectedStartup(HANDLE out, HANDLE err) {
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  // With this flag all three handles are taken from here, which is why standard input is filled in
  // too.
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = err;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  return si;
}

// A pipe whose write end the child inherits and whose read end it does not.
bool ChildPipe(HANDLE* readEnd, HANDLE* writeEnd) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
  if (!CreatePipe(readEnd, writeEnd, &sa, 0)) return false;
  // The attributes make both ends inheritable, so the read end is taken back out.
  SetHandleInformation(*readEnd, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

BOOL StartChildProcess(const char* application, char* line, BOOL inherit, const char* cwd, STARTUPINFOA* si,
                       PROCESS_INFORMATION* pi) {
  for (int attempt = 1;; attempt++) {
    if (CreateProcessA(application, line, NULL, NULL, inherit, 0, NULL, cwd, si, pi)) return TRUE;
    DWORD error = GetLastError();
    if (error != ERROR_INTERNAL_ERROR || attempt == 4) {
      SetLastError(error);
      return FALSE;
    }
    fprintf(stderr, "starting %s failed with error %lu; trying again\n", line, (unsigned long)error);
    Sleep(250);
  }
}

// Reading ends when ReadFile fails, as it does once the last write handle is closed, or when it
// delivers no bytes.
std::string ReadAll(HANDLE pipe) {
  std::string output;
  char buffer[4096];
  DWORD n;
  while (ReadFile(pipe, buffer, sizeof buffer, &n, NULL) && n > 0) output.append(buffer, n);
  return output;
}

DWORD RunProgram(const char* file, const std::string& args, std::string* output, const RunOptions& options) {
  HANDLE readPipe, writePipe;
  if (!ChildPipe(&readPipe, &writePipe)) return kRunNoPipe;
  STARTUPINFOA si = RedirectedStartup(writePipe, options.mergeStderr ? writePipe : GetStdHandle(STD_ERROR_HANDLE));
  std::vector<char> line = CommandLine(file, args);
  PROCESS_INFORMATION pi;
  BOOL started = StartChildProcess(NULL, line.data(), TRUE, options.cwd, &si, &pi);
  DWORD startError = started ? 0 : GetLastError();
  // The child holds the write end now: the pipe ends when the child does.
  CloseHandle(writePipe);
  if (!started) {
    // Say why, so that a test that fails on kRunNotStarted shows the cause.
    fprintf(stderr, "RunProgram: starting %s failed with error %lu\n", line.data(), (unsigned long)startError);
    CloseHandle(readPipe);
    return kRunNotStarted;
  }
  *output = ReadAll(readPipe);
  CloseHandle(readPipe);
  DWORD exitCode = kRunNoExit;
  if (WaitForSingleObject(pi.hProcess, options.waitMs) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &exitCode);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  return exitCode;
}

bool StartProgram(const char* file, const std::string& args, ChildOutput where, Child* child) {
  SECURITY_ATTRIBUTES sa = {sizeof sa, NULL, TRUE};
  HANDLE childEnd = NULL;  // this process's copy of what the child writes to
  STARTUPINFOA si;
  memset(&si, 0, sizeof si);
  si.cb = sizeof si;
  if (where == ChildOutput::kPipe) {
    if (!ChildPipe(&child->output, &childEnd)) return false;
    si = RedirectedStartup(childEnd, childEnd);
  } else if (where == ChildOutput::kNowhere) {
    childEnd = CreateFileA("NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, NULL);
    if (childEnd == INVALID_HANDLE_VALUE) childEnd = NULL;
    si = RedirectedStartup(childEnd, childEnd);
  }
  std::vector<char> line = CommandLine(file, args);
  BOOL inherit = where != ChildOutput::kConsole;
  BOOL started = StartChildProcess(NULL, line.data(), inherit, NULL, &si, &child->pi);
  if (childEnd != NULL) CloseHandle(childEnd);
  if (!started) {
    if (child->output != NULL) CloseHandle(child->output);
    child->output = NULL;
    child->pi = PROCESS_INFORMATION();
    return false;
  }
  return true;
}

// This only releases handles; it neither waits for the child nor ends it.
void CloseChild(Child* child) {
  if (child->pi.hProcess != NULL) CloseHandle(child->pi.hProcess);
  if (child->pi.hThread != NULL) CloseHandle(child->pi.hThread);
  if (child->output != NULL) CloseHandle(child->output);
  *child = Child();
}
