#pragma once

#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string_view>

class QMenu;

namespace vemo::shell {

class TrayPresence;

// The program's icon in the tray: the running or the stopped picture with its tip, the menu of
// the moment and the click that shows or hides the window. The menu is chosen when it opens,
// from the main window's visibility and whether the service runs (menus 135 to 138).
//
// The icon is made only once a tray is there (TrayPresence), and then again whenever a
// StatusNotifier watcher comes, so that an icon asked for before the panel started docks once
// it has. Which kind of tray the icon went to is fixed when it is made: Qt makes a StatusNotifier
// item when a watcher with a host is on the session bus, else an XEmbed icon.
//
// Threading: UI thread only.
class TrayIcon : public QObject {
  Q_OBJECT

 public:
  enum class Kind { kNone, kXembed, kStatusNotifier };

  struct Hooks {
    std::function<bool()> window_visible;
    std::function<bool()> server_running;
    std::function<void(int command)> run_command;
    // The double click of the XEmbed tray, the primary click (Activate) of a StatusNotifier one.
    std::function<void()> double_click;
    // After the first look for a tray, and whenever a tray appears or goes.
    std::function<void()> tray_changed;
  };

  explicit TrayIcon(Hooks hooks);
  ~TrayIcon() override;

  void Show(bool running, std::u16string_view tip);
  void Remove();

  // Whether a tray is there to dock in, and whether that is still being found out at start.
  bool tray_available() const;
  bool tray_probing() const;
  bool present() const;
  Kind kind() const { return icon_ ? kind_ : Kind::kNone; }
  QString tip() const { return tip_; }
  // The id of the menu that a right click would open now.
  int CurrentMenuId() const;
  // The context menu, filled for the moment it opens (tests open it by hand).
  QMenu* menu() const { return menu_.get(); }
  void FillMenu();
  void Activate(QSystemTrayIcon::ActivationReason reason);

 private:
  void TrayChanged();
  void MakeIcon();

  Hooks hooks_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<TrayPresence> presence_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  Kind kind_ = Kind::kNone;
  bool wanted_ = false;  // between Show and Remove
  bool running_ = false;
  QString tip_;
  bool status_notifier_seen_ = false;
};

}  // namespace vemo::shell
