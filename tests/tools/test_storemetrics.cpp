// The metrics writer on records decoded from hand-built bytes: label values
// escaped so that any byte comes back, figures kept as not filled left
// out, each family's samples together under its HELP and TYPE, a repeated
// row written once, and ratios and times written exactly. Builds natively
// too, under the sanitizers.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "contract/keytable.h"
#include "contract/records.h"
#include "contract/software.h"
#include "decode_helpers.h"
#include "tools/storemetrics.h"

namespace {

// Metrics of values given by name and bytes, all from their usual keys.
class Metrics {
 public:
  Metrics() { MetricsInit(&metrics_, nullptr); }
  ~Metrics() { MetricsFree(&metrics_); }

  // Looks the descriptor up by name, decodes the bytes and hands the record to the writer. The
  // default 0xFFFFFFFF stands for the descriptor's own keyIndex, so it cannot be passed as a real
  // key. A failed ASSERT returns from Add only; the calling test goes on.
  void Add(const char* name, const std::vector<uint8_t>& bytes, uint32_t keyIndex = 0xFFFFFFFF) {
    stored_.push_back(bytes);
    uint32_t row = 0;
    const RecordDesc* desc = FindRecordDesc(name, &row);
    ASSERT_NE(desc, nullptr) << name;
    DecodedRecord record;
    ASSERT_TRUE(DecodeRecord(desc, stored_.back().data(), stored_.back().size(), &record)) << name;
    MetricsAddRecord(&metrics_, keyIndex != 0xFFFFFFFF ? keyIndex : desc->keyIndex, &record);
  }

  // The text is copied out before OutFree releases the buffer. A null data pointer is swapped for
  // "" because building a std::string from null is undefined.
  std::string Text() {
    OutText out;
    OutInitGrowing(&out);
    EXPECT_TRUE(MetricsWrite(&metrics_, &out));
    std::string text(out.data != nullptr ? out.data : "", out.length);
    OutFree(&out);
    return text;
  }

  // Public because the client count test passes it straight to MetricsClientTableRead.
  StoreMetrics metrics_;
  // Owns the raw bytes until after MetricsFree has run. Growing the outer vector moves the inner
  // ones without moving their bytes, so pointers given to DecodeRecord stay good.
  std::vector<std::vector<uint8_t>> stored_;
};

// Five little-endian words: the row's index, then its four figures, where 0xFFFFFFFF marks one as
// not filled.
std::vector<uint8_t> CpuRow(uint32_t index, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  std::vector<uint8_t> row(20, 0);
  PutLe32(row, 0, index);
  PutLe32(row, 4, a);
  PutLe32(row, 8, b);
  PutLe32(row, 12, c);
  PutLe32(row, 16, d);
  return row;
}

// The state goes in twice, at 4 and 5. The name is copied from offset 7 without a bounds check or
// terminator, so it must fit in the rest of the record; the zero fill ends it.
std::vector<uint8_t> Program(const std::string& name, uint8_t state, uint8_t flags) {
  std::vector<uint8_t> b(sizeof(SoftwareRunningRecord), 0);
  b[4] = state;
  b[5] = state;
  b[6] = flags;
  memcpy(b.data() + 7, name.data(), name.size());
  return b;
}

// Both sizes are written twice. The word at 272 is a fixed 50, not worked out from the sizes, and
// turns to not filled along with the total.
std::vector<uint8_t> Volume(const char* description, uint32_t totalMb, uint32_t usedMb) {
  std::vector<uint8_t> b(284, 0);
  PutText(b, 4, description);
  PutLe32(b, 260, totalMb);
  PutLe32(b, 264, usedMb);
  PutLe32(b, 272, totalMb == 0xFFFFFFFFu ? 0xFFFFFFFFu : 50);
  PutLe32(b, 276, totalMb);
  PutLe32(b, 280, usedMb);
  return b;
}

// Only text ended by a newline counts as a line; a tail without one is dropped, so a caller must
// check the last character itself.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at; (at = text.find('\n', start)) != std::string::npos; start = at + 1)
    lines.push_back(text.substr(start, at - start));
  return lines;
}

