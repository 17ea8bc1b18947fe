#pragma once

#include <cstdint>
#include <memory>

#include "providers/providers.h"
#include "service/signing_service.h"
#include "shell/main_window.h"
#include "shell/session_monitor.h"

namespace vemo::shell {

class QtPasswordPrompt;

// The whole program put together once: the token password prompt, the providers, the main
// window, the session monitor and the service, wired as they work together (the session's
// events to the service, the service's slow work reported back to the window's thread).
// CVemo_Crypt_ServerApp builds it for main(); the GUI tests build the same one with their
// doubles (a scripted prompt, a port of their own), so that the wiring they drive is the
// program's own.
//
// Threading: UI thread; a QApplication must exist for its whole life.
class Program {
 public:
  struct Options {
    // The prompt for token passwords; nullptr: the Qt password dialog.
    PasswordPrompt* prompt = nullptr;
    ProviderTimings timings;
    // The service's own options; the queued calls to the window's thread and the session
    // notifications are the program's and are filled in here.
    SigningService::Options service;
  };

  explicit Program(Options options);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // What the program does first in its event loop: the window's initialisation, with the start
  // of the provider that the settings name, then the browsers' trust.
  void Start();

  // A session event for the service, as the session monitor reports it: applied once no box of
  // the window is open.
  void SessionChanged(uint32_t event, uint32_t session, uint32_t own_session,
                      uint32_t console_session);
  // The end signals and "Завершение работы": open boxes close, then the program's exit runs.
  void End() { window_.EndProgram(); }

  CVemo_Crypt_ServerDlg& window() { return window_; }
  SigningService& service() { return service_; }
  Providers& providers() { return providers_; }

 private:
  SigningService::Options ServiceOptions(SigningService::Options options);

  std::unique_ptr<QtPasswordPrompt> own_prompt_;
  Providers providers_;
  CVemo_Crypt_ServerDlg window_;
  SessionMonitor session_monitor_;
  // Last, so that it ends first: its request loop and its worker report to the others.
  SigningService service_;
};

}  // namespace vemo::shell
