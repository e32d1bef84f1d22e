// What the event list says of each code beyond its message: the type of
// the event log entry a report at error level makes, and what the detail
// number is, so that every reporter writes the detail the same way, with
// the system's text of a Windows error or the name of a registry type.
// Standard headers only: the caller looks the system's text up itself.
#ifndef TVX_EVENTDETAIL_H
#define TVX_EVENTDETAIL_H

#include <stddef.h>
#include <stdint.h>

// The event log entry of a report at error level (EVENTLOG_ERROR_TYPE,
// EVENTLOG_WARNING_TYPE, EVENTLOG_INFORMATION_TYPE).
enum EventEntryType : uint32_t {
  kEventEntryError,
  kEventEntryWarning,
  kEventEntryInformation,
};

// What a report's detail number is (the detail column of TVX_EVENTS).
enum EventDetailKind : uint32_t {
  kEventDetailNumber,    // a count, an id, a state: the number alone
  kEventDetailWinError,  // a Windows or registry error: its system text follows
  kEventDetailWait,      // a wait result, or a Windows error of a failed wait
  kEventDetailRegType,   // a registry value type: its name follows
};

// The entry type of a report of code at error level; kEventEntryError for
// a code the list does not hold.
EventEntryType EventEntryTypeOf(uint32_t code);

// What the detail of a report of code is; kEventDetailNumber for a code
// the list does not hold.
EventDetailKind EventDetailKindOf(uint32_t code);

// Whether the detail of a report of code is looked up as a Windows error:
// a WinError detail other than 0, and a Wait detail that is no wait result.
int EventDetailIsSystemError(uint32_t code, uint32_t detail);

// Writes the detail as the message's %3 reads it: "decimal (0xHEX)", and
// for the kinds that have one ": " and its meaning: systemText (the
// system's text for the error, without its line end; null or empty when
// the system has none: the number stands alone), the meaning of a wait
// result, or the name of a registry type. Always NUL-terminated; cut to
// size.
void FormatEventDetail(uint32_t code, uint32_t detail, const char* systemText, char* out, size_t size);

#endif
