// Collecting the fixed-volume table: descriptions, sizes, the kinds of drive
// that give no row, the per-drive error memory and the failures of the
// collection itself.
#include <string.h>

#include <vector>

#include "contract/events.h"
#include "drive_fakes.h"

namespace {

// Checks the rows, return codes and reports that collecting the fixed drives produces. A typical
// test fills g_drives.drives, runs Collect or Recollect, then compares the rows and the captured
// reports; the size tests also call FillVolumeSizes directly with figures of their own. Errors are
// remembered per drive from one collection to the next, so in tests with several passes the order
// of the passes is part of what is tested. The constant is the mark for "not measured", which is
// different from a measured 0 and from the saturated kVolumeLargestFigure.
const uint32_t kNA = 0xFFFFFFFFu;

// The five measured fields are all "not measured", and reserved is 0.
void ExpectNotMeasured(const FileSystemRecord& row) {
  EXPECT_EQ(row.totalMb, kNA);
  EXPECT_EQ(row.usedMb, kNA);
  EXPECT_EQ(row.percentUsed, kNA);
  EXPECT_EQ(row.totalClusters, kNA);
  EXPECT_EQ(row.usedClusters, kNA);
  EXPECT_EQ(row.reserved, 0u);
}

// Volume-query reports for root, with the given detail.
int VolumeReports(const char* root, uint32_t detail) {
  int n = 0;
  for (const CapturedReport& r : Reports()) {
    // Adds 1 for a full match and 0 otherwise. The text is compared only once hasText is known to
    // be true, and a report without the debug flag does not count.
    n += r.code == kEvVolumeQuery && r.debug && r.hasText && r.text == root && r.detail == detail;
  }
  return n;
}

TEST_F(FileSystemTest, DescriptionIsDriveLabelAndFileSystemName) {
  // 79 characters are the most that fit an 80-byte buffer together with the NUL, so nothing is cut
  // from this label.
  std::string longLabel(79, 'L');
  g_drives.drives = {
      Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100),
      Fixed("D:\\", "", "FAT32", 8, 512, 10, 100),
      Fixed("G:\\", "Data Volume 2", "ReFS", 8, 512, 10, 100),
      Fixed("H:\\", longLabel.c_str(), std::string(79, 'F').c_str(), 8, 512, 10, 100),
  };
  ASSERT_EQ(Collect(), 0u);
  std::vector<FileSystemRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(Description(rows[0]), "C:System [NTFS]");
  EXPECT_EQ(Description(rows[1]), "D: [FAT32]");
  EXPECT_EQ(Description(rows[2]), "G:Data Volume 2 [ReFS]");
  // The longest description possible: 2 + 79 + 2 + 79 + 1 = 163 characters, which the field has to
  // hold whole.
  EXPECT_EQ(Description(rows[3]), "H:" + longLabel + " [" + std::string(79, 'F') + "]");
  // Zero-padded to the end of the field.
  for (size_t i = strlen(rows[0].description); i < sizeof rows[0].description; i++) {
    // The loop starts at the terminator itself, so any leftover byte behind the text fails the
    // test.
    ASSERT_EQ(rows[0].description[i], 0) << i;
  }
  for (uint32_t i = 0; i < rows.size(); i++) EXPECT_EQ(rows[i].index, i);
  EXPECT_TRUE(Reports().empty());
}

TEST_F(FileSystemTest, TextsThatFillTheirBuffersAreCutAt79Characters) {
  // The label and name come back filling all 80 bytes, without a NUL.
  std::string label(120, 'a'), name(120, 'b');
  g_drives.drives = {Fixed("C:\\", label.c_str(), name.c_str(), 8, 512, 0, 1024)};
  ASSERT_EQ(Collect(), 0u);
  ASSERT_EQ(Rows().size(), 1u);
  // Of the 80 bytes returned, the last one gives way to a terminator. Without that cut, reading
  // the label would run on past its buffer.
  EXPECT_EQ(Description(Rows()[0]), "C:" + label.substr(0, 79) + " [" + name.substr(0, 79) + "]");
}

