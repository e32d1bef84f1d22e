// KeyTable: the registry subkey paths of the suite's store, relative to
// HKEY_LOCAL_MACHINE\SYSTEM and addressed by index. The table is shared by the
// whole suite; most entries belong to other agents. Indices 12 and 84 hold the
// same path.
#include "contract/keytable.h"

// Holds the suite's registry paths in a constant table and converts between a table row number and
// the name of the registry value that stores it. A path is found by its position alone, so an
// entry inserted or removed in the middle shifts all later ones away from the index constants in
// the header; a new path goes at the end, with kKeyTableCount raised to match. FormatRowValueName
// builds a value name and ParseRowValueName reads one back: prefix "CPUUsage" and row 10 give
// "CPUUsage00A", which parses to 10 again. Neither function keeps state or touches the registry.
const char KeyTable[kKeyTableCount][kKeyTableSlot] = {
    /*   0 */ "TarvexHost",
    /*   1 */ "TarvexHost\\Appliance",
    /*   2 */ "TarvexHost\\Appliance\\Component",
    /*   3 */ "TarvexPermanent\\Host\\Component\\FirmwareVersion",
    /*   4 */ "TarvexServer\\Std_Equip\\Component\\Cpu",
    /*   5 */ "TarvexServer\\Std_Equip\\Component\\Fpu",
    /*   6 */ "TarvexServer\\Std_Equip\\Component\\Memory",
    /*   7 */ "TarvexServer\\Std_Equip\\Component\\CMOS",
    /*   8 */ "Tarvex",
    /*   9 */ "TarvexServer\\Std_Equip\\Component\\EISA\\Slot",
    /*  10 */ "TarvexServer\\Std_Equip\\Component\\EISA\\Function",
    /*  11 */ "TarvexServer\\Std_Equip\\Component\\Cache",
    /*  12 */ "TarvexHost\\Host\\Component",
    /*  13 */ "TarvexHost\\Threshold",
    /*  14 */ "TarvexPermanent\\Threshold",
    /*  15 */ "TarvexPermanent\\Threshold\\AlarmTable",
    /*  16 */ "TarvexServer\\Std_Equip\\Component\\ROM",
    /*  17 */ "TarvexServer\\Std_Equip\\Component\\ROM\\OptRom",
    /*  18 */ "TarvexServer\\Std_Equip\\Component\\Keyboard",
    /*  19 */ "TarvexServer\\Std_Equip\\Component\\Video",
    /*  20 */ "TarvexServer\\Std_Equip\\Component\\Serial",
    /*  21 */ "TarvexServer\\Std_Equip\\Component\\Parallel",
    /*  22 */ "TarvexServer\\Std_Equip\\Component\\Floppy",
    /*  23 */ "TarvexServer\\Std_Equip\\Component\\FixedDisk",
    /*  24 */ "TarvexStorage\\DriveArray\\Controller",
    /*  25 */ "TarvexStorage\\DriveArray\\Accelerator",
    /*  26 */ "TarvexStorage\\DriveArray\\Logical",
    /*  27 */ "TarvexStorage\\DriveArray\\SpareDrv",
    /*  28 */ "TarvexStorage\\DriveArray\\Physical",
    /*  29 */ "TarvexStorage\\DriveArray\\Errors",
    /*  30 */ "TarvexServer\\Health\\Component\\PostMsg",
    /*  31 */ "TarvexServer\\RemoteVistrel",
    /*  32 */ "TarvexServer\\RemoteVistrel\\Component\\Controller",
    /*  33 */ "TarvexServer\\RemoteVistrel\\Component\\EventLogStats",
    /*  34 */ "TarvexServer\\RemoteVistrel\\Component\\EventLog",
    /*  35 */ "TarvexServer\\RemoteVistrel\\Component\\Modem",
    /*  36 */ "TarvexStorage\\Ide",
    /*  37 */ "TarvexStorage\\Ide\\Device",
    /*  38 */ "TarvexServer\\Health\\Component\\IRC",
    /*  39 */ "TarvexServer\\Health\\Component\\Thermal",
    /*  40 */ "TarvexServer\\Health\\Component\\Thermal\\FanTable",
    /*  41 */ "TarvexStorage\\SCSI\\Controller",
    /*  42 */ "TarvexStorage\\SCSI\\Device",
    /*  43 */ "TarvexStorage\\SCSI\\LogDrv",
    /*  44 */ "TarvexStorage\\SCSI\\PhyDrv",
    /*  45 */ "TarvexStorage\\StorageSystem",
    /*  46 */ "TarvexStorage\\StorageSystem\\Box",
    /*  47 */ "TarvexServer\\Health\\Component",
    /*  48 */ "TarvexServer\\Health\\Component\\CriticalErr",
    /*  49 */ "TarvexServer\\Health\\Component\\CorrectedMem",
    /*  50 */ "TarvexServer\\System\\Component\\Board",
    /*  51 */ "TarvexServer\\System\\Component\\BoardRev",
    /*  52 */ "TarvexServer\\Health\\Component\\CPR",
    /*  53 */ "TarvexServer\\Health\\Component\\SysUtil",
    /*  54 */ "TarvexStorage\\DriveArray",
    /*  55 */ "TarvexStorage\\StorageSystem\\Backplane",
    /*  56 */ "TarvexServer\\Health",
    /*  57 */ "TarvexStorage\\SCSI",
    /*  58 */ "TarvexServer\\Std_Equip",
    /*  59 */ "TarvexServer\\System",
    /*  60 */ "TarvexStorage\\DriveArray\\Threshold",
    /*  61 */ "TarvexHost\\Host",
    /*  62 */ "TarvexHost\\Host\\Component\\CPUUsage",
    /*  63 */ "TarvexHost\\Host\\Component\\FileSystem",
    /*  64 */ "TarvexHost\\Host\\Component\\InterfaceMap",
    /*  65 */ "TarvexHost\\Host\\Component\\SoftwareRunning",
    /*  66 */ "TarvexHost\\UPS",
    /*  67 */ "TarvexHost\\UPS\\Component",
    /*  68 */ "TvxNic\\Ethernet",
    /*  69 */ "TvxNic\\Ethernet\\Statistics",
    /*  70 */ "TvxNic\\TokenRing",
    /*  71 */ "TvxNic\\TokenRing\\Statistics",
    /*  72 */ "TvxNic\\TokenRing\\Interface",
    /*  73 */ "TarvexServer\\Health\\Component\\Ftps",
    /*  74 */ "TarvexHost\\Host\\Component\\SoftwareVersion",
    /*  75 */ "TarvexHost\\Host\\Component\\SoftwareVersion\\Table",
    /*  76 */ "TarvexHost\\Host\\Component\\GenericTrap",
    /*  77 */ "TarvexServer\\Std_Equip\\Component\\PCI\\Slot",
    /*  78 */ "TarvexHost\\Host\\Component\\AppError",
    /*  79 */ "TarvexStorage\\SCSI\\PhyTape",
    /*  80 */ "TarvexStorage\\SCSI\\TapeCounters",
    /*  81 */ "TarvexHost\\UPS\\Slaves",
    /*  82 */ "TarvexPermanent\\Host\\Component\\Clients",
    /*  83 */ "TarvexPermanent\\Host\\Component\\Clients\\Table",
    /*  84 */ "TarvexHost\\Host\\Component",
    /*  85 */ "TarvexStorage\\DriveArray\\ControllerPerf",
    /*  86 */ "TarvexStorage\\DriveArray\\LogicalPerf",
    /*  87 */ "TarvexServer\\System\\Component\\SystemBoard\\CpuPatch",
    /*  88 */ "TarvexServer\\Health\\Component\\PciUtil",
    /*  89 */ "TarvexServer\\System\\Component\\Video",
    /*  90 */ "TarvexPermanent\\System\\Component\\Hood",
    /*  91 */ "TarvexServer\\Health\\Component\\SystemEventLog",
    /*  92 */ "TarvexStorage\\SCSI\\Library",
    /*  93 */ "TarvexServer\\Health\\Component\\Power\\Supply",
    /*  94 */ "TarvexServer\\Health\\Component\\Thermal\\RedundantFanTable",
    /*  95 */ "TarvexServer\\Health\\Component\\Thermal\\Temperature",
    /*  96 */ "TarvexServer\\Health\\Component\\Power\\Converter",
    /*  97 */ "TarvexServer\\System\\Component\\HotPlug",
    /*  98 */ "TarvexServer\\System\\Component\\HotPlug\\Slot",
    /*  99 */ "TarvexHost\\Cluster\\Component\\Info",
    /* 100 */ "TarvexHost\\Cluster\\Component\\NodeTable",
    /* 101 */ "TarvexHost\\Cluster\\Component\\ResourceTable",
    /* 102 */ "TarvexHost\\Cluster\\Component\\InterconnectTable",
    /* 103 */ "TarvexHost\\Cluster",
    /* 104 */ "TarvexStorage\\FCA",
    /* 105 */ "TarvexStorage\\FCA\\ArrayController",
    /* 106 */ "TarvexStorage\\FCA\\Accelerator",
    /* 107 */ "TarvexStorage\\FCA\\Logical",
    /* 108 */ "TarvexStorage\\FCA\\Spare",
    /* 109 */ "TarvexStorage\\FCA\\Physical",
    /* 110 */ "TarvexStorage\\FCA\\Threshold",
    /* 111 */ "TarvexStorage\\FCA\\HostController",
    /* 112 */ "TarvexStorage\\StorageSystem\\Chassis",
    /* 113 */ "TarvexStorage\\StorageSystem\\IoSlot",
    /* 114 */ "TarvexStorage\\StorageSystem\\PowerSupply",
    /* 115 */ "TarvexStorage\\StorageSystem\\Fan",
    /* 116 */ "TarvexStorage\\StorageSystem\\Temp",
    /* 117 */ "TarvexHost\\ExternalStatus",
    /* 118 */ "TarvexHost\\ExternalStatus\\Component",
    /* 119 */ "TarvexHost\\ExternalStatus\\Component\\MibStatus",
    /* 120 */ "TarvexStorage\\SCSI\\CdDrive",
    /* 121 */ "TarvexStorage\\SCSI\\CdLibrary",
    /* 122 */ "TarvexServer\\RemoteVistrel\\Component\\Nic\\Config",
    /* 123 */ "TarvexServer\\RemoteVistrel\\Component\\Nic\\Stats",
    /* 124 */ "TarvexHost\\Host\\Component\\SoftwareRunningTrap",
    /* 125 */ "TarvexHost\\Cluster\\Component\\NetworkTable",
    /* 126 */ "TarvexStorage\\FCA\\TapeController",
    /* 127 */ "TarvexStorage\\FCA\\TapeLibrary",
    /* 128 */ "TarvexStorage\\FCA\\TapeDrive",
    /* 129 */ "TarvexStorage\\FCA\\TapeCounters",
    /* 130 */ "TarvexStorage\\StorageSystem\\RaidSystem",
    /* 131 */ "TarvexHost\\OsPerf",
    /* 132 */ "TarvexHost\\OsPerf\\Component",
    /* 133 */ "TarvexHost\\OsPerf\\Component\\System",
    /* 134 */ "TarvexHost\\OsPerf\\Component\\Processor",
    /* 135 */ "TarvexHost\\OsPerf\\Component\\Memory",
    /* 136 */ "TarvexHost\\OsPerf\\Component\\Cache",
    /* 137 */ "TarvexHost\\OsPerf\\Component\\PagingFile",
    /* 138 */ "TarvexHost\\OsPerf\\Component\\PhysicalDisk",
    /* 139 */ "TarvexHost\\OsPerf\\Component\\LogicalDisk",
    /* 140 */ "TarvexHost\\OsPerf\\Component\\Server",
    /* 141 */ "TarvexHost\\OsPerf\\Component\\NetworkInterface",
    /* 142 */ "TarvexHost\\OsPerf\\Component\\Tcp",
    /* 143 */ "TarvexHost\\OsPerf\\Component\\Process",
    /* 144 */ "TarvexPermanent\\Host\\OsPerfTh\\Processor",
    /* 145 */ "TarvexPermanent\\Host\\OsPerfTh\\Cache",
    /* 146 */ "TarvexPermanent\\Host\\OsPerfTh\\PagingFile",
    /* 147 */ "TarvexPermanent\\Host\\OsPerfTh\\LogicalDisk",
    /* 148 */ "TarvexHost\\Host\\Component\\CriticalSoftwareUpdate",
};

