#pragma once
// A small HTTP/1.1 server for tests: listens on 127.0.0.1 at an ephemeral port from construction
// to destruction, answers each path as configured, records what it was sent, keeps connections
// alive and counts them. Every member is safe to call from any thread.

#include "common/test_support.hpp"
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::testing {

struct HttpTestResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers; // Content-Length is added unless given
    std::string body;
    std::chrono::milliseconds head_delay{0}; // after the request has been read
    std::chrono::milliseconds body_delay{0}; // between the head and the body
    bool never_answer = false; // read the request, then hold the connection silently
};

struct HttpTestRequest {
    std::string method;
    std::string target; // as sent: "/path?query", or absolute when sent to a proxy
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
};

// Clears the proxy variables while it lives, so that requests to 127.0.0.1 never wander off to a
// proxy of the test environment.
class WithoutProxies {
    ScopedEnv variables_[8] = {{"http_proxy", std::nullopt},  {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
                               {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},  {"ALL_PROXY", std::nullopt},
                               {"no_proxy", std::nullopt},    {"NO_PROXY", std::nullopt}};
};

class HttpTestServer {
public:
    // Listens on `port`, or on an ephemeral one when 0; a port can be taken again at once after
    // an earlier server on it has gone.
    explicit HttpTestServer(std::uint16_t port = 0);
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(std::string_view path = "") const;

    // Answers requests whose target is exactly `target`, or failing that whose path (the target
    // without its query) is `target`. Unconfigured targets get 404 with the body "not found".
    void respond(std::string target, HttpTestResponse response);

    // Answers every request through `handler` instead (called on the server's thread).
    using Handler = std::function<HttpTestResponse(const HttpTestRequest&)>;
    void respond_with(Handler handler);

    std::vector<HttpTestRequest> requests() const;
    std::size_t connections_accepted() const;
    std::size_t connections_open() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace korvex::testing
