// Wiping secrets from memory before it is given back: a database password,
// and the texts it travels in, are overwritten where they lie when they are
// dropped, so that no freed block and no later core file or memory read
// finds them.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

// Overwrites with zeros; unlike memset, never left out as a dead store. An
// empty span may have no address.
inline void Wipe(void* bytes, std::size_t size) {
  if (size != 0) ::explicit_bzero(bytes, size);
}

// Overwrites every byte the text's buffer holds, up to its capacity (what
// shorter texts left there too), and empties it; the buffer stays.
inline void Wipe(std::string& text) {
  text.resize(text.capacity());
  Wipe(text.data(), text.size());
  text.clear();
}

// A text that wipes its bytes when it is dropped or replaced, and the ones it
// leaves behind when it is moved.
class Secret_text {
 public:
  Secret_text() = default;
  Secret_text(std::string_view text) : text_(text) {}
  Secret_text(const std::string& text) : text_(text) {}
  Secret_text(const char* text) : text_(text) {}
  Secret_text(const Secret_text&) = default;
  Secret_text(Secret_text&& other) noexcept : text_(std::move(other.text_)) { Wipe(other.text_); }
  Secret_text& operator=(const Secret_text& other) {
    if (this != &other) {
      Wipe(text_);
      text_ = other.text_;
    }
    return *this;
  }
  Secret_text& operator=(Secret_text&& other) noexcept {
    if (this != &other) {
      Wipe(text_);
      text_ = std::move(other.text_);
      Wipe(other.text_);
    }
    return *this;
  }
  Secret_text& operator=(std::string_view text) {
    Wipe(text_);
    text_ = text;
    return *this;
  }
  ~Secret_text() { Wipe(text_); }

  const std::string& text() const { return text_; }
  const char* c_str() const { return text_.c_str(); }
  bool operator==(const Secret_text& other) const { return text_ == other.text_; }

 private:
  std::string text_;
};
