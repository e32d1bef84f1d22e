// The memory of client files that pickup examined and could not take: a
// file read whole without a usable computer name, one that cannot be deleted, one
// larger than any client file, one whose name the agent cannot use. Each is
// kept by its name, size and last write time, and is not examined again
// until one of them changes or it leaves the drop directory, so that what
// waits there unusable costs no pass its budget. The memory holds a fixed
// number of files and takes no heap. No Windows header, so that this builds
// natively as well.
#ifndef TVX_REFUSEDFILES_H
#define TVX_REFUSEDFILES_H

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
  // Files the memory holds at most; more refused files than this are
  // examined again when the pickup's turn comes round to them.
  kRefusedFilesKept = 2048,
  // Room of a remembered name, the terminating NUL included (a listing's
  // file name).
  kRefusedNameChars = 260,
  // A client file is a few hundred bytes; one larger than this is refused
  // from its listed size, without being read.
  kClientFileMaxBytes = 8192,
};

// Why a file was refused: the detail of its one report.
enum : uint32_t {
  kRefusedNoName = 1,       // read whole: no "ComputerName", an empty one or "Unknown"
  kRefusedUndeletable = 2,  // its row was stored, and the file cannot be deleted
  kRefusedTooLarge = 3,     // larger than kClientFileMaxBytes
  kRefusedBadName = 4,      // a name the agent cannot open or cannot take whole
  kRefusedMemoryFull = 5,   // refused, and the memory holds kRefusedFilesKept files already
};

// True when a file of this name, size and write time is remembered as
// refused; it then counts as seen in this pass. A remembered file of the
// same name whose size or time differ has changed: it is forgotten, and
// false is returned, so that it is examined again.
bool IsRefusedClientFile(const char* name, uint64_t size, uint64_t writeTime);

// Remembers a refused file as seen in this pass. False when the memory is
// full (or the name does not fit, which a listing's name always does).
bool RememberRefusedClientFile(const char* name, uint64_t size, uint64_t writeTime);

// Ends a pass's walk over the listing. After a walk over the whole listing
// the files not seen in it have left the directory and are forgotten; after
// a walk cut short every file is kept.
void EndRefusedFilesPass(bool listedWhole);

// Files remembered now.
uint32_t RefusedClientFileCount(void);

// Forgets every file, as when the library is loaded.
void ForgetRefusedClientFiles(void);

// True for a listed file name that pickup can open and use: not empty, no
// control character (a line feed among them), and none of the characters
// that a file name cannot hold, '?' among them, which stands for a
// character the ANSI code page lacks.
bool IsUsableClientFileName(const char* name, size_t length);

#endif
