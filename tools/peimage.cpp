// PE header walk over a mapped image, every field read through a bounds check
// against the image size.
#include "tools/peimage.h"

#include <string.h>

// Offsets of the PE format (winnt.h), so this file needs no Windows header.
enum : uint32_t {
  kDosLfanew = 0x3C,              // e_lfanew in IMAGE_DOS_HEADER
  kFileHeaderSections = 4 + 2,    // NumberOfSections, after the signature
  kFileHeaderOptSize = 4 + 16,    // SizeOfOptionalHeader
  kOptionalHeader = 4 + 20,       // optional header after signature and file header
  kOptMagic = 0,
  kOptSizeOfImage = 56,
  kOpt32DirCount = 92, kOpt32Dirs = 96,     // PE32
  kOpt64DirCount = 108, kOpt64Dirs = 112,   // PE32+
  kSectionHeaderSize = 40,
  kSecVirtualSize = 8, kSecVirtualAddress = 12, kSecRawSize = 16, kSecCharacteristics = 36,
  kExportNameCount = 24, kExportNames = 32, kExportDirSize = 40,
};

// Reads a little-endian integer of width bytes at offset; 0 when it is not
// entirely inside the image.
static int ReadAt(const uint8_t* image, size_t size, uint64_t offset, unsigned width, uint32_t* value) {
  if (image == NULL || offset > size || width > size - offset) return 0;
  uint32_t v = 0;
  for (unsigned i = 0; i < width; i++) v |= (uint32_t)image[offset + i] << (8 * i);
  *value = v;
  return 1;
}

// Locates the NT headers; 1 with their offset when the signatures match.
static int FindNtHeaders(const uint8_t* image, size_t size, uint32_t* nt) {
  uint32_t mz, lfanew, pe;
  if (!ReadAt(image, size, 0, 2, &mz) || mz != 0x5A4D) return 0;
  if (!ReadAt(image, size, kDosLfanew, 4, &lfanew)) return 0;
  if (!ReadAt(image, size, lfanew, 4, &pe) || pe != 0x00004550) return 0;
  *nt = lfanew;
  return 1;
}

// SizeOfImage from the optional header of a PE32 or PE32+ image.
uint32_t PeImageSize(const uint8_t* image, size_t size) {
  uint32_t nt, magic, imageSize;
  if (!FindNtHeaders(image, size, &nt)) return 0;
  if (!ReadAt(image, size, (uint64_t)nt + kOptionalHeader + kOptMagic, 2, &magic)) return 0;
  if (magic != 0x10B && magic != 0x20B) return 0;
  if (!ReadAt(image, size, (uint64_t)nt + kOptionalHeader + kOptSizeOfImage, 4, &imageSize)) return 0;
  return imageSize;
}

// Walks the section table, each 40-byte header checked against the size.
int FindPeSection(const uint8_t* image, size_t size, const char* name, PeSectionInfo* info) {
  uint32_t nt, count, optSize;
  if (!FindNtHeaders(image, size, &nt)) return 0;
  if (!ReadAt(image, size, (uint64_t)nt + kFileHeaderSections, 2, &count)) return 0;
  if (!ReadAt(image, size, (uint64_t)nt + kFileHeaderOptSize, 2, &optSize)) return 0;
  size_t nameLength = strlen(name);
  if (nameLength > 8) return 0;
  uint64_t table = (uint64_t)nt + kOptionalHeader + optSize;
  for (uint32_t i = 0; i < count; i++) {
    uint64_t header = table + (uint64_t)i * kSectionHeaderSize;
    if (header > size || kSectionHeaderSize > size - header) return 0;
    const uint8_t* raw = image + header;
    // The name field is 8 bytes, NUL-padded only when shorter.
    if (memcmp(raw, name, nameLength) != 0) continue;
    if (nameLength < 8 && raw[nameLength] != 0) continue;
    memset(info, 0, sizeof *info);
    memcpy(info->name, raw, 8);
    ReadAt(image, size, header + kSecVirtualSize, 4, &info->virtualSize);
    ReadAt(image, size, header + kSecVirtualAddress, 4, &info->virtualAddress);
    ReadAt(image, size, header + kSecRawSize, 4, &info->rawSize);
    ReadAt(image, size, header + kSecCharacteristics, 4, &info->characteristics);
    return 1;
  }
  return 0;
}

// Walks the name table of the export directory; each name pointer and each
// name must lie inside the image, the name ending in a NUL within it.
int VisitPeExports(const uint8_t* image, size_t size, PeExportVisitor visit, void* context) {
  uint32_t nt, magic, dirCount, exportRva, exportSize, nameCount, names;
  if (!FindNtHeaders(image, size, &nt)) return -1;
  uint64_t opt = (uint64_t)nt + kOptionalHeader;
  if (!ReadAt(image, size, opt + kOptMagic, 2, &magic)) return -1;
  uint64_t countAt = magic == 0x20B ? kOpt64DirCount : kOpt32DirCount;
  uint64_t dirsAt = magic == 0x20B ? kOpt64Dirs : kOpt32Dirs;
  if (magic != 0x10B && magic != 0x20B) return -1;
  if (!ReadAt(image, size, opt + countAt, 4, &dirCount)) return -1;
  if (dirCount < 1) return 0;  // no export directory entry
  if (!ReadAt(image, size, opt + dirsAt, 4, &exportRva)) return -1;
  if (!ReadAt(image, size, opt + dirsAt + 4, 4, &exportSize)) return -1;
  if (exportRva == 0) return 0;
  if (exportSize < kExportDirSize && exportSize != 0) return -1;
  if (!ReadAt(image, size, (uint64_t)exportRva + kExportNameCount, 4, &nameCount)) return -1;
  if (!ReadAt(image, size, (uint64_t)exportRva + kExportNames, 4, &names)) return -1;
  int visited = 0;
  for (uint32_t i = 0; i < nameCount; i++) {
    uint32_t nameRva;
    if (!ReadAt(image, size, (uint64_t)names + 4ull * i, 4, &nameRva)) return -1;
    if (nameRva >= size) return -1;
    // The name must end inside the image.
    const uint8_t* text = image + nameRva;
    size_t room = size - nameRva;
    if (memchr(text, 0, room) == NULL) return -1;
    visited++;
    if (visit((const char*)text, context) != 0) break;
  }
  return visited;
}

struct ExportSearch {
  const char* name;
  int found;
};

// Visitor of PeExportsName: stops at the name searched for.
static int MatchExport(const char* name, void* context) {
  ExportSearch* search = (ExportSearch*)context;
  if (strcmp(name, search->name) == 0) search->found = 1;
  return search->found;
}

// Searches the export names for one name.
int PeExportsName(const uint8_t* image, size_t size, const char* name) {
  ExportSearch search = {name, 0};
  if (VisitPeExports(image, size, MatchExport, &search) < 0) return 0;
  return search.found;
}
