// The service host over the real HTTPS server on loopback: the reply bytes, the
// preflight, verbs the loop ignores, large requests, a second copy, stop and start.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/service/service_fixture.h"

namespace vemo::test {
namespace {

// The exact reply bytes, headers in this order, that checkLs and every OPTIONS preflight must
// produce. Content-Length 15 is the byte count of the body {"status":"OK"}. Tests compare the
// whole raw reply, so any change, addition or reordering of a header fails them.
const char kExpectedCheckLsReply[] =
    "HTTP/1.1 200 OK\r\n"
    "Cache-Control: no-cache, no-store\r\n"
    "Content-Type: application/json; charset=utf-8\r\n"
    "Access-Control-Allow-Headers: Content-Type, option\r\n"
    "Access-Control-Allow-Credentials: true\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Content-Length: 15\r\n"
    "\r\n"
    "{\"status\":\"OK\"}";

// Every test in this group starts with Энигма2 as the provider, so the server is already listening
// on the fixture's port when the test body runs. The ASSERT in SetUp stops the test if that start
// failed.
class ServiceHostTest : public ServiceTest {
 protected:
  void SetUp() override {
    service_.StartProvider(kEnigma2Name);
    ASSERT_TRUE(service_.ServerRunning());
  }
};

// A served checkLs writes exactly one event-log line, and the window's latest log text is still
// the start message.
TEST_F(ServiceHostTest, CheckLsGetsTheExactReply) {
  auto reply = Send(GetRequest("/?action=checkLs"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw, kExpectedCheckLsReply);
  EXPECT_EQ(Log(), std::vector<std::string>{"Get request ok | ?action=checkLs"});
  EXPECT_EQ(window_.Texts("log").back(), "Vemo_Server_Crypt запущен: Энигма2");
}

// The same request from an IPv6 loopback client must get the same bytes, so the server listens on
// both loopback families.
TEST_F(ServiceHostTest, ReachableOverIpv6LoopbackToo) {
  TlsClient client(port_, Ca(), /*ipv6=*/true);
  ASSERT_TRUE(client.Send(GetRequest("/?action=checkLs")));
  auto reply = client.ReadReply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw, kExpectedCheckLsReply);
}

// Whatever target or requested headers a preflight names, it gets the checkLs bytes. The empty log
// afterwards shows that preflights write no event-log line.
TEST_F(ServiceHostTest, PreflightGetsTheSameReplyWhateverItAsks) {
  for (const std::string target : {"/?action=getDocSign", "/anything", "/"}) {
    auto reply = Send("OPTIONS " + target +
                      " HTTP/1.1\r\nHost: localhost:9009\r\nOrigin: https://bank.example\r\n"
                      "Access-Control-Request-Method: POST\r\n"
                      "Access-Control-Request-Headers: option, content-type\r\n\r\n");
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->raw, kExpectedCheckLsReply) << target;
  }
  EXPECT_TRUE(Log().empty());
}

// Three connections stay open together, each carrying a verb the loop ignores. Each read waits 300
// ms and must time out with nothing. The version request that follows must still be answered and
// must be the only log line, so ignored verbs neither hold up the server nor get logged.
TEST_F(ServiceHostTest, IgnoredVerbsGetNoReplyAndTheNextRequestIsServed) {
  std::vector<std::unique_ptr<TlsClient>> waiting;
  for (const std::string verb : {"HEAD", "PUT", "DELETE"}) {
    auto client = std::make_unique<TlsClient>(port_, Ca());
    ASSERT_TRUE(client->Send(verb + " /?action=checkLs HTTP/1.1\r\nHost: localhost\r\n"
                                    "Content-Length: 0\r\n\r\n"));
    waiting.push_back(std::move(client));
  }
  for (auto& client : waiting) {
    EXPECT_FALSE(client->ReadReply(std::chrono::milliseconds(300))) << "an ignored verb answered";
  }
  EXPECT_EQ(GetBody("/?action=version"), R"({"status":"OK","version":"2.3.2"})");
  EXPECT_EQ(Log(),
            std::vector<std::string>{"Get request ok | ?action=version | Return message: 2.3.2"});
}

// Three requests on one TLS connection each get the full reply, so the server keeps the connection
// open after it answers.
TEST_F(ServiceHostTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TlsClient client(port_, Ca());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(GetRequest("/?action=checkLs")));
    auto reply = client.ReadReply();
    ASSERT_TRUE(reply) << i;
    EXPECT_EQ(reply->raw, kExpectedCheckLsReply);
  }
}

