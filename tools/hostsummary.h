// The agent host's summary of the store, and the clock text of its messages.
#ifndef TVX_HOSTSUMMARY_H
#define TVX_HOSTSUMMARY_H

#include <windows.h>
#include <stdint.h>

// The local time as hh:mm:ss, offset by aheadMs from now.
void ClockText(char out[16], ULONGLONG aheadMs);

// Prints what the store holds now under the heading "--- Store <title>",
// with the instance's SharedState when state is not null.
void PrintSummary(const char* title, volatile uint32_t* state);

#endif
