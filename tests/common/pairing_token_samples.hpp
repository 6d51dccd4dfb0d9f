#pragma once
// What the control plane's HTTP interface answers for the HTTP/3 pairing token, for the tests of
// the token fetch and of the HTTP/3 Session open.

#include "common/http_test_server.hpp"
#include "support/error.hpp"

#include <string>
#include <string_view>

namespace korvex::testing {

inline constexpr std::string_view PAIRING_TOKEN_PATH = "/api/mobile/connection-code";

// A JSON answer with the given HTTP status.
inline HttpTestResponse json_reply(std::string body, int status = 200)
{
    HttpTestResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

// Every phrase of an error's chain, a line each: where a secret must show in none of them.
inline std::string chain_text(const Error& error)
{
    std::string text;
    for (const auto& phrase : error.chain()) {
        text += phrase + "\n";
    }
    return text;
}

} // namespace korvex::testing
