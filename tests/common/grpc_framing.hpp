#pragma once
// A gRPC message as it goes on the wire: the 5-byte prefix (not compressed, big-endian length)
// and the payload. For the connection tests, which speak gRPC below the channel.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex::testing {

inline std::string grpc_message(std::string_view payload)
{
    std::string framed(5, '\0');
    const auto size = static_cast<std::uint32_t>(payload.size());
    framed[1] = static_cast<char>(size >> 24);
    framed[2] = static_cast<char>(size >> 16);
    framed[3] = static_cast<char>(size >> 8);
    framed[4] = static_cast<char>(size);
    return framed + std::string(payload);
}

} // namespace korvex::testing
