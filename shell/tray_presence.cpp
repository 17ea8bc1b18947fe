/*
 * Follows, for the whole run, whether a tray is there by two separate routes. On the session bus,
 * AskWatcher asks the StatusNotifier watcher whether a host is registered, and the service watcher
 * and the host-registered signal each ask again. On xcb, a private X connection is read through a
 * QSocketNotifier to follow the owner of the tray selection. Either route emits Changed when its
 * state flips, but probing_ holds back the XEmbed route's emissions until the first bus answer, so
 * that the first Changed reports both. Each bus question is numbered in asked_, so only the latest
 * answer counts.
 */
#include "shell/tray_presence.h"

#include <xcb/xcb.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdlib>
#include <string>

namespace vemo::shell {
namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
// A watcher that does not answer within this is taken as no tray, until it says otherwise.
constexpr int kWatcherAnswerMs = 2000;

// only_if_exists is 0, so the server creates the atom if it is missing; a failed round trip gives
// a null reply and thus XCB_ATOM_NONE.
xcb_atom_t InternAtom(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

}  // namespace

// A connection of our own to the X server: its event mask on the root window is its own, so
// watching the tray selection there changes nothing for Qt's connection.
struct TrayPresence::Xcb {
  xcb_connection_t* connection = nullptr;
  xcb_window_t root = 0;
  xcb_atom_t selection = XCB_ATOM_NONE;  // _NET_SYSTEM_TRAY_S<screen>
  xcb_atom_t manager = XCB_ATOM_NONE;
  ~Xcb() {
    if (connection) xcb_disconnect(connection);
  }
};

TrayPresence::TrayPresence() {
  StartXembedWatch();
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Without a session bus no StatusNotifier answer can come, so probing ends at once; Changed is
  // posted through the event loop, since nothing can be connected to it while the constructor
  // runs.
  if (!bus.isConnected()) {
    probing_ = false;
    QTimer::singleShot(0, this, &TrayPresence::Changed);
    return;
  }
  bus_watcher_ = std::make_unique<QDBusServiceWatcher>(
      kWatcherService, bus,
      QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
  connect(bus_watcher_.get(), &QDBusServiceWatcher::serviceRegistered, this,
          &TrayPresence::AskWatcher);
  connect(bus_watcher_.get(), &QDBusServiceWatcher::serviceUnregistered, this,
          &TrayPresence::WatcherGone);
  // A watcher may come before any host (the panel that shows the items); it says when one does.
  bus.connect(kWatcherService, kWatcherPath, kWatcherService,
              QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(AskWatcher()));
  // The watcher may be running already, and then serviceRegistered never fires; this first
  // question ends probing whether it is answered, fails or times out.
  AskWatcher();
}

TrayPresence::~TrayPresence() = default;

void TrayPresence::AskWatcher() {
  QDBusMessage get = QDBusMessage::createMethodCall(
      kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
      QStringLiteral("Get"));
  get << kWatcherService << QStringLiteral("IsStatusNotifierHostRegistered");
  // For example, if question 1 is still pending when WatcherGone raises asked_ to 2, its late
  // answer fails the check below and cannot set status_notifier_ back to true.
  const uint64_t question = ++asked_;
  auto* pending = new QDBusPendingCallWatcher(
      QDBusConnection::sessionBus().asyncCall(get, kWatcherAnswerMs), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this,
          [this, question](QDBusPendingCallWatcher* call) {
            call->deleteLater();
            if (question != asked_) return;
            const QDBusPendingReply<QDBusVariant> reply = *call;
            // The first answer emits Changed even when it says no host, since waiting callers need
            // the end of probing; later answers emit only on a change.
            const bool first = probing_;
            probing_ = false;
            // An error or timeout counts as no host.
            const bool host = !reply.isError() && reply.value().variant().toBool();
            if (host != status_notifier_ || first) {
              status_notifier_ = host;
              emit Changed();
            }
          });
}

void TrayPresence::WatcherGone() {
  // Discards any answer still on its way from the watcher that left.
  ++asked_;
  probing_ = false;
  if (!status_notifier_) return;
  status_notifier_ = false;
  emit Changed();
}

void TrayPresence::StartXembedWatch() {
  // Elsewhere xcb_ stays null, and xembed() stays false.
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  int screen_number = 0;
  auto xcb = std::make_unique<Xcb>();
  xcb->connection = xcb_connect(nullptr, &screen_number);
  // Returning drops xcb, whose destructor disconnects.
  if (xcb_connection_has_error(xcb->connection)) return;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(xcb->connection));
  // Walks to the screen that xcb_connect reported; for example, screen_number 1 skips the first
  // root.
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) return;
  xcb->root = screens.data->root;
  xcb->selection =
      InternAtom(xcb->connection, "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number));
  xcb->manager = InternAtom(xcb->connection, "MANAGER");
  if (xcb->selection == XCB_ATOM_NONE || xcb->manager == XCB_ATOM_NONE) return;
  // A tray that takes the selection says so to the root window ("MANAGER", XEmbed tray
  // protocol); one that ends destroys the window that owns it.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // With structure notify on the root, the MANAGER client messages sent to it reach this
  // connection.
  xcb_change_window_attributes(xcb->connection, xcb->root, XCB_CW_EVENT_MASK, &mask);
  // xcb_ is set only once the watch is in place, so ReadXembedEvents and FollowXembedOwner, which
  // use it, never see a half-made one.
  xcb_ = std::move(xcb);
  xcb_notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(xcb_->connection),
                                                    QSocketNotifier::Read);
  connect(xcb_notifier_.get(), &QSocketNotifier::activated, this, &TrayPresence::ReadXembedEvents);
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
      xcb_->connection, xcb_get_selection_owner(xcb_->connection, xcb_->selection), nullptr);
  // The owner is read after the mask is set, so a tray that comes in between is either this owner
  // or has its MANAGER message queued.
  FollowXembedOwner(owner ? owner->owner : 0);
  std::free(owner);
  // Drains events that xcb may already have queued while waiting for the replies above, which the
  // socket notifier would not signal.
  ReadXembedEvents();
}

