#include "shell/program.h"

#include <QMetaObject>
#include <string>
#include <utility>

#include "shell/password_dialog.h"
#include "support/event_log.h"

namespace vemo::shell {

Program::Program(Options options)
    : own_prompt_(options.prompt ? nullptr : std::make_unique<QtPasswordPrompt>()),
      providers_(options.prompt ? *options.prompt : *own_prompt_, options.timings),
      service_(window_, providers_, ServiceOptions(std::move(options.service))) {
  window_.Attach(service_);
  // The buses answer later; what is missing is said once they have, for whoever reads the log.
  // The program runs on without those events.
  QObject::connect(&session_monitor_, &SessionMonitor::SourcesChecked, &window_,
                   [](const QString& missing) {
                     if (missing.isEmpty()) return;
                     const std::u16string reason = missing.toStdU16String();
                     WriteEvent(u"Session notifications unavailable", std::u16string_view(reason),
                                {}, EventValueFormat::kText);
                   });
  QObject::connect(&session_monitor_, &SessionMonitor::SessionChanged, &window_,
                   [this](uint32_t event, uint32_t session) {
                     const SessionMonitor::Ids ids = session_monitor_.ids();
                     SessionChanged(event, session, ids.own, ids.console);
                   });
}

Program::~Program() = default;

void Program::SessionChanged(uint32_t event, uint32_t session, uint32_t own_session,
                             uint32_t console_session) {
  window_.WhenNoDialogIsOpen([this, event, session, own_session, console_session] {
    service_.HandleSessionChange(event, session, own_session, console_session);
    // What the start checks may have changed while the session was locked (a browser profile
    // made meanwhile); the check is cheap when not.
    if (event == kSessionUnlock) service_.KeepBrowserTrust();
  });
}

SigningService::Options Program::ServiceOptions(SigningService::Options options) {
  // Dropped, not run, once the window is gone.
  options.post_to_ui = [this](std::function<void()> work) {
    QMetaObject::invokeMethod(&window_, std::move(work), Qt::QueuedConnection);
  };
  options.register_session_notifications = [this] { session_monitor_.Start(); };
  return options;
}

void Program::Start() {
  window_.Initialize();
  service_.KeepBrowserTrust();
}

}  // namespace vemo::shell
