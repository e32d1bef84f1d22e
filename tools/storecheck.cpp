// The health check's facts, read from the registry and the shared section.
#include "tools/storecheck.h"

#include <stdio.h>
#include <string.h>

#include "contract/keytable.h"
#include "contract/records.h"
#include "contract/storecatalog.h"
#include "tools/agentdll.h"
#include "tools/storedecode.h"
#include "tools/storemetrics.h"
#include "tools/stampcheck.h"
#include "tools/storeread.h"

enum : uint32_t { kCheckReadAttempts = 4 };  // reads of a row table the agent rewrote meanwhile

// Decodes a value of the key keyIndex where the catalogue places it.
// Returns 0 for any other value or size.
static int DecodeInKey(uint32_t keyIndex, const StoreValue* value, DecodedRecord* record) {
  uint32_t row = 0;
  const RecordDesc* desc = FindRecordDescInKey(keyIndex, value->name, &row);
  if (desc == NULL || !DecodeRecord(desc, value->data, value->size, record)) return 0;
  record->row = row;
  return 1;
}

// One row of "FileSystem": keeps the volume used the most, by share.
static void VisitVolume(const StoreValue* value, void* context) {
  HealthFacts* f = (HealthFacts*)context;
  DecodedRecord r;
  if (!DecodeInKey(kKeyFileSystem, value, &r)) return;
  const FieldValue& total = r.fields[kVolumeTotalMb];
  const FieldValue& used = r.fields[kVolumeUsedMb];
  if (!total.filled || !used.filled || total.number == 0) return;
  // used / total above the fullest so far, compared without division.
  if (f->volumes == 0 || (uint64_t)used.number * f->fullestTotalMb > f->fullestUsedMb * (uint64_t)total.number) {
    const FieldValue& d = r.fields[kVolumeDescription];
    size_t n = d.length >= 2 && d.bytes[1] == ':' ? 2 : 0;
    memcpy(f->fullestVolume, d.bytes, n);
    f->fullestVolume[n] = 0;
    f->fullestUsedMb = used.number;
    f->fullestTotalMb = total.number;
  }
  f->volumes++;
}

// One row of "CPUUsage": keeps the highest 5-minute figure.
static void VisitProcessor(const StoreValue* value, void* context) {
  HealthFacts* f = (HealthFacts*)context;
  DecodedRecord r;
  if (!DecodeInKey(kKeyCpuUsage, value, &r) || !r.fields[kCpuBusy5].filled) return;
  if (f->processors == 0 || r.fields[kCpuBusy5].number > f->busiestPercent) {
    f->busiestPercent = r.fields[kCpuBusy5].number;
    f->busiestProcessor = r.fields[kCpuProcessor].number;
  }
  f->processors++;
}

// Walks a row table into the facts, again from the start when the key
// changed while it was read; the figures of the last walk stay.
static void WalkRows(uint32_t keyIndex, StoreValueVisit visit, HealthFacts* facts, uint32_t* count) {
  for (uint32_t attempt = 0; attempt < kCheckReadAttempts; attempt++) {
    HKEY key;
    *count = 0;
    if (OpenStoreKey(KeyTable[keyIndex], &key) != ERROR_SUCCESS) return;
    LONG walked = ForEachStoreValue(key, visit, facts);
    RegCloseKey(key);
    if (walked == ERROR_SUCCESS) return;
  }
}

// Reads one fixed record of the key keyIndex. Returns 0 when it is
// missing or of another size; value is then freed.
static int ReadRecord(uint32_t keyIndex, const char* name, StoreValue* value, DecodedRecord* record) {
  if (ReadStoreValue(KeyTable[keyIndex], name, value) != ERROR_SUCCESS) return 0;
  if (DecodeInKey(keyIndex, value, record)) return 1;
  FreeStoreValue(value);
  return 0;
}

// Opens the host key first: without it there is nothing more to read.
void GatherHealthFacts(volatile uint32_t* state, int64_t nowSeconds, HealthFacts* f) {
  memset(f, 0, sizeof *f);
  f->nowSeconds = nowSeconds;
  // The last pass and the state from the pass stamp: the word of the
  // shared section stands for a live agent only while the process that the
  // stamp names runs.
  PassStampRecord stamp;
  LONG stampStatus;
  int verdict = ReadPassStamp(NULL, &stamp, &stampStatus);
  if (state != NULL) {
    int process;
    f->stateKnown = 1;
    f->state = CheckedAgentState(*state, verdict, &stamp, &process);
  }
  HKEY host;
  LONG status = OpenStoreKey(KeyTable[kKeyHost], &host);
  if (status != ERROR_SUCCESS) {
    f->store = status == ERROR_FILE_NOT_FOUND ? kStoreMissing : kStoreUnreadable;
    f->storeError = status;
    return;
  }
  RegCloseKey(host);
  f->store = kStorePresent;
  StoreValue value;
  DecodedRecord r;
  if (ReadRecord(kKeyHost, "MibStats", &value, &r)) {
    f->intervalKnown = 1;
    f->intervalEndless = !PassSpacingSeconds(r.fields[kMibStatsInterval].number, &f->intervalSeconds);
    FreeStoreValue(&value);
  }
  if (ReadRecord(kKeyMibStatusArray, "MibStatusArray", &value, &r)) {
    f->conditionKnown = 1;
    f->condition = r.fields[kMibArrayCondition].number;
    FreeStoreValue(&value);
  }
  f->lastPassKnown = verdict == kStampTrusted && stamp.lastWholeEnded != 0;
  if (f->lastPassKnown) f->lastPassSeconds = FileTimeToUnixSeconds(stamp.lastWholeEnded);
  WalkRows(kKeyFileSystem, VisitVolume, f, &f->volumes);
  WalkRows(kKeyCpuUsage, VisitProcessor, f, &f->processors);
}

// Seconds since 1970 UTC now.
static int64_t NowUnixSeconds(void) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
  const uint64_t kUnixEpoch = 116444736000000000ull;  // 1970-01-01 in 100 ns since 1601
  return t > kUnixEpoch ? (int64_t)((t - kUnixEpoch) / 10000000ull) : 0;
}

// One check, start to end: the state, the facts, the verdict, the line.
int RunHealthCheck(const char* dllPath) {
  HMODULE module = LoadAgentDll(dllPath);
  volatile uint32_t* state = module != NULL ? FindSharedState(module) : NULL;
  HealthFacts facts;
  GatherHealthFacts(state, NowUnixSeconds(), &facts);
  char buffer[2048];
  OutText line;
  OutInit(&line, buffer, sizeof buffer);
  HealthStatus status = JudgeHealth(&facts, &line);
  fwrite(line.data, 1, line.length, stdout);
  fflush(stdout);
  if (module != NULL) FreeLibrary(module);
  return status;
}
