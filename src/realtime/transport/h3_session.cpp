/*
 * Opens one Session call over HTTP/3 to the local server and returns it along with the objects
 * that keep it alive. The endpoint's URL and pin build a pinned QUIC endpoint, an H3 connection
 * that is only connected on first use, and a gRPC client. The command frame is queued, a fresh
 * pairing token is turned into authorization metadata, and the call is opened under a time limit
 * that also covers connecting and looking up the host name. On success, the sender, the client and
 * the response stream move together into the SessionCall.
 */
#include "realtime/transport/h3_session.hpp"

#include "realtime/realtime_client.hpp"
#include "realtime/transport/grpc_channel.hpp"
#include "realtime/transport/h3_endpoint.hpp"
#include "realtime/transport/h3_pairing_token.hpp"
#include "support/h3_connection.hpp"
#include "support/time_limit.hpp"
#include "support/url.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>

namespace korvex {

namespace asio = boost::asio;

namespace {

// The request URI of the endpoint: an absolute URL with a host, read the URL Standard's way.
Result<Url> request_uri(const std::string& grpc_url)
{
    Result<Url> url = Url::parse(grpc_url);
    if (!url) {
        return url;
    }
    // A URL that parses but has an empty host name, such as a path-only or opaque URL, is refused.
    if (url->hostname().empty()) {
        return fail("URI has no host: " + grpc_url);
    }
    return url;
}

std::string unbracketed(std::string host)
{
    // The connection needs the bare IPv6 address, while :authority keeps the bracketed form from
    // host(). For example, "[::1]" becomes "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

// Wraps the client call in a single awaitable, so that `within` can bound the whole opening at
// once.
asio::awaitable<std::expected<SessionResponses, GrpcStatus>> open_call(KorvexRealtimeClient& client, SessionRequest request)
{
    std::expected<SessionResponses, GrpcStatus> responses = co_await client.session(std::move(request));
    co_return responses;
}

} // namespace

asio::awaitable<Result<SessionCall>> open_h3_session(SessionEndpoint endpoint, ClientFrame frame,
                                                     std::chrono::milliseconds open_limit, HostLookup lookup)
{
    Result<Url> uri = request_uri(endpoint.grpc_url);
    if (!uri) {
        co_return std::unexpected(std::move(uri.error()).context("parse local H3 gRPC endpoint"));
    }
    if (!endpoint.certificate_pin) {
        co_return fail("local H3 certificate pin missing");
    }
    const auto executor = co_await asio::this_coro::executor;
    Result<std::shared_ptr<QuicClientEndpoint>> quic = build_pinned_h3_endpoint(executor, *endpoint.certificate_pin);
    if (!quic) {
        co_return std::unexpected(std::move(quic.error()).context("build pinned local H3 client endpoint"));
    }

    // Connected on first use, with "localhost" as the TLS server name whatever host the URI names.
    const std::uint16_t port = uri->port_number().value_or(default_port(uri->scheme()).value_or(443));
    auto connection =
        std::make_unique<H3Connection>(std::move(*quic), unbracketed(uri->hostname()), port, "localhost", std::move(lookup));
    KorvexRealtimeClient client(std::make_unique<GrpcChannel>(std::move(connection), "https", uri->host()));

    // Declared after the client: released before it, so a failure closes the request stream first.
    Result<QueuedCommand> queued = co_await queue_command_frame(std::move(frame));
    if (!queued) {
        co_return std::unexpected(std::move(queued.error()));
    }
    Result<LocalConnectionCodeResponse> token = co_await fetch_pairing_token(endpoint.base_url);
    if (!token) {
        co_return std::unexpected(std::move(token.error()));
    }
    Result<std::string> authorization = local_h3_authorization(*token);
    *token = LocalConnectionCodeResponse{};
    if (!authorization) {
        co_return std::unexpected(std::move(authorization.error()));
    }
    queued->request.metadata.emplace_back("authorization", std::move(*authorization));

    auto opening = open_call(client, std::move(queued->request));
    std::optional<std::expected<SessionResponses, GrpcStatus>> opened = co_await within(open_limit, std::move(opening));
    if (!opened) {
        co_return std::unexpected(Error("deadline has elapsed").context("local H3 Session open timed out"));
    }
    std::expected<SessionResponses, GrpcStatus> responses = std::move(*opened);
    if (!responses) {
        // The gRPC status is turned into an error and given this context, so that any status from
        // the server reads as a failed submission.
        co_return std::unexpected(responses.error().error().context("submit local H3 Session command"));
    }
    SessionCall call{std::move(queued->sender), std::move(client), std::move(*responses)};
    co_return std::move(call);
}

} // namespace korvex
