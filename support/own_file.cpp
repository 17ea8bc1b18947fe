#include "support/own_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace vemo
