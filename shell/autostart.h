#pragma once

#include <QString>
#include <QStringList>

namespace vemo::shell {

// The argument that the package's autostart entry gives the program, so that a start at login
// can be told from the user's own.
inline constexpr char kAutostartArgument[] = "--autostart";

// Whether the desktop starts the program at login by its XDG autostart entry: the entry
// "autostart/vemo-server-crypt.desktop" found first in config_home, then in config_dirs (the
// user's own copy overrides the package's), and not switched off there (Hidden=true,
// X-GNOME-Autostart-enabled=false). While it is, the session manager is not asked to restart
// the program too.
bool AutostartInForce(const QString& config_home, const QStringList& config_dirs);
// The same for this process's XDG_CONFIG_HOME and XDG_CONFIG_DIRS (with their defaults).
bool AutostartInForce();

}  // namespace vemo::shell
