// The entry type and detail kind of each listed event code, and the detail
// as a report writes it; see eventdetail.h.
#include "contract/eventdetail.h"

#include <stdio.h>
#include <string.h>

#include "contract/events.h"

// One listed code with what its columns say.
struct EventTraits {
  uint32_t code;
  EventEntryType type;
  EventDetailKind detail;
};

#define TVX_EVENT_TRAITS_ENTRY(name, code, severity, type, detail, message) \
  {code, kEventEntry##type, kEventDetail##detail},
static const EventTraits kEventTraits[] = {TVX_EVENTS(TVX_EVENT_TRAITS_ENTRY)};
#undef TVX_EVENT_TRAITS_ENTRY

// The listed traits of code, or null.
static const EventTraits* FindEventTraits(uint32_t code) {
  for (const EventTraits& t : kEventTraits)
    if (t.code == code) return &t;
  return NULL;
}

EventEntryType EventEntryTypeOf(uint32_t code) {
  const EventTraits* t = FindEventTraits(code);
  return t != NULL ? t->type : kEventEntryError;
}

EventDetailKind EventDetailKindOf(uint32_t code) {
  const EventTraits* t = FindEventTraits(code);
  return t != NULL ? t->detail : kEventDetailNumber;
}

// The wait results of WaitForSingleObject that are no error.
enum : uint32_t {
  kWaitAbandoned = 0x80,
  kWaitTimeout = 0x102,
  kWaitFailed = 0xFFFFFFFFu,
};

// What a wait result means, or null when it is none of the wait results.
static const char* WaitMeaning(uint32_t detail) {
  switch (detail) {
    case kWaitAbandoned: return "the object was abandoned by a thread that ended while it held it";
    case kWaitTimeout: return "the wait timed out";
    case kWaitFailed: return "the wait failed";
    default: return NULL;
  }
}

// The name of a registry value type, or null for a number that is none.
static const char* RegistryTypeText(uint32_t type) {
  static const char* const kNames[] = {
      "REG_NONE",      "REG_SZ",   "REG_EXPAND_SZ",       "REG_BINARY",
      "REG_DWORD",     "REG_DWORD_BIG_ENDIAN", "REG_LINK", "REG_MULTI_SZ",
      "REG_RESOURCE_LIST", "REG_FULL_RESOURCE_DESCRIPTOR", "REG_RESOURCE_REQUIREMENTS_LIST", "REG_QWORD",
  };
  return type < sizeof kNames / sizeof kNames[0] ? kNames[type] : NULL;
}

int EventDetailIsSystemError(uint32_t code, uint32_t detail) {
  EventDetailKind kind = EventDetailKindOf(code);
  if (kind == kEventDetailWinError) return detail != 0;
  if (kind == kEventDetailWait) return detail != 0 && WaitMeaning(detail) == NULL;
  return 0;
}

void FormatEventDetail(uint32_t code, uint32_t detail, const char* systemText, char* out, size_t size) {
  if (size == 0) return;
  const char* meaning = NULL;
  switch (EventDetailKindOf(code)) {
    case kEventDetailWinError: meaning = systemText; break;
    case kEventDetailWait: meaning = WaitMeaning(detail) != NULL ? WaitMeaning(detail) : systemText; break;
    case kEventDetailRegType: meaning = RegistryTypeText(detail) != NULL ? RegistryTypeText(detail) : "no registry type"; break;
    case kEventDetailNumber: break;
  }
  if (!EventDetailIsSystemError(code, detail) && meaning == systemText) meaning = NULL;
  if (meaning != NULL && meaning[0] != 0)
    snprintf(out, size, "%u (0x%08X): %s", (unsigned)detail, (unsigned)detail, meaning);
  else
    snprintf(out, size, "%u (0x%08X)", (unsigned)detail, (unsigned)detail);
}
