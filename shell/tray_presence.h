#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QDBusServiceWatcher;
class QSocketNotifier;

namespace vemo::shell {

// Whether a tray is there to dock in, followed for the whole run without polling: a
// StatusNotifier watcher with a host on the session bus (the panels of KDE, GNOME with the
// AppIndicator extension, waybar), and on X11 the owner of the XEmbed tray selection.
//
// Qt decides once per process, when its first tray icon is made, whether icons are
// StatusNotifier items; so the icon must not be made, nor Qt asked about the tray, before this
// says which tray is there.
//
// Threading: UI thread only.
class TrayPresence : public QObject {
  Q_OBJECT

 public:
  TrayPresence();
  ~TrayPresence() override;

  // Until the first answer from the session bus; the window waits for it before it shows itself
  // for want of a tray.
  bool probing() const { return probing_; }
  bool status_notifier() const { return status_notifier_; }
  bool xembed() const { return xembed_window_ != 0; }
  bool available() const { return status_notifier() || xembed(); }

 signals:
  // After the first answer, and whenever either tray appears or goes.
  void Changed();

 private slots:
  void AskWatcher();
  void WatcherGone();

 private:
  void StartXembedWatch();
  void ReadXembedEvents();
  void FollowXembedOwner(uint32_t owner);
  void SetStatusNotifier(bool present);

  std::unique_ptr<QDBusServiceWatcher> bus_watcher_;
  bool probing_ = true;
  bool status_notifier_ = false;
  uint64_t asked_ = 0;  // the latest question to the watcher; older answers are stale

  struct Xcb;
  std::unique_ptr<Xcb> xcb_;
  std::unique_ptr<QSocketNotifier> xcb_notifier_;
  uint32_t xembed_window_ = 0;
};

}  // namespace vemo::shell
