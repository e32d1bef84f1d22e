// tvxstore: the store reader. Walks the keys of the host store below
// HKEY_LOCAL_MACHINE\SYSTEM that this agent writes, reads every value and
// decodes the known records into readable text, or into one JSON document
// for scripts (--json). It also shows the instance's SharedState, read
// through the shared section of tvxmhost.dll. With --prometheus it prints
// the store as Prometheus metrics instead, and with --textfile DIR it
// writes them to DIR\tvxmhost.prom for a textfile collector, once or every
// few seconds (--every), each time between the agent's passes. It only
// reads the registry, so it runs beside a running agent on any host.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "contract/events.h"
#include "contract/keytable.h"
#include "tools/agentdll.h"
#include "tools/crashexit.h"
#include "tools/passwatch.h"
#include "tools/stampcheck.h"
#include "tools/storecheck.h"
#include "tools/storedecode.h"
#include "tools/storemetrics.h"
#include "tools/storeread.h"
#include "tools/storeservice.h"

// The file a textfile collector reads, in the folder given.
#define TEXTFILE_NAME "tvxmhost.prom"

enum : uint32_t {
  kQuietCapMs = 30000,     // the longest wait for the agent's writes to be over
  kReadAttempts = 4,       // reads of the whole store when the agent wrote meanwhile
  kMaxEverySeconds = 86400,
  kServiceEverySeconds = 60,  // the service without --every: a pass or a minute, whichever comes first
};

struct ReaderOptions {
  int json;
  int prometheus;
  const char* textfileDir;  // --textfile: the folder; null when not asked
  uint32_t everySeconds;    // --every: 0 writes once
  const char* dllPath;      // null: tvxmhost.dll through the usual search
  int installService;       // --install-service
  int uninstallService;     // --uninstall-service
  int service;              // --service: run by the service control manager
  int check;                // --check: one line and a monitoring-plugin exit code
  const char* programInclude;  // --program-include: more programs with a series
  const char* programExclude;  // --program-exclude: programs without one
};

// Set by Ctrl-C while the text file is written again and again.
static HANDLE s_stopEvent;

// Output buffer of one value's text; one value at a time is decoded.
static char s_textBuffer[kDecodeOutCapacity];

// Writes an output buffer to stdout.
static void Emit(const OutText* out) {
  fwrite(out->data, 1, out->length, stdout);
}

// Prints the usage text.
static void PrintUsage(void) {
  printf(
      "Usage: tvxstore [--json | --prometheus [PROGRAMS]] [--dll PATH]\n"
      "       tvxstore --textfile DIR [--every SECONDS] [PROGRAMS]\n"
      "       tvxstore --install-service --textfile DIR [--every SECONDS] [PROGRAMS] [--dll PATH]\n"
      "       tvxstore --uninstall-service\n"
      "       tvxstore --check [--dll PATH]\n"
      "PROGRAMS: [--program-include PATTERNS] [--program-exclude PATTERNS]\n"
      "\n"
      "Reads the host store below HKEY_LOCAL_MACHINE\\SYSTEM (the keys that tvxmhost\n"
      "writes) and decodes every known record. Unknown values are shown with their\n"
      "type, size and first bytes.\n"
      "\n"
      "  --json             print one JSON document instead of text\n"
      "  --prometheus       print the store as Prometheus metrics (text format 0.0.4)\n"
      "  --textfile DIR     write the metrics to DIR\\" TEXTFILE_NAME " for a textfile\n"
      "                     collector: to a new temporary file of its own, then moved\n"
      "                     over the old one (a link there is replaced, never written\n"
      "                     through); a write that fails says why and keeps the old file\n"
      "  --every SECONDS    with --textfile: write again every SECONDS until Ctrl-C\n"
      "  --install-service  register the service " TVX_METRICS_SERVICE_NAME " (automatic start), which\n"
      "                     writes DIR\\" TEXTFILE_NAME " after each of the agent's passes, and\n"
      "                     every SECONDS (default %u) between them, until stopped;\n"
      "                     restarted a minute after a failure. Over an installed one\n"
      "                     it updates the folder and interval (and restarts it when it\n"
      "                     runs); with the same options it changes nothing\n"
      "  --uninstall-service  stop and remove that service\n"
      "  --check            print one line on the agent's health and exit 0 OK, 1 WARNING,\n"
      "                     2 CRITICAL or 3 UNKNOWN, as monitoring plugins do\n"
      "  --program-include PATTERNS  with the metrics: a tvxmhost_program_running series\n"
      "                     also for every program whose name matches (the monitored\n"
      "                     programs always have one; \"*\" for all)\n"
      "  --program-exclude PATTERNS  with the metrics: none for the programs whose name\n"
      "                     matches, monitored or not. PATTERNS: wildcards (* and ?),\n"
      "                     any case, several separated by |, such as \"sql*|w3wp.exe\"\n"
      "  --dll PATH         tvxmhost.dll to read the instance's SharedState through\n"
      "                     (default: tvxmhost.dll next to this program or on the path)\n"
      "  --help, /?         show this text\n"
      "\n"
      "The metrics are read once the agent's writes have settled, and read again when\n"
      "the agent wrote while they were read, so they never show half a pass.\n",
      (unsigned)kServiceEverySeconds);
}

