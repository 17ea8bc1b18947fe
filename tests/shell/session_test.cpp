// The session's lock and seat events as the program gets them: a fake screen saver on the
// (private) session bus and a fake logind on a private bus given as the system bus, the real
// SessionMonitor, and the real service on localhost:9009 behind a recording window.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "providers/providers.h"
#include "service/signing_service.h"
#include "shell/session_monitor.h"
#include "support/event_log.h"
#include "tests/fakes/fake_modules.h"
#include "tests/fakes/test_support.h"
#include "tests/shell/event_wait.h"

namespace vemo::test {
namespace {

using shell::SessionMonitor;

constexpr char kSessionPath[] = "/org/freedesktop/login1/session/_33";
constexpr char kSessionInterface[] = "org.freedesktop.login1.Session";

// logind as far as the monitor asks it: the session of a process and its properties. A silent
// logind takes the calls and answers none of them until told to answer what it holds.
class FakeLogind : public QDBusVirtualObject {
 public:
  QString introspect(const QString&) const override { return {}; }
  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    const QDBusMessage reply = ReplyTo(message);
    if (reply.type() == QDBusMessage::InvalidMessage) return false;
    if (silent) {
      const std::lock_guard lock(mutex_);
      held_.push_back(reply);
    } else {
      connection.send(reply);
    }
    return true;
  }
  // Answers the calls taken while silent; later ones are held again while it stays silent.
  void AnswerHeld(QDBusConnection connection) {
    const std::lock_guard lock(mutex_);
    for (const auto& reply : held_) connection.send(reply);
    held_.clear();
  }
  size_t HeldCalls() {
    const std::lock_guard lock(mutex_);
    return held_.size();
  }

  std::atomic<bool> remote = false;
  std::atomic<bool> active = true;
  std::atomic<bool> silent = false;

 private:
  QDBusMessage ReplyTo(const QDBusMessage& message) const {
    if (message.member() == QLatin1String("GetSessionByPID")) {
      return message.createReply(QVariant::fromValue(QDBusObjectPath(kSessionPath)));
    }
    if (message.member() == QLatin1String("Get") && message.arguments().size() == 2) {
      const QString name = message.arguments()[1].toString();
      QVariant value;
      if (name == QLatin1String("Id")) value = QStringLiteral("33");
      if (name == QLatin1String("Remote")) value = remote.load();
      if (name == QLatin1String("Active")) value = active.load();
      return message.createReply(QVariant::fromValue(QDBusVariant(value)));
    }
    return {};
  }

  std::mutex mutex_;
  std::vector<QDBusMessage> held_;
};

// The longest time the thread's event loop went without running a timer of 10 ms.
class StallMeter {
 public:
  StallMeter() {
    QObject::connect(&timer_, &QTimer::timeout,
                     [this] { longest_ = std::max(longest_, since_.restart()); });
    since_.start();
    timer_.start(10);
  }
  qint64 LongestMs() const { return std::max(longest_, since_.elapsed()); }

