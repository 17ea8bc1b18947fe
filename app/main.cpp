// Vemo_Server_Crypt: the local signing service for the bank's internet-banking page, a
// program of the desktop's tray.

#include <sys/prctl.h>
#include <sys/resource.h>

#include <iostream>

#include "app/certificate_command.h"
#include "shell/application.h"

int main(int argc, char** argv) {
  // Before any password, PIN or key is in memory: no other process of the user may attach to
  // the program or read its memory through /proc, and no core file is written when it crashes.
  // Both only narrow what others can do, so a failure leaves the program as it was.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  if (const auto code = vemo::app::RunCommandLine(argc, argv, std::cout, std::cerr)) return *code;
  return vemo::shell::CVemo_Crypt_ServerApp().Run(argc, argv);
}
