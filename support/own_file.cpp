#include "support/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace vemo {
namespace {

int OpenRetrying(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

int OpenOwnFile(const std::filesystem::path& path, int flags, mode_t mode) {
  int fd = -1;
  if ((flags & O_CREAT) != 0 && (flags & O_EXCL) == 0) {
    // Open what is there, else make it: a name that appears in between is opened and checked.
    for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
      fd = OpenRetrying(path, flags & ~O_CREAT, 0);
      if (fd < 0 && errno == ENOENT) fd = OpenRetrying(path, flags | O_EXCL, mode);
      if (fd < 0 && errno != EEXIST) return -1;
    }
    if (fd < 0) return -1;
  } else {
    fd = OpenRetrying(path, flags, mode);
    if (fd < 0) return -1;
  }
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
  } else if (st.st_uid != ::geteuid()) {
    error = EPERM;
  }
  if (error == 0) {
    // Reads and writes of a regular file ignore O_NONBLOCK; it is taken off all the same, so
    // that the descriptor behaves as an ordinary one wherever it goes.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0) return fd;
    error = errno;
  }
  ::close(fd);
  errno = error;
  return -1;
}

bool CreatePrivateFolders(const std::filesystem::path& folder, std::filesystem::path* failed_part) {
  std::filesystem::path partial;
  for (auto part = folder.begin(); part != folder.end(); ++part) {
    partial /= *part;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    if (errno == EEXIST) {
      struct stat st {};
      if (::stat(partial.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) continue;
        // Something else stands there: said as mkdir of the folder itself would say it.
        errno = std::next(part) == folder.end() ? EEXIST : ENOTDIR;
      }
      // A broken link or a loop keeps stat's reason.
    }
    if (failed_part) *failed_part = partial;
    return false;
  }
  if (partial.empty()) {
    errno = ENOENT;
    if (failed_part) failed_part->clear();
    return false;
  }
  return true;
}

}  // namespace vemo