void TrayPresence::FollowXembedOwner(uint32_t owner) {
  if (owner != 0) {
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    // Makes the owner window's destruction arrive here as a DestroyNotify.
    xcb_change_window_attributes(xcb_->connection, owner, XCB_CW_EVENT_MASK, &mask);
  }
  // Sends the attribute change now rather than with some later request.
  xcb_flush(xcb_->connection);
  if (owner == xembed_window_) return;
  xembed_window_ = owner;
  // Not while probing: the first answer from the bus says it for both.
  if (!probing_) emit Changed();
}

void TrayPresence::ReadXembedEvents() {
  if (!xcb_) return;
  while (xcb_generic_event_t* event = xcb_poll_for_event(xcb_->connection)) {
    // The high bit marks events sent with SendEvent, as MANAGER messages are, so it is masked off
    // before the comparison.
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_CLIENT_MESSAGE) {
      const auto* message = reinterpret_cast<const xcb_client_message_event_t*>(event);
      if (message->type == xcb_->manager && message->format == 32 &&
          message->data.data32[1] == xcb_->selection) {
        FollowXembedOwner(message->data.data32[2]);
      }
    } else if (type == XCB_DESTROY_NOTIFY) {
      const auto* destroyed = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
      if (destroyed->window == xembed_window_ && xembed_window_ != 0) {
        // Another tray may have taken the selection over already.
        xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
            xcb_->connection, xcb_get_selection_owner(xcb_->connection, xcb_->selection), nullptr);
        const uint32_t next = owner ? owner->owner : 0;
        std::free(owner);
        // A destroyed window still reported as owner counts as none.
        FollowXembedOwner(next == destroyed->window ? 0 : next);
      }
    }
    std::free(event);
  }
  // On a broken X connection the XEmbed watch is dropped for the rest of the run; Changed is
  // emitted only if a tray had been present.
  if (xcb_connection_has_error(xcb_->connection)) {
    xcb_notifier_.reset();
    xcb_.reset();
    if (xembed_window_ != 0) {
      xembed_window_ = 0;
      emit Changed();
    }
  }
}

}  // namespace vemo::shell
