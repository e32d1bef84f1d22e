// The agent host's command line: one table of command lines, each with what
// the parser makes of it, and for a refused one the words that tell the
// operator what the option takes.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tools/hostoptions.h"

namespace {

// A row pins only the outcome and a fragment of the message, found as a substring, so the rest of
// a message can be reworded without touching the table.
struct OptionCase {
  std::vector<const char*> args;  // without the program name
  HostParse result;
  const char* says;  // for an error: a part of the message; else null
};

// The timeout rows sit on the edges of a 32-bit count: 4294967294 is the largest taken, 4294967295
// equals INFINITE and is refused, and 4294967296 would wrap to 0 if it were cut to 32 bits before
// the range check. A following option is not swallowed as a value, so "--dll --timeout 5000" lacks
// one, while "--timeout -1" is reported as a bad number.
const OptionCase kCases[] = {
    {{}, kHostParseGo, NULL},
    {{"--help"}, kHostParseHelp, NULL},
    {{"-h"}, kHostParseHelp, NULL},
    {{"/?"}, kHostParseHelp, NULL},
    {{"--timeout", "5000", "/?"}, kHostParseHelp, NULL},
    {{"--timeout", "5000", "--passes", "2", "--dll", "C:\\x\\tvxmhost.dll"}, kHostParseGo, NULL},
    {{"--timeout", "4294967294"}, kHostParseGo, NULL},
    // Every option that takes a value, given without one.
    {{"--timeout"}, kHostParseError, "--timeout needs a value"},
    {{"--passes"}, kHostParseError, "--passes needs a value"},
    {{"--dll"}, kHostParseError, "--dll needs a value"},
    {{"--user-trap"}, kHostParseError, "--user-trap needs a value"},
    {{"--set"}, kHostParseError, "--set needs a value"},
    {{"--set", "1120"}, kHostParseError, "--set needs a value"},
    {{"--passes", "1", "--dll"}, kHostParseError, "--dll needs a value"},
    {{"--dll", "--timeout", "5000"}, kHostParseError, "--dll needs a value"},
    // Values out of their bounds.
    {{"--timeout", "0"}, kHostParseError, "--timeout 0 is refused"},
    {{"--timeout", "4294967295"}, kHostParseError, "INFINITE"},
    {{"--timeout", "4294967296"}, kHostParseError, "1 to 4294967294, not 4294967296"},
    {{"--timeout", "-1"}, kHostParseError, "not -1"},
    {{"--timeout", "5s"}, kHostParseError, "not 5s"},
    {{"--passes", "1000001"}, kHostParseError, "0 to 1000000"},
    {{"--set", "x", "text"}, kHostParseError, "object id"},
    {{"--bogus"}, kHostParseError, "unknown option --bogus"},
    {{"--user-trap", "t", "--timeout", "5000"}, kHostParseError, "go alone"},
};

TEST(HostOptions, EachCommandLineIsTakenOrRefusedWithWhatTheOptionTakes) {
  for (const OptionCase& c : kCases) {
    std::string line;
    for (const char* a : c.args) line += std::string(" ") + a;
    SCOPED_TRACE("tvxagenthost" + line);
    // The program name fills slot 0 as in main, so the empty row gives a count of 1. No null
    // pointer closes this array, so the parser must stop at the count.
    std::vector<char*> argv = {(char*)"tvxagenthost"};
    for (const char* a : c.args) argv.push_back((char*)a);
    HostOptions options;
    char why[512];
    HostParse result = ParseHostOptions((int)argv.size(), argv.data(), &options, why, sizeof why);
    EXPECT_EQ(c.result, result) << why;
    if (c.says != NULL) {
      EXPECT_NE(nullptr, strstr(why, c.says)) << why;
    }
    // This hangs on the actual result, not the expected one, so a row refused by mistake is
    // checked for the help hint too.
    if (result == kHostParseError) {
      EXPECT_NE(nullptr, strstr(why, "see --help")) << why;
    }
  }
}

TEST(HostOptions, TakenValuesLandInTheirFields) {
  const char* args[] = {"tvxagenthost", "--timeout", "4294967294", "--passes", "0", "--dll", "D:\\a.dll"};
  HostOptions options;
  char why[512];
  ASSERT_EQ(kHostParseGo, ParseHostOptions(7, (char**)args, &options, why, sizeof why)) << why;
  EXPECT_EQ(1, options.timeoutGiven);
  EXPECT_EQ(4294967294u, options.timeoutMs);
  EXPECT_EQ(0, options.passes);
  EXPECT_STREQ("D:\\a.dll", options.dllPath);

  // The same options object is parsed into again on purpose: passes going from 0 to -1 and
  // timeoutGiven from 1 to 0 show that each parse starts from the defaults. The -1 also keeps "not
  // given" apart from an explicit "--passes 0".
  const char* set[] = {"tvxagenthost", "--set", "1142", "role text"};
  ASSERT_EQ(kHostParseGo, ParseHostOptions(4, (char**)set, &options, why, sizeof why)) << why;
  EXPECT_EQ(1, options.setRequest);
  EXPECT_EQ(1142u, options.setId);
  EXPECT_STREQ("role text", options.setText);
  EXPECT_EQ(-1, options.passes);
  EXPECT_EQ(0, options.timeoutGiven);
}

}  // namespace
