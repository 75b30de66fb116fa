// "main_func_easter_egg": an HTML fragment embedding a video picked at
// random; the one reply that is not JSON.
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "route/easter_egg_videos.h"
#include "route/routes.h"
#include "route/tool/random_seed.h"

Route_reply Main_func_easter_egg() {
  // A fresh seed for every run, so that the pick cannot be reproduced.
  std::mt19937_64 generator(Random_seed());
  // The distribution rejects draws past the last whole multiple of 18, so
  // every video is equally likely.
  std::uniform_int_distribution<std::size_t> pick(0, kEaster_egg_videos.size() - 1);
  const std::string_view select_str = kEaster_egg_videos[pick(generator)];

  std::string fragment = "<iframe width=\"640\" height=\"360\" src=\"";
  fragment += WIKI_VIDEO_EMBED_BASE;
  fragment += "/embed/";
  fragment += select_str;
  fragment += "\" frameborder=\"0\" allowfullscreen></iframe>";
  return Route_reply::Replied(std::move(fragment));
}
