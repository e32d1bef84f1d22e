// libFuzzer target for the SMBIOS walker: the input is a raw 'RSMB' block
// (header and table). Every structure found must lie whole inside the table;
// AddressSanitizer catches any read past the input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "zqhstutl/smbios_walk.h"

// Walks the input for every structure type and checks what comes back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  if (!SmbiosTableBounds(data, size, &begin, &end)) return 0;
  SmbiosCountStructures(begin, end);
  for (int type = 0; type < 256; type++) {
    const uint8_t* p = SmbiosFindStructure(begin, end, (uint8_t)type, 0);
    if (p == nullptr) continue;
    size_t whole = SmbiosStructureSize(p, end);
    if (p[0] != type || p[1] < SMBIOS_STRUCT_HEADER_SIZE || whole == 0 || p + whole > end) abort();
  }
  return 0;
}
