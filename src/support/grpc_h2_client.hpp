#pragma once
// gRPC over plain HTTP/2 (h2c) through grpc++ 1.51, bridged to Asio. grpc++ runs its connection
// and its callbacks on its own threads; each operation here completes through a foreign
// completion on the awaiting coroutine's executor, so no Asio thread ever waits on gRPC.
// Messages are raw bytes: grpc++ adds and strips the 5-byte message prefix, and nothing decodes
// them here, so a message that its reader cannot decode stays visible to that reader.
//
// Cancellation: cancelling a coroutine that awaits an operation of a call (per-operation
// cancellation, any type) cancels the whole call, which then completes the operation with a
// failure. Destroying a GrpcH2Call cancels the call; grpc++ keeps what it still uses alive until
// its last callback.

#include "support/error.hpp"
#include "support/grpc_status.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

// One bidirectional streaming call. Reads are awaited one at a time, writes one at a time;
// a read and a write may be awaited at once.
class GrpcH2Call {
public:
    struct Core;
    explicit GrpcH2Call(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~GrpcH2Call();
    GrpcH2Call(const GrpcH2Call&) = delete;
    GrpcH2Call& operator=(const GrpcH2Call&) = delete;

    // Cancels the call now (what is awaited on it completes with a failure).
    void cancel();

    // Waits for the response head. Fails with the call's status when the call ends before a head
    // (a transport failure) or with a head that carries a status other than OK (a trailers-only
    // answer); a trailers-only OK counts as a head followed by an empty stream.
    boost::asio::awaitable<std::expected<void, GrpcStatus>> wait_head();

    // Sends one message (an empty one has length 0). Fails once the call is over.
    boost::asio::awaitable<Result<void>> write(std::string message);
    // Ends the request stream (half-close); nothing is written after it.
    boost::asio::awaitable<Result<void>> writes_done();

    // The next response message, nothing at the end of a stream that ended with status OK, or
    // the call's status. After the end or a status, every read gives it again.
    boost::asio::awaitable<std::expected<std::optional<std::string>, GrpcStatus>> read();

private:
    std::shared_ptr<Core> core_;
};

class GrpcH2Channel {
public:
    // `url` is a plain-HTTP URL ("http://127.0.0.1:8766/"): its host and port (80 by default)
    // name the server; user information, path, query and fragment play no part. Any other text
    // is refused. The channel has a connection of its own, shared with no other channel; every
    // other setting stays at grpc++'s defaults.
    static Result<std::unique_ptr<GrpcH2Channel>> create(std::string_view url);
    ~GrpcH2Channel();
    GrpcH2Channel(const GrpcH2Channel&) = delete;
    GrpcH2Channel& operator=(const GrpcH2Channel&) = delete;

    // The server's address as grpc++ names it ("ipv4:127.0.0.1:8766").
    const std::string& target() const { return target_; }

    // Connects now (when not connected yet) and waits until the channel is ready. A failed
    // connection attempt fails at once, without waiting through grpc++'s reconnect back-off.
    // Cancelling the wait abandons it within a tenth of a second.
    boost::asio::awaitable<Result<void>> connect();

    // Starts a call on `path` with `metadata` as request headers, and nothing else of ours (no
    // compression, no deadline). The call is under way at once; await its head with wait_head().
    std::shared_ptr<GrpcH2Call> start_call(const std::string& path, const GrpcMetadata& metadata);

    struct Impl;

private:
    GrpcH2Channel(std::string target, std::shared_ptr<Impl> impl) : target_(std::move(target)), impl_(std::move(impl)) {}
    std::string target_;
    std::shared_ptr<Impl> impl_;
};

} // namespace korvex
