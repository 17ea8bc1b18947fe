#pragma once

#include <sys/types.h>

#include <filesystem>

namespace vemo {

// Opens a file of the program's own folder: follows no link (O_NOFOLLOW), never waits on a
// FIFO or a device planted under the name (O_NONBLOCK), is not inherited (O_CLOEXEC), and is
// accepted only when fstat shows a regular file owned by the user. With O_CREAT and without
// O_EXCL, an existing file is opened and a missing one is created exclusively (mode `mode`),
// so that the file opened is always one checked or one made here. Returns the descriptor, or
// -1 with errno set: ELOOP for a link, EPERM for a file of another user, EINVAL for what is
// not a regular file. In the lowest layer, so that the event log uses it too.
int OpenOwnFile(const std::filesystem::path& path, int flags, mode_t mode = 0600);

}  // namespace vemo