// Parses the command line. Returns 0 to go on, 1 after --help, 2 on an error.
static int ParseOptions(int argc, char** argv, ReaderOptions* options) {
  memset(options, 0, sizeof *options);
  for (int i = 1; i < argc; i++) {
    // An option that takes a value, given last, says so.
    static const char* const kValueOptions[][2] = {
        {"--textfile", "a folder"}, {"--every", "a number of seconds"}, {"--dll", "the path of tvxmhost.dll"},
        {"--program-include", "wildcard patterns"}, {"--program-exclude", "wildcard patterns"}};
    for (const auto& valued : kValueOptions) {
      if (strcmp(argv[i], valued[0]) == 0 && i + 1 >= argc) {
        fprintf(stderr, "tvxstore: %s needs a value: %s (see --help)\n", valued[0], valued[1]);
        return 2;
      }
    }
    if (strcmp(argv[i], "--json") == 0) {
      options->json = 1;
    } else if (strcmp(argv[i], "--prometheus") == 0) {
      options->prometheus = 1;
    } else if (strcmp(argv[i], "--textfile") == 0 && i + 1 < argc) {
      options->textfileDir = argv[++i];
    } else if (strcmp(argv[i], "--every") == 0 && i + 1 < argc) {
      char* end = NULL;
      unsigned long seconds = strtoul(argv[i + 1], &end, 10);
      if (end == argv[i + 1] || *end != 0 || argv[i + 1][0] == '-' || seconds == 0 || seconds > kMaxEverySeconds) {
        fprintf(stderr, "tvxstore: --every takes a number of seconds from 1 to %u, not %s\n",
                (unsigned)kMaxEverySeconds, argv[i + 1]);
        return 2;
      }
      options->everySeconds = (uint32_t)seconds;
      i++;
    } else if (strcmp(argv[i], "--dll") == 0 && i + 1 < argc) {
      options->dllPath = argv[++i];
    } else if (strcmp(argv[i], "--install-service") == 0) {
      options->installService = 1;
    } else if (strcmp(argv[i], "--uninstall-service") == 0) {
      options->uninstallService = 1;
    } else if (strcmp(argv[i], "--service") == 0) {
      options->service = 1;
    } else if (strcmp(argv[i], "--check") == 0) {
      options->check = 1;
    } else if (strcmp(argv[i], "--program-include") == 0 && i + 1 < argc) {
      options->programInclude = argv[++i];
    } else if (strcmp(argv[i], "--program-exclude") == 0 && i + 1 < argc) {
      options->programExclude = argv[++i];
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "/?") == 0 ||
               strcmp(argv[i], "-?") == 0) {
      PrintUsage();
      return 1;
    } else {
      fprintf(stderr, "tvxstore: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
  }
  if (options->json + options->prometheus + (options->textfileDir != NULL) > 1) {
    fprintf(stderr, "tvxstore: --json, --prometheus and --textfile go one at a time (see --help)\n");
    return 2;
  }
  if (options->installService + options->uninstallService + options->service > 1 ||
      (options->uninstallService && argc != 2)) {
      fprintf(stderr, "tvxstore: --install-service, --uninstall-service and --service go alone (see --help)\n");
      return 2;
  }
  if ((options->installService || options->service) && options->textfileDir == NULL) {
    fprintf(stderr, "tvxstore: the service writes its file into the folder of --textfile DIR (see --help)\n");
    return 2;
  }
  if (options->check && (argc != 2 && !(argc == 4 && options->dllPath != NULL))) {
    fprintf(stderr, "tvxstore: --check goes alone or with --dll PATH (see --help)\n");
    return 2;
  }
  const char* patterns[2] = {options->programInclude, options->programExclude};
  for (const char* pattern : patterns) {
    size_t n = pattern != NULL ? strlen(pattern) : 0;
    if (pattern != NULL && (strchr(pattern, '"') != NULL || (n > 0 && pattern[n - 1] == '\\'))) {
      // The service's command line holds the pattern in double quotes.
      fprintf(stderr, "tvxstore: a program pattern holds no double quote and ends in no backslash: %s\n", pattern);
      return 2;
    }
  }
  if ((options->programInclude != NULL || options->programExclude != NULL) && !options->prometheus &&
      options->textfileDir == NULL) {
    fprintf(stderr, "tvxstore: --program-include and --program-exclude go with the metrics (see --help)\n");
    return 2;
  }
  if (options->everySeconds != 0 && options->textfileDir == NULL) {
    fprintf(stderr, "tvxstore: --every goes with --textfile (see --help)\n");
    return 2;
  }
  return 0;
}

// Prints an indented copy of each line of text.
static void EmitIndented(const OutText* text, const char* indent) {
  const char* line = text->data;
  const char* end = text->data + text->length;
  while (line < end) {
    const char* newline = (const char*)memchr(line, '\n', (size_t)(end - line));
    size_t length = newline != NULL ? (size_t)(newline - line) : (size_t)(end - line);
    fputs(indent, stdout);
    fwrite(line, 1, length, stdout);
    fputc('\n', stdout);
    line += length + 1;
  }
}

// Shows one value of the key keyIndex: decoded where the catalogue places
// its name, else type, size and first bytes. The outputs grow with the
// value, so that a long or odd name never cuts the JSON.
static void ShowValue(uint32_t keyIndex, const StoreValue* value, const ReaderOptions* options, int first) {
  if (options->json) {
    OutText json;
    OutInitGrowing(&json);
    WriteStoredValueJson(keyIndex, value->name, value->type, value->data, value->size, first, &json);
    if (json.truncated) {
      // Out of memory: the value is named by nothing, but the document stays whole.
      fputs(first ? "{\"name\":\"\",\"outOfMemory\":true}" : ",{\"name\":\"\",\"outOfMemory\":true}", stdout);
    } else {
      Emit(&json);
    }
    OutFree(&json);
    return;
  }
  OutText text, nameText;
  OutInit(&text, s_textBuffer, sizeof s_textBuffer);
  OutInitGrowing(&nameText);
  const char* typeName = RegistryTypeName(value->type);
  int decoded = DecodeStoredValueInKey(keyIndex, value->name, value->data, value->size, &text, NULL);
  OutReadable(&nameText, (const uint8_t*)value->name, strlen(value->name));
  const char* name = nameText.data != NULL ? nameText.data : "";
  if (decoded == kDecodeUnknown) {
    DescribeUnknownValue(value->type, value->data, value->size, &text, NULL);
    printf("  %s  ", name);
    Emit(&text);
  } else {
    if (typeName != NULL) printf("  %s  (%s, %u bytes)\n", name, typeName, (unsigned)value->size);
    else printf("  %s  (type %u, %u bytes)\n", name, (unsigned)value->type, (unsigned)value->size);
    EmitIndented(&text, "      ");
  }
  OutFree(&nameText);
}

// The values of one key shown so far, for ForEachStoreValue.
struct ShownValues {
  uint32_t keyIndex;
  const ReaderOptions* options;
  DWORD count;
};

// Shows one value of the walk over a key.
static void ShowWalkedValue(const StoreValue* value, void* context) {
  ShownValues* shown = (ShownValues*)context;
  ShowValue(shown->keyIndex, value, shown->options, shown->count == 0);
  shown->count++;
}

// Shows every value of one store key, or that the key is missing.
static void ShowKey(uint32_t index, const ReaderOptions* options, int first) {
  const char* path = KeyTable[index];
  HKEY key;
  LONG status = OpenStoreKey(path, &key);
  if (options->json) {
    OutText head;
    char headBuffer[512];
    OutInit(&head, headBuffer, sizeof headBuffer);
    OutPrintf(&head, "%s{\"index\":%u,\"path\":", first ? "" : ",", (unsigned)index);
    OutJsonString(&head, (const uint8_t*)path, strlen(path));
    OutPrintf(&head, ",\"present\":%s", status == ERROR_SUCCESS ? "true" : "false");
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) OutPrintf(&head, ",\"error\":%ld", status);
    if (status == ERROR_SUCCESS) OutPuts(&head, ",\"values\":[");
    Emit(&head);
  } else {
    printf("%s  [index %u]", path, (unsigned)index);
    if (status == ERROR_FILE_NOT_FOUND) printf(": not present\n");
    else if (status != ERROR_SUCCESS) printf(": cannot be opened (error %ld)\n", status);
    else printf("\n");
  }
  if (status == ERROR_SUCCESS) {
    ShownValues shown = {index, options, 0};
    LONG walked = ForEachStoreValue(key, ShowWalkedValue, &shown);
    if (!options->json && shown.count == 0 && walked == ERROR_SUCCESS) printf("  (no values)\n");
    if (!options->json && walked != ERROR_SUCCESS)
      printf("  (the key changed while it was read: error %ld; the values above are what was read)\n", walked);
    if (options->json) fputs("]", stdout);
    if (options->json && walked != ERROR_SUCCESS) printf(",\"changedWhileRead\":true,\"error\":%ld", walked);
    RegCloseKey(key);
  }
  if (options->json) fputs("}", stdout);
}

