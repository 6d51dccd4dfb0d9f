#pragma once
// The pairing token of the HTTP/3 attempt: asked of the control plane's local HTTP interface for
// every attempt, put into that attempt's request metadata and released with it. Never stored,
// logged or printed, not even inside an error text.

#include "support/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace korvex {

// The reply of GET /api/mobile/connection-code: {"pairingTokenId": "…", "pairingToken": "…"} with
// both members required and any others skipped, or ["id", "token"].
struct LocalConnectionCodeResponse {
    std::string pairing_token_id; // pairingTokenId
    std::string pairing_token; // pairingToken
};

// The strict reader of that reply; its errors name "struct LocalConnectionCodeResponse".
Result<LocalConnectionCodeResponse> read_local_connection_code_response(std::string_view json);

// The time from sending the request until the reply's status and headers must have arrived.
inline constexpr std::chrono::milliseconds PAIRING_TOKEN_HEAD_LIMIT{450};
// The time for the whole request, body included: a body that stalls after its head must not
// hold the reply (and its fallback to HTTP/2) for ever.
inline constexpr std::chrono::milliseconds PAIRING_TOKEN_FETCH_LIMIT{2000};

// GET {base URL's scheme, user, host and port}/api/mobile/connection-code (no query, no
// fragment) with a new HTTP client of default settings, within PAIRING_TOKEN_FETCH_LIMIT in all.
// Fails with "parse local HTTP base URL",
// "local H3 pairing token request timed out", "request local H3 pairing token", "local H3
// pairing token request failed" (status 400 to 599) or "decode local H3 pairing token".
boost::asio::awaitable<Result<LocalConnectionCodeResponse>> fetch_pairing_token(std::string base_url);

// "Bearer {id}.{token}", or "build local H3 authorization metadata" when a byte is not valid in a
// metadata value (only tab, and 0x20 and above except 0x7f, are).
Result<std::string> local_h3_authorization(const LocalConnectionCodeResponse& reply);

} // namespace korvex
