#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>

namespace vemo::https {

// The steps of a connection's life at which the socket can fail.
enum class IoStep { kHandshake, kRead, kWrite, kShutdown };

// A test seam, given to a server in its limits (ServerLimits::faults): asked before each step
// of each connection starts, on the server's I/O thread. A failure code returned makes the step
// fail with that code, as if the socket had failed, without doing its I/O. Connections are
// numbered from 1 in the order the server accepted them. It must outlive the server.
class IoFaults {
 public:
  virtual boost::system::error_code OnStep(uint64_t connection, IoStep step) = 0;

 protected:
  ~IoFaults() = default;
};

}  // namespace vemo::https
