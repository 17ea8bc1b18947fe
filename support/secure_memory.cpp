/*
 * Implements SecureBuffer. The constructor maps anonymous pages and narrows them. Release, shared
 * by the move assignment and the destructor, wipes, unlocks and unmaps them, and leaves a
 * moved-from object empty.
 */
#include "support/secure_memory.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>

namespace vemo {

SecureBuffer::SecureBuffer(size_t size) {
  // A zero size stays an empty buffer with no mapping.
  if (size == 0) return;
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Keeps size + page - 1 from overflowing in the rounding below.
  if (size > SIZE_MAX - page) throw std::bad_alloc();
  // Rounds up to whole pages: with 4096-byte pages, a request for 5000 bytes becomes 8192.
  const size_t mapped = (size + page - 1) / page * page;
  void* pages = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::byte*>(pages);
  size_ = mapped;
  // Each is a narrowing that a kernel without it leaves out; the secret is usable either way.
  ::madvise(pages, mapped, MADV_DONTDUMP);
#ifdef MADV_WIPEONFORK
  ::madvise(pages, mapped, MADV_WIPEONFORK);
#endif
  // A failed mlock still leaves the buffer usable; locked_ tells Release whether munlock is due.
  locked_ = ::mlock(pages, mapped) == 0;
}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

SecureBuffer::~SecureBuffer() { Release(); }

void SecureBuffer::Release() noexcept {
  if (!data_) return;
  ::explicit_bzero(data_, size_);
  if (locked_) ::munlock(data_, size_);
  ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
  locked_ = false;
}

}  // namespace vemo
