// A request map: what the wiki server passes as one JSON object of strings.
// Maps are filled once by the decoder and then only read; a key the map lacks
// reads as the empty text, so callers never ask whether a key is present.
#pragma once

#include <map>
#include <string>
#include <string_view>

class Text_map {
 public:
  Text_map() = default;
  Text_map(const Text_map&) = default;
  Text_map(Text_map&&) = default;
  Text_map& operator=(const Text_map& other);
  Text_map& operator=(Text_map&& other) noexcept;
  // The values are wiped from memory as they go, replaced or with the map:
  // the settings map holds the database password, which must not outlive its
  // request in a process that answers many.
  ~Text_map() { wipe_values(); }

  // The value stored under `key`, or the empty text when there is none.
  const std::string& get(std::string_view key) const;

  // Sets `key`, replacing an earlier value (the last of repeated keys wins).
  void set(std::string key, std::string value);

  bool empty() const { return members_.empty(); }
  std::size_t size() const { return members_.size(); }

  // Members in byte order of their keys, for code that copies a whole map.
  using Members = std::map<std::string, std::string, std::less<>>;
  Members::const_iterator begin() const { return members_.begin(); }
  Members::const_iterator end() const { return members_.end(); }

  bool operator==(const Text_map&) const = default;

 private:
  void wipe_values();

  Members members_;
};
