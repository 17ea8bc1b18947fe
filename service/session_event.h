#pragma once

#include <cstdint>

namespace vemo {

// The desktop session's events that the service acts on, with the numbers they are passed as
// (see SigningService::HandleSessionChange); other numbers are events it leaves alone.
enum SessionEvent : uint32_t {
  kConsoleConnect = 1,     // our session has the seat again
  kConsoleDisconnect = 2,  // another session took the seat
  kSessionLock = 7,
  kSessionUnlock = 8,
};

}  // namespace vemo
