#pragma once
// The HTTP/2 attempt: plain HTTP/2 (h2c, prior knowledge) on our own connection, connected eagerly.

#include "realtime/endpoints.hpp"
#include "realtime/frame_codec.hpp"
#include "realtime/session_call.hpp"
#include "support/host_lookup.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace korvex {

// The host's addresses, the connection and the response head together must come within this
// time: a resolver that does not answer, a server that takes the call but never answers, or a
// listener that never speaks HTTP/2, must not hold a reply for ever.
inline constexpr std::chrono::seconds H2_SESSION_OPEN_LIMIT{2};

// Uses only the endpoint's grpc_url, whose host name (if it is not an IP address) `lookup`
// resolves. Fails with "build local H2 gRPC endpoint" (URL refused), "connect local H2 Session
// stream" (no address or no connection, or none within the limit: "no address for {host} within
// 2 s", "no HTTP/2 connection within 2 s"), or "submit local H2 Session command" (the call failed
// to open, or no response head within the limit); everything made is released before the error is
// returned, and a look-up still under way at the limit is left behind.
boost::asio::awaitable<Result<SessionCall>> open_h2_session(SessionEndpoint endpoint, ClientFrame frame,
                                                            HostLookup lookup = system_host_lookup);

} // namespace korvex
