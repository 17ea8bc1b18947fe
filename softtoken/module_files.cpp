/*
 * Keeps a small record, in a private folder under the data folder, of the certificate fingerprint
 * and token identity last used for signing. RememberSigner writes it as two key=value lines,
 * ReadSignerMemory parses them back, and RememberSigner reads the record first so that an
 * unchanged one is not written again.
 */
#include "softtoken/module_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "os/files.h"
#include "support/own_file.h"
#include "support/unique_fd.h"

namespace vemo::token {
namespace {

constexpr char kSignerFile[] = "token-signer";

}  // namespace

std::filesystem::path ModuleFolder() { return os::DataFolder() / "softtoken"; }

bool MakePrivateFolder(const std::filesystem::path& folder) {
  // True only when the folders could be made and os::FolderNotOurs does not object to the folder.
  return CreatePrivateFolders(folder) && !os::FolderNotOurs(folder);
}

std::optional<std::string> ReadOwnFile(const std::filesystem::path& path) {
  return os::ReadOwnFile(path);
}

// Two lines, "certificate=<fingerprint>" and "token=<identity>".
std::optional<SignerMemory> ReadSignerMemory() {
  const auto text = ReadOwnFile(ModuleFolder() / kSignerFile);
  if (!text) return std::nullopt;
  SignerMemory memory;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // "certificate=" is 12 characters and "token=" is 6, so the value is all that follows the
    // prefix. A repeated key keeps its last value, and other lines are ignored.
    if (line.starts_with("certificate=")) memory.certificate = line.substr(12);
    if (line.starts_with("token=")) memory.token = line.substr(6);
  }
  // Whatever the file holds, a token has signed here before.
  return memory;
}

bool RememberSigner(const SignerMemory& memory) {
  const auto old = ReadSignerMemory();
  // An identical record, field by field, returns true without touching the disk.
  if (old && old->certificate == memory.certificate && old->token == memory.token) return true;
  return MakePrivateFolder(ModuleFolder()) &&
         os::WriteFileAtomically(
             ModuleFolder() / kSignerFile,
             "certificate=" + memory.certificate + "\ntoken=" + memory.token + "\n", 0600);
}

}  // namespace vemo::token