TEST_F(FileSystemTest, FortyGigabyteVolumeWithAQuarterFree) {
  // 4096-byte clusters, 10485760 of them, 2621440 free.
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 2621440, 10485760)};
  ASSERT_EQ(Collect(), 0u);
  ASSERT_EQ(Rows().size(), 1u);
  FileSystemRecord row = Rows()[0];
  // Traced by the size rule: 10485760 >> 10 = 10240, times 4096 bytes, >> 10 = 40960 MB. The used
  // 7864320 clusters give 7680 and then 30720 MB, and 7864320 * 100 / 10485760 = 75.
  EXPECT_EQ(row.totalClusters, 10485760u);
  EXPECT_EQ(row.usedClusters, 7864320u);
  EXPECT_EQ(row.totalMb, 40960u);
  EXPECT_EQ(row.usedMb, 30720u);
  EXPECT_EQ(row.percentUsed, 75u);
  EXPECT_EQ(row.reserved, 0u);
}

// Fills a row's sizes from 32-bit cluster counts as the byte totals of
// GetDiskFreeSpaceExA give them for the same volume.
void FillFromClusters(FileSystemRecord* row, uint32_t sectorsPerCluster, uint32_t bytesPerSector,
                      uint64_t freeClusters, uint64_t totalClusters) {
  // The cluster size is a 32-bit product, but the cluster counts are 64-bit, so the byte totals
  // passed on do not wrap at 4 GiB.
  uint32_t bytesPerCluster = sectorsPerCluster * bytesPerSector;
  FillVolumeSizes(row, bytesPerCluster, totalClusters * bytesPerCluster,
                  freeClusters * bytesPerCluster);
}

// The sizes as they were computed from the 32-bit cluster counts of
// GetDiskFreeSpaceA alone, for the volumes whose counts fit.
void FillFromClusterCounts(FileSystemRecord* row, uint32_t sectorsPerCluster,
                           uint32_t bytesPerSector, uint32_t freeClusters,
                           uint32_t totalClusters) {
  uint32_t bytesPerCluster = sectorsPerCluster * bytesPerSector;
  // Needs freeClusters <= totalClusters; otherwise the unsigned difference wraps to a huge used
  // count.
  uint32_t usedClusters = totalClusters - freeClusters;
  // The first shift drops up to 1023 clusters before the multiplication, and the order matters for
  // the result. The product needs 64 bits: 0xFFFFFFFE clusters of 64 KB give 4194303 * 65536, and
  // >> 10 makes that 268435392 MB.
  row->totalMb = (uint32_t)(((uint64_t)(totalClusters >> 10) * bytesPerCluster) >> 10);
  row->usedMb = (uint32_t)(((uint64_t)(usedClusters >> 10) * bytesPerCluster) >> 10);
  // Zero clusters are handled apart to avoid dividing by zero. Description, index and reserved are
  // not written by this function.
  row->percentUsed =
      totalClusters == 0 ? 0 : (uint32_t)(((uint64_t)usedClusters * 100) / totalClusters);
  row->totalClusters = totalClusters;
  row->usedClusters = usedClusters;
}

TEST_F(FileSystemTest, SizesDivideTheClusterCountFirst) {
  // Take 2047 clusters of 1 MB with 1023 free: 2047 >> 10 and 1024 >> 10 are both 1, so total and
  // used both show 1024 MB, while the percentage, taken from the unshifted counts, is 102400 /
  // 2047 = 50.
  struct Case {
    const char* what;
    DWORD sectorsPerCluster, bytesPerSector, freeClusters, totalClusters;
    uint32_t totalMb, usedMb, percent;
  } cases[] = {
      {"1023 clusters drop out whole", 8, 512, 0, 1023, 0, 0, 100},
      {"1024 clusters of 4 KB are 4 MB", 8, 512, 512, 1024, 4, 0, 50},
      {"up to 1023 clusters are lost per size", 2048, 512, 1023, 2047, 1024, 1024, 50},
      {"percent rounds down", 8, 512, 1025, 3072, 12, 4, 66},
      {"no clusters at all gives 0 percent", 8, 512, 0, 0, 0, 0, 0},
      {"all 32-bit clusters of 64 KB need 64-bit sizes", 128, 512, 0, 0xFFFFFFFEu, 268435392,
       268435392, 100},
      {"an empty volume", 1, 4096, 5000, 5000, 16, 0, 0},
  };
  for (const Case& c : cases) {
    FileSystemRecord row = {};
    FillFromClusters(&row, c.sectorsPerCluster, c.bytesPerSector, c.freeClusters, c.totalClusters);
    EXPECT_EQ(row.totalMb, c.totalMb) << c.what;
    EXPECT_EQ(row.usedMb, c.usedMb) << c.what;
    EXPECT_EQ(row.percentUsed, c.percent) << c.what;
    EXPECT_EQ(row.totalClusters, c.totalClusters) << c.what;
    EXPECT_EQ(row.usedClusters, c.totalClusters - c.freeClusters) << c.what;
  }
  // The same rule on a collected drive.
  g_drives.drives = {Fixed("C:\\", "", "NTFS", 8, 512, 0, 1023),
                     Fixed("D:\\", "", "NTFS", 8, 512, 0, 0)};
  ASSERT_EQ(Collect(), 0u);
  ASSERT_EQ(Rows().size(), 2u);
  // 1023 clusters of 4 KB are almost 4 MB, yet the megabytes read 0; the cluster count keeps the
  // exact figure.
  EXPECT_EQ(Rows()[0].totalMb, 0u);
  EXPECT_EQ(Rows()[0].totalClusters, 1023u);
  EXPECT_EQ(Rows()[1].percentUsed, 0u);
}

