// The running-software monitor: the table of the programs that run on the
// host, one row per distinct lower-cased image name in name order, merged
// from the utility library's task list in every timed pass; and the start
// and stop traps of the programs that the "ProcMon" setting monitors, whose
// rows stay in the table while they do not run.
#ifndef TVX_SOFTWARE_H
#define TVX_SOFTWARE_H

#include <stdint.h>

#include "contract/software.h"
#include "software/tasknames.h"

// ---- Running software table -------------------------------------------------

// Fetches the task list, lower-cases its names in place, sorts them as
// narrow keys (SortTaskKeys) and merges them into the list in one walk:
// new programs get a node, running ones state 1, programs gone
// state 2 when monitored and no node otherwise. Then stores the rows and
// checks their traps. Returns 0 (also when the task list cannot be had: the
// list is then left alone), or 0x84350800 when a node or the merge's block
// of sort keys could not be allocated: the list stays consistent and
// nothing is stored in this pass (without the keys the list is left alone,
// its rows keeping their numbers). A pass that stores no rows after a merge
// (a node's allocation failure, or a table key that
// cannot be made again) leaves every node unnumbered, and the next merge
// keeps the previous state of such a node, the state of its last stored
// row: the start or stop seen meanwhile raises its trap in the next pass
// that stores the rows.
uint32_t CollectRunningSoftware(SoftwareNode** list);

// Frees every node of the list and leaves it empty; releases the merge's
// block of sort keys, kept from pass to pass, too.
void FreeSoftwareList(SoftwareNode** list);

// The heap blocks that the merge keeps from pass to pass beside the list:
// 1 while it holds its block of sort keys, else 0.
uint32_t SoftwareKeptBlocks(void);

// ---- Process start and stop traps -----------------------------------------------

// Makes the monitored entries of "ProcMon" the list (at every start): names
// lower-cased, in ascending byte order, one entry per name whose flags ask
// for every trap that any of its duplicates asks for, all in state 0. A
// missing or unreadable setting gives an empty list. Always returns 0.
uint32_t LoadProcessMonitorSettings(SoftwareNode** list);

// Raises the start or stop trap of a stored row when its program changed
// state in this pass and its monitor flags ask for that trap: writes the
// text as "TrapData" under the SoftwareRunningTrap key, then pauses the
// worker for one second.
void CheckProcessTrap(const SoftwareRunningRecord* record);

// Puts the trailing-space toggle of the trap texts back to its value at
// load, as if the library had just been loaded. For tests of load-time
// behaviour only; the library itself never calls it.
void ResetProcessTrapState(void);

#endif
