/*
 * Decides whether the command line asks for a certificate option or help, and if so runs it in
 * place of the tray program. RunCommandLine scans every argument for one of the four words IsOurs
 * knows, and refuses the option with exit code 2 when any other argument comes with it. Install
 * and remove each get a trust report from the local CA code over the data folder, and Print writes
 * it, with failed outcomes and the report's error going to the error stream. The code returned is
 * 0 when the report is ok and 1 otherwise; nullopt tells the caller to start the program normally.
 */
#include "app/certificate_command.h"

#include <string_view>

#include "os/files.h"
#include "trust/browser_trust.h"

namespace vemo::app {
namespace {

constexpr std::string_view kInstall = "--install-certificate";
constexpr std::string_view kRemove = "--remove-certificate";

constexpr char kUsage[] =
    "Usage: Vemo_Server_Crypt [--install-certificate | --remove-certificate | --help]\n"
    "\n"
    "Without an option the program starts in the tray and serves https://localhost:9009/ for\n"
    "the bank's internet-banking page.\n"
    "\n"
    "  --install-certificate  add the program's local CA, trusted for the local server only,\n"
    "                         to the certificate databases of your browsers: Chromium and\n"
    "                         Google Chrome (~/.pki/nssdb or ~/.local/share/pki/nssdb, made\n"
    "                         when missing), snap and Flatpak Chromium, and every Firefox\n"
    "                         profile (native, snap, Flatpak); prints what it did\n"
    "  --remove-certificate   take the program's CAs out of those databases again; the\n"
    "                         program does not put them back there by itself (browser\n"
    "                         profiles made later get the CA at its next start)\n"
    "  -h, --help             show this text\n";

bool IsOurs(std::string_view argument) {
  return argument == kInstall || argument == kRemove || argument == "--help" || argument == "-h";
}

void Print(const trust::TrustReport& report, std::ostream& out, std::ostream& err) {
  if (report.ca)
    out << "Local CA: " << report.ca->nickname << " (" << report.ca->file.string() << ")\n";
  for (const auto& outcome : report.outcomes) {
    (outcome.result == trust::TrustOutcome::Result::kFailed ? err : out)
        << trust::Describe(outcome) << "\n";
  }
  if (!report.error.empty()) err << "FAILED: " << report.error << "\n";
}

}  // namespace

std::optional<int> RunCommandLine(int argc, const char* const* argv, std::ostream& out,
                                  std::ostream& err) {
  std::optional<std::string_view> option;
  for (int i = 1; i < argc; ++i) {
    // The last recognised word wins: for "-h --install-certificate" the option is install, which
    // the argc check below then refuses.
    if (IsOurs(argv[i])) option = argv[i];
  }
  if (!option) return std::nullopt;
  // argc must be exactly 2, so any second argument is refused, whether or not it is one of the
  // recognised words.
  if (argc != 2) {
    err << "Vemo_Server_Crypt: " << *option << " takes no other argument\n\n" << kUsage;
    return 2;
  }
  if (*option == kInstall) {
    const auto report = trust::InstallLocalCa(os::DataFolder());
    Print(report, out, err);
    if (report.ok()) out << "A browser that is running may need a restart to see the change.\n";
    return report.ok() ? 0 : 1;
  }
  if (*option == kRemove) {
    const auto report = trust::RemoveLocalCa(os::DataFolder());
    Print(report, out, err);
    return report.ok() ? 0 : 1;
  }
  // Only "--help" or "-h" reaches this point.
  out << kUsage;
  return 0;
}

}  // namespace vemo::app
