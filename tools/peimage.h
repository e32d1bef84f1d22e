// Walks the headers of a PE image that is mapped as the loader maps it (an
// RVA is an offset from the image base): its size, its section headers and
// its export names. Every read is checked against the given image size, so a
// short or broken header is never read past its end. This header includes no
// Windows header.
#ifndef TVX_PEIMAGE_H
#define TVX_PEIMAGE_H

#include <stddef.h>
#include <stdint.h>

// Section characteristics (winnt.h IMAGE_SCN_*).
enum : uint32_t {
  kPeSectionShared = 0x10000000u,
  kPeSectionExecute = 0x20000000u,
  kPeSectionRead = 0x40000000u,
  kPeSectionWrite = 0x80000000u,
};

struct PeSectionInfo {
  char name[9];             // up to 8 characters, NUL-terminated
  uint32_t virtualAddress;  // RVA of the section
  uint32_t virtualSize;
  uint32_t rawSize;
  uint32_t characteristics;
};

// SizeOfImage of the optional header, or 0 when the headers within the
// first size bytes are not those of a PE image.
uint32_t PeImageSize(const uint8_t* image, size_t size);

// Finds the section named name (at most 8 characters). Returns 1 and fills
// info, or 0 when the headers are broken or there is no such section.
int FindPeSection(const uint8_t* image, size_t size, const char* name, PeSectionInfo* info);

// Calls visit for every name of the export directory, in the directory's
// order, until visit returns non-zero. Returns the number of names visited,
// or -1 when the headers or the directory are broken.
typedef int (*PeExportVisitor)(const char* name, void* context);
int VisitPeExports(const uint8_t* image, size_t size, PeExportVisitor visit, void* context);

// 1 when the export directory holds name (compared exactly), else 0.
int PeExportsName(const uint8_t* image, size_t size, const char* name);

#endif
