/*
 * Opens a Session call by trying the given endpoints in order. Each attempt picks the HTTP/3 or
 * HTTP/2 opener from the endpoint's transport kind, and the loop returns the first call that
 * opens. Every attempt gets its own clone of the frame, because the opener consumes what it is
 * given.
 */
#include "realtime/session_transport.hpp"

#include "realtime/transport/h2_session.hpp"
#include "realtime/transport/h3_session.hpp"

namespace korvex {

namespace asio = boost::asio;

namespace {

asio::awaitable<Result<SessionCall>> attempt(SessionEndpoint endpoint, ClientFrame frame)
{
    // No default: a new kind does not compile until it is handled here (-Wswitch).
    switch (endpoint.transport) {
    case SessionTransportKind::H3: co_return co_await open_h3_session(std::move(endpoint), std::move(frame));
    case SessionTransportKind::H2: co_return co_await open_h2_session(std::move(endpoint), std::move(frame));
    }
    // Reached only when the transport value matches no enumerator, such as a value cast from an
    // out-of-range integer.
    co_return fail("unknown Session transport kind");
}

} // namespace

asio::awaitable<Result<SessionCall>> open_session_transport(std::vector<SessionEndpoint> endpoints, ClientFrame frame)
{
    std::optional<Error> last_error;
    for (SessionEndpoint& endpoint : endpoints) {
        // Cloned rather than moved, so the original is still whole for the next endpoint if this
        // attempt fails.
        ClientFrame copy = clone_client_frame(frame);
        Result<SessionCall> call = co_await attempt(std::move(endpoint), std::move(copy));
        if (call) {
            co_return std::move(call);
        }
        // Each failure replaces the one before it, so only the last endpoint's error is reported.
        last_error = std::move(call.error());
    }
    if (last_error) {
        co_return std::unexpected(std::move(*last_error));
    }
    // Reached only for an empty endpoint list.
    co_return fail("no local Session transport endpoints available");
}

} // namespace korvex