// Shows the SharedState of the instance through the shared section of the
// library, and the pass stamp with the state a reader believes. Loading the
// library runs nothing of the agent; the section shows what a running agent
// wrote only while some process keeps that same file loaded, and any such
// process can write it: "started" or "running" is believed only while the
// stamp's process runs.
static void ShowInstance(const ReaderOptions* options) {
  HMODULE module = LoadAgentDll(options->dllPath);
  DWORD error = module == NULL ? GetLastError() : 0;
  volatile uint32_t* state = module != NULL ? FindSharedState(module) : NULL;
  uint32_t value = state != NULL ? *state : 0;
  PassStampRecord stamp;
  LONG status;
  int verdict = ReadPassStamp(NULL, &stamp, &status);
  int process;
  uint32_t checked = CheckedAgentState(value, verdict, &stamp, &process);
  if (options->json) {
    if (module == NULL) printf(",\"instance\":{\"dllLoaded\":false,\"error\":%lu", (unsigned long)error);
    else if (state == NULL) printf(",\"instance\":{\"dllLoaded\":true,\"sharedSection\":false");
    else
      printf(",\"instance\":{\"dllLoaded\":true,\"sharedSection\":true,\"sharedState\":%u,\"meaning\":\"%s\","
             "\"checkedState\":%u,\"checkedMeaning\":\"%s\"",
             (unsigned)value, SharedStateMeaning(value), (unsigned)checked, SharedStateMeaning(checked));
    printf(",\"passStamp\":{\"trusted\":%s,\"verdict\":\"%s\"", verdict == kStampTrusted ? "true" : "false",
           StampVerdictMeaning(verdict));
    if (verdict == kStampTrusted)
      printf(",\"passes\":%lu,\"wholePasses\":%lu,\"lastResult\":%lu,\"lastPassSeconds\":%lld,"
             "\"lastWholePassSeconds\":%lld,\"processId\":%lu,\"processRuns\":%s",
             (unsigned long)stamp.passCount, (unsigned long)stamp.wholeCount, (unsigned long)stamp.lastResult,
             (long long)FileTimeToUnixSeconds(stamp.lastEnded), (long long)FileTimeToUnixSeconds(stamp.lastWholeEnded),
             (unsigned long)stamp.processId, process != kStampProcessGone ? "true" : "false");
    printf("}}");
  } else {
    printf("\nInstance (through the shared section of %s):\n",
           options->dllPath != NULL ? options->dllPath : TVX_AGENT_DLL_NAME);
    if (module == NULL) printf("  the library cannot be loaded (error %lu)\n", (unsigned long)error);
    else if (state == NULL) printf("  the library has no \"hostdata\" section\n");
    else printf("  SharedState %u (%s)\n", (unsigned)value, SharedStateMeaning(value));
    if (verdict == kStampTrusted) {
      char ended[32];
      FormatFileTimeText(stamp.lastEnded, ended);
      printf("  Last pass: pass %lu, %s, %s, ended %s, by process %lu, which %s\n", (unsigned long)stamp.passCount,
             PassKindMeaning(stamp.lastKind), stamp.lastResult == 0 ? "whole" : "ended early", ended,
             (unsigned long)stamp.processId, StampProcessMeaning(process));
    } else {
      printf("  Pass stamp: %s\n", StampVerdictMeaning(verdict));
    }
    if (state != NULL && checked != value)
      printf("  Taken as %u (%s): the process that ran the passes does not run, so the state word was left by "
             "it or written by another process\n",
             (unsigned)checked, SharedStateMeaning(checked));
  }
  if (module != NULL) FreeLibrary(module);
}

