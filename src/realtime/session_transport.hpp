#pragma once
// Opens the Session call for one command on the first endpoint that works.

#include "realtime/endpoints.hpp"
#include "realtime/frame_codec.hpp"
#include "realtime/session_call.hpp"

#include <boost/asio/awaitable.hpp>

#include <vector>

namespace korvex {

// Tries the endpoints one after the other, each with a fresh copy of the frame; the first call
// that opens wins. Otherwise fails with the last attempt's error, or with "no local Session
// transport endpoints available" for an empty list.
boost::asio::awaitable<Result<SessionCall>> open_session_transport(std::vector<SessionEndpoint> endpoints, ClientFrame frame);

} // namespace korvex