// Undoes the format's escapes and the UTF-8 of U+0000 to U+00FF: the bytes
// the label was made from, or "<bad>" for what a parser would refuse.
std::string LabelBytes(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); i++) {
    // Unsigned, since a plain char may be negative and would then pass the test for below 0x80.
    unsigned char c = (unsigned char)value[i];
    if (c == '\\') {
      if (++i == value.size()) return "<bad>";
      char e = value[i];
      if (e == '\\' || e == '"') out += e;
      else if (e == 'n') out += '\n';
      else return "<bad>";
    } else if (c == '"' || c == '\n') {
      return "<bad>";
    } else if (c < 0x80) {
      out += (char)c;
    } else if ((c == 0xC2 || c == 0xC3) && i + 1 < value.size() && ((unsigned char)value[i + 1] & 0xC0) == 0x80) {
      // Only lead bytes C2 and C3 reach U+0080 to U+00FF. For C3 A9, the low two bits 3 shift to
      // C0, and A9 gives 29, making E9. The increment steps over the second byte.
      out += (char)(((c & 0x03) << 6) | ((unsigned char)value[++i] & 0x3F));
    } else {
      return "<bad>";
    }
  }
  return out;
}

// A program name holding every byte but NUL comes back from its label.
TEST(StoreMetrics, EveryByteOfAProgramNameComesBackFromItsLabel) {
  std::string name;
  for (int c = 1; c < 256; c++) name += (char)c;
  Metrics m;
  MetricsProgramFilter(&m.metrics_, "*", nullptr);
  m.Add("SoftwareRunning000", Program(name, kSoftwareRunning, 0));
  std::string text = m.Text();
  const std::string head = "tvxmhost_program_running{name=\"";
  size_t at = text.find(head);
  ASSERT_NE(at, std::string::npos) << text;
  size_t end = text.find("\"} 1\n", at);
  ASSERT_NE(end, std::string::npos) << text;
  EXPECT_EQ(LabelBytes(text.substr(at + head.size(), end - at - head.size())), name);
}

// Which programs have a series: by default the monitored ones only, then
// those the include patterns name, less those the exclude patterns name;
// every running program is counted whatever the patterns say.
TEST(StoreMetrics, ProgramSeriesByPatternAndACountOfAll) {
  struct Case {
    const char* include;
    const char* exclude;
    const char* series;  // the names with a series, in row order, separated by blanks
  } cases[] = {
      {nullptr, nullptr, "watched.exe"},
      {"*", nullptr, "sql.exe SQLAgent.EXE w3wp.exe watched.exe"},
      {"sql*", nullptr, "sql.exe SQLAgent.EXE watched.exe"},
      {"w3wp.exe|SQLAGENT.exe", nullptr, "SQLAgent.EXE w3wp.exe watched.exe"},
      {"?3wp.*", nullptr, "w3wp.exe watched.exe"},
      {"*", "sql*", "w3wp.exe watched.exe"},
      {"*", "watched.exe", "sql.exe SQLAgent.EXE w3wp.exe"},
      {nullptr, "*", ""},
      {"*.ex", nullptr, "watched.exe"},
      {"", nullptr, "watched.exe"},
  };
  for (const Case& c : cases) {
    Metrics m;
    MetricsProgramFilter(&m.metrics_, c.include, c.exclude);
    MetricsProgramTableRead(&m.metrics_);
    m.Add("SoftwareRunning000", Program("sql.exe", kSoftwareRunning, 0));
    m.Add("SoftwareRunning001", Program("SQLAgent.EXE", kSoftwareRunning, 0));
    m.Add("SoftwareRunning002", Program("w3wp.exe", kSoftwareRunning, 0));
    m.Add("SoftwareRunning003", Program("watched.exe", kSoftwareNotRunning, '3'));
    std::string text = m.Text(), names;
    for (const std::string& line : Lines(text)) {
      const std::string head = "tvxmhost_program_running{name=\"";
      if (line.rfind(head, 0) != 0) continue;
      names += (names.empty() ? "" : " ") + line.substr(head.size(), line.find('"', head.size()) - head.size());
    }
    EXPECT_EQ(names, c.series) << (c.include ? c.include : "(none)") << " / " << (c.exclude ? c.exclude : "(none)");
    EXPECT_NE(text.find("\ntvxmhost_running_programs 3\n"), std::string::npos) << text;
  }
  Metrics none;
  MetricsProgramTableRead(&none.metrics_);
  EXPECT_NE(none.Text().find("tvxmhost_running_programs 0\n"), std::string::npos);
}

