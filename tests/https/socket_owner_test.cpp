// Who holds a loopback socket, from netlink and from the /proc tables, on real connections.

#include "https/socket_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <string>

namespace vemo::https {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Result = PeerLookup::Result;

// A connection on loopback: the client's socket and the accepted one.
struct Connection {
  Connection(asio::io_context& io, const tcp::endpoint& listen_at, const asio::ip::address& to,
             bool client_v6)
      : acceptor(io), client(io), server(io) {
    acceptor.open(listen_at.protocol());
    if (listen_at.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true));
    acceptor.bind(listen_at);
    acceptor.listen();
    client.open(client_v6 ? tcp::v6() : tcp::v4());
    if (client_v6) client.set_option(asio::ip::v6_only(false));
    client.connect(tcp::endpoint(to, acceptor.local_endpoint().port()));
    server = acceptor.accept();
  }
  tcp::acceptor acceptor;
  tcp::socket client;
  tcp::socket server;
};

TEST(SocketOwnerTest, FindsTheClientsSocketOnEveryLoopbackPath) {
  asio::io_context io;
  const auto v4 = asio::ip::address_v4::loopback();
  const auto v6 = asio::ip::address_v6::loopback();
  const auto mapped = asio::ip::make_address("::ffff:127.0.0.1");
  struct Case {
    const char* what;
    tcp::endpoint listen_at;
    asio::ip::address to;
    bool client_v6;
  };
  const Case cases[] = {
      {"IPv4", {v4, 0}, v4, false},
      {"IPv6", {v6, 0}, v6, true},
      {"IPv6 socket to the mapped IPv4 address", {v4, 0}, mapped, true},
  };
  PeerOwner owner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Connection connection(io, c.listen_at, c.to, c.client_v6);
    const tcp::endpoint client = connection.server.remote_endpoint();
    const tcp::endpoint server = connection.server.local_endpoint();
    for (const PeerLookup found :
         {owner.Lookup(client, server), LookupPeerInTables(client, server)}) {
      EXPECT_EQ(found.result, Result::kFound);
      EXPECT_EQ(found.uid, ::geteuid());
    }
    // The accepted socket itself, the other way round, is not the client's: its peer is.
    EXPECT_EQ(owner.Lookup(server, client).result, Result::kFound);
    // A tuple that no socket has.
    const tcp::endpoint nowhere(client.address(), static_cast<uint16_t>(client.port() ^ 1));
    EXPECT_EQ(owner.Lookup(nowhere, server).result, Result::kGone);
    EXPECT_EQ(LookupPeerInTables(nowhere, server).result, Result::kGone);
    // Once the client has closed its socket, nobody holds it.
    connection.client.close();
    EXPECT_EQ(owner.Lookup(client, server).result, Result::kGone);
    EXPECT_EQ(LookupPeerInTables(client, server).result, Result::kGone);
  }
}

TEST(SocketOwnerTest, ListenersOfThePortAreOurs) {
  asio::io_context io;
  tcp::acceptor v6(io, tcp::endpoint(asio::ip::address_v6::loopback(), 0));
  const uint16_t port = v6.local_endpoint().port();
  EXPECT_EQ(ListenerOwners(port), std::vector<uid_t>{::geteuid()});
  EXPECT_TRUE(OwnListenerOnPort(port));
  v6.close();
  EXPECT_TRUE(ListenerOwners(port).empty());
  EXPECT_FALSE(OwnListenerOnPort(port));
}

}  // namespace
}  // namespace vemo::https
