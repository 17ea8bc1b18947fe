/*
 * Gives each test a throwaway home folder whose environment variables are swapped in for the
 * object's lifetime, plus helpers that poll a condition, read and write whole files and decode the
 * event log file. RecordingWindow and ScriptedPrompt stand in for the user interface. The window
 * records each call as a kind-and-text event under one mutex and also keeps the latest button,
 * tray and provider box state for direct queries. The prompt answers password dialogs from a
 * queue, or holds them unanswered. The port helpers find a loopback port that binds on both IPv6
 * and IPv4, and check whether the IPv4 loopback accepts connections.
 */
#include "tests/fakes/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "support/text_conversions.h"

namespace vemo::test {
namespace {

void SetEnv(const char* name, const std::filesystem::path& value) {
  ::setenv(name, value.c_str(), 1);
}

}  // namespace

// The process id plus a random number keeps TempHomes of parallel processes, and successive ones
// in one process, apart.
TempHome::TempHome() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  path_ = base / ("vemo-test-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  std::filesystem::create_directories(path_);
  // Saved before any SetEnv; nullopt marks a variable that was unset, so the destructor unsets it
  // instead of setting it empty.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* old = std::getenv(name);
    saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::filesystem::create_directories(path_ / ".config");
  // The runtime folder is restricted to its owner (0700) before XDG_RUNTIME_DIR points at it.
  std::filesystem::create_directories(RuntimeDir());
  ::chmod(RuntimeDir().c_str(), 0700);
  SetEnv("HOME", path_);
  SetEnv("XDG_CONFIG_HOME", path_ / ".config");
  SetEnv("XDG_RUNTIME_DIR", RuntimeDir());
  // TMPDIR inside the folder makes later temporary files land where the destructor removes them.
  SetEnv("TMPDIR", path_);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Every filesystem call here takes this error_code, so the destructor never throws and skips
  // what it cannot change.
  std::error_code ignored;
  // Read-only leftovers must not stop the clean-up.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Adds owner read, write and execute to each entry so remove_all can enter and empty folders
    // left read-only.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempHome::DataFolder() const {
  return path_ / ".config" / "Tramontel_Vemo_Server_Crypt";
}

std::filesystem::path TempHome::RuntimeDir() const { return path_ / "run"; }

// Checks the condition before the deadline test, so an already true condition returns true even
// with a zero timeout; after the deadline false is returned without one more check. Polls every 5
// ms, so 20 ms gives about five checks.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A file that cannot be opened inserts no characters, so the result is an empty string.
std::string ReadFileBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFileBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

std::vector<std::string> EventLogEntries(const std::filesystem::path& log_file) {
  const std::string bytes = ReadFileBytes(log_file);
  std::vector<std::string> entries;
  size_t start = 0;
  while (start < bytes.size()) {
    // Entries end at CRLF; a lone LF stays inside the entry. For a last entry without CRLF end is
    // the size, and start = size + 2 ends the loop.
    size_t end = bytes.find("\r\n", start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    // "[dd.mm.yyyy hh:mm:ss]: " is 23 characters for years of four digits.
    if (line.size() >= 23 && line[0] == '[') line = line.substr(23);
    std::u16string wide;
    // Each byte goes from Windows-1251 to UTF-16 and then to UTF-8, so Cyrillic entries compare
    // with UTF-8 literals such as kHeldLine.
    for (unsigned char c : line) wide.push_back(Cp1251ToWide(c));
    entries.push_back(WideToUtf8(wide));
    start = end + 2;
  }
  return entries;
}

std::string U8(std::u16string_view text) { return WideToUtf8(text); }
std::u16string U16(std::string_view utf8) { return Utf8ToWide(utf8); }

// Every method takes mutex_, so recording calls and the test's reads never interleave.
void RecordingWindow::AddLogLine(std::u16string_view text) {
  std::lock_guard lock(mutex_);
  events_.push_back({"log", U8(text)});
}
void RecordingWindow::AddUntimedLine(std::u16string_view text) {
  std::lock_guard lock(mutex_);
  events_.push_back({"untimed", U8(text)});
}
void RecordingWindow::ShowServiceButtons(bool running) {
  std::lock_guard lock(mutex_);
  // StopButtonVisible reports the last value passed here; false means the start button is shown.
  stop_visible_ = running;
  events_.push_back({"buttons", "", running});
}
void RecordingWindow::EnableStopButton() {
  std::lock_guard lock(mutex_);
  events_.push_back({"enable_stop", ""});
}
void RecordingWindow::SetTrayIcon(bool running, std::u16string_view tip) {
  std::lock_guard lock(mutex_);
  tray_present_ = true;
  tray_running_ = running;
  tray_tip_ = U8(tip);
  events_.push_back({"tray", tray_tip_, running});
}
void RecordingWindow::RemoveTrayIcon() {
  std::lock_guard lock(mutex_);
  tray_present_ = false;
  events_.push_back({"remove_tray", ""});
}
void RecordingWindow::ShowMessageBox(std::u16string_view text) {
  std::lock_guard lock(mutex_);
  events_.push_back({"message", U8(text)});
}
void RecordingWindow::ShowProviderBox(const ProviderBox& box) {
  std::lock_guard lock(mutex_);
  entries_ = box.entries();
  selected_ = box.selected_index();
  // The event text is empty when the box has no selection.
  events_.push_back({"box", box.SelectedText() ? U8(*box.SelectedText()) : ""});
}
std::optional<std::u16string> RecordingWindow::RunSettingsDialog(
    std::u16string_view default_provider, std::u16string_view active_provider) {
  std::lock_guard lock(mutex_);
  // Recorded before the queue is consulted, so every call is counted, answered or not.
  events_.push_back({"settings", U8(default_provider) + "|" + U8(active_provider)});
  // With no answer queued the call returns nullopt.
  if (settings_answers_.empty()) return std::nullopt;
  auto answer = std::move(settings_answers_.front());
  settings_answers_.pop_front();
  return answer;
}
void RecordingWindow::QueueSettingsAnswer(std::optional<std::u16string> answer) {
  std::lock_guard lock(mutex_);
  settings_answers_.push_back(std::move(answer));
}
std::vector<RecordingWindow::Event> RecordingWindow::Events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
std::vector<std::string> RecordingWindow::Texts(const std::string& kind) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& event : events_) {
    if (event.kind == kind) texts.push_back(event.text);
  }
  return texts;
}
std::vector<std::u16string> RecordingWindow::Entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}
std::optional<size_t> RecordingWindow::Selected() const {
  std::lock_guard lock(mutex_);
  return selected_;
}
std::optional<std::u16string> RecordingWindow::SelectedEntry() const {
  std::lock_guard lock(mutex_);
  if (!selected_) return std::nullopt;
  return entries_[*selected_];
}
bool RecordingWindow::StopButtonVisible() const {
  std::lock_guard lock(mutex_);
  return stop_visible_;
}
std::string RecordingWindow::TrayTip() const {
  std::lock_guard lock(mutex_);
  return tray_tip_;
}
bool RecordingWindow::TrayRunning() const {
  std::lock_guard lock(mutex_);
  return tray_running_;
}
bool RecordingWindow::TrayPresent() const {
  std::lock_guard lock(mutex_);
  return tray_present_;
}