// The wildcard walk on its own: any case, '?' one byte, '*' any run, the
// alternatives of a list, and no pattern that matches by a prefix alone.
TEST(StoreMetrics, ProgramNamePatterns) {
  struct Case {
    const char* patterns;
    const char* name;
    int matches;
  } cases[] = {
      {"*", "", 1},          {"", "", 1},           {"", "a", 0},          {"a", "A", 1},
      {"abc", "abcd", 0},    {"abc*", "abcd", 1},   {"*d", "abcd", 1},     {"*c", "abcd", 0},
      {"a*c*e", "abXcYe", 1}, {"a*c*e", "abXcY", 0}, {"a?c", "abc", 1},     {"a?c", "ac", 0},
      {"x|y|ab*", "abz", 1}, {"x|y", "z", 0},       {"x||y", "", 1},       {"**a", "ba", 1},
      {"caf\xC9*", "caf\xE9.exe", 0},  // only ASCII letters fold
  };
  for (const Case& c : cases)
    EXPECT_EQ(ProgramNameMatches(c.patterns, (const uint8_t*)c.name, strlen(c.name)), c.matches)
        << c.patterns << " on " << c.name;
}

// The reader's own families: the library's version, and whether the store
// and the state were read, 0 as well as 1, so that a host with no store
// says so instead of saying nothing.
TEST(StoreMetrics, VersionAndWhatWasRead) {
  Metrics m;
  MetricsBuildInfo(&m.metrics_, "7.40.0.0");
  MetricsStoreUp(&m.metrics_, 0);
  MetricsStateUp(&m.metrics_, 1);
  std::string text = m.Text();
  EXPECT_NE(text.find("\ntvxmhost_build_info{version=\"7.40.0.0\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntvxmhost_store_up 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\ntvxmhost_state_up 1\n"), std::string::npos) << text;
}

TEST(StoreMetrics, NotFilledFiguresHaveNoSample) {
  Metrics m;
  m.Add("CPUUsage000", CpuRow(0, 37, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF));
  m.Add("FileSystem000", Volume("C:System [NTFS]", 40960, 30720));
  m.Add("FileSystem001", Volume("E: [RAW]", 0xFFFFFFFF, 0xFFFFFFFF));
  std::string text = m.Text();
  EXPECT_NE(text.find("tvxmhost_cpu_busy_ratio{cpu=\"0\",window=\"1m\"} 0.37\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("window=\"5m\""), std::string::npos) << text;
  EXPECT_NE(text.find("tvxmhost_volume_size_bytes{volume=\"C:\",filesystem=\"NTFS\"} 42949672960\n"),
            std::string::npos) << text;
  EXPECT_EQ(text.find("volume=\"E:\""), std::string::npos) << text;
  EXPECT_EQ(text.find("4294967295"), std::string::npos) << text;
}

// Covers the padding zero in 0.05, trailing zeros dropped in 0.5 and 1, and values above 100 that
// are not capped.
TEST(StoreMetrics, PercentagesAreRatiosWrittenExactly) {
  struct Case {
    uint32_t percent;
    const char* value;
  } cases[] = {{0, "0"}, {5, "0.05"}, {37, "0.37"}, {50, "0.5"}, {100, "1"}, {250, "2.5"}, {1001, "10.01"}};
  for (const Case& c : cases) {
    Metrics m;
    m.Add("CPUUsage000", CpuRow(7, c.percent, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF));
    // The closing newline makes the match exact; without it, an expected "0" would also match
    // 0.05.
    EXPECT_NE(m.Text().find(std::string("{cpu=\"7\",window=\"1m\"} ") + c.value + "\n"), std::string::npos)
        << c.percent;
  }
}

