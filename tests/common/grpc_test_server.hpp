#pragma once
// A real gRPC server for tests (grpc++ callback API, generic service over raw bytes): listens on
// 127.0.0.1 at an ephemeral port from construction to destruction and runs a script for every
// call it receives, each on its own thread, with blocking helpers that wake when the client goes.

#include <grpcpp/support/status.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace grpc {
class Server;
}

namespace korvex::testing {

// One call as its script sees it. Safe to use from the script's thread only.
class GrpcTestCall {
public:
    struct State;
    explicit GrpcTestCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The request's :path, and its metadata (grpc's own entries included).
    const std::string& method() const;
    std::vector<std::pair<std::string, std::string>> client_metadata() const;

    // The next request message; nothing once the client half-closed or the call ended.
    std::optional<std::string> read();
    // Whether the request stream has ended (half-close or cancellation), as far as seen now.
    bool request_ended() const;
    // Sends the response head now (without it, the head goes out with the first message, or the
    // status alone ends the call as a trailers-only answer).
    void send_initial_metadata();
    // Sends one response message and waits until it is written; false when the call is gone.
    bool write(const std::string& message);
    // Ends the call with this status; a script that returns without it ends with OK.
    void finish(grpc::StatusCode code = grpc::StatusCode::OK, const std::string& message = {});
    // Waits until the client has cancelled the call (or it ended otherwise).
    void wait_cancelled();

private:
    std::shared_ptr<State> state_;
};

class GrpcTestServer {
public:
    using Script = std::function<void(GrpcTestCall&)>;
    // Listens on `port`, or on a port of its own choice with 0; throws when it cannot listen.
    explicit GrpcTestServer(Script script, std::uint16_t port = 0);
    ~GrpcTestServer();
    GrpcTestServer(const GrpcTestServer&) = delete;
    GrpcTestServer& operator=(const GrpcTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The control plane's base URL whose gRPC port is this server's: http://127.0.0.1:{port - 1}.
    std::string base_url() const;
    // Calls received so far.
    std::size_t calls() const;
    // Waits until every script that started has returned (so what scripts recorded can be read).
    void wait_scripts_done();

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<void> service_keeper_;
    std::unique_ptr<grpc::Server> server_;
    std::uint16_t port_ = 0;
};

// A loopback port with nothing listening on it (bound, then closed).
std::uint16_t unused_loopback_port();

} // namespace korvex::testing
