#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vemo {

// The server's side of the port's connections in the kernel's tables: local address, state
// ("01" established, "08" CLOSE-WAIT: the client has closed, the server not yet) and the bytes
// received that the server has not read yet.
struct ServerSocket {
  std::string state;
  unsigned long unread = 0;
};
inline std::vector<ServerSocket> ServerSockets(uint16_t port) {
  char port_hex[8];
  std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
  std::vector<ServerSocket> sockets;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues;
      fields >> slot >> local >> remote >> state >> queues;
      if (!local.ends_with(port_hex) || state == "0A") continue;
      const size_t colon = queues.find(':');
      sockets.push_back({state, std::stoul(queues.substr(colon + 1), nullptr, 16)});
    }
  }
  return sockets;
}
inline int ConnectionsInState(uint16_t port, const std::string& state) {
  int count = 0;
  for (const auto& socket : ServerSockets(port)) count += socket.state == state ? 1 : 0;
  return count;
}

}  // namespace vemo
