/*
 * Turns a catalogue number into a log entry: FindRow picks the row whose id matches, or the
 * "Invalid log" row, and LogEvent hands that row's text and format to WriteEvent. Each row also
 * filters the caller's arguments. The value reaches the log only where has_value is set, and the
 * return message only where passes_return_message is set; otherwise they are dropped.
 */
#include "support/event_catalogue.h"

#include <array>

namespace vemo {
namespace {

struct CatalogueRow {
  EventId id;
  std::u16string_view message;
  bool has_value;
  EventValueFormat format;
  bool passes_return_message;
};

constexpr auto kText = EventValueFormat::kText;
constexpr auto kDecimal = EventValueFormat::kDecimal;
constexpr auto kHex = EventValueFormat::kHex;

// The blank at the end of "Read bytes " is part of the text.
constexpr std::array<CatalogueRow, 17> kCatalogue = {{
    {EventId::kInvalidPostRequest, u"Invalid post request", true, kText, true},
    {EventId::kBytesRead, u"Read bytes ", true, kDecimal, false},
    {EventId::kPostDataMissing, u"Post request data missing", true, kText, false},
    {EventId::kPostDataReading, u"Post request data reading", true, kText, false},
    {EventId::kAvestLoadFailed, u"Avest dll load failed", true, kText, false},
    {EventId::kAvestLoginResult, u"AvCmLogin retCode", true, kHex, false},
    {EventId::kAvestSignResult, u"AvCmSign retCode", true, kHex, false},
    {EventId::kSignFailed, u"Sign failed", false, kText, true},
    {EventId::kRequestStringEmpty, u"Request string is empty", false, kText, false},
    {EventId::kInvalidGetRequest, u"Invalid get request", true, kText, true},
    {EventId::kGetRequestOk, u"Get request ok", true, kText, true},
    {EventId::kAvestLogoutResult, u"AvCmLogout retCode", true, kHex, false},
    {EventId::kEnigmaExecResult, u"Enigma exec retCode", true, kHex, false},
    {EventId::kResponseStatus, u"Response status", true, kHex, false},
    {EventId::kEnigma2LoginResult, u"Enigma2 login retCode", true, kHex, false},
    {EventId::kEnigma2SignResult, u"Enigma2 sign retCode", true, kHex, true},
    {EventId::kEnigma2LogoutResult, u"Enigma2 logout retCode", true, kHex, false},
}};

// Used for any number not in kCatalogue, such as 0 or 3; it keeps neither value nor return
// message, so only "Invalid log" is written.
constexpr CatalogueRow kInvalidLog = {EventId{0}, u"Invalid log", false, kText, false};

const CatalogueRow& FindRow(int32_t number) {
  for (const auto& row : kCatalogue) {
    if (static_cast<int32_t>(row.id) == number) return row;
  }
  return kInvalidLog;
}

}  // namespace

int32_t LogEvent(int32_t number, std::optional<std::u16string_view> return_message,
                 EventValue value) {
  // For example, number 20 with the value 255 finds the AvCmLogin row and writes "AvCmLogin
  // retCode | FF" in hex, while number 8 keeps a text value but drops any return message.
  const CatalogueRow& row = FindRow(number);
  // The log's status is not the caller's concern: a lost entry must not change a request.
  WriteEvent(row.message, row.passes_return_message ? return_message : std::nullopt,
             row.has_value ? value : EventValue{}, row.format);
  return 0;
}

}  // namespace vemo