TEST_F(FileSystemTest, VolumesThatFitGiveTheBytesOfTheClusterCountRule) {
  // Every volume whose counts fit 32 bits, sized from its byte totals,
  // gives exactly the row bytes that its 32-bit cluster counts gave.
  struct Volume {
    DWORD sectorsPerCluster, bytesPerSector, freeClusters, totalClusters;
  };
  // Picked for the edges of the rule: counts around 1024, an empty and a full volume, no clusters
  // at all, and totals up to 0xFFFFFFFE.
  std::vector<Volume> volumes = {
      {8, 512, 2621440, 10485760}, {8, 512, 0, 1023},      {8, 512, 512, 1024},
      {2048, 512, 1023, 2047},     {8, 512, 1025, 3072},    {8, 512, 0, 0},
      {1, 4096, 5000, 5000},       {1, 512, 0, 1},          {128, 512, 0, 0xFFFFFFFEu},
      {128, 512, 1, 0xFFFFFFFEu},  {8, 512, 0x7FFFFFFF, 0xFFFFFFFEu},
      {8, 512, 0xFFFFFFFEu, 0xFFFFFFFEu}, {4, 512, 123456789, 987654321},
      {16, 4096, 77, 4294966271u}, {1, 65536, 1, 2},
  };
  // And a spread of random ones, the same in every run.
  uint64_t seed = 0x9E3779B97F4A7C15ull;
  auto next = [&seed]() {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int i = 0; i < 20000; i++) {
    // 1 to 128 sectors of 512 to 4096 bytes, so cluster sizes run from 512 bytes to 512 KB.
    DWORD sectorsPerCluster = 1u << (next() % 8);
    DWORD bytesPerSector = 512u << (next() % 4);
    // A total of 0xFFFFFFFF has to stay out: FillVolumeSizes saturates it, the cluster count rule
    // stores it as it is, and the rows would differ.
    DWORD total = (DWORD)(next() % 0xFFFFFFFFull);  // below the "not measured" mark
    // The modulus is total + 1, so a completely free volume can come up but free never exceeds
    // total, which the subtraction in FillFromClusterCounts relies on.
    DWORD free = total == 0 ? 0 : (DWORD)(next() % ((uint64_t)total + 1));
    volumes.push_back({sectorsPerCluster, bytesPerSector, free, total});
  }
  for (const Volume& v : volumes) {
    FileSystemRecord fromBytes, fromClusters;
    // Both rows start from the same pattern, so fields that neither function writes compare equal,
    // and a stray write to one of them by FillVolumeSizes shows up in the memcmp.
    memset(&fromBytes, 0xA5, sizeof fromBytes);
    memset(&fromClusters, 0xA5, sizeof fromClusters);
    FillFromClusters(&fromBytes, v.sectorsPerCluster, v.bytesPerSector, v.freeClusters,
                     v.totalClusters);
    FillFromClusterCounts(&fromClusters, v.sectorsPerCluster, v.bytesPerSector, v.freeClusters,
                          v.totalClusters);
    // ASSERT stops at the first volume that differs instead of printing thousands of failures.
    ASSERT_EQ(memcmp(&fromBytes, &fromClusters, sizeof fromBytes), 0)
        << v.sectorsPerCluster << " x " << v.bytesPerSector << " bytes, " << v.freeClusters
        << " of " << v.totalClusters << " clusters free";
  }
}

