#pragma once
// The HTTP/2 attempt: plain HTTP/2 (h2c) through grpc++, connected eagerly.

#include "realtime/endpoints.hpp"
#include "realtime/frame_codec.hpp"
#include "realtime/session_call.hpp"

#include <boost/asio/awaitable.hpp>

namespace korvex {

// Uses only the endpoint's grpc_url. Fails with "build local H2 gRPC endpoint" (URL refused),
// "connect local H2 Session stream" (no connection), or "submit local H2 Session command" (the
// call failed to open); everything made is released before the error is returned.
boost::asio::awaitable<Result<SessionCall>> open_h2_session(SessionEndpoint endpoint, ClientFrame frame);

} // namespace korvex
