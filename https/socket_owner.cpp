#include "https/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vemo::https {
namespace {

using tcp = boost::asio::ip::tcp;

constexpr const char* kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
constexpr std::string_view kListenState = "0A";

// The 16 bytes of an address as IPv6 (IPv4 as its mapped form).
std::array<unsigned char, 16> V6Bytes(const boost::asio::ip::address& address) {
  if (address.is_v6()) return address.to_v6().to_bytes();
  return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
}

// An endpoint as the tables print it: each 32-bit word of the address as the machine reads it,
// in hexadecimal, then the port.
std::string TableText(const unsigned char* bytes, size_t size, uint16_t port) {
  std::string text;
  char word[9];
  for (size_t at = 0; at < size; at += 4) {
    uint32_t value;
    std::memcpy(&value, bytes + at, 4);
    std::snprintf(word, sizeof word, "%08X", value);
    text += word;
  }
  char port_text[6];
  std::snprintf(port_text, sizeof port_text, ":%04X", port);
  return text + port_text;
}

// The forms an endpoint takes in tcp (IPv4 only) and in tcp6.
std::string V4Text(const tcp::endpoint& endpoint) {
  const auto bytes = endpoint.address().to_v4().to_bytes();
  return TableText(bytes.data(), bytes.size(), endpoint.port());
}
std::string V6Text(const tcp::endpoint& endpoint) {
  const auto bytes = V6Bytes(endpoint.address());
  return TableText(bytes.data(), bytes.size(), endpoint.port());
}

struct TableLine {
  std::string local, remote, state;
  uid_t uid = 0;
  unsigned long inode = 0;
};

// Calls on_line for each socket of both tables until it returns true; false when a table
// cannot be read.
template <typename F>
bool ForEachTableLine(F on_line) {
  for (const char* table : kTables) {
    std::ifstream in(table);
    if (!in) {
      // A machine without IPv6 has no tcp6.
      if (std::strcmp(table, "/proc/net/tcp6") == 0 && errno == ENOENT) continue;
      return false;
    }
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      TableLine parsed;
      std::string slot, queues, timer, retransmits, timeout;
      if (!(fields >> slot >> parsed.local >> parsed.remote >> parsed.state >> queues >> timer >>
            retransmits >> parsed.uid >> timeout >> parsed.inode)) {
        continue;
      }
      if (on_line(parsed, table == kTables[1])) return true;
    }
  }
  return true;
}

}  // namespace

PeerLookup LookupPeerInTables(const tcp::endpoint& client, const tcp::endpoint& server) {
  const bool v4 = client.address().is_v4();
  const std::string client_v6 = V6Text(client), server_v6 = V6Text(server);
  const std::string client_v4 = v4 ? V4Text(client) : "", server_v4 = v4 ? V4Text(server) : "";
  std::optional<TableLine> found;
  const bool read = ForEachTableLine([&](const TableLine& line, bool six) {
    const bool match = six ? line.local == client_v6 && line.remote == server_v6
                           : v4 && line.local == client_v4 && line.remote == server_v4;
    if (match && line.state != kListenState) found = line;
    return found.has_value();
  });
  if (found) {
    // A socket that no process holds any more (closing, or in TIME-WAIT) shows inode 0.
    if (found->inode == 0) return {PeerLookup::Result::kGone, 0};
    return {PeerLookup::Result::kFound, found->uid};
  }
  return {read ? PeerLookup::Result::kGone : PeerLookup::Result::kFailed, 0};
}

namespace {

void FillAddress(const tcp::endpoint& endpoint, __be32* words) {
  if (endpoint.address().is_v4()) {
    const auto bytes = endpoint.address().to_v4().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  } else {
    const auto bytes = endpoint.address().to_v6().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  }
}

}  // namespace

PeerOwner::~PeerOwner() {
  if (netlink_ >= 0) ::close(netlink_);
}