// ---- Metrics ------------------------------------------------------------------

// The agent's start time, stored in the host's local time, in seconds
// since 1970 UTC, by the host's time-zone rules for that date.
static int LocalTimeToUnix(const uint8_t b[7], int64_t* seconds) {
  SYSTEMTIME local = {}, utc;
  local.wYear = (WORD)((b[0] << 8) | b[1]);
  local.wMonth = b[2];
  local.wDay = b[3];
  local.wHour = b[4];
  local.wMinute = b[5];
  local.wSecond = b[6];
  FILETIME ft;
  if (!TzSpecificLocalTimeToSystemTime(NULL, &local, &utc) || !SystemTimeToFileTime(&utc, &ft)) return 0;
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  const uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
  if (t.QuadPart < kUnixEpoch) return 0;
  *seconds = (int64_t)((t.QuadPart - kUnixEpoch) / 10000000ull);
  return 1;
}

// One key's walk for the metrics: the key's index and the metrics.
struct MetricsWalk {
  uint32_t keyIndex;
  StoreMetrics* metrics;
};

// Decodes a value once and adds its samples; a value that the catalogue
// does not place in this key, or of another size, adds none.
static void AddValueMetrics(const StoreValue* value, void* context) {
  MetricsWalk* walk = (MetricsWalk*)context;
  uint32_t row;
  const RecordDesc* desc = FindRecordDescInKey(walk->keyIndex, value->name, &row);
  DecodedRecord record;
  if (desc == NULL || !DecodeRecord(desc, value->data, value->size, &record)) return;
  record.row = row;
  MetricsAddRecord(walk->metrics, walk->keyIndex, &record);
}