TEST_F(FileSystemTest, VolumeBeyondTwoTo32ClustersStoresItsTrueSize) {
  struct Case {
    const char* what;
    DWORD sectorsPerCluster, bytesPerSector;
    uint64_t freeClusters, totalClusters;
    uint32_t totalMb, usedMb, percent, totalClusters32, usedClusters32;
  };
  // Its low 32 bits are 2^30, so a size taken from GetDiskFreeSpaceA's count would show 4 TiB
  // instead of 20. The used three quarters, 4026531840 clusters, still fit the field while the
  // total does not.
  const uint64_t k20TiBOf4KiB = 5368709120ull;  // 20 TiB in 4 KiB clusters: 5 x 2^30
  const Case cases[] = {
      {"20 TiB of 4 KiB clusters, a quarter free", 8, 512, k20TiBOf4KiB / 4, k20TiBOf4KiB,
       20971520, 15728640, 75, kVolumeLargestFigure, 4026531840u},
      {"20 TiB of 4 KiB clusters, empty", 8, 512, k20TiBOf4KiB, k20TiBOf4KiB, 20971520, 0, 0,
       kVolumeLargestFigure, 0},
      {"exactly 2^32 clusters of 4 KiB, 16 TiB", 8, 512, 0, 1ull << 32, 16777216, 16777216, 100,
       kVolumeLargestFigure, kVolumeLargestFigure},
      {"16 TiB of 64 KiB clusters still fits", 128, 512, 1ull << 27, 1ull << 28, 16777216,
       8388608, 50, 1u << 28, 1u << 27},
      // 2^33 clusters of 1 MiB: 8 PiB, 2^33 MB, too large for the field.
      {"8 PiB saturates the megabytes too", 2048, 512, 1ull << 32, 1ull << 33,
       kVolumeLargestFigure, kVolumeLargestFigure, 50, kVolumeLargestFigure,
       kVolumeLargestFigure},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_drives.drives = {Fixed("Y:\\", "Big", "NTFS", c.sectorsPerCluster, c.bytesPerSector,
                             c.freeClusters, c.totalClusters)};
    // Recollect frees the list of the case before; Collect alone would leave those nodes behind.
    // On the first pass the list is simply empty.
    ASSERT_EQ(Recollect(), 0u);
    ASSERT_EQ(Rows().size(), 1u);
    FileSystemRecord row = Rows()[0];
    EXPECT_EQ(row.totalMb, c.totalMb);
    EXPECT_EQ(row.usedMb, c.usedMb);
    // The percentage has to come from the true counts. In the 8 PiB case total and used saturate
    // to the same figure, which would read as 100 percent instead of 50.
    EXPECT_EQ(row.percentUsed, c.percent);
    EXPECT_EQ(row.totalClusters, c.totalClusters32);
    EXPECT_EQ(row.usedClusters, c.usedClusters32);
    EXPECT_EQ(row.reserved, 0u);
  }
  // A saturated size is a normal result and produces no report.
  EXPECT_TRUE(Reports().empty());
}

