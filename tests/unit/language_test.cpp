// Get_language called directly: the `safe` switch, the error text of a
// missing file written on every call although the file is looked at once,
// and a decoded file handed to what the mode keeps.
#include "route/tool/language.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string>

#include "json/request_decoder.h"
#include "route/kept.h"
#include "support/db_set_forms.h"
#include "support/scratch_dir.h"
#include "support/stdout_capture.h"
#include "support/wiki_db.h"

namespace {

// Language files are found relative to the working directory, so each test
// runs inside a scratch directory of its own.
class Language_test : public testing::Test {
 protected:
  void SetUp() override {
    char* previous = ::getcwd(nullptr, 0);
    ASSERT_NE(previous, nullptr);
    previous_dir_ = previous;
    ::free(previous);
    ASSERT_EQ(::chdir(work_.path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(::chdir(previous_dir_.c_str()), 0); }

  // Each test uses a language code of its own: files are read once per
  // request.
  Text_map Wiki_with_language(const std::string& code) {
    wiki_ = Wiki_db::Sqlite(work_.path() + "/wiki_" + code);
    wiki_->set_other("language", code);
    return Decode_request_map(wiki_->db_set_json());
  }

  Scratch_dir work_;
  std::unique_ptr<Wiki_db> wiki_;

 private:
  std::string previous_dir_;
};

TEST_F(Language_test, SafeTextsComeBackAsTheFileHoldsThem) {
  const Text_map db_set = Wiki_with_language("safe-test");
  Request run;
  work_.write_file("lang/safe-test.json", R"({"tool":"<b>A&B</b> 'x' \"y\"","render":"plain"})");
  EXPECT_EQ(Stdout_of([&] {
              EXPECT_EQ(Get_language(run, db_set, Caption::tool, true), "<b>A&B</b> 'x' \"y\"");
              EXPECT_EQ(Get_language(run, db_set, Caption::tool, false),
                        "&lt;b&gt;A&amp;B&lt;/b&gt; &#39;x&#39; &#34;y&#34;");
              EXPECT_EQ(Get_language(run, db_set, Caption::render, false), "plain");
            }),
            "");
}

TEST_F(Language_test, AKeyTheFileLacksReadsAsTheEmptyText) {
  const Text_map db_set = Wiki_with_language("lacking-test");
  Request run;
  work_.write_file("lang/lacking-test.json", R"({"tool":"T","Render":"R","render ":"R"})");
  EXPECT_EQ(Get_language(run, db_set, Caption::render, true), "");
  EXPECT_EQ(Get_language(run, db_set, Caption::tool, true), "T");
}

TEST_F(Language_test, EveryCallMeetingAMissingFileWritesItsErrorText) {
  const Text_map db_set = Wiki_with_language("missing-test");
  Request run;
  const std::string written = Stdout_of([&] {
    EXPECT_EQ(Get_language(run, db_set, Caption::tool, false), "");
    EXPECT_EQ(Get_language(run, db_set, Caption::render, true), "");
  });
  const std::string error = "open ./lang/missing-test.json: no such file or directory";
  EXPECT_EQ(written, error + error);
}

TEST_F(Language_test, AnUndecodableFileStaysSilentOnEveryCall) {
  const Text_map db_set = Wiki_with_language("broken-test");
  Request run;
  work_.write_file("lang/broken-test.json", R"({"tool":"x","n":1})");
  EXPECT_EQ(Stdout_of([&] {
              EXPECT_EQ(Get_language(run, db_set, Caption::tool, true), "");
              EXPECT_EQ(Get_language(run, db_set, Caption::tool, true), "");
            }),
            "");
}

// The limit itself still reads; one byte more reads as undecodable (the
// end-to-end tests, under a memory limit).
TEST_F(Language_test, AFileOfExactlySixteenMebibytesIsRead) {
  const Text_map db_set = Wiki_with_language("limit-test");
  Request run;
  const std::string head = R"({"tool":"x")";
  work_.write_file("lang/limit-test.json",
                   head + std::string((16 << 20) - head.size() - 1, ' ') + "}");
  EXPECT_EQ(Get_language(run, db_set, Caption::tool, true), "x");
}

// A co-process's or a worker's requests share what it keeps: a settled
// file that one request decoded is there for the next, as it was read.
TEST_F(Language_test, ASettledFileDecodedByARequestStaysInWhatTheModeKeeps) {
  const Text_map db_set = Wiki_with_language("kept-test");
  work_.write_file("lang/kept-test.json", R"({"tool":"T","render":"R"})");
  const timespec times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, "lang/kept-test.json", times, 0), 0);
  Kept kept;
  {
    Request run(1, &kept);
    EXPECT_EQ(Get_language(run, db_set, Caption::tool, true), "T");
  }
  const std::shared_ptr<const Language_file> file = kept.languages.find("./lang/kept-test.json");
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->captions);
  EXPECT_EQ((*file->captions)[Place_of(Caption::render)], "R");
}

}  // namespace
