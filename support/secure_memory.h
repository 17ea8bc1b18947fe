#pragma once

#include <cstddef>

namespace vemo {

// Memory for secrets (a password, a PIN, the password cache): whole pages of their own, kept
// out of core dumps (MADV_DONTDUMP), given to a forked child as zeros (MADV_WIPEONFORK), and
// locked in RAM so that they never reach swap where RLIMIT_MEMLOCK leaves room (otherwise they
// stay unlocked: the program still works). Zeroed when made; wiped and unmapped when dropped.
// Not copyable. Any thread; one object is used by one thread at a time.
class SecureBuffer {
 public:
  SecureBuffer() = default;
  // At least `size` bytes; throws std::bad_alloc when no pages can be had.
  explicit SecureBuffer(size_t size);
  SecureBuffer(SecureBuffer&& other) noexcept;
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;
  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  ~SecureBuffer();

  std::byte* data() const { return data_; }
  // The usable size: the request rounded up to whole pages; 0 for an empty buffer.
  size_t size() const { return size_; }
  // Whether the pages are locked in RAM (tests and the curious).
  bool locked() const { return locked_; }

 private:
  void Release() noexcept;

  std::byte* data_ = nullptr;
  size_t size_ = 0;
  bool locked_ = false;
};

}  // namespace vemo