TEST_F(ServiceHostTest, RequestWithLargeHeadersIsReceivedAgainAndServed) {
  // Past the 2048 bytes of texts that the first receive buffer holds.
  const std::string pad(4096, 'x');
  auto reply = Send(GetRequest("/?action=checkLs", "X-Pad: " + pad + "\r\n"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->raw, kExpectedCheckLsReply);
  // Later requests, small and large, keep being served.
  EXPECT_EQ(GetBody("/?action=checkLs"), R"({"status":"OK"})");
  // A second request twice the size of the first (8192 bytes of padding) must also be read in full
  // and answered.
  auto again = Send(GetRequest("/?action=version", "X-Pad: " + pad + pad + "\r\n"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, R"({"status":"OK","version":"2.3.2"})");
}

// A second service in the same process, with its own window and providers but the same Options:
// the same URL and port, and the same exit_codes_ recorder. Its start finds the address taken, so
// it quits with 0, recorded once, and shows only the message.
TEST_F(ServiceHostTest, SecondCopyShowsTheMessageAndEndsWithCodeZero) {
  RecordingWindow second_window;
  ScriptedPrompt second_prompt;
  Providers second_providers(second_prompt);
  SigningService second(second_window, second_providers, Options());
  second.StartProvider(kEnigma2Name);
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  EXPECT_TRUE(second.Ending());
  // Nothing happens on the way out: no tray icon again, no stop button.
  EXPECT_TRUE(second_window.Texts("enable_stop").empty());
  EXPECT_EQ(second_window.Texts("message"),
            std::vector<std::string>{"Уже запущена копия Vemo_Server_Crypt"});
  EXPECT_FALSE(second_window.TrayPresent());
  EXPECT_FALSE(second.ServerRunning());
  // The first copy goes on serving.
  EXPECT_EQ(GetBody("/?action=checkLs"), R"({"status":"OK"})");
}

TEST_F(ServiceHostTest, StopFreesTheAddressAndStartRegistersItAgain) {
  service_.StopServer();
  EXPECT_FALSE(service_.ServerRunning());
  EXPECT_FALSE(PortAcceptsConnections(port_));
  EXPECT_EQ(window_.Texts("log").back(), "Vemo_Server_Crypt остановлен");
  EXPECT_EQ(window_.TrayTip(), "Vemo_Server_Crypt остановлен");
  EXPECT_FALSE(window_.StopButtonVisible());
  // A stop also clears the active provider to an empty name.
  EXPECT_EQ(providers_.active().Get(), u"");

  // A stop while stopped writes nothing.
  const size_t lines = window_.Events().size();
  service_.StopServer();
  EXPECT_EQ(window_.Events().size(), lines);

  // A start after the stop binds the same port again and serves at once.
  service_.StartProvider(kEnigma2Name);
  EXPECT_TRUE(service_.ServerRunning());
  EXPECT_EQ(window_.Texts("log").back(), "Vemo_Server_Crypt запущен: Энигма2");
  EXPECT_EQ(window_.TrayTip(), "Vemo_Server_Crypt запущен: Энигма2");
  EXPECT_EQ(GetBody("/?action=checkLs"), R"({"status":"OK"})");
}

// Another socket binds the IPv4 loopback port and listens. The start must then behave as it does
// for a second copy: it quits with 0 and shows the same message. The socket is closed only after
// the start, so the port stays held throughout.
TEST_F(ServiceHostTest, AddressHeldByAnotherListenerEndsThisCopy) {
  service_.StopServer();
  // Some other listener holds the port.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  service_.StartProvider(kEnigma2Name);
  EXPECT_EQ(exit_codes_, std::vector<int>{0});
  ::close(fd);
  EXPECT_EQ(window_.Texts("message").back(), "Уже запущена копия Vemo_Server_Crypt");
  EXPECT_FALSE(window_.TrayPresent());
}

}  // namespace
}  // namespace vemo::test