// The executor runs each task at once on the calling thread, so a queued answer is given inside
// the call that shows the dialog.
ScriptedPrompt::ScriptedPrompt() : PasswordPrompt([](std::function<void()> task) { task(); }) {}

void ScriptedPrompt::QueuePasswords(std::vector<std::optional<std::u16string>> answers) {
  std::lock_guard lock(mutex_);
  for (auto& answer : answers) passwords_.push_back(std::move(answer));
}
void ScriptedPrompt::HoldDialogs() {
  std::lock_guard lock(mutex_);
  hold_ = true;
}
int ScriptedPrompt::DialogCount() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}
int ScriptedPrompt::ClosedCount() const {
  std::lock_guard lock(mutex_);
  return closed_;
}
// The dialog is counted even when held; a held dialog gets no answer.
void ScriptedPrompt::ShowDialog() {
  std::optional<std::u16string> answer;
  {
    std::lock_guard lock(mutex_);
    ++dialogs_;
    if (hold_) return;
    if (!passwords_.empty()) {
      answer = std::move(passwords_.front());
      passwords_.pop_front();
    }
  }
  // Answer is called after the lock is released, so any call back into CloseDialog does not block
  // on mutex_. An empty queue answers nullopt.
  Answer(answer ? std::optional<SecretWide>(SecretWide(std::move(*answer))) : std::nullopt);
}
void ScriptedPrompt::CloseDialog() {
  std::lock_guard lock(mutex_);
  ++closed_;
}

std::string SettingsFileWith(std::u16string_view default_provider) {
  std::string bytes = "[Vemo_Server_Crypt Settings]\r\ndefaultProvider=";
  for (char16_t c : default_provider) {
    // A character with no Windows-1251 form is written as '?'.
    bytes.push_back(static_cast<char>(WideToCp1251(c).value_or('?')));
  }
  return bytes + "\r\n";
}

bool PortAcceptsConnections(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

namespace {

// Binds the address family's loopback at the port (0: any); the port bound, or 0.
uint16_t BindLoopback(int family, uint16_t port) {
  // With port 0 the kernel chooses one, and getsockname reads back the number actually bound.
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (family == AF_INET6) {
    auto* address = reinterpret_cast<sockaddr_in6*>(&storage);
    address->sin6_family = AF_INET6;
    address->sin6_port = htons(port);
    address->sin6_addr = in6addr_loopback;
    size = sizeof *address;
  } else {
    auto* address = reinterpret_cast<sockaddr_in*>(&storage);
    address->sin_family = AF_INET;
    address->sin_port = htons(port);
    address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *address;
  }
  uint16_t bound = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) == 0) {
    bound = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  }
  ::close(fd);
  return bound;
}

}  // namespace

uint16_t FreeLoopbackPort() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const uint16_t port = BindLoopback(AF_INET6, 0);
    if (port != 0 && BindLoopback(AF_INET, port) == port) return port;
  }
  return 0;
}

}  // namespace vemo::test
