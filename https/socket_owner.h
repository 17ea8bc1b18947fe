#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <vector>

namespace vemo::https {

// Who holds a TCP socket on this machine, from the kernel's socket tables: the socket
// diagnostics of netlink (one exact lookup), or the uid column of /proc/net/tcp and tcp6 where
// netlink does not answer.

// What became of a lookup of the client's end of a connection.
struct PeerLookup {
  enum class Result {
    kFound,   // uid holds the client's socket
    kGone,    // no process holds that socket any more: the client has closed it
    kFailed,  // the tables could not be read
  };
  Result result = Result::kFailed;
  uid_t uid = 0;
};

// Looks up the client's socket of an accepted loopback connection, on the thread that accepts.
// Keeps one netlink socket open between lookups. Not thread-safe.
class PeerOwner {
 public:
  PeerOwner() = default;
  ~PeerOwner();
  PeerOwner(const PeerOwner&) = delete;
  PeerOwner& operator=(const PeerOwner&) = delete;

  // client: the connection's remote end as accepted (the client socket's own address); server:
  // the accepted socket's local end. An IPv4 connection may come from an IPv6 socket with a
  // mapped address; it is found either way.
  PeerLookup Lookup(const boost::asio::ip::tcp::endpoint& client,
                    const boost::asio::ip::tcp::endpoint& server);

 private:
  PeerLookup LookupNetlink(const boost::asio::ip::tcp::endpoint& client,
                           const boost::asio::ip::tcp::endpoint& server);

  int netlink_ = -1;
  uint32_t sequence_ = 0;
};

// The same lookup from /proc/net/tcp and tcp6 alone: what PeerOwner falls back on where netlink
// does not answer.
PeerLookup LookupPeerInTables(const boost::asio::ip::tcp::endpoint& client,
                              const boost::asio::ip::tcp::endpoint& server);

// The uids of the sockets that listen on the port at an address that our loopback listeners
// would share: 127.0.0.1, ::1, the wildcard addresses and the IPv4-mapped ones. Empty when
// none listens or the tables cannot be read.
std::vector<uid_t> ListenerOwners(uint16_t port);

// Whether one of our own sockets listens on the port. When the port cannot be bound and none of
// ours listens there, someone else holds it: another user's listener, or a socket of theirs
// bound without listening, which the tables do not show.
bool OwnListenerOnPort(uint16_t port);

}  // namespace vemo::https
