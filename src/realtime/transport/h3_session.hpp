#pragma once
// The HTTP/3 attempt: QUIC with the pinned certificate and a fresh pairing token.

#include "realtime/endpoints.hpp"
#include "realtime/frame_codec.hpp"
#include "realtime/session_call.hpp"

#include <boost/asio/awaitable.hpp>

namespace korvex {

boost::asio::awaitable<Result<SessionCall>> open_h3_session(SessionEndpoint endpoint, ClientFrame frame);

} // namespace korvex
