// Client inventory: management clients make themselves known by leaving an
// INI file in a drop directory on this server. Each refresh pass takes every
// such file, stores it as a row of the persistent client table and deletes
// it. Pickup is on only when the "ClientIni" setting exists.
#ifndef TVX_CLIENTS_H
#define TVX_CLIENTS_H

#include <stdint.h>

#include "contract/clients.h"

enum : uint32_t {
  kClientPathChars = 260,
  // A pass takes at most this many client files, and reads the name of at
  // most kClientFilesExaminedPerPass (files without a usable name stay in the
  // directory); the rest wait for the next pass.
  kClientFilesPerPass = 200,
  kClientFilesExaminedPerPass = 800,
};

// Fills directory (kClientPathChars bytes) with the drop directory: the
// "DestinationDirectory" of "TVXCLNT.INI" in the NETLOGON share, else the
// expanded default directory. Returns false only when the default does not
// expand within the buffer; directory is then empty.
bool FindClientDirectory(char* directory);

// Takes the client files of the drop directory into the client table, at
// most kClientFilesPerPass of them; clientCount is the shared section's word,
// put right from the table's rows. Reports only a settings key that does not
// open (once per change); always returns 0, so client pickup never ends a
// pass.
uint32_t CollectClients(volatile uint32_t* clientCount);

// Forgets which bad "DefaultClientCommunity" and which failure of the
// settings key were last reported, as when the library is loaded. For tests
// only.
void ResetClientReports(void);

#endif
