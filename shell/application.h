#pragma once

namespace vemo::shell {

// The program as the desktop runs it: the Qt application, the main window hidden in the tray,
// one event loop until "Завершение работы" (or SIGINT, SIGTERM, SIGHUP, which end the program
// the same way), and the end of the service and the providers after the loop.
class CVemo_Crypt_ServerApp {
 public:
  // Returns the exit code. Right after the window's initialisation, unless the program is
  // already ending (a second copy), and again at each unlock of the session, the browsers'
  // trust in the local CA is kept, on a thread of the service's.
  int Run(int argc, char** argv);
};

}  // namespace vemo::shell
