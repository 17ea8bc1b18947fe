/*
 * Prepares the program's data folder at start and reads the default provider setting from it.
 * PrepareDataFolder narrows the folder's permissions, checks that it is the user's own, and only
 * then starts the event log there. The softtoken folder inside it is refused on its own.
 * LoadDefaultProvider checks the folder again before it touches the settings file. When the data
 * folder has no settings file, it moves one in from the working directory, creates the file empty
 * if it is still missing, and reads the key.
 */
#include "service/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "os/files.h"
#include "os/ini_file.h"
#include "support/event_log.h"
#include "support/own_file.h"
#include "support/text_conversions.h"

namespace vemo {

std::u16string FolderRefusalLine(const std::filesystem::path& folder, os::FolderFault fault) {
  using os::FolderFault;
  std::u16string why;
  switch (fault) {
    case FolderFault::kNone:
      return {};
    case FolderFault::kSymbolicLink:
      why = u"является символической ссылкой";
      break;
    case FolderFault::kOtherOwner:
      why = u"принадлежит другому пользователю";
      break;
    case FolderFault::kOpenToOthers:
      why = u"доступна для записи другим пользователям";
      break;
    case FolderFault::kNotAFolder:
    // Both faults get the same wording; kNone alone gives the empty line, which callers read as no
    // refusal.
    case FolderFault::kCannotExamine:
      why = u"недоступна";
      break;
  }
  return u"Папка " + Utf8ToWide(folder.string()) + u" " + why + u" и не используется";
}

std::filesystem::path PrepareDataFolder(std::u16string* refusal) {
  std::filesystem::path folder = os::DataFolder();
  // Narrowing comes before the check, so a folder this call made private passes it. The list of
  // what was narrowed is logged further down, once the log exists.
  const std::vector<std::string> narrowed = os::MakeFolderPrivate(folder);
  const os::FolderFault fault = os::CheckOwnFolder(folder);
  if (fault != os::FolderFault::kNone) {
    // Nothing is written there, not even the log: someone else chooses what it leads to.
    if (refusal) *refusal = FolderRefusalLine(folder, fault);
    return folder;
  }
  InitEventLog(folder);
  const std::filesystem::path module_folder = folder / "softtoken";
  if (const os::FolderFault module_fault = os::CheckOwnFolder(module_folder);
      module_fault != os::FolderFault::kNone && module_fault != os::FolderFault::kCannotExamine) {
    // The software key is then not made nor used; the rest of the folder serves.
    if (refusal) *refusal = FolderRefusalLine(module_folder, module_fault);
    const std::string why = os::DescribeFolderFault(module_folder, module_fault);
    const std::u16string text = Utf8ToWide(why);
    WriteEvent(u"Folder refused", std::nullopt, std::u16string_view(text), EventValueFormat::kText);
  }
  if (!narrowed.empty()) {
    std::string list;
    // Items are joined with ", ": {"a", "b"} gives "a, b".
    for (const std::string& item : narrowed) list += (list.empty() ? "" : ", ") + item;
    const std::u16string text = Utf8ToWide(list);
    WriteEvent(u"Data folder made private to its user", std::nullopt, std::u16string_view(text),
               EventValueFormat::kText);
  }
  return folder;
}

void EnsureSettingsFile(const std::filesystem::path& settings) {
  // O_CREAT without O_TRUNC leaves an existing file's contents alone, and a failed open is
  // ignored.
  if (int fd = OpenOwnFile(settings, O_RDWR | O_CREAT, 0600); fd >= 0) ::close(fd);
}

std::u16string LoadDefaultProvider(const std::filesystem::path& data_folder) {
  if (os::CheckOwnFolder(data_folder) != os::FolderFault::kNone) return u"";
  const std::filesystem::path settings = data_folder / kSettingsFileName;
  std::error_code ignored;
  if (!os::PathExists(settings)) {
    const std::filesystem::path old_settings =
        std::filesystem::current_path(ignored) / kSettingsFileName;
    if (!ignored && os::PathExists(old_settings) && !os::IsDirectory(old_settings)) {
      // Only a regular file of the user's own moves, and only into a new file.
      const std::optional<std::string> bytes = os::ReadOwnFile(old_settings);
      // The old file is removed only after the new one is written, so a failed read or write
      // leaves it in place for the next start.
      if (bytes && os::CreateAndWriteFile(settings, *bytes)) {
        std::filesystem::remove(old_settings, ignored);
      }
    }
  }
  EnsureSettingsFile(settings);
  return os::GetPrivateProfileString(kSettingsSection, kDefaultProviderKey, u"",
                                     kDefaultProviderBufferChars, settings);
}

}  // namespace vemo
