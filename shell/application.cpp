#include "shell/application.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>

#include "providers/providers.h"
#include "service/signing_service.h"
#include "shell/autostart.h"
#include "shell/program.h"
#include "support/event_log.h"
#include "support/unique_fd.h"
#include "support/version.h"

namespace vemo::shell {
namespace {

// With no display at all the program still serves, on Qt's offscreen platform.
void ChoosePlatformWithoutDisplay() {
  if (std::getenv("QT_QPA_PLATFORM")) return;
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((!x11 || !*x11) && (!wayland || !*wayland)) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}

}  // namespace

int CVemo_Crypt_ServerApp::Run(int argc, char** argv) {
  // The end signals arrive through a descriptor that the event loop watches; every thread,
  // Qt's own included, inherits the mask.
  sigset_t end_signals;
  sigemptyset(&end_signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&end_signals, s);
  pthread_sigmask(SIG_BLOCK, &end_signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const UniqueFd signal_fd(::signalfd(-1, &end_signals, SFD_CLOEXEC | SFD_NONBLOCK));

  ChoosePlatformWithoutDisplay();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Vemo_Server_Crypt"));
  QApplication::setApplicationVersion(
      QString::fromLatin1(kVersion.data(), static_cast<qsizetype>(kVersion.size())));
  QApplication::setDesktopFileName(QStringLiteral("vemo-server-crypt"));
  // Hidden in the tray is still running: closing the last window ends nothing.
  QApplication::setQuitOnLastWindowClosed(false);
  // Restart support only: the session may start the program again; there is no state to save.
  // Where the autostart entry starts it at login anyway, a restart by the session would be a
  // second copy, so the session is told not to.
  QObject::connect(&app, &QGuiApplication::saveStateRequest, &app, [](QSessionManager& manager) {
    manager.setRestartHint(AutostartInForce() ? QSessionManager::RestartNever
                                              : QSessionManager::RestartIfRunning);
  });
  // A start that the session made (autostart, restore) while a copy runs asks nobody anything.
  const bool started_by_session =
      QApplication::arguments().contains(QLatin1String(kAutostartArgument)) ||
      app.isSessionRestored();

  int exit_code = 0;
  {
    Program::Options options;
    options.service.quit = [](int code) { QCoreApplication::exit(code); };
    options.service.quiet_second_copy = started_by_session;
    Program program(std::move(options));

    QSocketNotifier signal_notifier(signal_fd.get(), QSocketNotifier::Read);
    QObject::connect(&signal_notifier, &QSocketNotifier::activated, &app, [&] {
      signalfd_siginfo info;
      while (::read(signal_fd.get(), &info, sizeof info) == sizeof info) {
      }
      program.End();
    });

    // Inside the loop, so that a start that ends the program (a second copy) ends the loop.
    QTimer::singleShot(0, &program.window(), [&program] { program.Start(); });
    exit_code = app.exec();

    // The service joins its request loop as the program ends, and the providers their keepers. A
    // request inside an outside module (a vendor's signer waiting on its token) cannot be cut
    // short, so a guard ends the process should that join hang.
    ::signal(SIGALRM, [](int) { ::_exit(0); });
    ::alarm(10);
  }
  return exit_code;
}

}  // namespace vemo::shell
