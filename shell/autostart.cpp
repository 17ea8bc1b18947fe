/*
 * Decides whether the program's XDG autostart entry is in force. It looks for the entry file in
 * the user's config folder first, then in each system one. Only the first file that opens decides.
 * Its [Desktop Entry] group is scanned line by line, and Hidden=true or
 * X-GNOME-Autostart-enabled=false anywhere in that group switches it off.
 */
#include "shell/autostart.h"

#include <QDir>
#include <QFile>
#include <QTextStream>

namespace vemo::shell {
namespace {

constexpr char kEntry[] = "/autostart/vemo-server-crypt.desktop";

// Whether the entry's [Desktop Entry] group leaves it switched on.
bool EntryEnabled(QFile& file) {
  QTextStream in(&file);
  bool in_entry = false;
  while (!in.atEnd()) {
    const QString line = in.readLine().trimmed();
    if (line.startsWith(u'[')) {
      in_entry = line == QLatin1String("[Desktop Entry]");
      continue;
    }
    if (!in_entry) continue;
    const qsizetype equals = line.indexOf(u'=');
    if (equals < 0) continue;
    const QString key = line.left(equals).trimmed();
    const QString value = line.mid(equals + 1).trimmed();
    // The comparisons are exact and case-sensitive: Hidden=True leaves the entry on.
    if (key == QLatin1String("Hidden") && value == QLatin1String("true")) return false;
    if (key == QLatin1String("X-GNOME-Autostart-enabled") && value == QLatin1String("false")) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool AutostartInForce(const QString& config_home, const QStringList& config_dirs) {
  QStringList folders{config_home};
  folders += config_dirs;
  for (const QString& folder : folders) {
    // An empty folder would give the path "/autostart/…" at the root, so it is skipped.
    if (folder.isEmpty()) continue;
    QFile file(folder + QLatin1String(kEntry));
    // A file that exists but fails to open is skipped, and a later folder decides.
    if (!file.open(QIODevice::ReadOnly)) continue;
    return EntryEnabled(file);
  }
  return false;
}

bool AutostartInForce() {
  QString home = qEnvironmentVariable("XDG_CONFIG_HOME");
  if (home.isEmpty()) home = QDir::homePath() + QLatin1String("/.config");
  QString dirs = qEnvironmentVariable("XDG_CONFIG_DIRS");
  if (dirs.isEmpty()) dirs = QStringLiteral("/etc/xdg");
  return AutostartInForce(home, dirs.split(u':', Qt::SkipEmptyParts));
}

}  // namespace vemo::shell
