// Only the user who runs the server is served: another uid's connections over every loopback
// path are closed before the handshake, the owner's requests go on meanwhile, and the event
// log says so once a minute for each uid. Runs clients as other uids, so as root only.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tests/https/http_server_fixture.h"
#include "tests/https/other_user.h"

namespace vemo::https {
namespace {

using namespace test_http;
using test::kDaemon;
using test::kNobody;

class HttpServerPeersTest : public HttpServerTest {
 protected:
  void SetUp() override {
    if (!test::CanRunAsAnotherUser()) {
      GTEST_SKIP() << "needs root, setpriv, curl and python3 to run clients as another uid";
    }
    HttpServerTest::SetUp();
    loop_ =
        std::make_unique<LoopThread>(*server_, [this](HttpServer& server, const HttpRequest& r) {
          {
            std::lock_guard lock(mutex_);
            taken_.push_back(r.query ? test::U8(*r.query) : "");
          }
          if (r.verb == HttpVerb::kPost) {
            std::vector<std::byte> piece(64 * 1024);
            uint32_t bytes = 0;
            while (server.ReceiveEntityBody(r.id, piece, &bytes) == 0) {
            }
          }
          server.SendResponse(r.id, ServiceReply());
        });
  }
  void TearDown() override {
    loop_.reset();
    HttpServerTest::TearDown();
  }

  std::vector<std::string> Taken() {
    std::lock_guard lock(mutex_);
    return taken_;
  }
  // The owner's checkLs over a new connection.
  bool OwnerServed() {
    auto client = Connect();
    if (!client->Send(Get("/?action=checkLs"))) return false;
    const auto reply = client->ReadReply(kClientTimeout);
    return reply && reply->body == R"({"status":"OK"})";
  }

  std::mutex mutex_;
  std::vector<std::string> taken_;
  std::unique_ptr<LoopThread> loop_;
};

TEST_F(HttpServerPeersTest, AnotherUsersConnectionsAreClosedBeforeTheHandshake) {
  const std::string v4 = "https://127.0.0.1:" + std::to_string(port_);
  const std::string v6 = "https://[::1]:" + std::to_string(port_);
  struct Case {
    const char* what;
    uid_t uid;
    std::vector<std::string> argv;
    std::string output;  // what the client prints
  };
  const std::vector<Case> cases = {
      {"checkLs", kNobody, test::Curl(v4 + "/?action=checkLs"), ""},
      {"forget over ::1", kNobody, test::Curl(v6 + "/?action=forget"), ""},
      {"getDocSign", kNobody, test::Curl(v4 + "/?action=getDocSign", {"--data-binary", "ZG9j"}),
       ""},
      {"from an IPv6 socket to the mapped IPv4 address", kNobody, test::MappedClient(port_),
       "got 0\n"},
      {"checkLs of a second user", kDaemon, test::Curl(v4 + "/?action=checkLs"), ""},
      {"checkLs again", kNobody, test::Curl(v6 + "/?action=checkLs"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = test::RunAsOtherUser(c.uid, c.argv);
    EXPECT_EQ(result.output, c.output) << "nothing of a reply, not even a server hello";
    if (c.output.empty()) {
      EXPECT_NE(result.exit_code, 0);
    }
    EXPECT_TRUE(OwnerServed()) << "the owner is served between the refusals";
  }
  EXPECT_EQ(Taken().size(), cases.size()) << "the loop saw the owner's requests only";
  for (const auto& query : Taken()) EXPECT_EQ(query, "?action=checkLs");
  EXPECT_EQ(Log(), (std::vector<std::string>{"Connection of another user refused | 65534",
                                             "Connection of another user refused | 1"}))
      << "one entry for each uid within the minute";
}

// The owner's own connection from an IPv6 socket to the mapped IPv4 address is found as the
// owner's and served.
TEST_F(HttpServerPeersTest, OwnersMappedAddressConnectionIsServed) {
  auto client = Connect(TlsClientOptions{.address = "::ffff:127.0.0.1"});
  ASSERT_TRUE(client->Send(Get("/?action=checkLs")));
  const auto reply = client->ReadReply(kClientTimeout);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"status":"OK"})");
  EXPECT_TRUE(Log().empty());
}

// Another user's connections do not count against the cap: a crowd of them leaves the owner's
// idle connections where they are.
TEST_F(HttpServerPeersTest, AnotherUsersCrowdTakesNoRoom) {
  std::vector<std::unique_ptr<TlsClient>> own;
  for (size_t i = 0; i < limits_.max_connections; ++i) own.push_back(Connect());
  ASSERT_TRUE(test::WaitFor([&] { return ServerHasReadAll(port_, own.size()); }));
  const std::string script = "import socket\nfor i in range(" +
                             std::to_string(3 * limits_.max_connections) +
                             "):\n"
                             "    s = socket.create_connection(('127.0.0.1', " +
                             std::to_string(port_) +
                             "))\n"
                             "    s.recv(1)\n"
                             "print('done')\n";
  EXPECT_EQ(test::RunAsOtherUser(kNobody, {"/usr/bin/python3", "-c", script}).output, "done\n");
  for (auto& client : own) {
    ASSERT_TRUE(client->Send(Get("/?action=checkLs")));
    EXPECT_TRUE(client->ReadReply(kClientTimeout));
  }
}

}  // namespace
}  // namespace vemo::https
