#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "support/event_log.h"

namespace vemo {

// The entries of the event catalogue, by the number each has in it. Their texts and how each
// writes its value are in event_catalogue.cpp.
enum class EventId : int32_t {
  kInvalidPostRequest = 2,
  kBytesRead = 4,
  kPostDataMissing = 8,
  kPostDataReading = 16,
  kAvestLoadFailed = 18,
  kAvestLoginResult = 20,
  kAvestSignResult = 24,
  kSignFailed = 32,
  kRequestStringEmpty = 33,
  kInvalidGetRequest = 34,
  kGetRequestOk = 36,
  kAvestLogoutResult = 40,
  kEnigmaExecResult = 64,
  kResponseStatus = 72,
  kEnigma2LoginResult = 80,
  kEnigma2SignResult = 82,
  kEnigma2LogoutResult = 84,
};

// Writes the entry that the catalogue gives for the number; unknown numbers write
// "Invalid log". Never fails; returns 0.
int32_t LogEvent(int32_t number, std::optional<std::u16string_view> return_message,
                 EventValue value);

// The same for a named entry.
inline int32_t LogEvent(EventId id, std::optional<std::u16string_view> return_message,
                        EventValue value) {
  return LogEvent(static_cast<int32_t>(id), return_message, value);
}

}  // namespace vemo