TEST_F(FileSystemTest, FiguresThatDoNotFitSaturateAndNeverReadAsNotMeasured) {
  // The quota case has 8 GiB free of 4 GiB: used must become 0 rather than wrap. A cluster size of
  // 0 must not be divided by and gives zeros, not the "not measured" mark. With one-byte clusters,
  // used * 100 overflows 64 bits, yet the result must be 100 percent.
  struct Case {
    const char* what;
    uint32_t bytesPerCluster;
    uint64_t totalBytes, freeBytes;
    uint32_t totalMb, usedMb, percent, totalClusters, usedClusters;
  };
  const uint32_t kTop = kVolumeLargestFigure;
  const Case cases[] = {
      {"the largest byte total, 512-byte clusters", 512, UINT64_MAX, 0, kTop, kTop, 100, kTop,
       kTop},
      {"the largest byte total, half free", 512, UINT64_MAX, UINT64_MAX / 2, kTop, kTop, 50,
       kTop, kTop},
      {"one-byte clusters: counts beyond 100 times 2^64 / 100", 1, UINT64_MAX, 0, kTop, kTop, 100,
       kTop, kTop},
      {"0xFFFFFFFF clusters, the mark itself, saturate below it", 4096,
       0xFFFFFFFFull * 4096, 0xFFFFFFFFull * 4096, 16777212, 0, 0, kTop, 0},
      {"more free than the total (a quota) is an empty volume", 4096, 4096ull << 20,
       8192ull << 20, 4096, 0, 0, 1u << 20, 0},
      {"no cluster size: nothing to count", 0, 1ull << 40, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileSystemRecord row = {};
    // Called directly because the fakes build byte totals from whole clusters and could not return
    // UINT64_MAX bytes with 512-byte clusters, or 1 TiB with a cluster size of 0.
    FillVolumeSizes(&row, c.bytesPerCluster, c.totalBytes, c.freeBytes);
    EXPECT_EQ(row.totalMb, c.totalMb);
    EXPECT_EQ(row.usedMb, c.usedMb);
    EXPECT_EQ(row.percentUsed, c.percent);
    EXPECT_EQ(row.totalClusters, c.totalClusters);
    EXPECT_EQ(row.usedClusters, c.usedClusters);
  }
}

TEST_F(FileSystemTest, OnlyFixedDrivesGiveRows) {
  g_drives.drives = {
      OfType("A:\\", DRIVE_REMOVABLE), OfType("b:\\", DRIVE_REMOVABLE),
      Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100),
      OfType("D:\\", DRIVE_CDROM),     OfType("e:\\", DRIVE_REMOVABLE),
      OfType("F:\\", DRIVE_REMOTE),    OfType("G:\\", DRIVE_RAMDISK),
      OfType("H:\\", DRIVE_NO_ROOT_DIR), OfType("I:\\", DRIVE_UNKNOWN),
      OfType("J:\\", DRIVE_REMOVABLE),
  };
  ASSERT_EQ(Collect(), 0u);
  ASSERT_EQ(Rows().size(), 1u);
  // Roots are listed in both cases, "b:" and "e:" in lower case, because the floppy letters have
  // to be recognised either way.
  EXPECT_EQ(Description(Rows()[0]), "C:System [NTFS]");
  // Removable e: and J: are announced; the floppies A: and b: are not.
  EXPECT_EQ(g_drives.removableCalls, 2);
  for (const FakeDrive& d : g_drives.drives) {
    // One type query per drive and collection, which is why this is checked before the second pass
    // adds its own.
    EXPECT_EQ(d.typeCalls, 1) << d.root;
    if (d.type != DRIVE_FIXED) {
      EXPECT_EQ(d.volumeCalls + d.freeCalls, 0) << d.root << " was queried";
    }
  }
  // The announcement comes in every collection.
  ASSERT_EQ(Recollect(), 0u);
  // The counter runs on over both passes: two drives announced twice.
  EXPECT_EQ(g_drives.removableCalls, 4);
  EXPECT_EQ(Rows().size(), 1u);
  // The length that the collector passes for its drive string buffer.
  EXPECT_EQ(g_drives.lastStringsLength, 255u);
}

TEST_F(FileSystemTest, RowsAreNumberedAmongTheFixedDrives) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100),
                     OfType("D:\\", DRIVE_CDROM),
                     Fixed("E:\\", "Data", "NTFS", 8, 512, 20, 100)};
  ASSERT_EQ(Collect(), 0u);
  std::vector<FileSystemRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].index, 0u);
  EXPECT_EQ(Description(rows[0]), "C:System [NTFS]");
  // E: is the third root but the second row; the index counts rows, so the skipped D: leaves no
  // gap.
  EXPECT_EQ(rows[1].index, 1u);
  EXPECT_EQ(Description(rows[1]), "E:Data [NTFS]");
}

TEST_F(FileSystemTest, UnformattedVolumeIsRawAndNeverReported) {
  g_drives.drives = {Fixed("E:\\", "ignored", "ignored", 8, 512, 10, 100)};
  // Set after the table is filled, since Drive refers to an element of that vector.
  Drive("E:\\").volumeError = kErrorUnrecognizedVolume;
  for (int pass = 0; pass < 3; pass++) {
    ASSERT_EQ(Recollect(), 0u);
    ASSERT_EQ(Rows().size(), 1u);
    // The failing fake fills both buffers with junk letters, so any use of them would show in the
    // description.
    EXPECT_EQ(Description(Rows()[0]), "E: [RAW]");
    ExpectNotMeasured(Rows()[0]);
  }
  EXPECT_TRUE(Reports().empty());
  // Once the volume query has failed, free space is not asked for at all.
  EXPECT_EQ(Drive("E:\\").freeCalls, 0);
}