// What the metrics take besides the store: the instance's state (null when
// the library's section cannot be read), the library's file version (""
// when unknown) and the program patterns.
struct MetricsSetup {
  volatile uint32_t* state;
  char version[32];
  const char* programInclude;
  const char* programExclude;
};

// The pass stamp last trusted by this run of the reader: a later stamp of
// the same count that is behind it is not the agent's.
static PassStampRecord s_trustedStamp;
static int s_hasTrustedStamp;

// The pass stamp as the metrics take it: the last whole pass's time and the
// pass count from a trusted stamp (none from any other), and the state word
// believed only while that stamp's process runs.
static void AddPassMetrics(StoreMetrics* metrics, volatile uint32_t* state) {
  PassStampRecord stamp;
  LONG status;
  int verdict = ReadPassStamp(s_hasTrustedStamp ? &s_trustedStamp : NULL, &stamp, &status);
  if (verdict == kStampTrusted) {
    s_trustedStamp = stamp;
    s_hasTrustedStamp = 1;
    MetricsLastPass(metrics, FileTimeToUnixSeconds(stamp.lastWholeEnded));
    MetricsPassCount(metrics, stamp.passCount);
  }
  int process;
  if (state != NULL) MetricsAgentState(metrics, CheckedAgentState(*state, verdict, &stamp, &process));
}

