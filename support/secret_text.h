#pragma once

#include <string.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "support/secure_memory.h"

namespace vemo {

// Overwrites the characters of a string, its unused capacity included, and empties it.
template <typename Char>
void WipeString(std::basic_string<Char>& text) {
  ::explicit_bzero(text.data(), text.capacity() * sizeof(Char));
  text.clear();
}

// A token password, a PIN or a copy of one. Its characters live only in a SecureBuffer (pages
// of their own, out of core dumps and swap), never in the object itself, so that no short text
// sits in a stack frame or a heap block; they are wiped wherever the text is dropped, moved
// from, replaced or grown. Not copyable; a copy must be made on purpose with Copy.
template <typename Char>
class SecretText {
 public:
  using String = std::basic_string<Char>;

  SecretText() = default;
  // Takes the text and wipes the string it came in.
  explicit SecretText(String&& text) : SecretText(std::basic_string_view<Char>(text)) {
    WipeString(text);
  }
  explicit SecretText(std::basic_string_view<Char> text) { Append(text); }
  SecretText(SecretText&& other) noexcept
      : buffer_(std::move(other.buffer_)), size_(std::exchange(other.size_, 0)) {}
  SecretText& operator=(SecretText&& other) noexcept {
    if (this != &other) {
      buffer_ = std::move(other.buffer_);  // the old buffer is wiped as it goes
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() = default;  // the buffer wipes itself

  SecretText Copy() const { return SecretText(view()); }
  std::basic_string_view<Char> view() const { return {chars(), size_}; }
  // Always NUL-terminated.
  const Char* c_str() const { return chars(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Adds the characters at the end; a larger buffer takes the whole text and the old one is
  // wiped. Throws std::bad_alloc.
  void Append(std::basic_string_view<Char> text) {
    if (text.empty()) return;
    const size_t needed = (size_ + text.size() + 1) * sizeof(Char);
    if (needed > buffer_.size()) {
      SecureBuffer larger(std::max(needed, 2 * buffer_.size()));
      std::copy_n(chars(), size_, reinterpret_cast<Char*>(larger.data()));
      buffer_ = std::move(larger);
    }
    std::copy(text.begin(), text.end(), writable() + size_);
    size_ += text.size();
    writable()[size_] = Char();
  }
  // Cuts the text to at most count characters, wiping what is cut off.
  void Truncate(size_t count) {
    if (count >= size_) return;
    ::explicit_bzero(writable() + count, (size_ - count) * sizeof(Char));
    size_ = count;
  }
  void Clear() {
    buffer_ = SecureBuffer();
    size_ = 0;
  }

 private:
  static constexpr Char kNothing[1] = {};
  const Char* chars() const {
    return buffer_.data() ? reinterpret_cast<const Char*>(buffer_.data()) : kNothing;
  }
  Char* writable() { return reinterpret_cast<Char*>(buffer_.data()); }

  SecureBuffer buffer_;
  size_t size_ = 0;
};

using SecretNarrow = SecretText<char>;
using SecretWide = SecretText<char16_t>;

}  // namespace vemo
