#pragma once
// An HTTP client on libcurl driven by Asio: one shared client per run, connections reused,
// a total time-out per request covering the request, the response head and the whole body.

#include "support/error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

// The largest response body a client takes: a longer one fails its body() with an error naming
// this cap, so memory stays bounded whatever a server sends.
inline constexpr std::size_t MAX_RESPONSE_BODY_BYTES = 16 * 1024 * 1024;

struct HttpRequest {
    std::string method = "GET";
    std::string url; // must be an absolute http(s) URL
    std::vector<std::string> headers; // "Name: value"
    std::optional<std::string> body; // sent as is when present
    // Storage for the response body: its capacity receives the body (its content is dropped), so
    // that a caller fetching the same large document again and again can hand the last one back.
    std::string response_storage;
};

class HttpResponse;

class HttpClient {
public:
    // Builds a client whose requests run on `executor`, each limited to `total_timeout` from
    // sending until its whole body has arrived (zero: no limit). Requests through one client
    // share its connections; the standard proxy variables are honoured.
    static Result<std::shared_ptr<HttpClient>> create(boost::asio::any_io_executor executor,
                                                      std::chrono::milliseconds total_timeout);

    virtual ~HttpClient() = default;

    // Sends the request and completes once the response head has arrived. An unusable URL (not an
    // absolute http or https URL with a host) fails before anything reaches the network. Any
    // status is a success here. Cancelling the awaiting operation abandons the request.
    virtual boost::asio::awaitable<Result<std::unique_ptr<HttpResponse>>> send(HttpRequest request) = 0;
};

// The response head; destroying it abandons a body still arriving.
class HttpResponse {
public:
    virtual ~HttpResponse() = default;
    virtual long status() const = 0;
    virtual const std::string& url() const = 0;

    // Fails for a status from 400 to 599 with an error naming the status and the URL.
    Result<void> error_for_status() const;

    // Completes with the whole body; the request's total time-out still runs meanwhile, and running
    // out fails the body, as does a body longer than MAX_RESPONSE_BODY_BYTES (the transfer stops
    // there). The body is handed over once: a second call completes with "".
    virtual boost::asio::awaitable<Result<std::string>> body() = 0;
};

} // namespace korvex
