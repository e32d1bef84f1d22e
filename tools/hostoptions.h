// The agent host's command line: the options of a run of the agent and of
// the requests towards a running one, parsed without touching the system,
// so that every case can be checked on its own.
#ifndef TVX_HOSTOPTIONS_H
#define TVX_HOSTOPTIONS_H

#include <stddef.h>
#include <stdint.h>

struct HostOptions {
  int timeoutGiven;
  uint32_t timeoutMs;
  long passes;          // -1: until Ctrl-C
  const char* dllPath;  // null: tvxmhost.dll through the usual search
  const char* userTrap; // --user-trap: the text; null when not asked
  int setRequest;       // --set given
  uint32_t setId;
  const char* setText;
};

// What ParseHostOptions found.
enum HostParse {
  kHostParseGo = 0,     // options complete: do what they ask
  kHostParseHelp = 1,   // --help, -h or /?: print the usage and end with 0
  kHostParseError = 2,  // a bad command line: why holds the message
};

// The largest --passes N taken.
enum : uint32_t { kMaxHostPasses = 1000000 };

// Parses argv[1..argc-1] into options. On an error, why holds one line
// (without "tvxagenthost: " and without a line end) that names the option
// and says what it takes.
HostParse ParseHostOptions(int argc, char** argv, HostOptions* options, char* why, size_t whySize);

#endif