TEST_F(FileSystemTest, VolumeErrorIsReportedOncePerChange) {
  // F: goes through a series of conditions; G: fails with the same error
  // throughout and is reported in the first collection only.
  g_drives.drives = {Fixed("F:\\", "Data", "NTFS", 8, 512, 10, 100),
                     Fixed("G:\\", "Logs", "NTFS", 8, 512, 10, 100)};
  Drive("G:\\").volumeError = ERROR_NOT_READY;
  // The steps build on each other, because a report depends on the error remembered from the step
  // before. ERROR_NOT_READY is silent in step 2 but reported again in step 4, after the readable
  // volume of step 3 cleared the memory. The last three steps show the same for free space:
  // kErrorUnrecognizedVolume clears it, so the final ERROR_NOT_READY is news again.
  struct Step {
    DWORD volumeError, freeError;
    const char* description;  // of F:
    uint32_t reported;        // detail of the one report for F:, 0 for none
  } steps[] = {
      {ERROR_NOT_READY, 0, "F: [UNKNOWN]", ERROR_NOT_READY},
      {ERROR_NOT_READY, 0, "F: [UNKNOWN]", 0},
      {0, 0, "F:Data [NTFS]", 0},  // readable: the memory clears
      {ERROR_NOT_READY, 0, "F: [UNKNOWN]", ERROR_NOT_READY},
      {ERROR_GEN_FAILURE, 0, "F: [UNKNOWN]", ERROR_GEN_FAILURE},  // a new error
      {kErrorUnrecognizedVolume, 0, "F: [RAW]", 0},               // clears as well
      {ERROR_GEN_FAILURE, 0, "F: [UNKNOWN]", ERROR_GEN_FAILURE},
      // Free space fails after a readable volume query: reported the same way.
      {0, ERROR_NOT_READY, "F:Data [NTFS]", ERROR_NOT_READY},
      {0, ERROR_NOT_READY, "F:Data [NTFS]", 0},
      {0, kErrorUnrecognizedVolume, "F:Data [NTFS]", 0},
      {0, ERROR_NOT_READY, "F:Data [NTFS]", ERROR_NOT_READY},
  };
  int step = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "collection " << ++step);
    Drive("F:\\").volumeError = s.volumeError;
    Drive("F:\\").freeError = s.freeError;
    // Drops only the captured reports; the drive error memory must survive, or every step would
    // report again.
    ClearReports();
    ASSERT_EQ(Recollect(), 0u);
    std::vector<FileSystemRecord> rows = Rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Description(rows[0]), s.description);
    if (s.volumeError != 0 || s.freeError != 0) ExpectNotMeasured(rows[0]);
    else EXPECT_EQ(rows[0].totalClusters, 100u);
    EXPECT_EQ(Description(rows[1]), "G: [UNKNOWN]");
    ExpectNotMeasured(rows[1]);

    int expected = s.reported != 0 ? 1 : 0;
    int gReports = step == 1 ? 1 : 0;
    EXPECT_EQ(VolumeReports("F:\\", s.reported), expected);
    // G: stays silent while the error of F: comes and goes, which shows that the two drives are
    // remembered separately.
    EXPECT_EQ(VolumeReports("G:\\", ERROR_NOT_READY), gReports);
    // Needed next to the two counts above: when no report is expected, VolumeReports looks for
    // detail 0 and would miss one with a real error code.
    EXPECT_EQ((int)Reports().size(), expected + gReports);
  }
}

TEST_F(FileSystemTest, ClusterSizeThatCannotBeReadLeavesTheVolumeNotMeasured) {
  // The byte totals come, but the cluster size does not: nothing is
  // measured, and the error is reported once per change as any other.
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100)};
  // The volume query and the byte totals still succeed, so the label and file system stay in the
  // description while the sizes are given up.
  Drive("C:\\").clusterSizeError = ERROR_NOT_READY;
  for (int pass = 0; pass < 2; pass++) {
    ASSERT_EQ(Recollect(), 0u);
    ASSERT_EQ(Rows().size(), 1u);
    EXPECT_EQ(Description(Rows()[0]), "C:System [NTFS]");
    ExpectNotMeasured(Rows()[0]);
  }
  EXPECT_EQ(VolumeReports("C:\\", ERROR_NOT_READY), 1);
  EXPECT_EQ(Reports().size(), 1u);
  Drive("C:\\").clusterSizeError = 0;
  ASSERT_EQ(Recollect(), 0u);
  // The drive is measured again as soon as the error is gone; the earlier failure does not stick.
  EXPECT_EQ(Rows()[0].totalClusters, 100u);
}

