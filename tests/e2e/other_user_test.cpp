// The real signing service on https://localhost:9009/ beside another local user (nobody, run
// with setpriv, so as root only): that user's requests reach nothing, and a port that user's
// program holds leaves the service stopped, not ended, until a later start finds it free.

#include "tests/https/other_user.h"

#include <algorithm>
#include <string>
#include <vector>

#include "support/base64.h"
#include "tests/service/service_fixture.h"

namespace vemo::test {
namespace {

// Unlock passes this constant first and kOwnSession for the three remaining arguments of
// HandleSessionChange.
constexpr uint32_t kSessionUnlock = 8;
constexpr uint32_t kOwnSession = 3;
// Compared byte for byte with the last entry of the window's log texts after each refused start.
const char kHeldLine[] = "Порт 9009 занят программой другого пользователя";

class OtherUserTest : public ServiceTest {
 protected:
  // Fixes the service at port 9009, which the URLs in the first test name directly.
  OtherUserTest() : ServiceTest(9009) {}
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body as well, so a machine without these tools reports a
    // skip, not a failure.
    if (!CanRunAsAnotherUser()) {
      GTEST_SKIP() << "needs root, setpriv, curl and python3 to run programs as another uid";
    }
    // Both tests start kAvestName, so it is added and, as the only entry, selected at index 0.
    service_.provider_box().Add(kAvestName);
    service_.provider_box().Select(0);
  }
  void Unlock() {
    service_.HandleSessionChange(kSessionUnlock, kOwnSession, kOwnSession, kOwnSession);
  }
};

TEST_F(OtherUserTest, AnotherUsersRequestsReachNothing) {
  service_.StartProvider(kAvestName);
  ASSERT_TRUE(service_.ServerRunning());
  const std::string document = Base64Encode("document");
  // rfind at position 0 is a prefix test: the body must begin with {"sign":". Checking this first
  // shows that the empty outputs below come from refusal and not from a broken service.
  ASSERT_EQ(PostBody("/?action=getDocSign", document).rfind(R"({"sign":")", 0), 0u);
  // Cleared so that the counts at the end see only the three foreign attempts.
  ClearLog();
  for (const std::string url :
       {"https://localhost:9009/?action=checkLs", "https://[::1]:9009/?action=forget",
        "https://127.0.0.1:9009/?action=getDocSign"}) {
    SCOPED_TRACE(url);
    // Only the getDocSign URL gets a body through --data-binary, which makes it a POST; the other
    // two are plain GETs.
    const bool post = url.ends_with("getDocSign");
    const auto result =
        RunAsOtherUser(kNobody, Curl(url, post ? std::vector<std::string>{"--data-binary", document}
                                               : std::vector<std::string>{}));
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.exit_code, 0);
    // The owner's login and signing go on as before.
    EXPECT_EQ(PostBody("/?action=getDocSign", document).rfind(R"({"sign":")", 0), 0u);
  }
  const auto log = Log();
  // Three refused attempts must leave exactly one such line.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Connection of another user refused | 65534"), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& line) {
                            return line.find("action=forget") != std::string::npos;
                          }),
            0);
}

TEST_F(OtherUserTest, PortHeldByAnotherUserLeavesTheServiceStoppedUntilItIsFree) {
  // The other user's program: the addresses it binds at the port, and whether it also listens.
  struct Holder {
    std::vector<std::string> addresses;
    bool listens;
  };
  // Each loopback alone, both together, the IPv6 wildcard, and a bind without listen.
  const std::vector<Holder> holders = {{{"::1"}, true},
                                       {{"127.0.0.1"}, true},
                                       {{"::1", "127.0.0.1"}, true},
                                       {{"::"}, true},
                                       {{"::1"}, false}};
  for (const auto& [addresses, listens] : holders) {
    SCOPED_TRACE(addresses.front() + (addresses.size() > 1 ? " and " + addresses.back() : "") +
                 (listens ? " listening" : " bound, not listening"));
    // Held through a unique_ptr so that reset() can end that program at a chosen point.
    auto holder = std::make_unique<OtherUserProcess>(kNobody, Listener(port_, addresses, listens));
    ASSERT_EQ(holder->FirstLine(std::chrono::seconds(75)), "ready");

    // The start at program start, and again at an unlock while the port is still held.
    service_.StartProvider(kAvestName);
    // Round 0 checks the state left by StartProvider, then Unlock makes a second attempt that
    // round 1 checks the same way.
    for (int start = 0; start < 2; ++start) {
      EXPECT_FALSE(service_.ServerRunning());
      EXPECT_EQ(window_.Texts("log").back(), kHeldLine);
      EXPECT_TRUE(window_.Texts("message").empty()) << "no second copy";
      EXPECT_TRUE(exit_codes_.empty()) << "the program goes on";
      EXPECT_TRUE(window_.TrayPresent());
      EXPECT_FALSE(window_.TrayRunning());
      EXPECT_FALSE(window_.StopButtonVisible()) << "the start button is there";
      if (start == 0) Unlock();
    }

    // With the port free, the next Unlock must start the server.
    holder.reset();
    Unlock();
    ASSERT_TRUE(service_.ServerRunning());
    EXPECT_TRUE(window_.TrayRunning());
    EXPECT_EQ(GetBody("/?action=checkLs"), R"({"status":"OK"})");
    // Stopped so that the next case's holder can take port 9009.
    service_.StopServer();
  }
}

}  // namespace
}  // namespace vemo::test
