// The PE header walk of the tools, on hand-built headers cut at every length
// (a short or broken header gives "not found", never a read past the given
// size) and, under Windows, on this test program's own loaded image. Builds
// natively too, under the sanitizers.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "guarded.h"
#include "tools/peimage.h"

namespace {


// Little-endian writers for the hand-built headers.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = (uint8_t)v;
  b[at + 1] = (uint8_t)(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = (uint8_t)(v >> (8 * i));
}

// Layout of the hand-built PE32+ image (offsets are RVAs as well).
enum : size_t {
  kNt = 0x40,
  kOpt = kNt + 24,
  kOptSize = 240,
  kSections = kOpt + kOptSize,    // two 40-byte headers
  kSectionsEnd = kSections + 80,
  kExportDir = 0x200,
  kNameTable = 0x240,
  kNames = 0x260,
  kImageSize = 0x300,
};

// A PE32+ header with two sections and an export directory of two names.
std::vector<uint8_t> BuildImage() {
  std::vector<uint8_t> b(kImageSize, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, kNt);
  memcpy(b.data() + kNt, "PE\0\0", 4);
  Put16(b, kNt + 4, 0x8664);
  Put16(b, kNt + 6, 2);
  Put16(b, kNt + 20, kOptSize);
  Put16(b, kOpt, 0x20B);
  Put32(b, kOpt + 56, kImageSize);
  Put32(b, kOpt + 108, 16);
  Put32(b, kOpt + 112, kExportDir);
  Put32(b, kOpt + 116, 0x80);
  // Section 1: "hostdata", exactly eight characters, so no NUL in the field.
  memcpy(b.data() + kSections, "hostdata", 8);
  Put32(b, kSections + 8, 280);
  Put32(b, kSections + 12, 0x2000);
  Put32(b, kSections + 16, 512);
  Put32(b, kSections + 36, 0xD0000040u);
  memcpy(b.data() + kSections + 40, ".text", 5);
  Put32(b, kSections + 40 + 12, 0x1000);
  Put32(b, kSections + 40 + 36, 0x60000020u);
  // Export directory with two names.
  Put32(b, kExportDir + 24, 2);
  Put32(b, kExportDir + 32, kNameTable);
  Put32(b, kNameTable, kNames);
  Put32(b, kNameTable + 4, kNames + 32);
  memcpy(b.data() + kNames, "SubServiceControl", 18);
  memcpy(b.data() + kNames + 32, "sendTvxUserTrap", 16);
  return b;
}

// Export visitor that keeps every name.
int CollectName(const char* name, void* context) {
  ((std::vector<std::string>*)context)->push_back(name);
  return 0;
}

TEST(PeImage, HandBuiltSectionsAndExports) {
  std::vector<uint8_t> image = BuildImage();
  GuardedBytes g(image.data(), image.size());
  EXPECT_EQ(kImageSize, PeImageSize(g.data(), image.size()));

  PeSectionInfo info;
  ASSERT_TRUE(FindPeSection(g.data(), image.size(), "hostdata", &info));
  EXPECT_STREQ("hostdata", info.name);
  EXPECT_EQ(0x2000u, info.virtualAddress);
  EXPECT_EQ(280u, info.virtualSize);
  EXPECT_EQ(kPeSectionShared | kPeSectionRead | kPeSectionWrite | 0x40u, info.characteristics);
  ASSERT_TRUE(FindPeSection(g.data(), image.size(), ".text", &info));
  EXPECT_EQ(0x1000u, info.virtualAddress);
  // Names match whole: no prefix, no longer name, no other section.
  EXPECT_FALSE(FindPeSection(g.data(), image.size(), "hostdat", &info));
  EXPECT_FALSE(FindPeSection(g.data(), image.size(), "hostdata2", &info));
  EXPECT_FALSE(FindPeSection(g.data(), image.size(), ".tex", &info));
  EXPECT_FALSE(FindPeSection(g.data(), image.size(), ".data", &info));

  std::vector<std::string> names;
  EXPECT_EQ(2, VisitPeExports(g.data(), image.size(), CollectName, &names));
  ASSERT_EQ(2u, names.size());
  EXPECT_EQ("SubServiceControl", names[0]);
  EXPECT_EQ("sendTvxUserTrap", names[1]);
  EXPECT_TRUE(PeExportsName(g.data(), image.size(), "SubServiceControl"));
  EXPECT_FALSE(PeExportsName(g.data(), image.size(), "SubServiceSetData"));
  EXPECT_FALSE(PeExportsName(g.data(), image.size(), "subservicecontrol"));
}

// Every prefix of the image: what lies inside the prefix is found, what
// does not is refused, and nothing is read beyond it.
TEST(PeImage, EveryTruncationIsRefusedCleanly) {
  std::vector<uint8_t> image = BuildImage();
  for (size_t n = 0; n <= image.size(); n++) {
    GuardedBytes g(image.data(), n);
    EXPECT_EQ(n >= kOpt + 60 ? (uint32_t)kImageSize : 0u, PeImageSize(g.data(), n)) << n;
    PeSectionInfo info;
    int found = FindPeSection(g.data(), n, "hostdata", &info);
    EXPECT_EQ(n >= kSections + 40, found != 0) << n;
    int dotText = FindPeSection(g.data(), n, ".text", &info);
    EXPECT_EQ(n >= kSectionsEnd, dotText != 0) << n;
    std::vector<std::string> names;
    int visited = VisitPeExports(g.data(), n, CollectName, &names);
    EXPECT_EQ(n >= kNames + 32 + 16 ? 2 : -1, visited) << n;
  }
}

TEST(PeImage, BrokenHeadersAreRefused) {
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    int width;
  } cases[] = {
      {"no MZ", 0, 0x0000, 2},
      {"e_lfanew past the end", 0x3C, 0x7FFFFFF0u, 4},
      {"e_lfanew near 4 GiB", 0x3C, 0xFFFFFFFEu, 4},
      {"no PE signature", kNt, 0x00004551, 4},
      {"optional header size past the end", kNt + 20, 0xFFFF, 2},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> image = BuildImage();
    if (c.width == 2) Put16(image, c.at, (uint16_t)c.value);
    else Put32(image, c.at, c.value);
    GuardedBytes g(image.data(), image.size());
    PeSectionInfo info;
    EXPECT_FALSE(FindPeSection(g.data(), image.size(), "hostdata", &info)) << c.what;
  }

