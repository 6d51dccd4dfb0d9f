#include "common/http_test_server.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace korvex::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// An unlisted code still gets the non-empty phrase "Status", so the status line keeps its three
// parts.
std::string_view reason_of(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The size check comes first, so strncasecmp never reads past the end of views that need not be
// null-terminated.
bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Leading spaces and tabs are cut, and trailing carriage returns as well: " text/plain\r" gives
// "text/plain".
std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    return text;
}

// Parses a request head (up to and including the blank line); false when malformed.
bool parse_head(std::string_view head, HttpTestRequest& request)
{
    // The method runs up to the first space and the target lies between the first and last spaces,
    // so "GET /a b HTTP/1.1" gives target "/a b". A line with a single space fails because last
    // equals first.
    std::size_t end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || last == first) {
        return false;
    }
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, last - first - 1);
    std::size_t start = end + 2;
    // Fields are read until the empty line (end == start). A field without a colon fails the whole
    // head, and names are kept as sent while values are trimmed.
    while (start < head.size()) {
        end = head.find("\r\n", start);
        if (end == std::string_view::npos || end == start) {
            break;
        }
        const std::string_view field = head.substr(start, end - start);
        const std::size_t colon = field.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        request.headers.emplace_back(std::string(field.substr(0, colon)), std::string(trim(field.substr(colon + 1))));
        start = end + 2;
    }
    return true;
}

} // namespace

// Names match ignoring case, so "content-length" finds a "Content-Length" field; the first match
// wins.
std::optional<std::string> HttpTestRequest::header(std::string_view name) const
{
    for (const auto& [key, value] : headers) {
        if (same_name(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct HttpTestServer::State {
    // Declared before the io_context: connection frames still count down while it is destroyed.
    mutable std::mutex mutex;
    // Keys are request targets, matched first exactly and then without their query.
    std::map<std::string, HttpTestResponse> routes;
    std::function<HttpTestResponse(const HttpTestRequest&)> handler;
    std::vector<HttpTestRequest> seen;
    // `accepted` only grows, while `open` drops again when a connection's serve coroutine ends.
    std::size_t accepted = 0;
    std::size_t open = 0;

    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::uint16_t port = 0;
    std::thread thread;

    // Once a handler is set, it answers every request and routes are not consulted.
    HttpTestResponse route(const HttpTestRequest& request)
    {
        std::unique_lock lock(mutex);
        if (handler) {
            auto answer = handler; // called unlocked: it may take its time
            lock.unlock();
            return answer(request);
        }
        const std::string& target = request.target;
        if (auto found = routes.find(target); found != routes.end()) {
            return found->second;
        }
        // "/a?x=1" falls back to the route for "/a". Without a '?', find returns npos and substr
        // yields the whole target again.
        if (auto found = routes.find(target.substr(0, target.find('?'))); found != routes.end()) {
            return found->second;
        }
        HttpTestResponse missing;
        missing.status = 404;
        missing.body = "not found";
        return missing;
    }

    // A failed accept, such as after the io_context stops, ends the loop instead of throwing. Both
    // counters rise before the connection gets its own coroutine.
    asio::awaitable<void> accept_loop()
    {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            {
                std::lock_guard lock(mutex);
                ++accepted;
                ++open;
            }
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    // Sleeps for `delay`; false when the client closed the connection meanwhile.
    asio::awaitable<bool> pause(tcp::socket& socket, std::chrono::milliseconds delay)
    {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer timer(io, delay);
        auto outcome = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                                 socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable)));
        // Index 0 means the timer finished first.
        if (outcome.index() == 0) {
            co_return true;
        }
        // The socket turned readable early. A peek tells a close (0 bytes or an error) from data
        // the client sent, and that data stays queued while the same timer is waited out.
        char probe = 0;
        boost::system::error_code ec;
        if (socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, ec) == 0 || ec) {
            co_return false;
        }
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        co_return true;
    }

    asio::awaitable<void> serve(tcp::socket socket)
    {
        socket.set_option(tcp::no_delay(true));
        // Lowers `open` on every way out of serve, including each co_return.
        struct CountDown {
            State* state;
            ~CountDown()
            {
                std::lock_guard lock(state->mutex);
                --state->open;
            }
        } count_down{this};
        const auto tuple = asio::as_tuple(asio::use_awaitable);
        std::string buffer;
        for (;;) {
            // `buffer` may already hold bytes of the next request; `head_size` counts through the
            // blank line.
            auto [read_error, head_size] =
                co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n", tuple);
            if (read_error) {
                co_return;
            }
            HttpTestRequest request;
            if (!parse_head(std::string_view(buffer).substr(0, head_size), request)) {
                co_return;
            }
            buffer.erase(0, head_size);
            std::size_t length = 0;
            if (auto value = request.header("Content-Length")) {
                length = std::stoul(*value);
            }
            // Bytes already buffered count toward the body, so only the rest is read.
            if (length > buffer.size()) {
                // 100 Continue is sent only while the body is still incomplete.
                if (auto expect = request.header("Expect"); expect && same_name(*expect, "100-continue")) {
                    auto [ec, n] = co_await asio::async_write(
                        socket, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), tuple);
                    if (ec) {
                        co_return;
                    }
                }
                auto [ec, n] = co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                                         asio::transfer_exactly(length - buffer.size()), tuple);
                if (ec) {
                    co_return;
                }
            }
            request.body = buffer.substr(0, length);
            buffer.erase(0, length);
            // These two flags are read here, before `request` is moved into `seen`.
            const bool close = request.header("Connection").value_or("") == "close";
            const bool head_only = request.method == "HEAD";
            // The response is chosen before the request is recorded, so requests() shows a request
            // only once its answer is picked.
            const HttpTestResponse response = route(request);
            {
                std::lock_guard lock(mutex);
                seen.push_back(std::move(request));
            }

            if (response.never_answer) {
                // Hold on until the client leaves (or sends more, which is then ignored).
                auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, tuple);
                (void)ec;
                // Incoming bytes are read and dropped until the client closes; no response is ever
                // written.
                for (;;) {
                    char sink[512];
                    auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), tuple);
                    if (read_ec) {
                        co_return;
                    }
                }
            }
            // (GCC 12 miscompiles co_await inside an if condition: each await stands alone.)
            if (response.head_delay.count() > 0) {
                // Nothing is written to a client that left during the delay.
                const bool still_there = co_await pause(socket, response.head_delay);
                if (!still_there) {
                    co_return;
                }
            }
            std::string head =
                "HTTP/1.1 " + std::to_string(response.status) + " " + std::string(reason_of(response.status)) + "\r\n";
            bool has_length = false;
            for (const auto& [name, value] : response.headers) {
                // If the response already sets a Content-Length, it is kept and none is added.
                has_length = has_length || same_name(name, "Content-Length");
                head += name + ": " + value + "\r\n";
            }
            // 1xx, 204 and 304 responses get neither a computed Content-Length nor a body.
            const bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
            if (!has_length && !bodiless) {
                head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
            }
            head += "\r\n";
            auto [head_error, head_written] = co_await asio::async_write(socket, asio::buffer(head), tuple);
            (void)head_written;
            if (head_error) {
                co_return;
            }
            // A HEAD request gets the full head, Content-Length included, but no body.
            if (!head_only && !bodiless && !response.body.empty()) {
                if (response.body_delay.count() > 0) {
                    const bool still_there = co_await pause(socket, response.body_delay);
                    if (!still_there) {
                        co_return;
                    }
                }
                auto [body_error, body_written] = co_await asio::async_write(socket, asio::buffer(response.body), tuple);
                (void)body_written;
                if (body_error) {
                    co_return;
                }
            }
            if (close) {
                co_return;
            }
        }
    }
};

