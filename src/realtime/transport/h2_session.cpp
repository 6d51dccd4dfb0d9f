#include "realtime/transport/h2_session.hpp"

#include "realtime/realtime_client.hpp"
#include "realtime/transport/grpc_channel.hpp"
#include "support/h2_connection.hpp"
#include "support/time_limit.hpp"
#include "support/url.hpp"

#include <boost/asio/this_coro.hpp>

#include <optional>

namespace korvex {

namespace asio = boost::asio;

namespace {

struct H2Target {
    std::string address; // an IP address (without brackets) or a host name
    std::uint16_t port = 80;
    std::string authority; // host:port, as the calls' :authority
};

// A plain-HTTP URL ("http://127.0.0.1:8766/"): its host and port (80 by default) name the server;
// user information, path, query and fragment play no part.
Result<H2Target> h2_target(std::string_view text)
{
    Result<Url> url = Url::parse(text);
    if (!url) {
        return std::unexpected(std::move(url.error()));
    }
    if (url->scheme() != "http") {
        return fail("unsupported scheme \"" + url->scheme() + "\" for plain HTTP/2: only http");
    }
    std::string host = url->hostname();
    if (host.empty()) {
        return fail("URL has no host");
    }
    H2Target target;
    target.port = url->port_number().value_or(80);
    target.authority = host + ":" + std::to_string(target.port);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    target.address = std::move(host);
    return target;
}

// The host's addresses, then the connection; `resolved` tells how far it came.
asio::awaitable<Result<void>> resolve_and_connect(H2Connection& connection, bool& resolved)
{
    Result<void> found = co_await connection.resolve();
    if (!found) {
        co_return found;
    }
    resolved = true;
    Result<void> connected = co_await connection.connect();
    co_return connected;
}

std::string limit_text()
{
    return std::to_string(H2_SESSION_OPEN_LIMIT.count()) + " s";
}

// The host's addresses, then the connection, both by `deadline` (one limit: each costs a wake-up of
// its own); the error names the step that ran out of time.
asio::awaitable<Result<void>> connect_by(H2Connection& connection, const std::string& host,
                                         std::chrono::steady_clock::time_point deadline)
{
    bool resolved = false;
    std::optional<Result<void>> connected =
        co_await within(deadline - std::chrono::steady_clock::now(), resolve_and_connect(connection, resolved));
    if (!connected) {
        co_return fail(resolved ? "no HTTP/2 connection within " + limit_text()
                                : "no address for " + host + " within " + limit_text());
    }
    co_return std::move(*connected);
}

asio::awaitable<std::expected<SessionResponses, GrpcStatus>> open_call(KorvexRealtimeClient& client, SessionRequest request)
{
    std::expected<SessionResponses, GrpcStatus> responses = co_await client.session(std::move(request));
    co_return responses;
}

} // namespace

asio::awaitable<Result<SessionCall>> open_h2_session(SessionEndpoint endpoint, ClientFrame frame, HostLookup lookup)
{
    Result<H2Target> target = h2_target(endpoint.grpc_url);
    if (!target) {
        co_return std::unexpected(std::move(target.error()).context("build local H2 gRPC endpoint"));
    }
    const auto executor = co_await asio::this_coro::executor;
    // One limit for every step together, the host's look-up included.
    const auto deadline = std::chrono::steady_clock::now() + H2_SESSION_OPEN_LIMIT;

    auto connection = std::make_unique<H2Connection>(executor, target->address, target->port, std::move(lookup));
    Result<void> connected = co_await connect_by(*connection, target->address, deadline);
    if (!connected) {
        co_return std::unexpected(std::move(connected.error()).context("connect local H2 Session stream"));
    }

    KorvexRealtimeClient client(std::make_unique<GrpcChannel>(std::move(connection), "http", target->authority));
    // Declared after the client: released before it, so a failure closes the request stream first.
    Result<QueuedCommand> queued = co_await queue_command_frame(std::move(frame));
    if (!queued) {
        co_return std::unexpected(std::move(queued.error()));
    }
    std::optional<std::expected<SessionResponses, GrpcStatus>> opened =
        co_await within(deadline - std::chrono::steady_clock::now(), open_call(client, std::move(queued->request)));
    if (!opened) {
        queued->sender.release();
        const GrpcStatus expired{.code = GrpcCode::DeadlineExceeded, .message = "no response head within " + limit_text()};
        co_return std::unexpected(expired.error().context("submit local H2 Session command"));
    }
    std::expected<SessionResponses, GrpcStatus> responses = std::move(*opened);
    if (!responses) {
        queued->sender.release();
        co_return std::unexpected(responses.error().error().context("submit local H2 Session command"));
    }
    SessionCall call{.sender = std::move(queued->sender), .client = std::move(client), .responses = std::move(*responses)};
    co_return std::move(call);
}

} // namespace korvex
