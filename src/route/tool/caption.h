// The captions the program reads from a language file: a fixed few, so a
// decoded file is an array of their texts, indexed by Caption.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

enum class Caption { tool, render };

// The file's key of each caption, in the order of Caption. A new caption is
// added to both.
inline constexpr std::array<std::string_view, 2> kCaptionKeys = {"tool", "render"};

// A language file's texts of every caption, the empty text where it has none.
using Captions = std::array<std::string, kCaptionKeys.size()>;

constexpr std::size_t Place_of(Caption caption) { return static_cast<std::size_t>(caption); }
static_assert(Place_of(Caption::render) + 1 == kCaptionKeys.size(),
              "kCaptionKeys names every caption");
