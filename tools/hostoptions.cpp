// The agent host's command line, parsed into its options; see hostoptions.h.
#include "tools/hostoptions.h"

#include <stdio.h>
#include <string.h>

// The Timeout that means "no interval" to the agent (INFINITE): one timed
// pass a minute after run, then none.
enum : uint32_t { kEndlessTimeoutMs = 0xFFFFFFFFu };

// Parses an unsigned decimal number up to max; 0 when it is not one.
static int ParseNumber(const char* text, unsigned long long max, unsigned long long* value) {
  if (text == NULL || *text == 0) return 0;
  unsigned long long v = 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') return 0;
    v = v * 10 + (unsigned)(*p - '0');
    if (v > max) return 0;
  }
  *value = v;
  return 1;
}

// The options that take a value, and what the value is, for the message
// of an option given without one.
struct ValueOption {
  const char* name;
  const char* takes;
};
static const ValueOption kValueOptions[] = {
    {"--timeout", "an interval in ms, 1 to 4294967294"},
    {"--passes", "a number of timed passes, 0 to 1000000"},
    {"--dll", "the path of tvxmhost.dll"},
    {"--user-trap", "the trap's text"},
    {"--set", "an object id and a text"},
};

// The entry of kValueOptions named name, or null.
static const ValueOption* FindValueOption(const char* name) {
  for (const ValueOption& o : kValueOptions)
    if (strcmp(o.name, name) == 0) return &o;
  return NULL;
}

HostParse ParseHostOptions(int argc, char** argv, HostOptions* options, char* why, size_t whySize) {
  memset(options, 0, sizeof *options);
  options->passes = -1;
  why[0] = 0;
  for (int i = 1; i < argc; i++) {
    unsigned long long n;
    const char* arg = argv[i];
    const char* next = i + 1 < argc ? argv[i + 1] : NULL;
    if (strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "/?") == 0 || strcmp(arg, "-?") == 0)
      return kHostParseHelp;
    const ValueOption* valued = FindValueOption(arg);
    int values = strcmp(arg, "--set") == 0 ? 2 : 1;
    if (valued != NULL && i + values >= argc) {
      snprintf(why, whySize, "%s needs a value: %s (see --help)", arg, valued->takes);
      return kHostParseError;
    }
    if (strcmp(arg, "--timeout") == 0) {
      if (!ParseNumber(next, 0xFFFFFFFFull, &n)) {
        snprintf(why, whySize, "--timeout takes an interval in ms, 1 to 4294967294, not %s (see --help)", next);
        return kHostParseError;
      }
      if (n == 0) {
        // The agent would run its passes back to back; a Timeout of 0 that an
        // administrator wrote in the settings is the agent's to take.
        snprintf(why, whySize,
                 "--timeout 0 is refused: the agent would run its passes back to back; "
                 "give the interval in ms, 1 or more (see --help)");
        return kHostParseError;
      }
      if (n == kEndlessTimeoutMs) {
        snprintf(why, whySize,
                 "--timeout 4294967295 is refused: to the agent it means no interval (INFINITE), one timed "
                 "pass a minute after run and then none; give the interval in ms, 1 to 4294967294 (see --help)");
        return kHostParseError;
      }
      options->timeoutGiven = 1;
      options->timeoutMs = (uint32_t)n;
      i++;
    } else if (strcmp(arg, "--passes") == 0) {
      if (!ParseNumber(next, kMaxHostPasses, &n)) {
        snprintf(why, whySize, "--passes takes a number of timed passes, 0 to %u, not %s (see --help)",
                 (unsigned)kMaxHostPasses, next);
        return kHostParseError;
      }
      options->passes = (long)n;
      i++;
    } else if (strcmp(arg, "--dll") == 0) {
      if (strncmp(next, "--", 2) == 0) {
        snprintf(why, whySize, "--dll needs a value: the path of tvxmhost.dll, not the option %s (see --help)", next);
        return kHostParseError;
      }
      options->dllPath = next;
      i++;
    } else if (strcmp(arg, "--user-trap") == 0) {
      options->userTrap = next;
      i++;
    } else if (strcmp(arg, "--set") == 0) {
      if (!ParseNumber(next, 0xFFFFFFFFull, &n)) {
        snprintf(why, whySize, "--set takes an object id (1120, 1127, 1142 or 1143) and a text, not %s (see --help)",
                 next);
        return kHostParseError;
      }
      options->setRequest = 1;
      options->setId = (uint32_t)n;
      options->setText = argv[i + 2];
      i += 2;
    } else {
      snprintf(why, whySize, "unknown option %s (see --help)", arg);
      return kHostParseError;
    }
  }
  if ((options->userTrap != NULL) + options->setRequest > 1 ||
      ((options->userTrap != NULL || options->setRequest) && (options->timeoutGiven || options->passes >= 0))) {
    snprintf(why, whySize, "--user-trap and --set go alone, with --dll at most (see --help)");
    return kHostParseError;
  }
  return kHostParseGo;
}
