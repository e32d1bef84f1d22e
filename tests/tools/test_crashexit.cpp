// A crash ends the tools with a failure status that names it: the crash
// line and status on their own, and end to end, the agent host whose
// agent's worker crashes.
#include <windows.h>
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "childproc.h"
#include "tools/crashexit.h"

namespace {

// Codes whose low byte is 0 would read as success on the Linux side of
// Wine: each status keeps the code's meaning and has a non-zero low byte.
TEST(CrashExit, StatusNeverReadsAsSuccess) {
  const struct { uint32_t code, status; } cases[] = {
      {0xC0000005u, 0xC0000005u},
      {0xC00000FDu, 0xC00000FDu},
      {0xC0000100u, 0xC0000101u},
      {0x80000000u, 0x80000001u},
      {0xE06D7363u, 0xE06D7363u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CrashExitStatus(c.code), c.status) << std::hex << c.code;
    EXPECT_NE(CrashExitStatus(c.code) & 0xFFu, 0u) << std::hex << c.code;
  }
}

TEST(CrashExit, LineNamesExceptionAccessAndModule) {
  char line[512];
  FormatCrashLine(line, sizeof line, "tvxstore", 0xC0000005u, 1, 0x10, 0x7FF612340010ull, "tvxmhost.dll", 0x1010);
  EXPECT_STREQ(line,
               "tvxstore: crashed: access violation (0xC0000005) writing 0x10 at 0x7ff612340010 in "
               "tvxmhost.dll+0x1010; ending with status 0xC0000005\n");
  FormatCrashLine(line, sizeof line, "tvxagenthost", 0xC0000100u, -1, 0, 0x1234, NULL, 0);
  EXPECT_STREQ(line, "tvxagenthost: crashed: exception (0xC0000100) at 0x1234; ending with status 0xC0000101\n");
  EXPECT_STREQ(ExceptionName(0xC00000FDu), "stack overflow");
}

// A line too long for its buffer is cut, and still ends in a line feed.
TEST(CrashExit, LongLineIsCutWithLineFeed) {
  char line[40];
  std::string module(300, 'm');
  FormatCrashLine(line, sizeof line, "tvxstore", 0xC0000005u, 0, 0, 1, module.c_str(), 2);
  EXPECT_EQ(strlen(line), sizeof line - 1);
  EXPECT_EQ(line[sizeof line - 2], '\n');
}

// The agent host with a library whose worker crashes at start: it ends with
// the crash's status and says which exception it was, where the system's
// own crash handling could have reported success.
TEST(CrashExitE2e, AgentHostEndsWithFailureWhenWorkerCrashes) {
  std::string output;
  RunOptions options;
  options.waitMs = 60000;
  DWORD status = RunProgram("tvxagenthost.exe",
                            "--dll \"" + ProgramPath("tvx_crashing_agent.dll") + "\" --passes 0", &output, options);
  EXPECT_EQ(status, 0xC0000005u) << output;
  EXPECT_NE(output.find("tvxagenthost: crashed: access violation (0xC0000005) writing 0x0"), std::string::npos)
      << output;
  EXPECT_NE(output.find("in tvx_crashing_agent.dll+0x"), std::string::npos) << output;
}

}  // namespace
