// Client inventory: management clients make themselves known by leaving an
// INI file in a drop directory on this server. Each refresh pass takes every
// such file, stores it as a row of the persistent client table and deletes
// it. Pickup is on only when the "ClientIni" setting exists.
#ifndef TVX_CLIENTS_H
#define TVX_CLIENTS_H

#include <stdint.h>

#include "contract/clients.h"

enum : uint32_t { kClientPathChars = 260 };

// Fills directory (kClientPathChars bytes) with the drop directory: the
// "DestinationDirectory" of "TVXCLNT.INI" in the NETLOGON share, else the
// expanded default directory. Returns false only when the default does not
// expand within the buffer; directory is then empty.
bool FindClientDirectory(char* directory);

// Takes every client file of the drop directory into the client table,
// whose row count is clientCount (the shared section's word). Reports only a
// settings key that does not open; always returns 0, so client pickup never
// ends a pass.
uint32_t CollectClients(volatile uint32_t* clientCount);

// Forgets which bad "DefaultClientCommunity" was last reported, as when the
// library is loaded. For tests only.
void ResetClientCommunityReport(void);

#endif
