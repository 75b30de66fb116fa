// Log rotation: after the log file is renamed, Reopen_log moves every later
// line to a new file at the path; when that cannot be opened the old file
// stays. SIGUSR1, once caught, only asks for it. Each test is a process of
// its own, as the log is opened once per process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/diagnostics.h"
#include "support/scratch_dir.h"

namespace {

std::string File_content(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// A line whose cause is its message, so that every call is a new cause.
void Report(const char* message) { diagnostics::Report({"sqlite", "wiki.db", "open", 1, message}); }

bool Has(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

TEST(LogReopen, LinesGoToTheNewFileAfterARename) {
  const Scratch_dir work;
  const std::string log = work.path() + "/query.log";
  ASSERT_EQ(::setenv("WIKI_QUERY_LOG", log.c_str(), 1), 0);
  diagnostics::Start("api_w_raw", 0);
  Report("before");
  ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
  Report("renamed, not reopened");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(diagnostics::Reopen_log());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  Report("reopened");

  const std::string rotated = File_content(log + ".1");
  const std::string fresh = File_content(log);
  EXPECT_TRUE(Has(rotated, "message=before\n") && Has(rotated, "message=renamed, not reopened\n"))
      << rotated;
  EXPECT_EQ(rotated.find("message=reopened\n"), std::string::npos) << rotated;
  EXPECT_TRUE(Has(fresh,
                  "route=api_w_raw backend=sqlite source=wiki.db step=open code=1 "
                  "message=reopened\n"))
      << fresh;
  EXPECT_EQ(fresh.find("before"), std::string::npos) << fresh;
}

TEST(LogReopen, APathThatCannotBeOpenedKeepsTheOldFileAndSaysSo) {
  const Scratch_dir work;
  const std::string folder = work.path() + "/logs";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  const std::string log = folder + "/query.log";
  ASSERT_EQ(::setenv("WIKI_QUERY_LOG", log.c_str(), 1), 0);
  diagnostics::Start("api_w_raw", 0);
  Report("first");
  // The whole folder moved away: nothing can be created at the path.
  ASSERT_EQ(std::rename(folder.c_str(), (folder + ".old").c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(diagnostics::Reopen_log());
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "wiki_query: WIKI_QUERY_LOG=" + log +
                      " cannot be opened again: No such file or directory; lines go on to the "
                      "file opened before\n");
  Report("second");
  const std::string kept = File_content(folder + ".old/query.log");
  EXPECT_TRUE(Has(kept, "message=first\n") && Has(kept, "message=second\n")) << kept;
}

TEST(LogReopen, ALogOnStandardErrorHasNothingToReopen) {
  ASSERT_EQ(::setenv("WIKI_QUERY_LOG", "stderr", 1), 0);
  diagnostics::Start("api_w_raw", 0);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(diagnostics::Reopen_log());
  Report("still here");
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(said, "message=still here\n")) << said;
  EXPECT_EQ(said.find("WIKI_QUERY_LOG="), std::string::npos) << said;
}

TEST(LogReopen, SigusrOneIsNotedOncePerSignalAndEndsNothing) {
  diagnostics::Catch_reopen_signal();
  EXPECT_FALSE(diagnostics::Take_reopen_request());
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_TRUE(diagnostics::Take_reopen_request());
  EXPECT_FALSE(diagnostics::Take_reopen_request());
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_EQ(::raise(SIGUSR1), 0);
  EXPECT_TRUE(diagnostics::Take_reopen_request());
  EXPECT_FALSE(diagnostics::Take_reopen_request());
}

}  // namespace