 private:
  QTimer timer_;
  QElapsedTimer since_;
  qint64 longest_ = 0;
};

// Handles the thread's events for a while.
void RunLoopFor(int ms) {
  QElapsedTimer running;
  running.start();
  while (running.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest()
      : saver_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake_saver")),
        logind_bus_(QDBusConnection::connectToBus(QDBusConnection::SystemBus, "fake_logind")) {
    InitEventLog(home_.DataFolder());
    // The monitor's calls block the test's thread; the fake answers from a thread of its own.
    logind_thread_.start();
    logind_.moveToThread(&logind_thread_);
    saver_.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
    logind_bus_.registerService(QStringLiteral("org.freedesktop.login1"));
    logind_bus_.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind_,
                                      QDBusConnection::SubPath);
  }
  ~SessionTest() override {
    service_.reset();
    logind_bus_.unregisterObject(QStringLiteral("/org/freedesktop/login1"),
                                 QDBusConnection::UnregisterTree);
    logind_bus_.unregisterService(QStringLiteral("org.freedesktop.login1"));
    saver_.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake_saver"));
    QDBusConnection::disconnectFromBus(QStringLiteral("fake_logind"));
    logind_thread_.quit();
    logind_thread_.wait();
    ResetEventLogForTesting();
  }

  // The program's start: the monitor subscribes, the service starts the provider.
  void Start(std::u16string_view provider) {
    SigningService::Options options;
    service_ = std::make_unique<SigningService>(window_, providers_, std::move(options));
    monitor_ = std::make_unique<SessionMonitor>();
    ASSERT_EQ(monitor_->Start().toStdString(), "");
    QObject::connect(monitor_.get(), &SessionMonitor::SessionChanged,
                     [this](uint32_t event, uint32_t session) {
                       service_->HandleSessionChange(event, session, monitor_->ids().own,
                                                     monitor_->ids().console);
                     });
    service_->provider_box().Add(kAvestName);
    if (provider == kAvestName) service_->provider_box().Select(0);
    service_->StartProvider(provider);
    ASSERT_TRUE(service_->ServerRunning());
  }

  void ScreenSaver(bool active) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/ScreenSaver"),
                                             QStringLiteral("org.freedesktop.ScreenSaver"),
                                             QStringLiteral("ActiveChanged"));
    signal << active;
    saver_.send(signal);
  }
  void Logind(const char* member, const char* path = kSessionPath) {
    logind_bus_.send(QDBusMessage::createSignal(path, kSessionInterface, member));
  }
  void SeatActive(bool active) {
    logind_.active = active;
    SessionPropertiesChanged(QVariantMap{{QStringLiteral("Active"), active}}, {});
  }
  void SessionPropertiesChanged(const QVariantMap& changed, const QStringList& invalidated) {
    auto signal =
        QDBusMessage::createSignal(kSessionPath, QStringLiteral("org.freedesktop.DBus.Properties"),
                                   QStringLiteral("PropertiesChanged"));
    signal << QString::fromLatin1(kSessionInterface) << changed << invalidated;
    logind_bus_.send(signal);
  }
  std::string LastLine() {
    const auto lines = window_.Texts("log");
    return lines.empty() ? "" : lines.back();
  }

  TempHome home_;
  FakeModules fakes_{home_.path() / "fakes"};
  QDBusConnection saver_;
  QDBusConnection logind_bus_;
  QThread logind_thread_;
  FakeLogind logind_;
  RecordingWindow window_;
  ScriptedPrompt prompt_;
  Providers providers_{prompt_};
  std::unique_ptr<SigningService> service_;
  std::unique_ptr<SessionMonitor> monitor_;
};

// Each source's lock stops the service and its unlock starts the selected provider again.
TEST_F(SessionTest, LockStopsAndUnlockStartsTheSelectedProviderAgain) {
  Start(kAvestName);
  struct Source {
    const char* name;
    std::function<void()> lock, unlock;
  };
  const Source sources[] = {
      {"screen saver", [&] { ScreenSaver(true); }, [&] { ScreenSaver(false); }},
      {"logind", [&] { Logind("Lock"); }, [&] { Logind("Unlock"); }},
      {"another session takes the seat", [&] { SeatActive(false); }, [&] { SeatActive(true); }},
  };
  for (const auto& source : sources) {
    SCOPED_TRACE(source.name);
    source.lock();
    ASSERT_TRUE(Eventually([&] { return !service_->ServerRunning(); }));
    EXPECT_EQ(LastLine(), "Vemo_Server_Crypt остановлен");
    EXPECT_FALSE(PortAcceptsConnections(9009));
    source.unlock();
    ASSERT_TRUE(Eventually([&] { return service_->ServerRunning(); }));
    EXPECT_EQ(LastLine(), "Vemo_Server_Crypt запущен: Авест");
  }
}

TEST_F(SessionTest, UnlockStartsNothingWithoutASelectionOrInARemoteSession) {
  for (const bool remote : {false, true}) {
    SCOPED_TRACE(remote ? "remote session" : "no selection");
    logind_.remote = remote;
    Start(remote ? kAvestName : kEnigma2Name);
    ScreenSaver(true);
    ASSERT_TRUE(Eventually([&] { return !service_->ServerRunning(); }));
    ScreenSaver(false);
    Logind("Unlock");
    // The unlock has arrived once a later signal has: the stop line stays the last.
    SeatActive(false);
    SeatActive(true);
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_FALSE(service_->ServerRunning());
    EXPECT_EQ(LastLine(), "Vemo_Server_Crypt остановлен");
    service_.reset();
    monitor_.reset();
  }
}

