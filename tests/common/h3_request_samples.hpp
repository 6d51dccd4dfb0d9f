#pragma once
// What the HTTP/3 client tests configure and send: the TLS priority of a QUIC client and the head
// of a Session request with a token of non-ASCII bytes and doubled spaces.

#include "support/http_connection.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::testing {

inline constexpr std::string_view QUIC_TLS_PRIORITY = "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3";

inline std::vector<HttpHeader> request_headers(std::uint16_t port)
{
    return {{":method", "POST"},
            {":scheme", "https"},
            {":authority", "127.0.0.1:" + std::to_string(port)},
            {":path", "/korvex.v1.KorvexRealtime/Session"},
            {"content-type", "application/grpc"},
            {"te", "trailers"},
            {"authorization", "Bearer id-1.t\xC3\xA9ken with  spaces"}};
}

} // namespace korvex::testing
