/*
 * Reads and writes Windows-style profile files held in code page 1251. Each call reads the whole
 * file through ReadBytes, splits it into lines that keep their own line ends, decodes each line to
 * UTF-16 and finds headers and entries with SectionName and KeyEntry. The reader stops at the
 * first matching key. The writer edits the line list in place and writes it back with
 * WriteFileAtomically, so untouched lines keep their bytes and line ends.
 */
#include "os/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <vector>

#include "os/files.h"
#include "support/own_file.h"
#include "support/text_conversions.h"
#include "support/unique_fd.h"

namespace vemo::os {
namespace {

// The file's bytes; nullopt when there is no file, nothing but an error when it cannot be
// read (missing stays distinguishable from unreadable through *missing).
std::optional<std::string> ReadBytes(const std::filesystem::path& file, bool* missing) {
  *missing = false;
  // errno is tested right after the failed open: ENOENT or ENOTDIR mark the file, or a folder on
  // its path, as absent, and any other failure counts as unreadable.
  UniqueFd fd(OpenOwnFile(file, O_RDONLY));
  if (!fd.ok()) {
    *missing = errno == ENOENT || errno == ENOTDIR;
    return std::nullopt;
  }
  std::string bytes;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
    // A read cut short by a signal is retried; any other error discards the bytes read so far.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  return bytes;
}

struct Line {
  std::string text;        // without the line end
  std::string terminator;  // "\r\n", "\n" or "" for a last line without one
};

// Joining each text with its terminator rebuilds the bytes exactly. Example: a, CR LF, b gives
// {"a", CR LF} and {"b", ""}; a final LF adds no empty line, and empty input gives no lines at
// all.
std::vector<Line> SplitLines(const std::string& bytes) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    const size_t end = bytes.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back({bytes.substr(start), ""});
      break;
    }
    if (end > start && bytes[end - 1] == '\r') {
      lines.push_back({bytes.substr(start, end - 1 - start), "\r\n"});
    } else {
      lines.push_back({bytes.substr(start, end - start), "\n"});
    }
    start = end + 1;
  }
  return lines;
}

std::u16string Decode(std::string_view bytes) {
  std::u16string text;
  text.reserve(bytes.size());
  for (unsigned char byte : bytes) text.push_back(Cp1251ToWide(byte));
  return text;
}

