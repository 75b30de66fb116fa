// Decoding of the JSON texts that reach the program: request maps from the
// command line and the interface-language files.
//
// The decoder is total: any byte sequence goes in, a defined map comes out.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/text_map.h"
#include "json/text_table.h"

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

// Decodes the first JSON value of a language file; what follows it is ignored.
// The value must be an object whose members are strings or null (null reads as
// the empty text). Anything else gives no map.
std::optional<Text_table> Decode_language_map(std::string_view file_content);
// The same, keeping only the members of `kept_keys`: a file of thousands of
// captions costs a check of each member, not its copy. It gives no map
// exactly where the whole decode gives none.
std::optional<Text_table> Decode_language_map(std::string_view file_content,
                                              std::span<const std::string_view> kept_keys);
