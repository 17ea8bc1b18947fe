// Whether the autostart entry is in force, which decides the restart hint given to the session
// manager: the user's copy of the entry overrides the package's, and either may switch it off.

#include "shell/autostart.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <optional>

namespace vemo::test {
namespace {

void WriteEntry(const QString& folder, const QByteArray& text) {
  ASSERT_TRUE(QDir().mkpath(folder + "/autostart"));
  QFile file(folder + "/autostart/vemo-server-crypt.desktop");
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(text);
}

TEST(AutostartTest, UserEntryOverridesThePackagesAndEitherMaySwitchItOff) {
  const QByteArray on = "[Desktop Entry]\nType=Application\nExec=Vemo_Server_Crypt --autostart\n";
  struct Case {
    const char* name;
    std::optional<QByteArray> user, package;
    bool in_force;
  };
  const Case cases[] = {
      {"no entry anywhere", std::nullopt, std::nullopt, false},
      {"the package's entry", std::nullopt, on, true},
      {"the package's entry switched off for GNOME", std::nullopt,
       on + "X-GNOME-Autostart-enabled=false\n", false},
      {"the user hid it", on + "Hidden=true\n", on, false},
      {"the user's copy is on, the package's hidden", on, on + "Hidden=true\n", true},
      {"Hidden in another group counts for nothing", std::nullopt,
       on + "[Desktop Action x]\nHidden=true\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QTemporaryDir root;
    const QString home = root.path() + "/home", dirs = root.path() + "/etc";
    if (c.user) WriteEntry(home, *c.user);
    if (c.package) WriteEntry(dirs, *c.package);
    EXPECT_EQ(shell::AutostartInForce(home, {root.path() + "/none", dirs}), c.in_force);
  }
}

}  // namespace
}  // namespace vemo::test
