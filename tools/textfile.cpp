// The metrics text file: a fresh temporary file, flushed, moved over the
// old one.
#include "tools/textfile.h"

#include <stdint.h>
#include <stdio.h>

const TextFileCalls kSystemTextFileCalls = {CreateFileA, WriteFile, FlushFileBuffers, MoveFileExA, DeleteFileA};

// The system's text for an error, without its line end.
static void ErrorText(DWORD error, char* out, size_t size) {
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0, out,
                           (DWORD)size, NULL);
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == '\r' || out[n - 1] == ' ' || out[n - 1] == '.')) out[--n] = 0;
  if (n == 0) snprintf(out, size, "error %lu", (unsigned long)error);
}

// Creates a fresh temporary file beside path, named path + ".PID-TICK-N.tmp"
// (the collectors read only names that end in ".prom"), with CREATE_NEW and
// without following a reparse point: whatever already has that name (a file
// or a link another process planted) is never opened nor written, and the
// next name is tried. Returns the handle, its name in temp, or
// INVALID_HANDLE_VALUE with the last error set.
static HANDLE CreateFreshTempFile(const TextFileCalls* calls, const char* path, char* temp, size_t tempSize) {
  static uint32_t s_serial;
  DWORD error = ERROR_FILE_EXISTS;
  for (uint32_t attempt = 0; attempt < kTextFileTempNameAttempts; attempt++) {
    if (snprintf(temp, tempSize, "%s.%lu-%llx-%u.tmp", path, (unsigned long)GetCurrentProcessId(),
                 (unsigned long long)GetTickCount64(), (unsigned)s_serial++) >= (int)tempSize) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      return INVALID_HANDLE_VALUE;
    }
    HANDLE file = calls->createFileA(temp, GENERIC_WRITE, 0, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file != INVALID_HANDLE_VALUE) return file;
    error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// See textfile.h; path is DIR\name.
int WriteTextFile(const TextFileCalls* calls, const char* dir, const char* name, const OutText* data, char* why,
                  size_t whySize) {
  char path[MAX_PATH], temp[MAX_PATH];
  size_t n = strlen(dir);
  const char* sep = n > 0 && (dir[n - 1] == '\\' || dir[n - 1] == '/') ? "" : "\\";
  if (snprintf(path, sizeof path, "%s%s%s", dir, sep, name) >= (int)sizeof path) {
    snprintf(why, whySize, "the folder's path is too long");
    return 0;
  }
  char text[256];
  HANDLE file = CreateFreshTempFile(calls, path, temp, sizeof temp);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    ErrorText(error, text, sizeof text);
    snprintf(why, whySize, "a temporary file beside %s cannot be created: %s (error %lu)", path, text,
             (unsigned long)error);
    return 0;
  }
  DWORD written = 0, error = 0;
  const char* step = "written";
  if (!calls->writeFile(file, data->data, (DWORD)data->length, &written, NULL) || written != data->length) {
    error = written != data->length && GetLastError() == 0 ? ERROR_HANDLE_DISK_FULL : GetLastError();
  } else if (!calls->flushFileBuffers(file)) {
    error = GetLastError();
    step = "flushed";
  }
  CloseHandle(file);
  if (error == 0 && !calls->moveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = GetLastError();
    step = "moved over the old file";
  }
  if (error != 0) {
    calls->deleteFileA(temp);
    ErrorText(error, text, sizeof text);
    snprintf(why, whySize, "%s cannot be %s: %s (error %lu)", temp, step, text, (unsigned long)error);
    return 0;
  }
  return 1;
}
