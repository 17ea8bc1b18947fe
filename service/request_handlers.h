#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "https/http_server.h"
#include "providers/providers.h"
#include "support/result_code.h"

namespace vemo {

// The request handlers of the request loop. Each sends zero or one reply and returns 0 when
// the reply was sent, or a nonzero error number (the send's, the body receive's, or 8 for
// memory) that the loop writes to the event log. Request loop thread only.
uint32_t AnswerPreflight(https::HttpServer& server, const https::HttpRequest& request);
uint32_t HandleGetRequest(https::HttpServer& server, const https::HttpRequest& request,
                          Providers& providers);
uint32_t HandlePostRequest(https::HttpServer& server, const https::HttpRequest& request,
                           Providers& providers);

// Why a request may not sign or forget, or nullopt when it may. A browser tells with
// Sec-Fetch-Mode and Sec-Fetch-Dest what made the request; a navigation (a form, a link, a
// window opened on our address) or a no-cors load can come from any page the user visits,
// without the browser's local-network permission and without the user knowing, whereas the
// bank's page calls us with fetch (mode "cors", destination "empty"). A request without these
// headers (another client, an older browser) may. The reason is the event log's return message.
std::optional<std::u16string> NotFromScript(const https::HttpRequest& request);

// Decodes the body and signs it with the provider in force. On 0 the buffer begins with the
// signature text and *length holds its length (at most kSignatureBufferSize - 1).
ResultCode SignDocument(Providers& providers, char* signature, int32_t* length,
                        std::string_view body);

// Builds the reply for the code, fills the response and sends it.
uint32_t SendReply(https::HttpServer& server, https::RequestId id, ResultCode code,
                   std::optional<std::string_view> payload, std::u16string_view active_provider);

// Without a Content-Length the body may take this much; it is also the most a declared
// Content-Length may ask for.
inline constexpr uint64_t kDefaultBodySize = 20 * 1024 * 1024;
inline constexpr uint64_t kMaxBodySize = 64 * 1024 * 1024;

}  // namespace vemo
