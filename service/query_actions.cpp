/*
 * Answers GET and preflight requests, and sends every reply through SendReply. HandleGetRequest
 * accepts only "?action=" followed by exactly checkLs, version or forget. Forget also needs
 * NotFromScript to find no fetch-metadata header that marks a navigation or a destination other
 * than a script fetch. Only then does it wipe the cached login of whichever provider is active.
 * Each path logs an event and sends exactly one reply that carries the active provider's name.
 */
#include <algorithm>
#include <optional>
#include <string>

#include "service/reply.h"
#include "service/request_handlers.h"
#include "support/event_catalogue.h"
#include "support/text_conversions.h"
#include "support/version.h"

namespace vemo {
namespace {

constexpr std::u16string_view kActionPrefix = u"?action=";
// How much of a refused header's value goes into the event log.
constexpr size_t kLoggedValueLimit = 32;

// ASCII-only folding, so header names and values compare the same under any locale.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The four-iterator form returns false when the lengths differ, so a prefix never matches.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

}  // namespace

// A request that sends neither header passes; the first offending header is reported. For example,
// "Sec-Fetch-Mode: cors" with "Sec-Fetch-Dest: empty" passes, while "Sec-Fetch-Dest: document" is
// refused.
std::optional<std::u16string> NotFromScript(const https::HttpRequest& request) {
  for (const auto& header : request.unknown_headers) {
    const bool navigation_or_no_cors = EqualsIgnoringCase(header.name, "Sec-Fetch-Mode") &&
                                       (EqualsIgnoringCase(header.value, "navigate") ||
                                        EqualsIgnoringCase(header.value, "no-cors"));
    const bool not_for_a_script = EqualsIgnoringCase(header.name, "Sec-Fetch-Dest") &&
                                  !EqualsIgnoringCase(header.value, "empty");
    if (navigation_or_no_cors || not_for_a_script) {
      return u"not from a script: " + Utf8ToWide(header.name) + u" " +
             Utf8ToWide(std::string_view(header.value).substr(0, kLoggedValueLimit));
    }
  }
  return std::nullopt;
}

uint32_t SendReply(https::HttpServer& server, https::RequestId id, ResultCode code,
                   std::optional<std::string_view> payload, std::u16string_view active_provider) {
  // Every reply has the same status and headers: they are made once for the thread that sends
  // (the request loop), so that a reply costs only its body.
  thread_local std::optional<https::HttpResponse> response;
  std::string text;
  // If building the body or the cached response runs out of memory, the cache is dropped so the
  // next reply rebuilds it. This request then gets kErrorNotEnoughMemory and nothing is sent.
  try {
    text = BuildReplyBody(code, payload, active_provider);
    if (!response) PrepareResponse(&response.emplace(), {});
  } catch (const std::bad_alloc&) {
    response.reset();
    return kErrorNotEnoughMemory;
  }
  response->body = text;
  const uint32_t result = server.SendResponse(id, *response);
  // Emptying the body keeps the cached response from holding the last reply's text, which may be a
  // signature, until the next reply.
  response->body = {};
  return result;
}

uint32_t AnswerPreflight(https::HttpServer& server, const https::HttpRequest& request) {
  // The preflight gets the reply every request gets, whatever it asks for.
  return SendReply(server, request.id, kResultOk, std::nullopt, u"");
}

uint32_t HandleGetRequest(https::HttpServer& server, const https::HttpRequest& request,
                          Providers& providers) {
  // Every path that does not set a code below replies with the bad-request body.
  ResultCode code = kBadRequest;
  std::optional<std::u16string> refusal;
  if (!request.query) {
    LogEvent(EventId::kRequestStringEmpty, std::nullopt, {});
  } else if (const std::u16string& query = *request.query; !query.starts_with(kActionPrefix)) {
    LogEvent(EventId::kInvalidGetRequest, u"expected ?action=", std::u16string_view(query));
  } else {
    // The word is the whole rest of the query: "version&x=1" is not "version".
    const std::u16string_view action = std::u16string_view(query).substr(kActionPrefix.size());
    if (action == u"checkLs") {
      LogEvent(EventId::kGetRequestOk, std::nullopt, std::u16string_view(query));
      code = kResultOk;
    } else if (action == u"version") {
      LogEvent(EventId::kGetRequestOk, kVersionText, std::u16string_view(query));
      code = kReplyVersion;
    } else if (action == u"forget" && (refusal = NotFromScript(request))) {
      LogEvent(EventId::kInvalidGetRequest, std::u16string_view(*refusal),
               std::u16string_view(query));
    } else if (action == u"forget") {
      LogEvent(EventId::kGetRequestOk, std::nullopt, std::u16string_view(query));
      // Only the provider now marked active is asked to forget; with "Энигма2" active nothing is
      // wiped.
      if (providers.active().Is(kAvestName)) providers.avest().Forget();
      if (providers.active().Is(kEnigmaName)) providers.enigma().Forget();
      code = kResultOk;
    } else {
      LogEvent(EventId::kInvalidGetRequest, u"invalid get request", std::u16string_view(query));
    }
  }
  return SendReply(server, request.id, code, std::nullopt, providers.active().Get());
}

}  // namespace vemo
