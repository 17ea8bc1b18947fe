#pragma once

#include <QDBusPendingCall>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <cstdint>
#include <functional>
#include <vector>

#include "service/session_event.h"

class QDBusMessage;

namespace vemo::shell {

// The desktop session's lock and seat events for our own session, as the main window takes
// them: lock (7) and unlock (8) from the screen saver's ActiveChanged (freedesktop and GNOME,
// on the session bus) and from logind's Lock and Unlock of our session; console disconnect (2)
// and connect (1) from our session's Active property turning false and true (another user's
// session took the seat, or gave it back).
//
// Every question to D-Bus is asked without waiting for its answer: a bus or a logind that does
// not answer never holds the thread. Until logind has said which session is ours (or could not),
// the events that depend on it wait, in the order they came; a screen saver's lock that comes
// first goes out at once, since a lock is ours whatever the ids are.
//
// Threading: the UI thread (the thread whose event loop runs); signals arrive there.
class SessionMonitor : public QObject {
  Q_OBJECT

 public:
  // What the session's ids are; a remote session is never the console's.
  struct Ids {
    uint32_t own = 0;
    uint32_t console = 0;
  };
  static constexpr uint32_t kNoConsole = 0xFFFFFFFF;

  explicit SessionMonitor(QObject* parent = nullptr);

  // Subscribes to what this desktop offers and asks the buses what is there. Returns the sources
  // known to be missing without asking anyone (a bus we cannot connect to), separated by "; ";
  // the full account comes later with SourcesChecked. The program runs without their events.
  QString Start();
  // All zero until logind has answered.
  Ids ids() const { return ids_; }

 signals:
  // event: one of SessionEvent; session_id: the session the event is about (ours).
  void SessionChanged(uint32_t event, uint32_t session_id);
  // Once after Start(), from the event loop, when every source has answered or failed to: the
  // sources that are missing, separated by "; " (empty when all are there).
  void SourcesChecked(const QString& missing);

 private slots:
  void OnScreenSaverActiveChanged(bool active);
  void OnLogindLock(const QDBusMessage& message);
  void OnLogindUnlock(const QDBusMessage& message);
  void OnSessionPropertiesChanged(const QString& interface, const QVariantMap& changed,
                                  const QStringList& invalidated, const QDBusMessage& message);

 private:
  void StartScreenSavers();
  void StartLogind();
  void AskSessionProperties();
  void LogindKnown(const QString& missing);
  void SourceChecked();
  // Runs judge now when logind's answer is in, else once it is, in the order of arrival.
  void WhenKnown(std::function<void()> judge);
  void SetActive(bool active);
  void Watch(const QDBusPendingCall& call, std::function<void(const QDBusPendingCall&)> done);
  void Emit(uint32_t event) { emit SessionChanged(event, ids_.own); }

  Ids ids_;
  QString session_path_;
  bool active_ = true;
  bool known_ = false;
  std::vector<std::function<void()>> held_;
  int unchecked_ = 0;
  QString saver_missing_;
  QString logind_missing_;
};

}  // namespace vemo::shell
