// tvxstore: the store reader. Walks the keys of the host store below
// HKEY_LOCAL_MACHINE\SYSTEM that this agent writes, reads every value and
// decodes the known records into readable text, or into one JSON document
// for scripts (--json). It also shows the instance's SharedState, read
// through the shared section of tvxmhost.dll. It only reads the registry, so
// it runs beside a running agent on any host.
#include <windows.h>
#include <stdio.h>
#include <string.h>

#include "contract/keytable.h"
#include "tools/agentdll.h"
#include "tools/storedecode.h"
#include "tools/storeread.h"

struct ReaderOptions {
  int json;
  const char* dllPath;  // null: tvxmhost.dll through the usual search
};

// Output buffers of one value; one value at a time is decoded.
static char s_textBuffer[kDecodeOutCapacity];
static char s_jsonBuffer[kDecodeOutCapacity];

// Writes an output buffer to stdout.
static void Emit(const OutText* out) {
  fwrite(out->data, 1, out->length, stdout);
}

// Prints the usage text.
static void PrintUsage(void) {
  printf(
      "Usage: tvxstore [--json] [--dll PATH]\n"
      "\n"
      "Reads the host store below HKEY_LOCAL_MACHINE\\SYSTEM (the keys that tvxmhost\n"
      "writes) and decodes every known record. Unknown values are shown with their\n"
      "type, size and first bytes.\n"
      "\n"
      "  --json      print one JSON document instead of text\n"
      "  --dll PATH  tvxmhost.dll to read the instance's SharedState through\n"
      "              (default: tvxmhost.dll next to this program or on the path)\n"
      "  --help      show this text\n");
}

// Parses the command line. Returns 0 to go on, 1 after --help, 2 on an error.
static int ParseOptions(int argc, char** argv, ReaderOptions* options) {
  memset(options, 0, sizeof *options);
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--json") == 0) {
      options->json = 1;
    } else if (strcmp(argv[i], "--dll") == 0 && i + 1 < argc) {
      options->dllPath = argv[++i];
    } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      PrintUsage();
      return 1;
    } else {
      fprintf(stderr, "tvxstore: unknown option %s (see --help)\n", argv[i]);
      return 2;
    }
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

// Shows one value: decoded when known, else type, size and first bytes.
static void ShowValue(const StoreValue* value, const ReaderOptions* options, int first) {
  OutText text, json;
  OutInit(&text, s_textBuffer, sizeof s_textBuffer);
  OutInit(&json, s_jsonBuffer, sizeof s_jsonBuffer);
  const char* typeName = RegistryTypeName(value->type);
  int decoded = DecodeStoredValue(value->name, value->data, value->size, &text, &json);
  if (options->json) {
    OutText head;
    char headBuffer[1024];
    OutInit(&head, headBuffer, sizeof headBuffer);
    OutPuts(&head, first ? "{\"name\":" : ",{\"name\":");
    OutJsonString(&head, (const uint8_t*)value->name, strlen(value->name));
    if (typeName != NULL) OutPrintf(&head, ",\"type\":\"%s\"", typeName);
    else OutPrintf(&head, ",\"type\":\"type 0x%X\"", (unsigned)value->type);
    OutPrintf(&head, ",\"typeCode\":%u", (unsigned)value->type);
    OutPrintf(&head, ",\"size\":%u,%s", (unsigned)value->size,
              decoded != kDecodeUnknown ? "\"record\":" : "\"unknown\":");
    Emit(&head);
    if (decoded == kDecodeUnknown) DescribeUnknownValue(value->type, value->data, value->size, NULL, &json);
    Emit(&json);
    fputs("}", stdout);
    return;
  }
  OutText nameText;
  char nameBuffer[1024];
  OutInit(&nameText, nameBuffer, sizeof nameBuffer);
  OutReadable(&nameText, (const uint8_t*)value->name, strlen(value->name));
  if (decoded == kDecodeUnknown) {
    DescribeUnknownValue(value->type, value->data, value->size, &text, NULL);
    printf("  %s  ", nameText.data);
    Emit(&text);
    return;
  }
  if (typeName != NULL) printf("  %s  (%s, %u bytes)\n", nameText.data, typeName, (unsigned)value->size);
  else printf("  %s  (type %u, %u bytes)\n", nameText.data, (unsigned)value->type, (unsigned)value->size);
  EmitIndented(&text, "      ");
}

// The values of one key shown so far, for ForEachStoreValue.
struct ShownValues {
  const ReaderOptions* options;
  DWORD count;
};

// Shows one value of the walk over a key.
static void ShowWalkedValue(const StoreValue* value, void* context) {
  ShownValues* shown = (ShownValues*)context;
  ShowValue(value, shown->options, shown->count == 0);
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
    ShownValues shown = {options, 0};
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
// library. Loading the library runs nothing of the agent; the section shows
// what a running agent wrote only while some process keeps that same file
// loaded.
static void ShowInstance(const ReaderOptions* options) {
  HMODULE module = LoadAgentDll(options->dllPath);
  DWORD error = module == NULL ? GetLastError() : 0;
  volatile uint32_t* state = module != NULL ? FindSharedState(module) : NULL;
  uint32_t value = state != NULL ? *state : 0;
  if (options->json) {
    if (module == NULL) printf(",\"instance\":{\"dllLoaded\":false,\"error\":%lu}", (unsigned long)error);
    else if (state == NULL) printf(",\"instance\":{\"dllLoaded\":true,\"sharedSection\":false}");
    else
      printf(",\"instance\":{\"dllLoaded\":true,\"sharedSection\":true,\"sharedState\":%u,\"meaning\":\"%s\"}",
             (unsigned)value, SharedStateMeaning(value));
  } else {
    printf("\nInstance (through the shared section of %s):\n",
           options->dllPath != NULL ? options->dllPath : TVX_AGENT_DLL_NAME);
    if (module == NULL) printf("  the library cannot be loaded (error %lu)\n", (unsigned long)error);
    else if (state == NULL) printf("  the library has no \"hostdata\" section\n");
    else printf("  SharedState %u (%s)\n", (unsigned)value, SharedStateMeaning(value));
  }
  if (module != NULL) FreeLibrary(module);
}

// Walks the store keys in order and prints them, then the instance.
int main(int argc, char** argv) {
  ReaderOptions options;
  int parsed = ParseOptions(argc, argv, &options);
  if (parsed == 1) return 0;
  if (parsed == 2) return 2;
  if (options.json) printf("{\"root\":\"HKEY_LOCAL_MACHINE\\\\SYSTEM\",\"keys\":[");
  else printf("Host store below HKEY_LOCAL_MACHINE\\SYSTEM\n\n");
  for (size_t i = 0; i < kAgentStoreKeyCount; i++) ShowKey(kAgentStoreKeys[i], &options, i == 0);
  if (options.json) fputs("]", stdout);
  ShowInstance(&options);
  if (options.json) fputs("}\n", stdout);
  fflush(stdout);
  return 0;
}
