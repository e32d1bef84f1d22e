// libFuzzer target for the tools' decoders and PE header walk. The first
// input byte picks the value name, the rest is the value's bytes. Every
// decoded JSON object must parse, and no output may be cut; the sanitizers
// catch any read past the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "jsonparse.h"
#include "tools/peimage.h"
#include "tools/storedecode.h"

static char s_text[kDecodeOutCapacity];
static char s_json[kDecodeOutCapacity];

// Decodes the input as a store value and as a PE image, and checks the JSON.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"MibStats", "SoftwareRevisions", "OSInformation", "TrapData",
                                       "AppError", "CriticalSoftwareUpdateData", "AgentsVer", "ApliMisc",
                                       "CPUUsage000", "FileSystem000", "MibStatusArray", "ClientTable000",
                                       "ClientModTime", "SoftwareRunning000"};
  if (size == 0) return 0;
  const char* name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  const uint8_t* value = data + 1;
  size_t valueSize = size - 1;
  OutText text, json;
  OutInit(&text, s_text, sizeof s_text);
  OutInit(&json, s_json, sizeof s_json);
  int result = DecodeStoredValue(name, value, valueSize, &text, &json);
  if (result == kDecodeUnknown) DescribeUnknownValue(data[0], value, valueSize, &text, &json);
  if (text.truncated || json.truncated) abort();
  JsonValue tree;
  if (!JsonParser::Parse(std::string(json.data, json.length), &tree)) abort();

  PeSectionInfo info;
  FindPeSection(data, size, "hostdata", &info);
  PeImageSize(data, size);
  PeExportsName(data, size, "SubServiceControl");
  return 0;
}
