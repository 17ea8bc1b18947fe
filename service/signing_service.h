#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "https/http_server.h"
#include "providers/providers.h"
#include "service/browser_trust.h"
#include "service/main_window_view.h"
#include "service/provider_box.h"
#include "service/session_event.h"

namespace vemo {

inline constexpr std::string_view kListeningAddress = "https://localhost:9009/";

// What StartServer made of a start.
enum class ServerStart {
  kStarted,
  kFailed,  // the error line is in the window log; the program goes on
  // Another user's program holds the port: the line is in the window log, the service and its
  // tray icon stay stopped, and the next start tries again.
  kHeldByAnotherUser,
  // Another copy serves the address: this copy told the user, removed its tray icon and asked
  // the UI loop to end; nothing more may happen on the way out.
  kProgramEnding,
};

// The UI-free half of the main window: the service host (StartServer, the request loop,
// StopServer), the program exit and the window's own data (provider text, default provider,
// provider list). The Qt window and the terminal stand-in drive it; it acts on them through
// MainWindowView.
//
// Threading: every public operation runs on the UI thread; the request loop runs on a thread
// of its own.
class SigningService {
 public:
  struct Options {
    std::string url{kListeningAddress};
    // Where the server certificate is kept; empty: the data folder of the user.
    std::filesystem::path certificate_folder;
    https::ServerLimits limits = DefaultLimits();
    // Asks the UI loop to end with the exit code and returns; the program then ends as its
    // loop returns, and the request loop and the keepers are stopped and joined on the way.
    std::function<void(int)> quit;
    // Registers the window for the session's lock and seat events; called once during the
    // window's initialisation, after the event log is ready and before any provider starts.
    std::function<void()> register_session_notifications;
    // Started by the session itself (its autostart, a restored session), not by the user: a
    // copy that finds another one serving ends without asking anything, noted in the event log
    // and on standard error.
    bool quiet_second_copy = false;
    // Runs a function on the UI thread later (a queued call); slow start-up work (the
    // browsers' trust) runs on a thread of its own and reports back through it. Empty: that
    // work runs on the UI thread itself.
    BrowserTrustKeeper::Post post_to_ui;
  };

  // The signing request refuses bodies that are too large itself, with a reply the page can
  // show, so the server layer passes every declared size on to it.
  static https::ServerLimits DefaultLimits() {
    https::ServerLimits limits;
    limits.max_body_bytes = std::numeric_limits<uint64_t>::max();
    return limits;
  }

  SigningService(MainWindowView& view, Providers& providers, Options options);
  ~SigningService();  // ends the request loop
  SigningService(const SigningService&) = delete;
  SigningService& operator=(const SigningService&) = delete;

  // Starts the provider of this name: its own checks, with their notes in the window, then,
  // where they pass, the server, the running tray icon, the stop button and the window's data
  // saved. A start that ended the program stops after the server's start.
  void StartProvider(std::u16string_view name);
  // Code page 1251 for the process; nothing while the service runs; else the provider box's
  // selected entry (none: nothing) becomes the provider text and is started by name.
  void StartSelectedProvider();
  ServerStart StartServer();
  bool ServerRunning() const { return server_running_.load(); }
  // The running picture with the tip "Vemo_Server_Crypt запущен: " and the active provider,
  // or the stopped one.
  void UpdateTrayIcon(bool running);
  // The provider text that the window keeps: saving copies the provider box's text into it.
  void SaveWindowData();
  // The window log, for the start-up work beside the service (the browsers' trust).
  void AddLogLine(std::u16string_view text) { view_.AddLogLine(text); }

  // Ends an open password prompt as cancelled (its signing answers 52), lets the request
  // loop send that reply within the loop's stop wait, then ends the service.
  void StopServer();
  // The provider box's selection changed: a provider other than the active one stops the
  // service and starts the selected one.
  void HandleProviderChange();
  // The user chose the entry at this index in the provider box.
  void SelectProvider(size_t index);
  // Ends an open password prompt as cancelled, logs out of the Avest token when it serves,
  // removes the tray icon and asks the UI loop to end with exit code 0.
  void ExitApplication();
  // The settings dialog and the saving of its choice into the settings file. The choice takes
  // effect at the next start; the running provider stays.
  void ShowSettings();
  // A session notification, event being one of SessionEvent. A lock or console disconnect of
  // our own session stops the service; an unlock or console connect starts the provider
  // selected in the box again when our session is the console's (a remote session never is).
  // Other events do nothing. Returns 0.
  uint32_t HandleSessionChange(uint32_t event, uint32_t session_id, uint32_t own_session,
                               uint32_t console_session);
  // The browsers' trust in the local CA, kept at the program's start, once the window's
  // initialisation has run, and at each unlock of the session: what was done goes to the window
  // log and the event log when it is done; nothing where all is as recorded. Nothing once the
  // program is ending.
  void KeepBrowserTrust();
  // True once the program was asked to end; nothing more is started.
  bool Ending() const { return ending_; }

  // The main window's initialisation without its widgets: the first log line, the stopped
  // tray icon, the data folder and event log, the default provider, the provider box, and the
  // start of the provider that the settings name.
  void InitializeWindow();

  // Loading the window's data: the provider box selects the entry that begins with the
  // provider text.
  void LoadWindowData();
  const std::u16string& ProviderText() const { return provider_text_; }
  const std::u16string& DefaultProvider() const { return default_provider_; }
  const std::vector<std::u16string>& ProviderList() const { return provider_list_; }
  const ProviderBox& provider_box() const { return provider_box_; }
  // The box as the program and the user left it, for a caller that sets it up directly; the
  // window shows such a change at the next ShowProviderBox.
  ProviderBox& provider_box() { return provider_box_; }
  const std::filesystem::path& DataFolder() const { return data_folder_; }
  Providers& providers() { return providers_; }

 private:
  struct Loop;
  static uint32_t RequestLoop(Loop& loop, Providers& providers);
  void EndLoop();
  void Quit(int code);

  MainWindowView& view_;
  Providers& providers_;
  Options options_;
  std::atomic<bool> server_running_{false};
  std::unique_ptr<Loop> loop_;
  std::vector<std::unique_ptr<Loop>> retired_loops_;
  std::u16string provider_text_;
  std::u16string default_provider_;
  std::vector<std::u16string> provider_list_;
  ProviderBox provider_box_;
  bool ending_ = false;
  std::filesystem::path data_folder_;
  // Last, so that it is stopped first: its results come back to this object.
  BrowserTrustKeeper trust_keeper_;
};

}  // namespace vemo