TEST_F(FileSystemTest, FailedQueryWithoutAnErrorCodeIsStillNotMeasured) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100),
                     Fixed("D:\\", "Data", "NTFS", 8, 512, 10, 100)};
  // The call returns FALSE with a last error of 0. Success has to be judged by the return value,
  // since a test of the error code alone would take the volume as readable.
  Drive("C:\\").volumeFailsSilently = true;
  ASSERT_EQ(Collect(), 0u);
  ASSERT_EQ(Rows().size(), 2u);
  EXPECT_EQ(Description(Rows()[0]), "C: [UNKNOWN]");
  ExpectNotMeasured(Rows()[0]);
  // The failure of C: does not keep the next drive from being measured.
  EXPECT_EQ(Rows()[1].totalClusters, 100u);
}

TEST_F(FileSystemTest, UnreadableDriveStringsFailTheCollection) {
  g_drives.stringsError = ERROR_ACCESS_DENIED;
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100)};
  // On failure the return value is the event code itself, the same one that is reported.
  EXPECT_EQ(Collect(), (uint32_t)kEvDriveStrings);
  EXPECT_EQ(state_.head, nullptr);
  ASSERT_EQ(Reports().size(), 1u);
  EXPECT_TRUE(HasReportNoText(kEvDriveStrings, ERROR_ACCESS_DENIED));
  // Unlike the volume query reports, this one does not carry the debug flag.
  EXPECT_FALSE(Reports()[0].debug);
  EXPECT_EQ(Drive("C:\\").typeCalls, 0);
}

TEST_F(FileSystemTest, NoFixedDriveGivesAnEmptyList) {
  g_drives.drives = {OfType("A:\\", DRIVE_REMOVABLE), OfType("D:\\", DRIVE_CDROM)};
  // No rows is still a success: the result is 0 and the list is empty, where a failure would
  // return an event code.
  EXPECT_EQ(Collect(), 0u);
  EXPECT_EQ(state_.head, nullptr);
  // Drives that give no row do not cost a node.
  EXPECT_EQ(AllocationCount(), 0);
}

TEST_F(FileSystemTest, FailedAllocationKeepsTheNodesMadeSoFar) {
  g_drives.drives = {Fixed("C:\\", "System", "NTFS", 8, 512, 10, 100),
                     Fixed("D:\\", "Data", "NTFS", 8, 512, 10, 100),
                     Fixed("E:\\", "Logs", "NTFS", 8, 512, 10, 100)};
  // The second allocation is the node for D:, so C: is already in the list and E: is never looked
  // at.
  FailAllocationAt(2);
  EXPECT_EQ(Collect(), (uint32_t)kEvNodeAlloc);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Description(Rows()[0]), "C:System [NTFS]");
  EXPECT_EQ(CountReports(kEvNodeAlloc), 1);
  EXPECT_FALSE(Reports()[0].hasText);
  EXPECT_EQ(Drive("E:\\").typeCalls, 0);
  // The node of C: is still owned by state_ and has to be freed through it, which Recollect does
  // below.
  EXPECT_EQ(LiveAllocations(), 1);
  // The next collection, with memory to spare, starts over.
  FailAllocationAt(0);
  EXPECT_EQ(Recollect(), 0u);
  // Three rows, not four: C: from the broken pass was freed and is not listed twice.
  EXPECT_EQ(Rows().size(), 3u);
}

TEST_F(FileSystemTest, RootsWithoutADriveLetterArePassedOver) {
  // Both odd roots claim to be fixed drives, so the type alone would give them rows; the letter is
  // what rules them out.
  g_drives.drives = {OfType("\\\\?\\", DRIVE_FIXED), OfType("1:\\", DRIVE_FIXED),
                     Fixed("c:\\", "System", "NTFS", 8, 512, 10, 100)};
  ASSERT_EQ(Collect(), 0u);
  ASSERT_EQ(Rows().size(), 1u);
  // A lower-case letter is accepted and kept as it was given.
  EXPECT_EQ(Description(Rows()[0]), "c:System [NTFS]");
  // The root is rejected before its type is even asked for.
  EXPECT_EQ(Drive("1:\\").typeCalls, 0);
}

}  // namespace
