// Walk of the "ProcMon" data, the string table block and the trap text
// formatting.
#include "software/procmon.h"

#include <string.h>

#include "contract/software.h"
#include "software/tasknames.h"

// Decodes packed monitor entries, merges their trap flags, and builds trap text from string
// resources. The walk hands each entry's flags and name, passed through LowerTaskName, to the
// visitor until it returns false, and counts that last entry too. The name lives in a local
// buffer, so a visitor must copy what it keeps.
uint32_t WalkProcMonData(const uint8_t* data, size_t size, ProcMonVisitor visit, void* context) {
  if (data == NULL) return 0;
  const uint8_t* at = data;
  const uint8_t* end = data + size;
  uint32_t entries = 0;
  // A zero where a flag byte is due ends the data: 01 'a' 00 02 00 00 gives "a", then the default
  // name, and returns 2.
  while (at < end && *at != 0) {
    uint8_t flags = *at++;
    const uint8_t* stop = (const uint8_t*)memchr(at, 0, (size_t)(end - at));
    if (stop == NULL) stop = end;  // the last string lacks its NUL
    size_t length = (size_t)(stop - at);

    char name[kProcMonNameMax + 1];
    if (length == 0) {
      memcpy(name, TVX_PROCMON_DEFAULT_NAME, sizeof TVX_PROCMON_DEFAULT_NAME);
    } else {
      // Only the copy is cut; stop still marks the full name's end, so the next entry is found
      // correctly.
      if (length > kProcMonNameMax) length = kProcMonNameMax;
      memcpy(name, at, length);
      name[length] = 0;
    }
    LowerTaskName(name, sizeof name);
    entries++;
    if (!visit(flags, name, context)) break;
    at = stop < end ? stop + 1 : end;
  }
  return entries;
}

uint8_t MonitorTrapsAsked(uint8_t flags) {
  switch (flags & kMonitorTrapMask) {
    case kMonitorStartTrap: return kMonitorStartTrap;
    case kMonitorStopTrap: return kMonitorStopTrap;
    case kMonitorBothTraps: return kMonitorStartTrap | kMonitorStopTrap;
    default: return 0;
  }
}

// Requested traps add up, while the other bits stay those of had. With no trap on either side,
// listed replaces had only if it alone has a keep bit.
uint8_t MergeMonitorFlags(uint8_t had, uint8_t listed) {
  uint8_t traps = MonitorTrapsAsked(had) | MonitorTrapsAsked(listed);
  if (traps != 0) return (uint8_t)((had & ~kMonitorTrapMask) | traps);
  if ((had & kMonitorKeepMask) == 0 && (listed & kMonitorKeepMask) != 0) return listed;
  return had;
}

// A string table block holds 16 strings, each a 16-bit length followed by
// that many UTF-16LE characters.
size_t CopyStringFromBlock(const uint8_t* block, size_t blockSize, uint32_t index, char* buffer,
                           size_t size) {
  if (size == 0) return 0;
  buffer[0] = 0;
  if (block == NULL || index > 15) return 0;
  size_t at = 0;
  for (uint32_t i = 0;; i++) {
    if (at > blockSize || blockSize - at < 2) return 0;
    size_t length = (size_t)block[at] | ((size_t)block[at + 1] << 8);
    at += 2;
    // Halving the remaining bytes avoids overflow: 5 bytes left hold 2 characters, so a length of
    // 3 returns 0.
    if (length > (blockSize - at) / 2) return 0;
    if (i == index) {
      size_t n = 0;
      for (; n < length && n + 1 < size; n++) {
        unsigned c = (unsigned)block[at + 2 * n] | ((unsigned)block[at + 2 * n + 1] << 8);
        // Each 16-bit unit yields one byte, so a surrogate pair becomes two question marks.
        buffer[n] = c != 0 && c < 0x80 ? (char)c : '?';
      }
      buffer[n] = 0;
      return n;
    }
    at += 2 * length;
  }
}

// Only the first %s takes the name: "%s: 100%% %s" with "a" gives "a: 100% %s". Output is cut to
// outSize - 1 characters and always terminated unless outSize is 0.
size_t FormatTrapText(char* out, size_t outSize, const char* format, size_t formatMax,
                      const char* name, size_t nameMax) {
  if (outSize == 0) return 0;
  size_t n = 0;
  size_t room = outSize - 1;
  bool nameDone = false;
  for (size_t i = 0; i < formatMax && format[i] != 0 && n < room; i++) {
    char c = format[i];
    if (c == '%' && i + 1 < formatMax && format[i + 1] == '%') {
      out[n++] = '%';
      i++;
    } else if (c == '%' && !nameDone && i + 1 < formatMax && format[i + 1] == 's') {
      for (size_t k = 0; k < nameMax && name[k] != 0 && n < room; k++) out[n++] = name[k];
      nameDone = true;
      i++;
    } else {
      out[n++] = c;
    }
  }
  out[n] = 0;
  return n;
}
