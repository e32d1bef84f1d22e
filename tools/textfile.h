// The metrics text file of tvxstore --textfile: written into a fresh
// temporary file beside it, flushed, then moved over the old one, so that a
// collector's scrape reads the old file or the new one, never half of one.
// The file calls come from a table, so that tests can make each step fail.
#ifndef TVX_TEXTFILE_H
#define TVX_TEXTFILE_H

#include <windows.h>

#include <stddef.h>

#include "tools/storedecode.h"

// The Windows calls the writer makes.
struct TextFileCalls {
  HANDLE(WINAPI* createFileA)(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* flushFileBuffers)(HANDLE);
  BOOL(WINAPI* moveFileExA)(LPCSTR, LPCSTR, DWORD);
  BOOL(WINAPI* deleteFileA)(LPCSTR);
};

// The system's own calls.
extern const TextFileCalls kSystemTextFileCalls;

// How many temporary names are tried before the write gives up.
enum : unsigned { kTextFileTempNameAttempts = 16 };

// Writes data to DIR\name: into a fresh temporary file of its own first (a
// name ending in ".tmp", which the collectors skip), flushed, then moved
// over the old file. Nothing that was there before is opened: a file or
// link planted at a temporary name is left alone and the next name tried,
// and a link planted at the target is replaced by the move, never written
// through. Returns 1 on success; 0 on failure, with the temporary file
// removed, the old file as it was, and why saying what failed.
int WriteTextFile(const TextFileCalls* calls, const char* dir, const char* name, const OutText* data, char* why,
                  size_t whySize);

#endif
