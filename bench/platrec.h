// Records every call that a piece of the agent makes through the platform
// table (and the utility library's own registry calls, which it routes
// through a table of its own) and makes exactly those calls again, bare,
// against the platform: the honest floor of that piece of work.
//
// Handles are numbered in the order they appear: a handle returned by a
// recorded call gets a new number; one that the work used without having
// obtained it in the recording (a predefined key, a handle of an earlier
// pass) stands for itself in the replay.
#ifndef TVX_BENCH_PLATREC_H
#define TVX_BENCH_PLATREC_H

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

// One argument as recorded: a number, a handle number, a text, or only
// whether a pointer was given.
struct RecArg {
  uint64_t value = 0;
  int handle = -1;      // number of a handle argument
  int out = -1;         // number of the handle the call returned through this argument
  bool present = false; // a pointer argument was not null
  bool isText = false;
  std::string text;     // narrow text, or the bytes of a small structure
  std::wstring wide;
};

struct RecCall {
  int kind;             // index of the platform-table entry, or a utility-library registry call
  bool nested;          // made by the utility library inside a recorded entry
  int result = -1;      // number of the handle it returned
  std::vector<RecArg> args;
};

// A recorded run of calls.
struct Recording {
  std::vector<RecCall> calls;
  std::vector<uintptr_t> raw;  // handle number -> value seen in the recording
  std::vector<bool> obtained;  // handle number -> returned by a recorded call
};

// Name of a kind: the platform-table entry's member name, or
// "zqhstutl.<call>" for the utility library's own registry calls.
const char* RecKindName(int kind);

// Calls of each kind, nested ones included, by kind name.
std::map<std::string, int> RecCounts(const Recording& recording);
// Writes one line per call of the recording to out: its kind, its text
// arguments and its numbers (a handle as #n, an out handle as ->#n).
void RecTrace(const Recording& recording, FILE* out);

// Calls that the replay makes (all but the nested ones).
int RecReplayedCount(const Recording& recording);

// Runs work once with every entry of g_plat (and the utility library's
// registry calls) recorded; the calls go on to the entries that g_plat
// held before, which the replay calls as well.
Recording RecordRun(void (*work)(void));

// The replay of one recording. Prepare makes what the calls need that the
// recording did not make (blocks the work freed that it had not
// allocated) outside the timed part; Run makes the calls; Finish releases
// what the calls left (keys, handles, blocks), again outside the timed part.
struct Replayer {
  const Recording* recording = nullptr;
  std::vector<uintptr_t> live;    // handle number -> value in this replay
  std::vector<int> liveKind;      // kind that made it, -1 for none
  std::vector<void*> spareBlocks; // blocks for frees of blocks made elsewhere
  size_t nextSpare = 0;
  int skipped = 0;                // calls that cannot be made bare (none in the passes)
};
void ReplayPrepare(Replayer* replay, const Recording* recording);
void ReplayRun(Replayer* replay);
void ReplayFinish(Replayer* replay);
// The calls of ReplayRun, each timed: adds each kind's time in
// microseconds to usByKind.
void ReplayRunTimed(Replayer* replay, std::map<std::string, double>* usByKind);

// Kinds the replay could not make again in the last replay of any
// recording, by name (printed so that a floor that lacks a call says so).
std::map<std::string, int> ReplaySkippedKinds(void);

#endif