// A logind that takes the calls and never answers holds nothing: Start() returns at once, the
// event loop runs on, a screen saver's lock goes out at once, and what came before logind's
// answer is judged with our session's ids once they are in. The same holds for the question
// the monitor asks when our session's Active property is invalidated.
TEST_F(SessionTest, ALogindThatDoesNotAnswerHoldsNothing) {
  logind_.silent = true;
  logind_.remote = true;
  StallMeter stall;
  SessionMonitor monitor;
  struct Judged {
    uint32_t event, session, own, console;
  };
  std::vector<Judged> judged;
  QObject::connect(&monitor, &SessionMonitor::SessionChanged,
                   [&](uint32_t event, uint32_t session) {
                     judged.push_back({event, session, monitor.ids().own, monitor.ids().console});
                   });
  const auto count = [&](uint32_t event) {
    return std::count_if(judged.begin(), judged.end(),
                         [event](const Judged& j) { return j.event == event; });
  };
  QElapsedTimer start;
  start.start();
  EXPECT_EQ(monitor.Start().toStdString(), "");
  EXPECT_LT(start.elapsed(), 100);
  ASSERT_TRUE(Eventually([&] { return logind_.HeldCalls() == 1; }));  // GetSessionByPID

  ScreenSaver(true);
  ASSERT_TRUE(Eventually([&] { return judged.size() == 1; }));
  EXPECT_EQ(judged[0].event, kSessionLock);
  EXPECT_EQ(judged[0].session, judged[0].own);
  ScreenSaver(false);
  ScreenSaver(true);
  Logind("Lock");
  Logind("Lock", "/org/freedesktop/login1/session/_34");
  RunLoopFor(300);
  EXPECT_EQ(judged.size(), 1u);
  EXPECT_LT(stall.LongestMs(), 100);

  logind_.AnswerHeld(logind_bus_);                                    // our session's path
  ASSERT_TRUE(Eventually([&] { return logind_.HeldCalls() == 3; }));  // Id, Remote, Active
  logind_.AnswerHeld(logind_bus_);
  ASSERT_TRUE(Eventually([&] { return judged.size() == 4; }));
  RunLoopFor(100);
  EXPECT_EQ(judged.size(), 4u);  // the other session's lock is not ours
  EXPECT_EQ(count(kSessionLock), 3);
  ASSERT_EQ(count(kSessionUnlock), 1);
  for (const auto& j : judged) {
    if (j.event != kSessionUnlock) continue;
    EXPECT_EQ(j.own, 33u);
    EXPECT_EQ(j.console, SessionMonitor::kNoConsole);
  }

  logind_.active = false;
  SessionPropertiesChanged({}, {QStringLiteral("Active")});
  ASSERT_TRUE(Eventually([&] { return logind_.HeldCalls() == 1; }));
  RunLoopFor(300);
  EXPECT_LT(stall.LongestMs(), 100);
  EXPECT_EQ(judged.size(), 4u);
  logind_.AnswerHeld(logind_bus_);
  ASSERT_TRUE(Eventually([&] { return judged.size() == 5; }));
  EXPECT_EQ(judged.back().event, kConsoleDisconnect);
  EXPECT_EQ(judged.back().session, 33u);
}

// What is missing is said once the buses have answered, from the event loop.
TEST_F(SessionTest, MissingSourcesAreReportedOnceTheBusesHaveAnswered) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"all there", [] {}, ""},
      {"no screen saver",
       [&] { saver_.unregisterService(QStringLiteral("org.freedesktop.ScreenSaver")); },
       "no screen saver on the session bus"},
      {"no logind",
       [&] { logind_bus_.unregisterService(QStringLiteral("org.freedesktop.login1")); },
       "no screen saver on the session bus; no logind session: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    SessionMonitor monitor;
    std::vector<QString> reports;
    QObject::connect(&monitor, &SessionMonitor::SourcesChecked,
                     [&](const QString& missing) { reports.push_back(missing); });
    EXPECT_EQ(monitor.Start().toStdString(), "");
    EXPECT_TRUE(reports.empty());
    ASSERT_TRUE(Eventually([&] { return !reports.empty(); }));
    RunLoopFor(50);
    ASSERT_EQ(reports.size(), 1u);
    const std::string missing = reports[0].toStdString();
    EXPECT_EQ(missing.substr(0, c.expected_prefix.size()), c.expected_prefix);
    if (c.expected_prefix.empty()) {
      EXPECT_EQ(missing, "");
    }
  }
  saver_.registerService(QStringLiteral("org.freedesktop.ScreenSaver"));
  logind_bus_.registerService(QStringLiteral("org.freedesktop.login1"));
}

}  // namespace
}  // namespace vemo::test

// A private bus stands for the system bus, with the fake logind on it; the session bus is the
// test run's own private one.
int main(int argc, char** argv) {
  std::FILE* daemon = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
  char address[512] = {};
  char pid[32] = {};
  if (!daemon || !std::fgets(address, sizeof address, daemon) ||
      !std::fgets(pid, sizeof pid, daemon)) {
    std::fprintf(stderr, "no dbus-daemon for the system bus\n");
    return 1;
  }
  ::pclose(daemon);
  address[std::strcspn(address, "\n")] = 0;
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address, 1);
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  ::kill(std::atoi(pid), SIGTERM);
  return result;
}