  // Export names that point outside, or that run to the end without a NUL.
  std::vector<uint8_t> outside = BuildImage();
  Put32(outside, kNameTable + 4, 0xFFFFFFF0u);
  GuardedBytes g1(outside.data(), outside.size());
  std::vector<std::string> names;
  EXPECT_EQ(-1, VisitPeExports(g1.data(), outside.size(), CollectName, &names));

  std::vector<uint8_t> unterminated = BuildImage();
  Put32(unterminated, kNameTable + 4, kImageSize - 4);
  memset(unterminated.data() + kImageSize - 4, 'x', 4);
  GuardedBytes g2(unterminated.data(), unterminated.size());
  names.clear();
  EXPECT_EQ(-1, VisitPeExports(g2.data(), unterminated.size(), CollectName, &names));

  std::vector<uint8_t> manyNames = BuildImage();
  Put32(manyNames, kExportDir + 24, 0x40000000u);
  GuardedBytes g3(manyNames.data(), manyNames.size());
  names.clear();
  EXPECT_EQ(-1, VisitPeExports(g3.data(), manyNames.size(), CollectName, &names));

  // Many sections announced, few present: the walk stops at the end.
  std::vector<uint8_t> manySections = BuildImage();
  Put16(manySections, kNt + 6, 0xFFFF);
  GuardedBytes g4(manySections.data(), manySections.size());
  PeSectionInfo info;
  EXPECT_TRUE(FindPeSection(g4.data(), manySections.size(), ".text", &info));
  EXPECT_FALSE(FindPeSection(g4.data(), manySections.size(), ".rdata", &info));
}

#if defined(_WIN32)
// The walk on this program's own image as the loader mapped it.
TEST(PeImage, OwnLoadedImage) {
  const uint8_t* base = (const uint8_t*)GetModuleHandleA(NULL);
  uint32_t size = PeImageSize(base, 4096);
  ASSERT_GT(size, 4096u);
  PeSectionInfo text, data;
  ASSERT_TRUE(FindPeSection(base, size, ".text", &text));
  EXPECT_TRUE(text.characteristics & kPeSectionExecute);
  EXPECT_FALSE(text.characteristics & kPeSectionWrite);
  ASSERT_TRUE(FindPeSection(base, size, ".data", &data));
  EXPECT_TRUE(data.characteristics & kPeSectionWrite);
  EXPECT_FALSE(data.characteristics & kPeSectionShared);
  PeSectionInfo none;
  EXPECT_FALSE(FindPeSection(base, size, "hostdata", &none));
}
#endif

}  // namespace
