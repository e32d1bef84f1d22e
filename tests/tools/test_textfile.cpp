// The metrics text file's writer on a scratch folder, through its table of
// file calls: each step that fails (create, write, a short write, flush,
// move) says which one and leaves the old file and nothing else; a name
// that is taken is passed over for the next, up to the attempt bound; and
// a file planted at the temporary name the writer picks is never opened
// for writing nor truncated.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/textfile.h"

namespace {

// What the fake calls do, set by each case.
struct Faults {
  DWORD createError;       // the error of the first createFails creates (0: none)
  unsigned createFails;
  unsigned plantCount;     // the first plantCount names get a file planted before the real create
  bool writeFails;
  bool shortWrite;         // the write takes one byte less and says it succeeded
  bool flushFails;
  bool moveFails;
};

Faults s_faults;
std::vector<std::string> s_createdNames;  // every name the writer tried to create
std::vector<std::string> s_planted;

const char kPlanted[] = "planted by another process";

HANDLE WINAPI FakeCreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
  size_t n = s_createdNames.size();
  s_createdNames.push_back(name);
  if (n < s_faults.createFails) {
    SetLastError(s_faults.createError);
    return INVALID_HANDLE_VALUE;
  }
  if (n < s_faults.plantCount) {
    HANDLE planted = CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD wrote = 0;
    WriteFile(planted, kPlanted, sizeof kPlanted - 1, &wrote, nullptr);
    CloseHandle(planted);
    s_planted.push_back(name);
  }
  return CreateFileA(name, access, share, security, disposition, flags, templateFile);
}

BOOL WINAPI FakeWriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, LPOVERLAPPED overlapped) {
  if (s_faults.writeFails) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  if (s_faults.shortWrite && length > 0) {
    SetLastError(0);
    return WriteFile(file, data, length - 1, written, overlapped);
  }
  return WriteFile(file, data, length, written, overlapped);
}

BOOL WINAPI FakeFlushFileBuffers(HANDLE file) {
  if (s_faults.flushFails) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  return FlushFileBuffers(file);
}

BOOL WINAPI FakeMoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
  if (s_faults.moveFails) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return MoveFileExA(from, to, flags);
}

const TextFileCalls kFakeCalls = {FakeCreateFileA, FakeWriteFile, FakeFlushFileBuffers, FakeMoveFileExA, DeleteFileA};

// The whole content of a file, or "<none>".
std::string FileText(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return "<none>";
  std::string text;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, f)) > 0;) text.append(buffer, n);
  fclose(f);
  return text;
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  WIN32_FIND_DATAA found;
  HANDLE h = FindFirstFileA((dir + "\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return names;
  do {
    if (strcmp(found.cFileName, ".") != 0 && strcmp(found.cFileName, "..") != 0) names.push_back(found.cFileName);
  } while (FindNextFileA(h, &found));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

// The last part of a path.
std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('\\') + 1); }

class TextFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    dir_ = std::string(temp) + "tvx-textfile-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(dir_.c_str(), nullptr);
    Clear();
  }
  void TearDown() override {
    Clear();
    RemoveDirectoryA(dir_.c_str());
  }
  // Empties the folder.
  void Clear() {
    for (const std::string& name : Names(dir_)) DeleteFileA((dir_ + "\\" + name).c_str());
  }
  // The old text file, as an earlier write left it.
  void PutOld() {
    FILE* f = fopen(target().c_str(), "wb");
    fputs("previous\n", f);
    fclose(f);
  }
  std::string target() const { return dir_ + "\\tvxmhost.prom"; }
  std::string dir_;
};

const char kMetrics[] = "# HELP tvxmhost_store_up x\n# TYPE tvxmhost_store_up gauge\ntvxmhost_store_up 1\n";

// Runs the writer with the faults given; its result, why in why.
int Write(const std::string& dir, const Faults& faults, std::string* why) {
  s_faults = faults;
  s_createdNames.clear();
  s_planted.clear();
  OutText out = {(char*)kMetrics, sizeof kMetrics, sizeof kMetrics - 1, 0, 0};
  char text[3 * MAX_PATH] = "";
  int ok = WriteTextFile(&kFakeCalls, dir.c_str(), "tvxmhost.prom", &out, text, sizeof text);
  *why = text;
  return ok;
}

// Each failing step says which it was, keeps the old file and leaves no
// temporary file; a write that succeeds leaves the new text alone.
TEST_F(TextFileTest, EachFailingStepKeepsTheOldFileAndSaysWhich) {
  struct Case {
    const char* what;
    Faults faults;
    int ok;
    const char* why;       // a part of the reason
    size_t createCalls;    // how many names were tried
  } const kCases[] = {
      {"all goes well", {}, 1, "", 1},
      {"create refused", {ERROR_ACCESS_DENIED, 1, 0, false, false, false, false}, 0, "cannot be created", 1},
      {"one name taken", {ERROR_FILE_EXISTS, 1, 0, false, false, false, false}, 1, "", 2},
      {"fifteen names taken", {ERROR_FILE_EXISTS, kTextFileTempNameAttempts - 1, 0, false, false, false, false}, 1,
       "", kTextFileTempNameAttempts},
      {"every name taken", {ERROR_FILE_EXISTS, 1000, 0, false, false, false, false}, 0, "cannot be created",
       kTextFileTempNameAttempts},
      {"write fails", {0, 0, 0, true, false, false, false}, 0, "cannot be written", 1},
      {"short write", {0, 0, 0, false, true, false, false}, 0, "cannot be written", 1},
      {"flush fails", {0, 0, 0, false, false, true, false}, 0, "cannot be flushed", 1},
      {"move fails", {0, 0, 0, false, false, false, true}, 0, "cannot be moved over the old file", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Clear();
    PutOld();
    std::string why;
    EXPECT_EQ(Write(dir_, c.faults, &why), c.ok) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(s_createdNames.size(), c.createCalls);
    std::vector<std::string> distinct = s_createdNames;
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << "a taken name was tried again";
    EXPECT_EQ(FileText(target()), c.ok ? std::string(kMetrics) : std::string("previous\n"));
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"tvxmhost.prom"}) << "a temporary file was left behind";
  }
}

// A file another process planted at the very name the writer picks (the
// first, then the first three) is never opened for writing: it keeps its
// bytes, the writer takes the next free name, and the text file is whole.
// (Links at those names cannot be planted here: Wine's CreateSymbolicLink
// makes none. test-metrics.sh plants links at the text file itself.)
TEST_F(TextFileTest, AFilePlantedAtTheTemporaryNameIsLeftAlone) {
  for (unsigned planted : {1u, 3u}) {
    SCOPED_TRACE(planted);
    Clear();
    PutOld();
    std::string why;
    ASSERT_EQ(Write(dir_, {0, 0, planted, false, false, false, false}, &why), 1) << why;
    ASSERT_EQ(s_planted.size(), planted);
    ASSERT_EQ(s_createdNames.size(), planted + 1);
    std::vector<std::string> expected = {"tvxmhost.prom"};
    for (const std::string& name : s_planted) {
      EXPECT_EQ(FileText(name), kPlanted) << name << " was written";
      expected.push_back(BaseName(name));
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir_), expected);
    EXPECT_EQ(FileText(target()), kMetrics);
    // Each temporary name lies beside the text file, ending in ".tmp".
    for (const std::string& name : s_createdNames) {
      EXPECT_EQ(name.rfind(target() + ".", 0), 0u) << name;
      EXPECT_EQ(name.substr(name.size() - 4), ".tmp") << name;
    }
  }
}

}  // namespace