// Samples of one family stay together under one HELP and TYPE, whatever
// order the values come in; a row repeated by hand is written once.
TEST(StoreMetrics, FamiliesStayTogetherAndRepeatedRowsComeOnce) {
  Metrics m;
  m.Add("CPUUsage000", CpuRow(0, 1, 2, 3, 4));
  m.Add("SoftwareRunning000", Program("a.exe", kSoftwareRunning, '3'));
  m.Add("CPUUsage001", CpuRow(1, 5, 6, 7, 8));
  m.Add("SoftwareRunning001", Program("a.exe", kSoftwareRunning, '3'));
  m.Add("SoftwareRunning002", Program("b.exe", kSoftwareNotRunning, '4'));
  std::string text = m.Text();
  std::vector<std::string> lines = Lines(text);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(text.back(), '\n');
  std::vector<std::string> order;  // the family of each line, in order
  for (const std::string& line : lines) {
    // "# HELP " and "# TYPE " are both 7 characters long, so the family name starts at 7 in
    // either. A sample's name ends at its brace or space.
    std::string family = line[0] == '#' ? line.substr(7, line.find(' ', 7) - 7) : line.substr(0, line.find_first_of("{ "));
    // Only a change of family is recorded, so one that came back later would appear twice and
    // break the comparison.
    if (order.empty() || order.back() != family) order.push_back(family);
  }
  std::vector<std::string> expected = {"tvxmhost_cpu_busy_ratio", "tvxmhost_program_running",
                                       "tvxmhost_program_monitored"};
  EXPECT_EQ(order, expected) << text;
  size_t helps = 0, running = 0;
  for (const std::string& line : lines) {
    helps += line.rfind("# HELP ", 0) == 0;
    running += line.rfind("tvxmhost_program_running{name=\"a.exe\"}", 0) == 0;
  }
  EXPECT_EQ(helps, 3u);
  EXPECT_EQ(running, 1u) << text;
  EXPECT_NE(text.find("tvxmhost_program_running{name=\"b.exe\"} 0\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tvxmhost_program_monitored{name=\"b.exe\",trap=\"start\"} 0\n"), std::string::npos) << text;
}

// A table never read gives no text at all, while one read without rows gives 0. The two identical
// rows still count as 2, unlike repeated program rows.
TEST(StoreMetrics, ClientCountOnlyOnceTheTableWasRead) {
  Metrics none;
  EXPECT_EQ(none.Text(), "");
  Metrics empty;
  MetricsClientTableRead(&empty.metrics_);
  EXPECT_NE(empty.Text().find("\ntvxmhost_clients 0\n"), std::string::npos);
  Metrics two;
  MetricsClientTableRead(&two.metrics_);
  two.Add("ClientTable000", std::vector<uint8_t>(100, 0));
  two.Add("ClientTable001", std::vector<uint8_t>(100, 0));
  EXPECT_NE(two.Text().find("\ntvxmhost_clients 2\n"), std::string::npos);
}

// Generic and process traps by their keys, each at its key's last write;
// the text is no label (a new series for every trap); an empty text and a
// key of unknown time have no sample.
TEST(StoreMetrics, TrapTimesByTheirKeys) {
  std::vector<uint8_t> text(255, 0);
  PutText(text, 0, "Process a.exe has started.");
  Metrics m;
  MetricsKeyWritten(&m.metrics_, 1, 1798099200);
  m.Add("TrapData", text, kKeySoftwareRunningTrap);
  MetricsKeyWritten(&m.metrics_, 1, 1798099300);
  m.Add("TrapData", std::vector<uint8_t>(255, 0), kKeyGenericTrap);
  std::string out = m.Text();
  EXPECT_NE(out.find("\ntvxmhost_trap_timestamp_seconds{kind=\"process\"} 1798099200\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("kind=\"generic\""), std::string::npos) << out;
  EXPECT_EQ(out.find("a.exe"), std::string::npos) << out;
  Metrics unknown;
  MetricsKeyWritten(&unknown.metrics_, 0, 0);
  unknown.Add("TrapData", text, kKeyGenericTrap);
  EXPECT_EQ(unknown.Text(), "");
}