#include <stdio.h>

// The result must be checked before out is used: on -1 the buffer may hold a cut name, which could
// still look like the name of a different row. On success the returned length leaves out the NUL,
// so out[n] is the terminator.
int FormatRowValueName(char* out, size_t size, const char* prefix, uint32_t row) {
  // The 3 is a minimum width, not a limit: row 10 gives "00A", row 4096 gives "1000", and the
  // largest 32-bit row gives eight digits. A buffer that suits every row therefore needs the
  // prefix length plus 9 bytes.
  int n = snprintf(out, size, "%s%03X", prefix, (unsigned)row);
  // snprintf returns the length the whole name needs, without the NUL, so a result equal to size
  // already means that the last character was lost. "CPUUsage00A" has 11 characters: size 12
  // succeeds, size 11 returns -1. A size of 0 always ends here too.
  if (n < 0 || (size_t)n >= size) return -1;
  return n;
}

// The upper case of an ASCII letter; any other byte as it is.
static char RowNameUpper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

// Works in three steps: match the prefix, gather hex digits up to the end of the name, then check
// how many there were. The row is stored only once all of them pass, so a refused name leaves the
// caller's variable as it was. The row pointer itself is not tested and must be valid.
int ParseRowValueName(const char* name, const char* prefix, uint32_t* row) {
  if (name == NULL || prefix == NULL) return 0;
  // Both pointers advance together, so after the loop name stands at the first character behind
  // the prefix. A name shorter than the prefix fails at its own NUL, which equals no prefix
  // character, and is never read past its end. An empty prefix skips the loop and the whole name
  // is taken as digits.
  for (; *prefix != 0; prefix++, name++) {
    // Registry value names are not case-sensitive, so "cpuusage00a" has to count as the same name
    // as "CPUUsage00A". Only ASCII letters are folded, which keeps the result independent of the
    // locale.
    if (RowNameUpper(*name) != RowNameUpper(*prefix)) return 0;
  }
  // Wider than the 32-bit row so that the range test below sees an overflow instead of a wrapped
  // number: a value that passed the test is at most 0xFFFFFFFF, and one more digit makes it at
  // most 0xFFFFFFFFF, which fits easily in 64 bits.
  uint64_t value = 0;
  size_t digits = 0;
  // Runs to the NUL, so a single character behind the number that is not a hex digit refuses the
  // whole name. Leading zeros are counted as digits too.
  for (; name[digits] != 0; digits++) {
    char c = name[digits];
    unsigned d;
    if (c >= '0' && c <= '9') d = (unsigned)(c - '0');
    else if (c >= 'A' && c <= 'F') d = (unsigned)(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') d = (unsigned)(c - 'a' + 10);
    else return 0;
    // The digits come highest first: "1F4" goes 1, then 1 * 16 + 15 = 31, then 31 * 16 + 4 = 500.
    value = value * 16 + d;
    // Tested at each digit, because a check after the loop could meet a value that had already
    // wrapped in 64 bits. It does not replace the digit count below: "000000001" stays small and
    // passes here, but is refused for its nine digits.
    if (value > 0xFFFFFFFFull) return 0;
  }
  // The store writes "%03X": three to eight digits.
  if (digits < 3 || digits > 8) return 0;
  *row = (uint32_t)value;
  // Different names can give the same row: "00A" and "0000000A" behind the prefix both yield 10,
  // though FormatRowValueName writes only the first. Code that needs the exact stored name must
  // keep that name rather than rebuild it from the row.
  return 1;
}
