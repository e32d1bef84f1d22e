// A store value read by a test, decoded by the store reader's one decoding
// (FindRecordDesc and DecodeRecord), so that the tests check the figures
// the tools show.
#ifndef TVX_TEST_DECODED_VALUE_H
#define TVX_TEST_DECODED_VALUE_H

#include <string>

#include "tools/storedecode.h"
#include "tools/storeread.h"

// Decodes a value by the catalogue entry of its name; the record points
// into the value's bytes. False for an unknown name or a wrong size.
inline bool DecodeStoreValue(const StoreValue& value, DecodedRecord* record) {
  uint32_t row = 0;
  const RecordDesc* desc = FindRecordDesc(value.name, &row);
  if (desc == nullptr || !DecodeRecord(desc, value.data, value.size, record)) return false;
  record->row = row;
  return true;
}

// A text field of a decoded record, up to its first NUL.
inline std::string FieldString(const DecodedRecord& record, uint32_t field) {
  return std::string((const char*)record.fields[field].bytes, record.fields[field].length);
}

#endif