// The state set: a series for every state, 1 only for the current one;
// a word that is no state sets none.
TEST(StoreMetrics, AgentStateIsAStateSet) {
  struct Case {
    uint32_t state;
    const char* current;
  } cases[] = {{0, "initial"}, {1, "started_or_paused"}, {2, "running"}, {3, "stopped"}, {7, nullptr}};
  for (const Case& c : cases) {
    Metrics m;
    MetricsAgentState(&m.metrics_, c.state);
    std::string out = m.Text();
    for (const char* name : {"initial", "started_or_paused", "running", "stopped"}) {
      bool current = c.current != nullptr && strcmp(name, c.current) == 0;
      std::string line = std::string("tvxmhost_agent_state{state=\"") + name + "\"} " + (current ? "1" : "0") + "\n";
      EXPECT_NE(out.find(line), std::string::npos) << c.state << "\n" << out;
    }
  }
}

// The interval as the passes come: seconds up to a minute, whole minutes
// above it rounded up, +Inf for the endless interval (4294967295 ms).
TEST(StoreMetrics, RefreshIntervalAsThePassesCome) {
  struct Case {
    uint32_t stored;
    const char* shown;
  } cases[] = {{0, "0"}, {10, "10"}, {60, "60"}, {61, "120"}, {150, "180"}, {180, "180"},
               {4294967, "+Inf"}, {4294966, "4294980"}};
  for (const Case& c : cases) {
    std::vector<uint8_t> stats(8, 0);
    stats[0] = 11;
    stats[1] = 1;
    PutLe32(stats, 4, c.stored);
    Metrics m;
    m.Add("MibStats", stats, kKeyHost);
    EXPECT_NE(m.Text().find(std::string("\ntvxmhost_refresh_interval_seconds ") + c.shown + "\n"), std::string::npos)
        << c.stored << "\n" << m.Text();
  }
  Metrics last;
  MetricsLastPass(&last.metrics_, 1798099200);
  EXPECT_NE(last.Text().find("\ntvxmhost_last_pass_timestamp_seconds 1798099200\n"), std::string::npos);
}

// The year is big-endian, 0x07EA being 2026. With plus1 set, month and day are stored one too
// high, so 13 and 25 mean 24 December; without it, month 13 is refused, as are month 0, hour 24
// and the year 1969.
TEST(StoreMetrics, DateAndTimeInUnixSeconds) {
  struct Case {
    uint8_t bytes[7];
    int plus1;
    int ok;
    int64_t seconds;
  } cases[] = {
      {{0x07, 0xB2, 1, 1, 0, 0, 0}, 0, 1, 0},
      {{0x07, 0xEA, 12, 24, 9, 30, 0}, 0, 1, 1798104600},
      {{0x07, 0xEA, 13, 25, 8, 0, 0}, 1, 1, 1798099200},
      {{0x07, 0xD0, 2, 29, 23, 59, 59}, 0, 1, 951868799},
      {{0x07, 0xEA, 0, 1, 0, 0, 0}, 0, 0, 0},
      {{0x07, 0xEA, 13, 1, 0, 0, 0}, 0, 0, 0},
      {{0x07, 0xEA, 1, 1, 24, 0, 0}, 0, 0, 0},
      {{0x07, 0xB1, 12, 31, 0, 0, 0}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Starts at -1 so that the 1970 case, which expects 0, proves the result was written.
    int64_t seconds = -1;
    EXPECT_EQ(DateTimeToUnixSeconds(c.bytes, c.plus1, &seconds), c.ok);
    if (c.ok) {
      EXPECT_EQ(seconds, c.seconds);
    }
  }
}

}  // namespace
