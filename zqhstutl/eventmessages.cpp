// Build-time check of the message table: the message compiler's header names
// one message per entry of the event list, and every message must carry the
// id of its event's code, which is what the event log's readers look it up by.
// A code without its message does not compile.
#include "contract/events.h"
#include "eventmessages.h"

#define TVX_EVENT_MESSAGE_CHECK(name, code, severity, type, detail, message) \
  static_assert((uint32_t)TVX_MSG_##name == (uint32_t)(name), "the message of " #name " has the id of its code");
TVX_EVENTS(TVX_EVENT_MESSAGE_CHECK)
#undef TVX_EVENT_MESSAGE_CHECK
