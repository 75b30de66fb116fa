// Decoding of the JSON texts that reach the program: request maps from the
// command line and the interface-language files.
//
// The decoder is total: any byte sequence goes in, a defined map comes out.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_map.h"

// Decodes one command-line item into a request map.
//  - Anything but one complete JSON object (white space around it allowed)
//    gives the empty map: nothing of a broken item is taken.
//  - A member whose value is not a string sets its key to the empty text.
//  - The last of repeated keys wins.
//  - An unpaired surrogate escape and every byte that is not valid UTF-8
//    become U+FFFD.
Text_map Decode_request_map(std::string_view item);

// A member of a decoded map whose value was not a JSON string, and so reads
// as the empty text: for the operator's log, which names the key and what it
// was ("a number"), never the value.
struct Non_string_member {
  std::string key;
  std::string_view kind;  // "a number", "true or false", "null", "an array", "an object"
};
// The same, and the members of the map that were not strings, by the last
// of repeated keys, in the order they came; none for a broken item.
Text_map Decode_request_map(std::string_view item, std::vector<Non_string_member>& non_strings);
// The bytes of an item that a member's value was decoded from: for a string,
// those between its quotes, escapes as written; for any other value, the
// whole value, which reads as the empty text.
struct Source_span {
  std::size_t offset = 0;
  std::size_t length = 0;

  bool operator==(const Source_span&) const = default;
};

// A request map, and where in the item the value of one key came from.
struct Traced_request_map {
  Text_map map;
  // Whether the item is one JSON object; when not, the map is empty and no
  // byte of the item was used.
  bool whole_object = false;
  // The value that the traced key reads as: that of its last member. None
  // when the map lacks the key.
  std::optional<Source_span> traced;
};

// Decodes as above, tracing the value of `traced_key`.
Traced_request_map Decode_request_map(std::string_view item, std::string_view traced_key);

// Decodes the first JSON value of a language file; what follows it is ignored.
// The value must be an object whose members are strings or null (null reads as
// the empty text). Anything else gives no map.
std::optional<Text_map> Decode_language_map(std::string_view file_content);
// The same, keeping only the texts of `keys`, each in the place of `texts`
// that its key has in `keys` (the empty text where the file has none): a file
// of thousands of captions costs a check of each member, not its copy. False
// exactly where the whole decode gives no map (and when the two differ in
// length), with `texts` then holding no meaning.
bool Decode_language_texts(std::string_view file_content, std::span<const std::string_view> keys,
                           std::span<std::string> texts);