PeerLookup PeerOwner::Lookup(const tcp::endpoint& client, const tcp::endpoint& server) {
  const PeerLookup found = LookupNetlink(client, server);
  if (found.result != PeerLookup::Result::kFailed) return found;
  return LookupPeerInTables(client, server);
}

// One request for exactly the client's socket (no dump): the kernel answers from its
// connection table at the cost of a system call or two.
PeerLookup PeerOwner::LookupNetlink(const tcp::endpoint& client, const tcp::endpoint& server) {
  constexpr PeerLookup kFailed{PeerLookup::Result::kFailed, 0};
  if (netlink_ < 0) {
    netlink_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) return kFailed;
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = ++sequence_;
  inet_diag_req_v2& request = message.request;
  request.sdiag_family = client.address().is_v4() ? AF_INET : AF_INET6;
  request.sdiag_protocol = IPPROTO_TCP;
  request.idiag_states = ~0u;
  request.id.idiag_sport = htons(client.port());
  request.id.idiag_dport = htons(server.port());
  FillAddress(client, request.id.idiag_src);
  FillAddress(server, request.id.idiag_dst);
  request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(netlink_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
    ::close(netlink_);
    netlink_ = -1;
    return kFailed;
  }
  // The kernel has answered by the time sendto returns; what is not there now never comes.
  alignas(nlmsghdr) char reply[8192];
  for (;;) {
    const ssize_t got = ::recv(netlink_, reply, sizeof reply, MSG_DONTWAIT);
    if (got <= 0) return kFailed;
    auto left = static_cast<unsigned>(got);
    for (auto* header = reinterpret_cast<nlmsghdr*>(reply); NLMSG_OK(header, left);
         header = NLMSG_NEXT(header, left)) {
      if (header->nlmsg_seq != sequence_) continue;  // a late answer to an earlier request
      if (header->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // No such connection: the client has gone, unless the kernel lacks the TCP tables
        // (then the files are read).
        if (header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT) {
          return LookupPeerInTables(client, server);
        }
        return kFailed;
      }
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return kFailed;
      }
      const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // Without a connection of that tuple the kernel may answer with a listener instead.
      if (socket->idiag_state == TCP_LISTEN || socket->id.idiag_sport != htons(client.port()) ||
          socket->id.idiag_dport != htons(server.port())) {
        return {PeerLookup::Result::kGone, 0};
      }
      // No process holds the socket any more; a TIME-WAIT one even reports uid 0.
      if (socket->idiag_inode == 0) return {PeerLookup::Result::kGone, 0};
      return {PeerLookup::Result::kFound, socket->idiag_uid};
    }
  }
}

std::vector<uid_t> ListenerOwners(uint16_t port) {
  const tcp::endpoint v4_ends[] = {{boost::asio::ip::address_v4::loopback(), port},
                                   {boost::asio::ip::address_v4::any(), port}};
  const tcp::endpoint v6_ends[] = {{boost::asio::ip::address_v6::loopback(), port},
                                   {boost::asio::ip::address_v6::any(), port}};
  std::vector<std::string> v4_texts, v6_texts;
  for (const auto& end : v4_ends) {
    v4_texts.push_back(V4Text(end));
    v6_texts.push_back(V6Text(end));  // the mapped form
  }
  for (const auto& end : v6_ends) v6_texts.push_back(V6Text(end));
  std::vector<uid_t> owners;
  ForEachTableLine([&](const TableLine& line, bool six) {
    const auto& texts = six ? v6_texts : v4_texts;
    if (line.state == kListenState &&
        std::find(texts.begin(), texts.end(), line.local) != texts.end()) {
      owners.push_back(line.uid);
    }
    return false;
  });
  return owners;
}

bool OwnListenerOnPort(uint16_t port) {
  const std::vector<uid_t> owners = ListenerOwners(port);
  return std::find(owners.begin(), owners.end(), ::geteuid()) != owners.end();
}

}  // namespace vemo::https
