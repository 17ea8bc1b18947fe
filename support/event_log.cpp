#include "support/event_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "support/own_file.h"
#include "support/text_conversions.h"
#include "support/timestamp.h"
#include "support/unique_fd.h"

namespace vemo {
namespace {

constexpr char kLogFileName[] = "Vemo_Server_Crypt_Z.log";
constexpr char kRotatedLogFileName[] = "Vemo_Server_Crypt_Z.log1";

// One lock for the paths and for every entry: two threads that both found the file over the
// rotation size could otherwise both move it, the second moving a fresh file over the old one.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

struct LogPaths {
  std::filesystem::path current;
  std::filesystem::path rotated;
};

LogPaths& Paths() {
  static LogPaths paths;
  return paths;
}

// The log records every request's query: for the user's eyes only, and only ever a regular
// file of the user's own, never one that a link planted under its name leads to.
int OpenLog(const std::filesystem::path& path, int flags) { return OpenOwnFile(path, flags, 0600); }

// Entries of one of these messages come from requests that anyone may send, as many as they
// like; beyond kFloodEntries of one message in a minute the rest are counted, not written.
constexpr std::u16string_view kFloodMessages[] = {
    u"Invalid get request",
    u"Invalid post request",
    u"Request string is empty",
    u"Invalid content length",
    u"Post request data too large",
    u"Post request data missing",
    u"Request data too slow, connection closed",
    u"No memory for the request data, connection closed",
    u"Request data cut short, connection closed",
};
constexpr int kFloodEntries = 60;
constexpr auto kFloodWindow = std::chrono::minutes(1);

struct FloodCount {
  std::chrono::steady_clock::time_point window_start;
  int written = 0;
  int held_back = 0;
};

std::chrono::seconds& ClockAhead() {
  static std::chrono::seconds ahead{0};
  return ahead;
}

std::map<std::u16string, FloodCount, std::less<>>& FloodCounts() {
  static std::map<std::u16string, FloodCount, std::less<>> counts;
  return counts;
}

bool IsFloodMessage(std::optional<std::u16string_view> message) {
  if (!message) return false;
  for (std::u16string_view flood : kFloodMessages) {
    if (*message == flood) return true;
  }
  return false;
}

// A text value longer than this is written as its beginning and the length of the whole.
constexpr size_t kValueChars = 4096;

// The file is a text file with CR LF line ends, also for line feeds inside a field.
void AppendText(std::string& entry, std::string_view narrow) {
  for (size_t line_end; (line_end = narrow.find('\n')) != std::string_view::npos;) {
    entry.append(narrow.substr(0, line_end)).append("\r\n");
    narrow.remove_prefix(line_end + 1);
  }
  entry.append(narrow);
}

void AppendValue(std::string& entry, const EventValue& value, EventValueFormat format) {
  // An integer format reads the slot as an integer; a slot holding no integer counts as 0, as
  // an empty slot does.
  const int32_t number = std::holds_alternative<int32_t>(value) ? std::get<int32_t>(value) : 0;
  char digits[16];
  switch (format) {
    case EventValueFormat::kDecimal:
      std::snprintf(digits, sizeof digits, " | %d", static_cast<int>(number));
      entry += digits;
      return;
    case EventValueFormat::kHex:
      std::snprintf(digits, sizeof digits, " | %X", static_cast<unsigned>(number));
      entry += digits;
      return;
    default:
      // kText and any unknown format: only a present text gives a value field.
      if (const auto* text = std::get_if<std::u16string_view>(&value)) {
        entry += " | ";
        if (text->size() <= kValueChars) {
          AppendText(entry, NarrowField(*text));
        } else {
          AppendText(entry, NarrowField(text->substr(0, kValueChars)));
          entry += "... (" + std::to_string(text->size()) + " characters)";
        }
      }
      return;
  }
}

std::string ComposeEntry(std::optional<std::u16string_view> message,
                         std::optional<std::u16string_view> return_message, const EventValue& value,
                         EventValueFormat format) {
  std::string entry;
  entry.reserve(64 + (message ? message->size() : 0) +
                (return_message ? return_message->size() : 0));
  entry += TimestampPrefix();
  if (message) AppendText(entry, NarrowField(*message));
  AppendValue(entry, value, format);
  if (return_message) {
    entry += " | Return message: ";
    AppendText(entry, NarrowField(*return_message));
  }
  entry += "\r\n";
  return entry;
}

// Appends the entries to the log, rotating it first when it has grown too large. Called with
// the log's lock held.
int32_t AppendEntries(const LogPaths& paths, const std::string& entries) {
  // One descriptor serves to learn the size and to append, and is opened again only after a
  // rotation. Reading and writing are both asked for, so a file that the user made unreadable
  // or unwritable fails the entry either way. The full 64-bit size is used so that a file that
  // kept growing past 4 GiB (moves failing) is still seen as too large.
  std::optional<UniqueFd> file(std::in_place, OpenLog(paths.current, O_RDWR | O_APPEND | O_CREAT));
  if (!file->ok()) return kWriteEventFailed;
  struct stat status {};
  if (::fstat(file->get(), &status) == 0 &&
      status.st_size >= static_cast<off_t>(kLogRotationSize)) {
    // A failed move leaves the entry in the large file; the next entry tries again.
    file.reset();
    std::error_code ignored;
    std::filesystem::rename(paths.current, paths.rotated, ignored);
    file.emplace(OpenLog(paths.current, O_WRONLY | O_APPEND | O_CREAT));
    if (!file->ok()) return kWriteEventFailed;
  }
  // A lost entry is reported like an entry that could not be opened, never as written.
  const bool written = file->WriteAllAndSync(entries);
  const bool closed = file->Close();
  return written && closed ? 0 : kWriteEventFailed;
}

}  // namespace

void InitEventLog(const std::filesystem::path& folder) {
  // Unlike a Windows profile, a fresh Linux home may lack the parent folders too. What is made
  // here is the user's alone, as the application-data folder is. A folder that cannot be made
  // shows later, as entries that cannot be written.
  CreatePrivateFolders(folder);
  std::lock_guard lock(LogMutex());
  Paths().current = folder / kLogFileName;
  Paths().rotated = folder / kRotatedLogFileName;
}

std::filesystem::path LogPath() {
  std::lock_guard lock(LogMutex());
  return Paths().current;
}

std::filesystem::path RotatedLogPath() {
  std::lock_guard lock(LogMutex());
  return Paths().rotated;
}

void ResetEventLogForTesting() {
  std::lock_guard lock(LogMutex());
  Paths() = {};
  FloodCounts().clear();
  ClockAhead() = std::chrono::seconds(0);
}

void AdvanceEventLogClockForTesting(std::chrono::seconds ahead) {
  std::lock_guard lock(LogMutex());
  ClockAhead() += ahead;
}

int32_t WriteEvent(std::optional<std::u16string_view> message,
                   std::optional<std::u16string_view> return_message, EventValue value,
                   EventValueFormat format) {
  std::lock_guard lock(LogMutex());
  const LogPaths& paths = Paths();
  if (paths.current.empty()) return kWriteEventFailed;

  // A burst of one message that ended, or whose minute is over, leaves one line that says how
  // many of its entries were not written.
  std::string entries;
  const auto now = std::chrono::steady_clock::now() + ClockAhead();
  auto& counts = FloodCounts();
  for (auto it = counts.begin(); it != counts.end();) {
    if (now - it->second.window_start < kFloodWindow) {
      ++it;
      continue;
    }
    if (it->second.held_back > 0) {
      const std::u16string summary = it->first + u": " +
                                     Utf8ToWide(std::to_string(it->second.held_back)) +
                                     u" similar entries not written";
      entries += ComposeEntry(std::u16string_view(summary), std::nullopt, std::monostate{},
                              EventValueFormat::kText);
    }
    it = counts.erase(it);
  }
  bool held_back = false;
  if (IsFloodMessage(message)) {
    auto found = counts.find(*message);
    if (found == counts.end())
      found = counts.emplace(std::u16string(*message), FloodCount{now}).first;
    if (found->second.written < kFloodEntries) {
      ++found->second.written;
    } else {
      ++found->second.held_back;
      held_back = true;
    }
  }
  if (!held_back) entries += ComposeEntry(message, return_message, value, format);
  if (entries.empty()) return 0;  // counted; the summary line tells of it
  return AppendEntries(paths, entries);
}

}  // namespace vemo
