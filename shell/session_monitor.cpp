/*
 * Turns screen saver and logind signals from D-Bus into lock, unlock and console connect or
 * disconnect events for the program's own session. Start subscribes on both buses and asks,
 * without waiting, which screen savers run and which logind session holds this process; the
 * answers arrive through Watch callbacks. Events that depend on logind are queued in held_ until
 * LogindKnown has the session path and ids, then run in arrival order. unchecked_ counts the two
 * sources down, so SourcesChecked fires once both have answered or failed.
 */
#include "shell/session_monitor.h"

#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMetaObject>
#include <iterator>
#include <memory>
#include <utility>

namespace vemo::shell {
namespace {

constexpr char kBusService[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kLogindService[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";
constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";
constexpr char kLogindSession[] = "org.freedesktop.login1.Session";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";

struct ScreenSaver {
  const char* service;
  const char* path;
};
constexpr ScreenSaver kScreenSavers[] = {
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
    {"org.gnome.ScreenSaver", "/org/gnome/ScreenSaver"},
};
// Start sets unchecked_ to this count. The screen savers call SourceChecked once after the last
// NameHasOwner reply, and logind calls it from LogindKnown or from its no-bus branch.
constexpr int kSources = 2;  // the screen savers, logind

// logind names sessions by text ("3", "c2"); the window wants a number that is ours alone.
uint32_t NumberOf(const QString& id) {
  bool numeric = false;
  const uint32_t value = id.toUInt(&numeric);
  if (numeric) return value;
  return static_cast<uint32_t>(qHash(id)) & 0x7FFFFFFF;
}

// Builds a Properties.Get for one property of the login1 Session interface on the given session
// object; the reply carries the value as a variant.
QDBusMessage PropertyGet(const QString& session_path, const QString& name) {
  QDBusMessage get =
      QDBusMessage::createMethodCall(QString::fromLatin1(kLogindService), session_path,
                                     QString::fromLatin1(kProperties), QStringLiteral("Get"));
  get << QString::fromLatin1(kLogindSession) << name;
  return get;
}

}  // namespace

SessionMonitor::SessionMonitor(QObject* parent) : QObject(parent) {}

// unchecked_ is set before either source starts, because the queued no-bus calls and the reply
// callbacks both count against it. The return reads the missing-source strings that the no-bus
// branches set synchronously.
QString SessionMonitor::Start() {
  unchecked_ = kSources;
  StartScreenSavers();
  StartLogind();
  QStringList missing;
  if (!QDBusConnection::sessionBus().isConnected()) missing << saver_missing_;
  if (!QDBusConnection::systemBus().isConnected()) missing << logind_missing_;
  return missing.join(QStringLiteral("; "));
}

void SessionMonitor::StartScreenSavers() {
  QDBusConnection session_bus = QDBusConnection::sessionBus();
  if (!session_bus.isConnected()) {
    saver_missing_ = QStringLiteral("no session bus");
    // Queued rather than called directly, so SourcesChecked always comes from the event loop after
    // Start has returned, as it does for the other source.
    QMetaObject::invokeMethod(this, &SessionMonitor::SourceChecked, Qt::QueuedConnection);
    return;
  }
  // Shared by the reply callbacks: the last reply to arrive decides, and a failed call counts as
  // not running. For example, one reply true and one error give running 1, so no saver is reported
  // missing.
  auto running = std::make_shared<int>(0);
  auto unanswered = std::make_shared<int>(static_cast<int>(std::size(kScreenSavers)));
  for (const auto& saver : kScreenSavers) {
    // Subscribed whether or not the screen saver runs yet: it may start later.
    session_bus.connect(QString(), QString::fromLatin1(saver.path),
                        QString::fromLatin1(saver.service), QStringLiteral("ActiveChanged"), this,
                        SLOT(OnScreenSaverActiveChanged(bool)));
    QDBusMessage has_owner = QDBusMessage::createMethodCall(
        QString::fromLatin1(kBusService), QString::fromLatin1(kBusPath),
        QString::fromLatin1(kBusService), QStringLiteral("NameHasOwner"));
    has_owner << QString::fromLatin1(saver.service);
    Watch(session_bus.asyncCall(has_owner),
          [this, running, unanswered](const QDBusPendingCall& call) {
            const QDBusPendingReply<bool> reply = call;
            if (reply.isValid() && reply.value()) ++*running;
            if (--*unanswered > 0) return;
            if (*running == 0)
              saver_missing_ = QStringLiteral("no screen saver on the session bus");
            SourceChecked();
          });
  }
}

void SessionMonitor::StartLogind() {
  QDBusConnection system_bus = QDBusConnection::systemBus();
  if (!system_bus.isConnected()) {
    logind_missing_ = QStringLiteral("no system bus");
    // With no system bus there is no session to wait for, so from now on any event that would wait
    // is judged at once.
    known_ = true;
    QMetaObject::invokeMethod(this, &SessionMonitor::SourceChecked, Qt::QueuedConnection);
    return;
  }
  // Subscribed before our session is known, for every session, so that nothing that comes
  // meanwhile is lost; the path tells ours once logind has said which it is.
  const QString service = QString::fromLatin1(kLogindService);
  // The empty path subscribes to every object of the service; the handlers compare each message's
  // path with session_path_ later.
  system_bus.connect(service, QString(), QString::fromLatin1(kLogindSession),
                     QStringLiteral("Lock"), this, SLOT(OnLogindLock(QDBusMessage)));
  system_bus.connect(service, QString(), QString::fromLatin1(kLogindSession),
                     QStringLiteral("Unlock"), this, SLOT(OnLogindUnlock(QDBusMessage)));
  // The argument filter passes only PropertiesChanged for the Session interface; the handler
  // checks the interface again.
  system_bus.connect(
      service, QString(), QString::fromLatin1(kProperties), QStringLiteral("PropertiesChanged"),
      {QString::fromLatin1(kLogindSession)}, QString(), this,
      SLOT(OnSessionPropertiesChanged(QString, QVariantMap, QStringList, QDBusMessage)));

  QDBusMessage by_pid = QDBusMessage::createMethodCall(service, QString::fromLatin1(kLogindPath),
                                                       QString::fromLatin1(kLogindManager),
                                                       QStringLiteral("GetSessionByPID"));
  by_pid << static_cast<uint32_t>(::getpid());
  Watch(system_bus.asyncCall(by_pid), [this](const QDBusPendingCall& call) {
    const QDBusPendingReply<QDBusObjectPath> path = call;
    // Without a session path nothing can be matched, so logind is reported missing and the held
    // events are released.
    if (!path.isValid()) {
      LogindKnown(QStringLiteral("no logind session: ") + path.error().message());
      return;
    }
    session_path_ = path.value().path();
    AskSessionProperties();
  });
}

// The three Gets run in parallel and share one Answers. Each reply stores its value through the
// member pointer, and only the last to arrive computes the ids, whatever the order. A failed reply
// leaves its QVariant invalid, so Remote and Active then read as false.
void SessionMonitor::AskSessionProperties() {
  struct Answers {
    QVariant id, remote, active;
    int unanswered = 3;
  };
  auto answers = std::make_shared<Answers>();
  const auto ask = [&](const char* name, QVariant Answers::*into) {
    Watch(QDBusConnection::systemBus().asyncCall(PropertyGet(session_path_, QLatin1String(name))),
          [this, answers, into](const QDBusPendingCall& call) {
            const QDBusPendingReply<QDBusVariant> reply = call;
            if (reply.isValid()) (*answers).*into = reply.value().variant();
            if (--answers->unanswered > 0) return;
            ids_.own = NumberOf(answers->id.toString());
            // A remote session never holds the console: Id "3" with Remote true gives own 3 and
            // console kNoConsole, while Remote false gives console 3.
            ids_.console = answers->remote.toBool() ? kNoConsole : ids_.own;
            active_ = answers->active.toBool();
            LogindKnown(QString());
          });
  };
  ask("Id", &Answers::id);
  ask("Remote", &Answers::remote);
  ask("Active", &Answers::active);
}

void SessionMonitor::LogindKnown(const QString& missing) {
  logind_missing_ = missing;
  known_ = true;
  // known_ is set first, so a judge that calls WhenKnown runs at once. exchange empties held_
  // before the loop, so the list is never walked while it changes.
  for (auto& judge : std::exchange(held_, {})) judge();
  SourceChecked();
}

void SessionMonitor::SourceChecked() {
  // Only the call that brings the count to zero reports, once per Start.
  if (--unchecked_ > 0) return;
  QStringList missing;
  if (!saver_missing_.isEmpty()) missing << saver_missing_;
  if (!logind_missing_.isEmpty()) missing << logind_missing_;
  emit SourcesChecked(missing.join(QStringLiteral("; ")));
}

void SessionMonitor::WhenKnown(std::function<void()> judge) {
  if (known_) {
    judge();
  } else {
    held_.push_back(std::move(judge));
  }
}

void SessionMonitor::Watch(const QDBusPendingCall& call,
                           std::function<void(const QDBusPendingCall&)> done) {
  // The watcher is owned by this and freed with deleteLater, which waits for the event loop, so
  // done can still read it during the same call.
  auto* watcher = new QDBusPendingCallWatcher(call, this);
  connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
    watcher->deleteLater();
    done(*watcher);
  });
}

void SessionMonitor::OnScreenSaverActiveChanged(bool active) {
  // A lock with nothing waiting goes out at once, carrying ids_.own, which is zero until logind
  // answers. With events held, it waits behind them so the order stays. An unlock always waits for
  // logind.
  if (active && held_.empty()) {
    Emit(kSessionLock);
    return;
  }
  WhenKnown([this, active] { Emit(active ? kSessionLock : kSessionUnlock); });
}

void SessionMonitor::OnLogindLock(const QDBusMessage& message) {
  WhenKnown([this, path = message.path()] {
    if (path == session_path_) Emit(kSessionLock);
  });
}

void SessionMonitor::OnLogindUnlock(const QDBusMessage& message) {
  WhenKnown([this, path = message.path()] {
    if (path == session_path_) Emit(kSessionUnlock);
  });
}

void SessionMonitor::OnSessionPropertiesChanged(const QString& interface,
                                                const QVariantMap& changed,
                                                const QStringList& invalidated,
                                                const QDBusMessage& message) {
  // When Active changed, its new value comes in the message; when it is only invalidated, it is
  // fetched again.
  if (interface != QLatin1String(kLogindSession)) return;
  WhenKnown([this, changed, invalidated, path = message.path()] {
    if (path != session_path_) return;
    if (changed.contains(QStringLiteral("Active"))) {
      SetActive(changed.value(QStringLiteral("Active")).toBool());
    } else if (invalidated.contains(QStringLiteral("Active"))) {
      Watch(QDBusConnection::systemBus().asyncCall(
                PropertyGet(session_path_, QStringLiteral("Active"))),
            [this](const QDBusPendingCall& call) {
              const QDBusPendingReply<QDBusVariant> reply = call;
              if (reply.isValid()) SetActive(reply.value().variant().toBool());
            });
    }
  });
}

void SessionMonitor::SetActive(bool active) {
  // Emits only on a real change, so a repeat of the same value, or a value equal to what
  // AskSessionProperties read, gives no event.
  if (active == active_) return;
  active_ = active;
  Emit(active ? kConsoleConnect : kConsoleDisconnect);
}

}  // namespace vemo::shell
