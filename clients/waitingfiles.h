// The memory of client files that wait in the drop directory: for each file
// pickup has listed and not yet examined to an end, the pass in which it was
// first listed. Each pass examines the waiting files oldest first (in the
// order of that pass, and within one pass in the listing's order), so that
// files that arrive later, however many and wherever they sort, never go
// ahead of one that was waiting already. A file is known by a hash of its
// name, keyed afresh each time the library is loaded; the memory holds a
// fixed number of files and takes no heap. No Windows header, so that this
// builds natively as well.
#ifndef TVX_WAITINGFILES_H
#define TVX_WAITINGFILES_H

#include <stdint.h>

enum : uint32_t {
  // Files the memory holds at most; a file listed while it is full counts
  // as the newest of all (kWaitingNewest) until there is room.
  kWaitingFilesKept = 8192,
};

// The pass of a file the memory cannot hold.
enum : uint32_t { kWaitingNewest = UINT32_MAX };

// Keys the names' hashes of this load of the library with a value the
// caller takes from something that differs between loads (a tick count);
// only while the memory holds no file.
void KeyWaitingFiles(uint64_t key);

// The pass now running (counted from 1 since the library was loaded).
uint32_t WaitingPass(void);

// The pass in which the file of this name was first listed, taking it into
// the memory as listed now when it is new; it counts as seen in this pass.
// kWaitingNewest when the memory is full.
uint32_t WaitingSince(const char* name);

// Forgets a file whose examination came to an end (taken, or remembered as
// refused).
void ForgetWaitingFile(const char* name);

// Puts a file that could not be examined to an end now (it could not be
// read) behind every file waiting now: as first listed in the next pass.
void RequeueWaitingFile(const char* name);

// Ends a pass. After a walk over the whole listing the files not seen in
// it have left the directory and are forgotten; the next pass begins.
void EndWaitingPass(bool listedWhole);

// Files remembered now.
uint32_t WaitingFileCount(void);

// Forgets every file and starts counting passes again, as when the library
// is loaded.
void ForgetWaitingFiles(void);

#endif
