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

// Makes the folder and each missing parent, parents first, with mode 0700 (the umask may take
// more), so that what is made here is the user's alone; what is there already is left as it
// is. True when every part is a folder then (a link to one counts). Otherwise false, with
// *failed_part (when given) the first part that is not a folder and errno what making the
// folder itself meets: ENOTDIR for something else in the way of a parent, EEXIST for
// something else under the folder's own name, or the reason it could not be made. Here for the
// event log, which has no folder room below it.
bool CreatePrivateFolders(const std::filesystem::path& folder,
                          std::filesystem::path* failed_part = nullptr);

}  // namespace vemo
