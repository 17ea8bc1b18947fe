#include "shell/tray_icon.h"

#include <QIcon>
#include <QMenu>

#include "shell/icons.h"
#include "shell/resources.h"
#include "shell/tray_presence.h"

namespace vemo::shell {

TrayIcon::TrayIcon(Hooks hooks)
    : hooks_(std::move(hooks)),
      menu_(std::make_unique<QMenu>()),
      presence_(std::make_unique<TrayPresence>()) {
  // Filled as it opens, so that it shows the state of the moment; this also serves the trays
  // that open the menu themselves and never report the right click.
  QObject::connect(menu_.get(), &QMenu::aboutToShow, this, [this] { FillMenu(); });
  QObject::connect(presence_.get(), &TrayPresence::Changed, this, [this] { TrayChanged(); });
}

TrayIcon::~TrayIcon() = default;

bool TrayIcon::tray_available() const { return presence_->available(); }

bool TrayIcon::tray_probing() const { return presence_->probing(); }

void TrayIcon::Show(bool running, std::u16string_view tip) {
  running_ = running;
  tip_ = QString::fromUtf16(tip.data(), static_cast<qsizetype>(tip.size()));
  wanted_ = true;
  if (!icon_) {
    MakeIcon();
    return;
  }
  icon_->setIcon(ResourceIcon(running ? kIconApplication : kIconStopped));
  icon_->setToolTip(tip_);
  icon_->show();
}

void TrayIcon::Remove() {
  wanted_ = false;
  if (icon_) icon_->hide();
}

bool TrayIcon::present() const { return icon_ && icon_->isVisible(); }

void TrayIcon::MakeIcon() {
  // Made while no tray is there, Qt would settle for good on the XEmbed icon (and on a
  // platform without one it warns).
  if (!wanted_ || presence_->probing() || !presence_->available()) return;
  icon_.reset();
  kind_ = presence_->status_notifier() ? Kind::kStatusNotifier : Kind::kXembed;
  icon_ = std::make_unique<QSystemTrayIcon>();
  icon_->setContextMenu(menu_.get());
  QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this,
                   [this](QSystemTrayIcon::ActivationReason reason) { Activate(reason); });
  icon_->setIcon(ResourceIcon(running_ ? kIconApplication : kIconStopped));
  icon_->setToolTip(tip_);
  icon_->show();
}

void TrayIcon::TrayChanged() {
  const bool status_notifier = presence_->status_notifier();
  const bool watcher_came = status_notifier && !status_notifier_seen_;
  status_notifier_seen_ = status_notifier;
  if (!icon_) {
    MakeIcon();
  } else if (watcher_came && kind_ == Kind::kStatusNotifier) {
    // A new watcher knows no item yet: a new icon registers with it. An XEmbed icon stays
    // where it docked: Qt has settled on XEmbed for this process.
    MakeIcon();
  }
  if (hooks_.tray_changed) hooks_.tray_changed();
}

int TrayIcon::CurrentMenuId() const {
  const bool visible = hooks_.window_visible();
  if (hooks_.server_running()) return visible ? kMenuVisibleRunning : kMenuHiddenRunning;
  return visible ? kMenuVisibleStopped : kMenuHiddenStopped;
}

void TrayIcon::FillMenu() {
  menu_->clear();
  for (const MenuItem& item : Menu(CurrentMenuId())) {
    if (item.command == 0) {
      menu_->addSeparator();
      continue;
    }
    QAction* action = menu_->addAction(
        QString::fromUtf16(item.text.data(), static_cast<qsizetype>(item.text.size())));
    action->setObjectName(QStringLiteral("command_%1").arg(item.command));
    const int command = item.command;
    // Queued, so that the command runs after the menu has closed, as a chosen item arrives.
    QObject::connect(
        action, &QAction::triggered, this, [this, command] { hooks_.run_command(command); },
        Qt::QueuedConnection);
  }
}

void TrayIcon::Activate(QSystemTrayIcon::ActivationReason reason) {
  // On the XEmbed tray a single click does nothing and the double click toggles the window; a
  // StatusNotifier host has no double click: its primary click (Activate) stands for it there.
  // The menu opens by itself on the right button (or the host's menu request).
  const bool toggles = reason == QSystemTrayIcon::DoubleClick ||
                       (reason == QSystemTrayIcon::Trigger && kind() == Kind::kStatusNotifier);
  if (toggles) hooks_.double_click();
}

}  // namespace vemo::shell
