#pragma once
// The HTTP/2 attempt: plain HTTP/2 (h2c, prior knowledge) on our own connection, connected eagerly.

#include "realtime/endpoints.hpp"
#include "realtime/frame_codec.hpp"
#include "realtime/session_call.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace korvex {

// The connection and the response head together must come within this time: a server that takes
// the call but never answers, or a listener that never speaks HTTP/2, must not hold a reply for ever.
inline constexpr std::chrono::seconds H2_SESSION_OPEN_LIMIT{2};

// Uses only the endpoint's grpc_url. Fails with "build local H2 gRPC endpoint" (URL refused),
// "connect local H2 Session stream" (no connection, or none within the limit), or "submit local H2
// Session command" (the call failed to open, or no response head within the limit); everything
// made is released before the error is returned.
boost::asio::awaitable<Result<SessionCall>> open_h2_session(SessionEndpoint endpoint, ClientFrame frame);

} // namespace korvex
