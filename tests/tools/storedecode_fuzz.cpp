// libFuzzer target for the tools' decoders, renderers and PE header walk.
// The first input byte picks the value name: one of the store's names, or,
// from 0xF0 up, a name taken from the input itself (up to its first NUL),
// so that unknown names and odd row names are decoded too; the rest is the
// value's bytes. Each value is decoded once and written as text, as JSON
// and as metrics: the JSON must parse, the metrics must end in a newline,
// no output may be cut, and the sanitizers catch any read past the input.
// Whole JSON documents of several values, with names of any bytes, must
// parse and give each name back.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "contract/keytable.h"
#include "jsonparse.h"
#include "tools/peimage.h"
#include "tools/storedecode.h"
#include "tools/storemetrics.h"

static char s_text[kDecodeOutCapacity];
static char s_json[kDecodeOutCapacity];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const char* const kNames[] = {"MibStats", "SoftwareRevisions", "OSInformation", "TrapData",
                                       "AppError", "CriticalSoftwareUpdateData", "AgentsVer", "ApliMisc",
                                       "CPUUsage000", "FileSystem000", "MibStatusArray", "ClientTable000",
                                       "ClientModTime", "SoftwareRunning000"};
  if (size == 0) return 0;
  char ownName[64];
  const char* name;
  const uint8_t* value = data + 1;
  size_t valueSize = size - 1;
  if (data[0] >= 0xF0) {
    size_t n = 0;
    while (n < valueSize && n + 1 < sizeof ownName && value[n] != 0) n++;
    memcpy(ownName, value, n);
    ownName[n] = 0;
    name = ownName;
    size_t used = n < valueSize ? n + 1 : n;
    value += used;
    valueSize -= used;
  } else {
    name = kNames[data[0] % (sizeof kNames / sizeof kNames[0])];
  }

  OutText text, json;
  OutInit(&text, s_text, sizeof s_text);
  OutInit(&json, s_json, sizeof s_json);
  int result = DecodeStoredValue(name, value, valueSize, &text, &json);
  if (result == kDecodeUnknown) DescribeUnknownValue(data[0], value, valueSize, &text, &json);
  if (text.truncated || json.truncated) abort();
  JsonValue tree;
  if (!JsonParser::Parse(std::string(json.data, json.length), &tree)) abort();

  // The same value decoded once and rendered into every form, from the key
  // its name belongs to and from the process trap key.
  uint32_t row = 0;
  const RecordDesc* desc = FindRecordDesc(name, &row);
  DecodedRecord record;
  if (desc != NULL && DecodeRecord(desc, value, valueSize, &record)) {
    OutInit(&text, s_text, sizeof s_text);
    for (uint32_t i = 0; i < desc->fieldCount; i++) WriteFieldText(&record, i, &text);
    StoreMetrics metrics;
    MetricsInit(&metrics, NULL);
    MetricsAddRecord(&metrics, desc->keyIndex, &record);
    MetricsAddRecord(&metrics, kKeySoftwareRunningTrap, &record);
    MetricsClientTableRead(&metrics);
    OutText out;
    OutInitGrowing(&out);
    if (!MetricsWrite(&metrics, &out) || out.length == 0 || out.data[out.length - 1] != '\n') abort();
    OutFree(&out);
    MetricsFree(&metrics);
  }

  // A whole "values" array as tvxstore --json writes it: the value in the
  // key its name belongs to, the same value planted in the host key, and a
  // value named by the input's first bytes (up to 255, as a registry name).
  {
    char rawName[256];
    size_t n = 0;
    while (n < size && n < 255 && data[n] != 0) n++;
    memcpy(rawName, data, n);
    rawName[n] = 0;
    uint32_t ownKey = desc != NULL ? desc->keyIndex : kKeyHost;
    OutText doc;
    OutInitGrowing(&doc);
    OutPuts(&doc, "{\"keys\":[{\"values\":[");
    WriteStoredValueJson(ownKey, name, data[0], value, valueSize, 1, &doc);
    WriteStoredValueJson(kKeyHost, name, data[0], value, valueSize, 0, &doc);
    WriteStoredValueJson(kKeyHost, rawName, data[0], value, valueSize, 0, &doc);
    OutPuts(&doc, "]}]}");
    if (doc.truncated) abort();
    JsonValue parsed;
    if (!JsonParser::Parse(std::string(doc.data, doc.length), &parsed)) abort();
    const JsonValue* keys = parsed.Get("keys");
    const JsonValue* values = keys != NULL && keys->items.size() == 1 ? keys->items[0].Get("values") : NULL;
    if (values == NULL || values->items.size() != 3) abort();
    const JsonValue* third = values->items[2].Get("name");
    if (third == NULL || third->text != std::string(rawName, n)) abort();
    OutFree(&doc);
  }

  PeSectionInfo info;
  FindPeSection(data, size, "hostdata", &info);
  PeImageSize(data, size);
  PeExportsName(data, size, "SubServiceControl");
  return 0;
}
