// Replies: the one JSON value a route writes on standard output.
//
// A reply is built as a small tree of texts, lists and maps and encoded
// compactly: map members in byte order of their keys, "<", ">" and "&"
// escaped so that a reply can sit inside HTML, and no trailing newline. Big
// replies (a long discussion) skip the tree: Json_writer encodes them
// straight into one string, in the same form.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Json_value {
 public:
  // A list that was never created; it encodes as null.
  Json_value() = default;
  static Json_value Text(std::string text);
  static Json_value List();  // an empty list, encoded as []
  static Json_value Map();   // an empty map, encoded as {}
  // A list of texts, or a map of texts: the common shapes of replies.
  static Json_value Text_list(const std::vector<std::string>& texts);
  static Json_value Text_map_of(std::vector<std::pair<std::string, std::string>> members);

  // Appends to a list (a null value becomes a list first). Returns this
  // list, so that calls chain.
  Json_value& push_back(Json_value item);
  // Sets a member of a map (a null value becomes a map first), replacing a
  // member with the same key. Returns this map, so that calls chain.
  Json_value& set(std::string key, Json_value value);

 private:
  friend void Append_json(const Json_value& value, std::string& out);

  enum class Kind { null, text, list, map };
  Kind kind_ = Kind::null;
  std::string text_;
  std::vector<Json_value> items_;
  std::vector<std::pair<std::string, Json_value>> members_;
};

// Appends `text` to `out` as a JSON string, quotes included.
void Append_json_string(std::string_view text, std::string& out);

// A text encoded once as a JSON string, for a value that a reply repeats
// many times (a contributor's rendered links beside each of their posts):
// Json_writer then copies it as it stands.
class Encoded_text {
 public:
  explicit Encoded_text(std::string_view text) { Append_json_string(text, json_); }
  std::string_view json() const { return json_; }

 private:
  std::string json_;
};

// Appends the compact encoding of `value` to `out`.
void Append_json(const Json_value& value, std::string& out);

std::string Encode_json(const Json_value& value);

// Encodes one value straight into `out`, token by token, byte for byte as
// Encode_json would encode the same tree: a big reply then takes about its
// own size in memory, where a tree of values takes several times that. The
// caller writes object members in byte order of their keys, the order the
// encoder gives them.
class Json_writer {
 public:
  explicit Json_writer(std::string& out) : out_(out) {}

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  // The key of the object's next member; its value follows.
  void key(std::string_view key);
  void text(std::string_view text);
  void text(const Encoded_text& text);
  // A list that was never created.
  void null();
  // The key and a text value in one call.
  void member(std::string_view key, std::string_view text) {
    this->key(key);
    this->text(text);
  }
  void member(std::string_view key, const Encoded_text& text) {
    this->key(key);
    this->text(text);
  }

 private:
  void open(char bracket);
  void close(char bracket);
  // The separator before a value or a key, if one is due.
  void separate();

  std::string& out_;
  bool first_in_container_ = true;
  bool after_key_ = false;
};
