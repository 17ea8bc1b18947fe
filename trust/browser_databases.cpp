/*
 * Finds the NSS certificate database folders (those holding cert9.db) that Chromium and Firefox
 * use under the user's home, including their snap and Flatpak layouts. FindBrowserDatabases works
 * out the home, XDG config and XDG data folders, then passes candidate folders to a Collector in a
 * fixed order. The Collector keeps a folder only when it holds a database or is flagged for
 * creation, and keeps it once per resolved path. Each Firefox root is expanded into profile
 * folders, first those named by profiles.ini, then its subfolders. Because the first Add of a
 * folder wins, call order decides which label is kept.
 */
#include "trust/browser_databases.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>

#include "os/files.h"

namespace vemo::trust {
namespace {

namespace fs = std::filesystem;

constexpr char kDatabaseFile[] = "cert9.db";

std::string NonEmptyEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

fs::path Home() { return os::HomeFolder(); }

// An XDG base folder: the variable when it holds an absolute path, else the default below HOME.
fs::path XdgFolder(const char* variable, const fs::path& fallback) {
  const fs::path value = NonEmptyEnv(variable);
  // An unset variable gives an empty path, which is not absolute, so the default under HOME is
  // used.
  return value.is_absolute() ? value : fallback;
}

bool HasDatabase(const fs::path& folder) {
  std::error_code ignored;
  // An error such as denied access counts as no database, and the error code keeps the call from
  // throwing.
  return fs::is_regular_file(folder / kDatabaseFile, ignored);
}

// The profile folders that a Firefox profiles.ini names ("Path=", relative to the ini's folder
// when "IsRelative=1"), in file order.
std::vector<fs::path> ProfilesInIni(const fs::path& root) {
  std::vector<fs::path> profiles;
  std::ifstream ini(root / "profiles.ini");
  std::string path;
  // A section without IsRelative treats its Path as relative to root.
  bool relative = true;
  bool in_profile = false;
  // Ends a section: its path is kept only inside a [Profile...] section, then both values reset
  // for the next section.
  const auto flush = [&] {
    if (in_profile && !path.empty()) profiles.push_back(relative ? root / path : fs::path(path));
    path.clear();
    relative = true;
  };
  for (std::string line; std::getline(ini, line);) {
    // Drops a CR so files with CRLF line endings still compare against "0" and give clean paths.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      flush();
      in_profile = line.starts_with("[Profile");
    } else if (line.starts_with("Path=")) {
      path = line.substr(5);
    } else if (line.starts_with("IsRelative=")) {
      relative = line.substr(11) != "0";
    }
  }
  // The last section has no header after it, so it is flushed here.
  flush();
  return profiles;
}

// Collects databases, each once (by the folder that links resolve to).
class Collector {
 public:
  void Add(std::string browser, const fs::path& folder, bool create_when_missing = false) {
    // The check comes before the seen set, so a skipped folder can still be added later.
    if (!create_when_missing && !HasDatabase(folder)) return;
    std::error_code ignored;
    // Resolves links in the existing part of the path; on error the key is empty and the folder as
    // given is used instead.
    const fs::path key = fs::weakly_canonical(folder, ignored);
    if (!seen_.insert(key.empty() ? folder : key).second) return;
    found_.push_back({std::move(browser), folder, create_when_missing});
  }

  void AddFirefoxProfiles(const std::string& browser, const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    std::vector<fs::path> profiles = ProfilesInIni(root);
    std::vector<fs::path> in_folder;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) in_folder.push_back(it->path());
    }
    // Sorted so the result does not depend on the order the directory is listed in.
    std::sort(in_folder.begin(), in_folder.end());
    profiles.insert(profiles.end(), in_folder.begin(), in_folder.end());
    for (const auto& profile : profiles) {
      Add(browser + ", profile " + profile.filename().string(), profile);
    }
  }

  std::vector<BrowserDatabase> Take() { return std::move(found_); }

 private:
  std::set<fs::path> seen_;
  std::vector<BrowserDatabase> found_;
};

}  // namespace

std::vector<BrowserDatabase> FindBrowserDatabases() {
  const fs::path home = Home();
  // Without a home folder no candidate path can be formed.
  if (home.empty()) return {};
  const fs::path config = XdgFolder("XDG_CONFIG_HOME", home / ".config");
  const fs::path data = XdgFolder("XDG_DATA_HOME", home / ".local" / "share");
  Collector found;

  // Chromium keeps to ~/.pki/nssdb once that folder exists, and makes its database there.
  const fs::path legacy = home / ".pki" / "nssdb";
  const fs::path current = data / "pki" / "nssdb";
  std::error_code ec;
  const bool legacy_in_use = fs::is_directory(legacy, ec);
  // The folder Chromium uses is kept even without a database; the other one only when it holds
  // one. E.g. with no ~/.pki/nssdb, $XDG_DATA_HOME/pki/nssdb becomes the creatable one.
  found.Add("Chromium", legacy_in_use ? legacy : current, true);
  found.Add("Chromium", legacy_in_use ? current : legacy);

  const fs::path snap_chromium = home / "snap" / "chromium" / "current";
  found.Add("Chromium (snap)", snap_chromium / ".pki" / "nssdb");
  found.Add("Chromium (snap)", snap_chromium / ".local" / "share" / "pki" / "nssdb");
  const fs::path flatpak_chromium = home / ".var" / "app" / "org.chromium.Chromium";
  found.Add("Chromium (Flatpak)", flatpak_chromium / ".pki" / "nssdb");
  found.Add("Chromium (Flatpak)", flatpak_chromium / "data" / "pki" / "nssdb");

  found.AddFirefoxProfiles("Firefox", home / ".mozilla" / "firefox");
  found.AddFirefoxProfiles("Firefox", config / "mozilla" / "firefox");
  found.AddFirefoxProfiles("Firefox (snap)",
                           home / "snap" / "firefox" / "common" / ".mozilla" / "firefox");
  const fs::path flatpak_firefox = home / ".var" / "app" / "org.mozilla.firefox";
  found.AddFirefoxProfiles("Firefox (Flatpak)", flatpak_firefox / ".mozilla" / "firefox");
  found.AddFirefoxProfiles("Firefox (Flatpak)", flatpak_firefox / "config" / "mozilla" / "firefox");
  return found.Take();
}

}  // namespace vemo::trust
