// "main_func_easter_egg": an iframe embedding one of 18 videos, picked at random.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "route/easter_egg_videos.h"
#include "support/run_program.h"

namespace {

// A video drawn at random: a co-process's reply is no copy of a run's.
class EasterEggRoute : public ::testing::Test {
  const No_batch_comparison drawn_anew_each_time_;
};

constexpr std::string_view kStart = "<iframe width=\"640\" height=\"360\" src=\"";
constexpr std::string_view kPath = "/embed/";
constexpr std::string_view kEnd = "\" frameborder=\"0\" allowfullscreen></iframe>";
constexpr std::size_t kIdLength = 11;

// A reply taken apart: the player's base address and the video identifier.
// Both are empty when the reply is not shaped as the fragment.
struct Fragment {
  std::string base;
  std::string id;

  static Fragment Unshaped() { return {"", ""}; }
};

Fragment Parse_fragment(const std::string& reply) {
  if (!reply.starts_with(kStart) || !reply.ends_with(kEnd)) return Fragment::Unshaped();
  const std::size_t id_end = reply.size() - kEnd.size();
  if (id_end < kStart.size() + kPath.size() + kIdLength) return Fragment::Unshaped();
  const std::size_t id_start = id_end - kIdLength;
  const std::size_t path_start = id_start - kPath.size();
  if (reply.compare(path_start, kPath.size(), kPath) != 0) return Fragment::Unshaped();
  return {reply.substr(kStart.size(), path_start - kStart.size()),
          reply.substr(id_start, kIdLength)};
}

bool Is_listed(const std::string& id) {
  for (std::string_view video : kEaster_egg_videos) {
    if (video == id) return true;
  }
  return false;
}

TEST_F(EasterEggRoute, ListHoldsEighteenDistinctWellFormedIds) {
  std::set<std::string_view> distinct(kEaster_egg_videos.begin(), kEaster_egg_videos.end());
  EXPECT_EQ(distinct.size(), 18u);
  for (std::string_view id : kEaster_egg_videos) {
    EXPECT_EQ(id.size(), kIdLength) << id;
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string_view::npos)
        << id;
  }
}

TEST_F(EasterEggRoute, WritesTheFragmentUnchanged) {
  const Program_run run = Run_wiki_query({"main_func_easter_egg"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.starts_with("<iframe width=")) << run.out;
  EXPECT_TRUE(run.out.ends_with("></iframe>")) << run.out;
  const Fragment fragment = Parse_fragment(run.out);
  EXPECT_TRUE(fragment.base.starts_with("http")) << run.out;
  EXPECT_EQ(fragment.base.find_first_of("\"<> "), std::string::npos) << run.out;
  EXPECT_TRUE(Is_listed(fragment.id)) << run.out;
  EXPECT_EQ(run.out.size(), 99 + fragment.base.size());
}

TEST_F(EasterEggRoute, ExtraItemsAreIgnored) {
  const Program_run run = Run_wiki_query({"main_func_easter_egg", "{}", "x", ""});
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(Is_listed(Parse_fragment(run.out).id)) << run.out;
}

// With a fair pick, one video stays away from 300 runs with odds of about
// 18 * (17/18)^300, below one in a million.
TEST_F(EasterEggRoute, EveryVideoTurnsUpWithTheSameBase) {
  std::set<std::string> seen;
  const std::string base = Parse_fragment(Run_wiki_query({"main_func_easter_egg"}).out).base;
  for (int run_index = 0; run_index < 300 && seen.size() < kEaster_egg_videos.size(); ++run_index) {
    const Program_run run = Run_wiki_query({"main_func_easter_egg"});
    const Fragment fragment = Parse_fragment(run.out);
    ASSERT_TRUE(Is_listed(fragment.id)) << run.out;
    ASSERT_EQ(fragment.base, base);
    seen.insert(fragment.id);
  }
  EXPECT_EQ(seen.size(), kEaster_egg_videos.size());
}

}  // namespace
