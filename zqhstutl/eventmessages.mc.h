// Input of the message-table generator (cmake/event-messages.cmake): the
// preprocessor writes every event of the list between two markers, which the
// generator turns into the message compiler's source.
#include "contract/events.h"

#define TVX_MC_ENTRY(name, code, severity, type, detail, message) tvxmc_begin name code severity message tvxmc_end
TVX_EVENTS(TVX_MC_ENTRY)