// Reads every store key into metrics, with the pass stamp, the store's and
// the state's presence, and, when the setup has them, the instance's state
// (believed only while the stamp's process runs) and the library's version.
// Returns 0 when a key changed while it was read (the agent rewrote a
// table): the metrics are then not whole.
static int CollectMetrics(StoreMetrics* metrics, const MetricsSetup* setup) {
  int whole = 1;
  volatile uint32_t* state = setup->state;
  AddPassMetrics(metrics, state);
  MetricsStateUp(metrics, state != NULL);
  if (setup->version[0] != 0) MetricsBuildInfo(metrics, setup->version);
  MetricsProgramFilter(metrics, setup->programInclude, setup->programExclude);
  int storeUp = 0;
  for (size_t i = 0; i < kAgentStoreKeyCount; i++) {
    uint32_t index = kAgentStoreKeys[i];
    HKEY key;
    if (OpenStoreKey(KeyTable[index], &key) != ERROR_SUCCESS) continue;
    if (index == kKeyHost) storeUp = 1;
    if (index == kKeyClientsTable) MetricsClientTableRead(metrics);
    if (index == kKeySoftwareRunning) MetricsProgramTableRead(metrics);
    int64_t written = 0;
    int known = StoreKeyLastWrite(KeyTable[index], &written) == ERROR_SUCCESS;
    MetricsKeyWritten(metrics, known, written);
    MetricsWalk walk = {index, metrics};
    if (ForEachStoreValue(key, AddValueMetrics, &walk) != ERROR_SUCCESS) whole = 0;
    RegCloseKey(key);
  }
  MetricsStoreUp(metrics, storeUp);
  return whole;
}

// The metrics of the store as it stands between two of the agent's passes:
// read once the agent's writes have settled, and read again when the agent
// wrote while they were read. out must be a growing output. Returns 0 on
// Ctrl-C; a store that never settles is taken as last read.
static int ReadMetricsBetweenPasses(PassWatch* watch, int watching, const MetricsSetup* setup, OutText* out) {
  for (uint32_t attempt = 0;; attempt++) {
    if (watching) {
      PassEvent quiet = WaitForQuiet(watch, s_stopEvent, kQuietCapMs);
      if (quiet == kStopAsked) return 0;
      if (quiet == kWatchFailed) watching = 0;
    }
    StoreMetrics metrics;
    MetricsInit(&metrics, LocalTimeToUnix);
    int whole = CollectMetrics(&metrics, setup);
    int changed = watching && StoreChangedSinceArmed(watch);
    if ((whole && !changed) || attempt + 1 >= kReadAttempts) {
      out->length = 0;
      out->truncated = 0;
      MetricsWrite(&metrics, out);
      MetricsFree(&metrics);
      if (!whole || changed)
        fprintf(stderr, "tvxstore: the agent kept writing while the store was read; the metrics are as last read\n");
      return 1;
    }
    MetricsFree(&metrics);
  }
}

// The system's text for an error, without its line end.
static void ErrorText(DWORD error, char* out, size_t size) {
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, out,
                           (DWORD)size, NULL);
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ' || out[n - 1] == '.')) out[--n] = 0;
  if (n == 0) snprintf(out, size, "error %lu", (unsigned long)error);
}

enum : uint32_t { kTempNameAttempts = 16 };