// What code page 1251 lacks becomes "?", as the system's own conversion writes it.
std::string Encode(std::u16string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (char16_t c : text) bytes.push_back(static_cast<char>(WideToCp1251(c).value_or('?')));
  return bytes;
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

std::u16string_view Trim(std::u16string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// "[name]" gives the name; a missing "]" takes the rest of the line.
std::optional<std::u16string_view> SectionName(std::u16string_view line) {
  // Blanks around and inside the brackets are dropped: "  [ Main ] x" gives "Main", and text after
  // the "]" is ignored.
  line = Trim(line);
  if (line.empty() || line.front() != u'[') return std::nullopt;
  line.remove_prefix(1);
  const size_t close = line.find(u']');
  if (close != std::u16string_view::npos) line = line.substr(0, close);
  return Trim(line);
}

struct Entry {
  std::u16string_view key;
  std::u16string_view value;
};

// Splits at the first "=" only, so the value may hold "=" itself: "a = b=c" gives key "a" and
// value "b=c". A line without "=" is no entry.
std::optional<Entry> KeyEntry(std::u16string_view line) {
  const size_t equals = line.find(u'=');
  if (equals == std::u16string_view::npos) return std::nullopt;
  return Entry{Trim(line.substr(0, equals)), Trim(line.substr(equals + 1))};
}

// Strips one matching pair of double or single quotes: 'x' gives x, while a single character, or
// different quotes at the two ends, stays as it is.
std::u16string_view Unquote(std::u16string_view value) {
  if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

// buffer_chars must be at least 1, which GetPrivateProfileString checks first; a buffer of 4 keeps
// 3 characters, so "hello" becomes "hel".
std::u16string Cut(std::u16string_view text, size_t buffer_chars) {
  return std::u16string(text.substr(0, buffer_chars - 1));
}

}  // namespace

std::u16string GetPrivateProfileString(std::u16string_view section, std::u16string_view key,
                                       std::u16string_view default_value, size_t buffer_chars,
                                       const std::filesystem::path& file) {
  if (buffer_chars == 0) return u"";
  // The default loses its trailing blanks, as the system's function does with it.
  while (!default_value.empty() && IsBlank(default_value.back())) default_value.remove_suffix(1);
  bool missing = false;
  const auto bytes = ReadBytes(file, &missing);
  // A file that cannot be read gives the default just as a missing one does.
  if (!bytes) return Cut(default_value, buffer_chars);
  // section_seen ends the scan at the next header after the matching one, so a later section of
  // the same name is never searched.
  bool in_section = false;
  bool section_seen = false;
  for (const Line& line : SplitLines(*bytes)) {
    const std::u16string wide = Decode(line.text);
    if (const auto name = SectionName(wide)) {
      // Only the first section of the name counts.
      if (section_seen) break;
      in_section = EqualsIgnoringCase(*name, section);
      section_seen = in_section;
      continue;
    }
    if (!in_section) continue;
    if (const auto entry = KeyEntry(wide); entry && EqualsIgnoringCase(entry->key, key)) {
      return Cut(Unquote(entry->value), buffer_chars);
    }
  }
  return Cut(default_value, buffer_chars);
}

bool WritePrivateProfileString(std::u16string_view section, std::u16string_view key,
                               std::u16string_view value, const std::filesystem::path& file) {
  bool missing = false;
  const auto bytes = ReadBytes(file, &missing);
  // A missing file is created below; any other read failure leaves the file untouched.
  if (!bytes && !missing) return false;
  mode_t mode = 0600;
  if (bytes) {
    // A file the user made read-only stays unchanged, as it would on Windows.
    if (::access(file.c_str(), W_OK) != 0) return false;
    struct stat st {};
    // A replaced file keeps its permission bits; a new one gets 0600.
    if (::stat(file.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }
  std::vector<Line> lines = SplitLines(bytes.value_or(""));
  const Line entry_line{Encode(key) + "=" + Encode(value), "\r\n"};

  std::optional<size_t> section_line;
  std::optional<size_t> key_line;
  size_t last_in_section = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::u16string wide = Decode(lines[i].text);
    if (const auto name = SectionName(wide)) {
      if (section_line) break;
      if (EqualsIgnoringCase(*name, section)) {
        section_line = i;
        last_in_section = i;
      }
      continue;
    }
    if (!section_line) continue;
    // Blank lines do not move last_in_section, so trailing blanks stay after the new entry: in
    // "[S]", "a=1", "", "[T]" a new key goes right after "a=1".
    if (!Trim(wide).empty()) last_in_section = i;
    if (const auto entry = KeyEntry(wide); entry && EqualsIgnoringCase(entry->key, key)) {
      key_line = i;
      break;
    }
  }

  if (key_line) {
    // The whole line is replaced, so the old spacing, quotes and line end become key=value with CR
    // LF.
    lines[*key_line] = entry_line;
  } else if (section_line) {
    // The new key goes right after the section's last entry, before any blank lines.
    if (lines[last_in_section].terminator.empty()) lines[last_in_section].terminator = "\r\n";
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last_in_section) + 1, entry_line);
  } else {
    if (!lines.empty() && lines.back().terminator.empty()) lines.back().terminator = "\r\n";
    lines.push_back({"[" + Encode(section) + "]", "\r\n"});
    lines.push_back(entry_line);
  }

  std::string out;
  for (const Line& line : lines) out += line.text + line.terminator;
  return WriteFileAtomically(file, out, mode);
}

}  // namespace vemo::os