namespace vemo::test {
namespace {

// A plain file named not-a-folder makes the certificate folder impossible to create. The start
// fails with error 13 in the window and one event-log entry. rfind(prefix, 0) == 0 checks that the
// entry starts with the reason, the folder and "Return message: ".
TEST_F(ServiceTest, CertificateThatCannotBeMadeFailsTheStartWithALogEntry) {
  WriteFileBytes(home_.path() / "not-a-folder", "x");
  SigningService::Options options = Options();
  options.certificate_folder = home_.path() / "not-a-folder" / "inside";
  SigningService service(window_, providers_, options);
  service.StartProvider(kEnigma2Name);
  EXPECT_FALSE(service.ServerRunning());
  EXPECT_EQ(window_.Texts("log").back(), "Ошибка запуска сервера 13");
  const auto log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(
      log[0].rfind("Server certificate could not be created | " +
                       (home_.path() / "not-a-folder" / "inside").string() + " | Return message: ",
                   0),
      0u)
      << log[0];
}

// The start from the provider box, on the real service.
class ProviderStartTest : public ServiceTest {};

// Starting from a selected box entry switches the process code page to 1251, makes that entry the
// active provider and its text, starts serving, and enables the stop control once.
TEST_F(ProviderStartTest, SelectedEntryBecomesTheProviderTextAndIsStarted) {
  service_.provider_box().Add(kEnigma2Name);
  service_.provider_box().Select(0);
  service_.StartSelectedProvider();
  EXPECT_EQ(ProcessCodePage(), NarrowCodePage::kCp1251);
  EXPECT_TRUE(providers_.active().Is(kEnigma2Name));
  EXPECT_EQ(U8(service_.ProviderText()), "Энигма2");
  EXPECT_TRUE(service_.ServerRunning());
  EXPECT_EQ(window_.TrayTip(), "Vemo_Server_Crypt запущен: Энигма2");
  EXPECT_EQ(window_.Texts("enable_stop").size(), 1u);
}

// With nothing selected nothing starts, but the code page is switched first anyway. Then, while
// Энигма2 serves, selecting Авест and starting again changes nothing: no window events, no module
// calls, and the same active provider.
TEST_F(ProviderStartTest, StartSelectedProviderWithoutSelectionOrWhileRunningStartsNothing) {
  service_.StartSelectedProvider();  // nothing selected
  EXPECT_EQ(ProcessCodePage(), NarrowCodePage::kCp1251) << "switched before anything else";
  EXPECT_FALSE(service_.ServerRunning());
  EXPECT_TRUE(providers_.active().Is(u""));

  service_.StartProvider(kEnigma2Name);
  ASSERT_TRUE(service_.ServerRunning());
  fakes_.ClearCalls();
  const size_t events = window_.Events().size();
  service_.provider_box().Add(kAvestName);
  service_.provider_box().Select(0);
  service_.StartSelectedProvider();
  EXPECT_EQ(window_.Events().size(), events);
  EXPECT_TRUE(fakes_.Calls().empty());
  EXPECT_TRUE(providers_.active().Is(kEnigma2Name));
}

// Starting Авест makes exactly one module call, AvCmInit with mode 1.
TEST_F(ProviderStartTest, AvestFromTheProviderBox) {
  service_.provider_box().Add(kAvestName);
  service_.provider_box().Select(0);
  service_.StartSelectedProvider();
  EXPECT_TRUE(providers_.active().Is(kAvestName));
  EXPECT_EQ(fakes_.Calls(), std::vector<std::string>{"AvCmInit mode=1"});
  EXPECT_EQ(U8(service_.ProviderText()), "Авест");
  EXPECT_TRUE(service_.ServerRunning());
}

}  // namespace
}  // namespace vemo::test