// Creates a fresh temporary file beside path, named path + ".PID-TICK-N.tmp"
// (the collectors read only names that end in ".prom"), with CREATE_NEW and
// without following a reparse point: whatever already has that name (a file
// or a link another process planted) is never opened nor written, and the
// next name is tried. Returns the handle, its name in temp, or
// INVALID_HANDLE_VALUE with the last error set.
static HANDLE CreateFreshTempFile(const char* path, char* temp, size_t tempSize) {
  static uint32_t s_serial;
  DWORD error = ERROR_FILE_EXISTS;
  for (uint32_t attempt = 0; attempt < kTempNameAttempts; attempt++) {
    if (snprintf(temp, tempSize, "%s.%lu-%llx-%u.tmp", path, (unsigned long)GetCurrentProcessId(),
                 (unsigned long long)GetTickCount64(), (unsigned)s_serial++) >= (int)tempSize) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE file = CreateFileA(temp, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file != INVALID_HANDLE_VALUE) return file;
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// Writes data to DIR\tvxmhost.prom the way a textfile collector needs it:
// into a fresh temporary file of its own first (a name the collectors
// skip), flushed, then moved over the old file, so that a scrape reads the
// old file or the new one, never half of one. Nothing that was there before
// is opened: a link planted at the target is replaced by the move, never
// written through. On failure the temporary file is removed, the old file
// stays, and why says what failed.
static int WriteTextFile(const char* dir, const OutText* data, char* why, size_t whySize) {
  char path[MAX_PATH], temp[MAX_PATH];
  size_t n = strlen(dir);
  const char* sep = n > 0 && (dir[n - 1] == '\\' || dir[n - 1] == '/') ? "" : "\\";
  if (snprintf(path, sizeof path, "%s%s" TEXTFILE_NAME, dir, sep) >= (int)sizeof path) {
    snprintf(why, whySize, "the folder's path is too long");
    return 0;
  }
  char text[256];
  HANDLE file = CreateFreshTempFile(path, temp, sizeof temp);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    ErrorText(error, text, sizeof text);
    snprintf(why, whySize, "a temporary file beside %s cannot be created: %s (error %lu)", path, text,
             (unsigned long)error);
    return 0;
  }
  DWORD written = 0, error = 0;
  const char* step = "written";
  if (!WriteFile(file, data->data, (DWORD)data->length, &written, NULL) || written != data->length) {
    error = written != data->length && GetLastError() == 0 ? ERROR_HANDLE_DISK_FULL : GetLastError();
  } else if (!FlushFileBuffers(file)) {
    error = GetLastError();
    step = "flushed";
  }
  CloseHandle(file);
  if (error == 0 && !MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
    step = "moved over the old file";
  }
  if (error != 0) {
    DeleteFileA(temp);
    ErrorText(error, text, sizeof text);
    snprintf(why, whySize, "%s cannot be %s: %s (error %lu)", temp, step, text, (unsigned long)error);
    return 0;
  }
  return 1;
}

// Ctrl-C, Ctrl-Break or the console closing: ends the repeated writes.
static BOOL WINAPI OnConsoleControl(DWORD type) {
  (void)type;
  SetEvent(s_stopEvent);
  return TRUE;
}

// --prometheus and --textfile: the metrics to standard output, or to the
// text file once or every few seconds until Ctrl-C. Returns the exit code:
// 1 when the last write failed.
static int RunMetrics(const ReaderOptions* options) {
  if (s_stopEvent == NULL) s_stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
  if (s_stopEvent == NULL) {
    fprintf(stderr, "tvxstore: cannot create an event: error %lu\n", (unsigned long)GetLastError());
    return 1;
  }
  if (!options->service) SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  uint32_t everySeconds = options->everySeconds;
  if (options->service && everySeconds == 0) everySeconds = kServiceEverySeconds;
  char reportedWhy[3 * MAX_PATH] = "";  // the failed write last reported as an event; empty after a success
  // The format's lines end in a line feed alone.
  _setmode(_fileno(stdout), _O_BINARY);
  PassWatch watch;
  int watching = OpenPassWatch(&watch);
  if (!watching) fprintf(stderr, "tvxstore: the metrics are read without waiting for the agent's passes\n");
  // The instance's state through the library's shared section; held
  // loaded for the whole run, so that the section outlives the agent's
  // process and shows it stopped.
  HMODULE module = LoadAgentDll(options->dllPath);
  volatile uint32_t* state = module != NULL ? FindSharedState(module) : NULL;
  if (state == NULL) {
    DWORD error = module == NULL ? GetLastError() : ERROR_BAD_FORMAT;
    const char* dllName = options->dllPath != NULL ? options->dllPath : TVX_AGENT_DLL_NAME;
    fprintf(stderr, "tvxstore: the shared section of %s cannot be read (error %lu): the metrics show no agent state\n",
            dllName, (unsigned long)error);
    if (options->service) ReportMetricsEvent(kEvMetricsState, dllName, error);
  }
  MetricsSetup setup = {state, "", options->programInclude, options->programExclude};
  if (module != NULL) ModuleFileVersion(module, setup.version, sizeof setup.version);
  OutText out;
  OutInitGrowing(&out);
  int exitCode = 0;
  for (;;) {
    // An agent started after the reader: watch its store from now on.
    HKEY component;
    if (!watching && OpenStoreKey(KeyTable[kKeyHostComponent], &component) == ERROR_SUCCESS) {
      RegCloseKey(component);
      watching = OpenPassWatch(&watch);
    }
    if (!ReadMetricsBetweenPasses(&watch, watching, &setup, &out)) break;
    if (out.truncated) {
      fprintf(stderr, "tvxstore: out of memory while the metrics were written\n");
      exitCode = 1;
    } else if (options->textfileDir == NULL) {
      fwrite(out.data, 1, out.length, stdout);
      fflush(stdout);
    } else {
      char why[3 * MAX_PATH];
      exitCode = !WriteTextFile(options->textfileDir, &out, why, sizeof why);
      if (exitCode) fprintf(stderr, "tvxstore: %s; the previous " TEXTFILE_NAME " stays as it was\n", why);
      // The service reports a failed write once, again after a success or
      // when the reason changes, not at every pass.
      if (options->service && exitCode && strcmp(why, reportedWhy) != 0) {
        const char* at = strstr(why, "(error ");
        DWORD error = at != NULL ? (DWORD)strtoul(at + 7, NULL, 10) : ERROR_WRITE_FAULT;
        ReportMetricsEvent(kEvMetricsWrite, why, error);
      }
      snprintf(reportedWhy, sizeof reportedWhy, "%s", exitCode ? why : "");
    }
    if (everySeconds == 0) break;
    // The service writes after each pass of the agent, and at the latest
    // every SECONDS, so that a stopped agent shows too.
    if (options->service && watching) {
      PassesSeen came;
      PassEvent next = WaitForPassWithin(&watch, s_stopEvent, everySeconds * 1000, &came);
      if (next == kStopAsked) break;
      if (next == kWatchFailed) {
        ClosePassWatch(&watch);
        watching = 0;
      }
    } else if (WaitForSingleObject(s_stopEvent, everySeconds * 1000) == WAIT_OBJECT_0) {
      break;
    }
  }
  OutFree(&out);
  if (watching) ClosePassWatch(&watch);
  if (module != NULL) FreeLibrary(module);
  CloseHandle(s_stopEvent);
  return exitCode;
}

// The service's work: the metrics loop until the manager's stop.
static int RunServiceWork(HANDLE stopEvent, void* context) {
  (void)stopEvent;
  return RunMetrics((const ReaderOptions*)context);
}

// Walks the store keys in order and prints them, then the instance.
int main(int argc, char** argv) {
  ExitOnUnhandledException("tvxstore");
  ReaderOptions options;
  int parsed = ParseOptions(argc, argv, &options);
  if (parsed == 1) return 0;
  if (parsed == 2) return 2;
  if (options.installService)
    return InstallMetricsService(options.textfileDir, options.everySeconds, options.dllPath, options.programInclude,
                                 options.programExclude);
  if (options.check) return RunHealthCheck(options.dllPath);
  if (options.uninstallService) return UninstallMetricsService();
  if (options.service) {
    s_stopEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    if (s_stopEvent == NULL) return 1;
    return RunMetricsService(s_stopEvent, RunServiceWork, &options);
  }
  if (options.prometheus || options.textfileDir != NULL) return RunMetrics(&options);
  if (options.json) printf("{\"root\":\"HKEY_LOCAL_MACHINE\\\\SYSTEM\",\"keys\":[");
  else printf("Host store below HKEY_LOCAL_MACHINE\\SYSTEM\n\n");
  for (size_t i = 0; i < kAgentStoreKeyCount; i++) ShowKey(kAgentStoreKeys[i], &options, i == 0);
  if (options.json) fputs("]", stdout);
  ShowInstance(&options);
  if (options.json) fputs("}\n", stdout);
  fflush(stdout);
  return 0;
}
