#pragma once
// The HTTP/3 attempt: QUIC with the pinned certificate and a fresh pairing token.

#include "realtime/endpoints.hpp"
#include "realtime/frame_codec.hpp"
#include "realtime/session_call.hpp"
#include "support/host_lookup.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

namespace korvex {

// Opening the call must not hold up the HTTP/2 fallback for long.
inline constexpr std::chrono::milliseconds H3_SESSION_OPEN_LIMIT{250};

// In order: the endpoint's grpc_url as request URI ("parse local H3 gRPC endpoint"), its pin
// ("local H3 certificate pin missing"), a new pinned QUIC endpoint ("build pinned local H3 client
// endpoint"), the HTTP/3 channel and its client, the frame queued, the pairing token (its own
// errors), the authorization metadata ("build local H3 authorization metadata"), and the call
// opened within `open_limit` ("local H3 Session open timed out", "submit local H3 Session command"),
// the look-up of the URI's host name by `lookup` included (one still under way at the limit is
// left behind); the program always uses H3_SESSION_OPEN_LIMIT, tests give an outcome other than
// the time-out more. The TLS server name is "localhost" whatever host the URI names. Everything
// made is released before an error is returned, the request stream first.
boost::asio::awaitable<Result<SessionCall>> open_h3_session(SessionEndpoint endpoint, ClientFrame frame,
                                                            std::chrono::milliseconds open_limit = H3_SESSION_OPEN_LIMIT,
                                                            HostLookup lookup = system_host_lookup);

} // namespace korvex