// Binding and listening happen before the constructor returns, so port() is valid at once; port 0
// lets the system pick one.
HttpTestServer::HttpTestServer(std::uint16_t port) : state_(std::make_unique<State>())
{
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    state_->acceptor.open(endpoint.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(endpoint);
    state_->acceptor.listen();
    state_->port = state_->acceptor.local_endpoint().port();
    asio::co_spawn(state_->io, state_->accept_loop(), asio::detached);
    // The thread gets only the raw State pointer. `state_` outlives the thread because the
    // destructor joins it first.
    state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

HttpTestServer::~HttpTestServer()
{
    // stop makes run() return without resuming suspended coroutines, and join waits for that
    // before State is destroyed.
    state_->io.stop();
    state_->thread.join();
}

std::uint16_t HttpTestServer::port() const
{
    return state_->port;
}

std::string HttpTestServer::url(std::string_view path) const
{
    return "http://127.0.0.1:" + std::to_string(state_->port) + std::string(path);
}

void HttpTestServer::respond(std::string target, HttpTestResponse response)
{
    std::lock_guard lock(state_->mutex);
    // A later call for the same target replaces the earlier response.
    state_->routes.insert_or_assign(std::move(target), std::move(response));
}

void HttpTestServer::respond_with(Handler handler)
{
    std::lock_guard lock(state_->mutex);
    state_->handler = std::move(handler);
}

std::vector<HttpTestRequest> HttpTestServer::requests() const
{
    std::lock_guard lock(state_->mutex);
    // Returns a copy, so the caller can keep it while new requests arrive.
    return state_->seen;
}

std::size_t HttpTestServer::connections_accepted() const
{
    std::lock_guard lock(state_->mutex);
    return state_->accepted;
}

std::size_t HttpTestServer::connections_open() const
{
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

} // namespace korvex::testing
