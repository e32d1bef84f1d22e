// The persistent client table below "TarvexPermanent": its ordinary
// (non-volatile) keys, made at start, a row added or updated by its GUID,
// rows removed by computer name, and the "ClientModTime" stamp. The client
// count lives in the shared section, so that the worker's process and the
// process that serves set requests see the same number; each writer is
// handed that word.
#ifndef TVX_CLIENTTABLE_H
#define TVX_CLIENTTABLE_H

#include <windows.h>
#include <stdint.h>

#include "contract/clients.h"

// Opens the Clients and Table keys, creating what is missing, sets the count
// from the rows in the table and stamps "ClientModTime". Returns 0, or the
// error of creating the Table key.
uint32_t CreateClientKeys(volatile uint32_t* clientCount);

// Adds the row, or replaces the row with the same GUID in place; sets the
// row's index field. Returns 0 or a registry error.
uint32_t StoreClientRow(ClientRow* row, volatile uint32_t* clientCount);

// Removes every row whose computer name equals name without regard to case
// and writes the remaining rows again from index 0. Returns 0, 8 (out of
// memory) or a registry error.
uint32_t RemoveClient(const char* name, volatile uint32_t* clientCount);

// Writes "ClientModTime" for now below the Clients key; failures are silent.
void StoreClientModTime(uint32_t clientCount);

// The stamp for a UTC time, or all zero when the table has no rows.
void FillClientModTime(ClientModTimeRecord* record, const SYSTEMTIME* utc, uint32_t clientCount);

#endif
