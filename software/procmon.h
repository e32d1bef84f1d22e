// The outside input of the process traps, taken apart without any Windows
// header (so that it also builds natively): the data of the "ProcMon"
// setting and the meaning of its monitor flags, the string table block
// that holds the trap texts, and the formatting of a trap text from its
// resource string and an image name.
// Every walk is bounded by the size of its input.
#ifndef TVX_SOFTWARE_PROCMON_H
#define TVX_SOFTWARE_PROCMON_H

#include <stddef.h>
#include <stdint.h>

// Called for each entry of "ProcMon" in the order of the setting: the flag
// byte and the image name, lower-cased, cut at 776 characters and
// NUL-terminated. Returns 0 to stop the walk.
typedef int (*ProcMonVisitor)(uint8_t flags, const char* name, void* context);

// Walks the size bytes of "ProcMon": NUL-terminated strings up to the first
// empty one, or up to the end of the data when the closing empty string or
// the last NUL is missing. An entry of its flag character alone stands for
// "System" (lower-cased like every name). Returns the number of entries
// handed to visit.
uint32_t WalkProcMonData(const uint8_t* data, size_t size, ProcMonVisitor visit, void* context);

// The traps that monitor flags ask for: kMonitorStartTrap, kMonitorStopTrap,
// both OR-ed together, or 0. Only the low four bits choose: 1 start, 2
// stop, 3 both; any other value asks for none.
uint8_t MonitorTrapsAsked(uint8_t flags);

// The flags of a name that "ProcMon" lists again, merged by what they mean
// rather than bit by bit (OR-ing the characters "1" and "4" would give "5",
// which asks for no trap): the result asks for the start trap when either
// does and for the stop trap when either does, keeping the upper bits of
// had. When neither asks for a trap, the first of the two that keeps its
// row while the program does not run (a bit of 0x8F) is the result, else
// had.
uint8_t MergeMonitorFlags(uint8_t had, uint8_t listed);

// Copies string index (0 to 15) of a string table resource block (16
// counted UTF-16LE strings) into buffer as an 8-bit string, at most
// size - 1 characters and NUL-terminated; characters outside ASCII become
// '?'. Returns the length copied, 0 when the block is too short or the
// string is empty.
size_t CopyStringFromBlock(const uint8_t* block, size_t blockSize, uint32_t index, char* buffer,
                           size_t size);

// Formats a trap text into out (outSize bytes, NUL included): the format
// with its first "%s" replaced by name and "%%" by "%"; every other
// character, and any other '%' sequence, is copied as it stands. format and
// name are read up to their NUL or formatMax and nameMax bytes. The text is
// cut at outSize - 1 characters. Returns its length.
size_t FormatTrapText(char* out, size_t outSize, const char* format, size_t formatMax,
                      const char* name, size_t nameMax);

#endif
