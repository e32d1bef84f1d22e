// Child processes of the end-to-end tests: the programs of the bin folder
// (this test program, the tools, the helper programs and the DLLs lie side
// by side there), run to their end with their output captured, or started
// to run beside the test.
#ifndef TVX_TEST_CHILDPROC_H
#define TVX_TEST_CHILDPROC_H

#include <windows.h>

#include <string>

// A file of the bin folder.
std::string ProgramPath(const char* file);

// How RunProgram runs a program.
struct RunOptions {
  const char* cwd = NULL;      // working folder of the child; null: this one's
  bool mergeStderr = true;     // standard error into the output too, else to this process's
  DWORD waitMs = 120000;       // guard against a hung child only
};

// What RunProgram returns when the program could not be run to its end.
const DWORD kRunNoPipe = 0xFFFFFFFF;
const DWORD kRunNotStarted = 0xFFFFFFFE;
const DWORD kRunNoExit = 0xFFFFFFFD;  // still running after waitMs

// Runs a program of the bin folder with the command-line arguments args and
// waits for it: its exit code (or one of the kRun codes), its output in
// output.
DWORD RunProgram(const char* file, const std::string& args, std::string* output,
                 const RunOptions& options = RunOptions());

// Where the output of a started program goes.
enum class ChildOutput {
  kNowhere,  // standard output and error to NUL
  kPipe,     // both into a pipe that Child::output reads
  kConsole,  // nothing redirected: the child has this process's console
};

// A program started beside the test. The handles are the caller's to close
// (CloseChild).
struct Child {
  PROCESS_INFORMATION pi = {};
  HANDLE output = NULL;  // read end of the pipe with ChildOutput::kPipe
};

// Starts a program of the bin folder without waiting for it. Returns false
// when it did not start.
bool StartProgram(const char* file, const std::string& args, ChildOutput where, Child* child);

// Starts a child with CreateProcessA (application may be null, line is the
// command line, no creation flags). Wine's process creation now and then
// fails with ERROR_INTERNAL_ERROR (1359) on a loaded machine, with nothing
// wrong in the request: such a start is tried again, a few times, a moment
// apart, and each retry says so on standard error. Any other failure, and
// the last, returns FALSE with the error as the last error.
BOOL StartChildProcess(const char* application, char* line, BOOL inherit, const char* cwd, STARTUPINFOA* si,
                       PROCESS_INFORMATION* pi);

// Reads a pipe to its end.
std::string ReadAll(HANDLE pipe);

// Closes the handles of a started program (it may still run) and clears them.
void CloseChild(Child* child);

#endif
