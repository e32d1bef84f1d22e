// Bytes placed so that reading one byte past their end faults: under Windows
// (and Wine) flush against a no-access page; in the native sanitizer build
// in a heap block of exactly their size, whose end AddressSanitizer guards.
#ifndef TVX_TEST_GUARDED_H
#define TVX_TEST_GUARDED_H

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
#endif

class GuardedBytes {
 public:
  GuardedBytes(const uint8_t* bytes, size_t size) {
#if defined(_WIN32)
    const size_t page = 4096;
    size_t dataPages = (size + page - 1) / page + 1;
    base_ = (uint8_t*)VirtualAlloc(NULL, (dataPages + 1) * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    DWORD old;
    VirtualProtect(base_ + dataPages * page, page, PAGE_NOACCESS, &old);
    data_ = base_ + dataPages * page - size;
#else
    base_ = (uint8_t*)malloc(size > 0 ? size : 1);
    data_ = base_;
#endif
    if (size > 0) memcpy(data_, bytes, size);
  }
  ~GuardedBytes() {
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    free(base_);
#endif
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;
  const uint8_t* data() const { return data_; }

 private:
  uint8_t* base_;
  uint8_t* data_;
};

#endif
