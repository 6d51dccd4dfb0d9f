/*
 * Exercises HttpClient against a local HttpTestServer. Each test registers canned answers by path,
 * sends through the client on a four-thread pool, and checks statuses, bodies, error texts and
 * what the server recorded. The fixture builds one client with a 10 second time-out; tests needing
 * another time-out or fresh proxy settings call make_client. run spawns a coroutine on the pool
 * and blocks on its future, so each test body reads sequentially. Errors are checked through
 * message() and chain(), whose first element is the outer context naming the URL and whose next
 * one holds the cause.
 */
#include "support/http_client.hpp"

#include "common/http_test_server.hpp"
#include "common/test_support.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <future>

namespace korvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpTestResponse;
using testing::HttpTestServer;

using SendResult = Result<std::unique_ptr<HttpResponse>>;

// Only the URL is set; every other field keeps HttpRequest's defaults, which the first test shows
// send a GET with no body.
HttpRequest get(std::string url)
{
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

HttpTestResponse answer(int status, std::string body = {})
{
    HttpTestResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

std::string describe(const Error& error)
{
    return error.report();
}

// The request raced against a timer; nullopt when the timer won and the request was cancelled.
asio::awaitable<std::optional<SendResult>> send_within(std::shared_ptr<HttpClient> client, HttpRequest request,
                                                       std::chrono::milliseconds limit)
{
    using namespace asio::experimental::awaitable_operators;
    // The timer starts counting from here, on the coroutine's own executor.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The || operator from awaitable_operators runs both operations and cancels whichever finishes
    // second. The result is a variant whose index says which one won.
    auto outcome = co_await (client->send(std::move(request)) || timer.async_wait(asio::use_awaitable));
    // Index 1 is the timer, meaning the send was cancelled.
    if (outcome.index() == 1) {
        co_return std::nullopt;
    }
    co_return std::move(std::get<0>(outcome));
}

// Sends, then reads the body, passing either failure through unchanged.
asio::awaitable<Result<std::string>> fetch_text(std::shared_ptr<HttpClient> client, std::string url)
{
    SendResult response = co_await client->send(get(std::move(url)));
    if (!response) {
        co_return std::unexpected(response.error());
    }
    co_return co_await (*response)->body();
}

// Members initialise in declaration order: without_proxies_ and server_ exist before the pool, and
// client_ is made last from pool_'s executor. On teardown client_ goes first, then the pool joins
// its threads, and then the server stops.
class HttpClientTest : public ::testing::Test {
protected:
    // Runs one operation on the worker pool and waits for its result.
    template <class T> T run(asio::awaitable<T> operation)
    {
        // use_future makes co_spawn return a std::future. get() blocks the test thread and
        // rethrows any exception from the coroutine.
        return asio::co_spawn(pool_, std::move(operation), asio::use_future).get();
    }

    std::shared_ptr<HttpClient> make_client(std::chrono::milliseconds timeout = 10s)
    {
        auto client = HttpClient::create(pool_.get_executor(), timeout);
        EXPECT_TRUE(client) << describe(client.error());
        // On failure the error is recorded and a null client is returned.
        return client ? *client : nullptr;
    }

    testing::WithoutProxies without_proxies_;
    HttpTestServer server_;
    asio::thread_pool pool_{4};
    std::shared_ptr<HttpClient> client_ = make_client();
};

TEST_F(HttpClientTest, GetCompletesAtHeadThenReadsWholeBody)
{
    server_.respond("/hello", answer(200, "hello, world"));
    // The query string must survive both in the response's url() and in the target the server saw.
    SendResult response = run(client_->send(get(server_.url("/hello?x=1"))));
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ((*response)->status(), 200);
    EXPECT_EQ((*response)->url(), server_.url("/hello?x=1"));
    EXPECT_TRUE((*response)->error_for_status());
    Result<std::string> body = run((*response)->body());
    ASSERT_TRUE(body) << describe(body.error());
    EXPECT_EQ(*body, "hello, world");

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/hello?x=1");
    EXPECT_EQ(seen[0].body, "");
}

TEST_F(HttpClientTest, ABodyGoesIntoTheGivenStorageWithoutItsOldContent)
{
    server_.respond("/hello", answer(200, "hello, world"));
    HttpRequest request = get(server_.url("/hello"));
    // The storage is pre-filled with 4096 'x' bytes. The body must come back in that same buffer,
    // with the old content dropped.
    request.response_storage = std::string(4096, 'x');
    const char* storage = request.response_storage.data();
    SendResult response = run(client_->send(std::move(request)));
    ASSERT_TRUE(response) << describe(response.error());
    Result<std::string> body = run((*response)->body());
    ASSERT_TRUE(body) << describe(body.error());
    EXPECT_EQ(*body, "hello, world");
    // The same data pointer shows the body reused the given storage rather than a new allocation.
    EXPECT_EQ(body->data(), storage);
}

TEST_F(HttpClientTest, UrlWithoutPathIsNormalised)
{
    SendResult response = run(client_->send(get(server_.url())));
    ASSERT_TRUE(response) << describe(response.error());
    // A URL with no path is sent, and reported back, with "/" as its path.
    EXPECT_EQ((*response)->url(), server_.url("/"));
    EXPECT_EQ(server_.requests().at(0).target, "/");
}

TEST_F(HttpClientTest, PostArrivesAsSent)
{
    server_.respond("/desktop/shutdown", answer(202));
    HttpRequest request;
    request.method = "POST";
    request.url = server_.url("/desktop/shutdown");
    request.headers = {"Content-Type: application/json", "X-Probe: one two"};
    request.body = "null";
    SendResult response = run(client_->send(request));
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ((*response)->status(), 202);

    // A body without a named content type goes out without one.
    request.headers.clear();
    request.body = "raw bytes";
    ASSERT_TRUE(run(client_->send(request)));

    const auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/desktop/shutdown");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("X-Probe"), "one two");
    // The length 4 is that of "null"; the header is sent although the request never set it.
    EXPECT_EQ(seen[0].header("Content-Length"), "4");
    EXPECT_EQ(seen[0].body, "null");
    // With the headers cleared, no Content-Type may appear.
    EXPECT_EQ(seen[1].header("Content-Type"), std::nullopt);
    EXPECT_EQ(seen[1].body, "raw bytes");
}

// Statuses from 400 to 599 fail error_for_status with a text naming the class, reason phrase and
// URL; 302, 399 and 200 pass. 599 has no reason phrase, so its text says "<unknown status code>".
TEST_F(HttpClientTest, ErrorStatusesAreResponsesThatErrorForStatusNames)
{
    struct Case {
        int status;
        std::string expected; // "" when not an error; "{url}" stands for the request URL
    };
    const std::vector<Case> cases = {
        {404, "HTTP status client error (404 Not Found) for url ({url})"},
        {400, "HTTP status client error (400 Bad Request) for url ({url})"},
        {500, "HTTP status server error (500 Internal Server Error) for url ({url})"},
        {503, "HTTP status server error (503 Service Unavailable) for url ({url})"},
        {599, "HTTP status server error (599 <unknown status code>) for url ({url})"},
        {302, ""},
        {399, ""},
        {200, ""},
    };
    for (const Case& c : cases) {
        const std::string path = "/status/" + std::to_string(c.status);
        server_.respond(path, answer(c.status, "details"));
        const std::string url = server_.url(path);
        SendResult response = run(client_->send(get(url)));
        ASSERT_TRUE(response) << c.status << ": " << describe(response.error());
        EXPECT_EQ((*response)->status(), c.status);
        Result<void> verdict = (*response)->error_for_status();
        if (c.expected.empty()) {
            EXPECT_TRUE(verdict) << c.status;
            continue;
        }
        ASSERT_FALSE(verdict) << c.status;
        std::string expected = c.expected;
        // "{url}" is 5 characters long and is replaced by the real request URL.
        expected.replace(expected.find("{url}"), 5, url);
        EXPECT_EQ(verdict.error().message(), expected);
        // The body of an error answer stays readable.
        EXPECT_EQ(run((*response)->body()).value_or("?"), "details");
    }
}

TEST_F(HttpClientTest, NoContentGivesEmptyBody)
{
    server_.respond("/empty", answer(204));
    SendResult response = run(client_->send(get(server_.url("/empty"))));
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ((*response)->status(), 204);
    Result<std::string> body = run((*response)->body());
    ASSERT_TRUE(body) << describe(body.error());
    EXPECT_EQ(*body, "");
}

// A body of exactly MAX_RESPONSE_BODY_BYTES is read in full; one byte more fails the body read,
// and the cause gives the limit as 16 MiB, 16777216 bytes. The same client then reads the full
// body again, so the failure leaves it usable.
TEST_F(HttpClientTest, BodiesAreCappedAt16MiB)
{
    server_.respond("/full", answer(200, std::string(MAX_RESPONSE_BODY_BYTES, 'x')));
    server_.respond("/over", answer(200, std::string(MAX_RESPONSE_BODY_BYTES + 1, 'x')));
    Result<std::string> full = run(fetch_text(client_, server_.url("/full")));
    ASSERT_TRUE(full) << describe(full.error());
    EXPECT_EQ(full->size(), MAX_RESPONSE_BODY_BYTES);

    const std::string url = server_.url("/over");
    Result<std::string> over = run(fetch_text(client_, url));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().chain(), (std::vector<std::string>{"error reading response body from url (" + url + ")",
                                                              "response body exceeds the limit of 16 MiB (16777216 bytes)"}));
    // The client goes on.
    EXPECT_EQ(run(fetch_text(client_, server_.url("/full"))).value_or("?").size(), MAX_RESPONSE_BODY_BYTES);
}

TEST_F(HttpClientTest, UnusableUrlsFailBeforeTheNetwork)
{
    const std::string port = std::to_string(server_.port());
    // Each URL lacks a scheme, uses a scheme other than http, has no host, or holds an unencoded
    // space. Every one must fail with the same outer text and exactly one cause.
    const std::vector<std::string> urls = {
        "",
        "/relative",
        "desktop/snapshot",
        "localhost:" + port,
        "127.0.0.1:" + port,
        "localhost:" + port + "/desktop/snapshot",
        "ftp://127.0.0.1:" + port + "/",
        "file:///etc/hostname",
        "http://",
        "http://127.0.0.1:" + port + "/a b",
    };
    for (const std::string& url : urls) {
        SendResult response = run(client_->send(get(url)));
        ASSERT_FALSE(response) << url;
        EXPECT_EQ(response.error().message(), "unusable request URL (" + url + ")");
        EXPECT_EQ(response.error().chain().size(), 2u) << describe(response.error());
    }
    // No connection reached the server, so all these URLs were rejected before any networking.
    EXPECT_EQ(server_.connections_accepted(), 0u);
}

TEST_F(HttpClientTest, TimeOutWaitingForTheHeadFailsTheSend)
{
    // A 200 ms time-out against a path that never answers: the send itself fails, with a cause
    // mentioning the time-out.
    auto client = make_client(200ms);
    HttpTestResponse silent;
    silent.never_answer = true;
    server_.respond("/silent", silent);
    SendResult response = run(client->send(get(server_.url("/silent"))));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "error sending request for url (" + server_.url("/silent") + ")");
    EXPECT_NE(response.error().chain().at(1).find("timed out"), std::string::npos) << describe(response.error());
}

TEST_F(HttpClientTest, TimeOutWhileTheBodyArrivesFailsTheBody)
{
    // The head arrives at once while the body waits 10 seconds. The 300 ms time-out therefore
    // fails the body read, not the send.
    auto client = make_client(300ms);
    HttpTestResponse slow = answer(200, "arrives too late");
    slow.body_delay = 10s;
    server_.respond("/slow-body", slow);
    SendResult response = run(client->send(get(server_.url("/slow-body"))));
    ASSERT_TRUE(response) << describe(response.error());
    EXPECT_EQ((*response)->status(), 200);
    Result<std::string> body = run((*response)->body());
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "error reading response body from url (" + server_.url("/slow-body") + ")");
    EXPECT_NE(body.error().chain().at(1).find("timed out"), std::string::npos) << describe(body.error());
}

TEST_F(HttpClientTest, DelayedHeadWithinTheTimeOutArrives)
{
    auto client = make_client(5s);
    HttpTestResponse late = answer(200, "late but fine");
    // The two 150 ms delays add up to 300 ms, well inside the 5 second time-out.
    late.head_delay = 150ms;
    late.body_delay = 150ms;
    server_.respond("/late", late);
    EXPECT_EQ(run(fetch_text(client, server_.url("/late"))).value_or("?"), "late but fine");
}

TEST_F(HttpClientTest, ReusesTheConnectionAcrossRequests)
{
    server_.respond("/a", answer(200, "first"));
    server_.respond("/b", answer(404, "second"));
    EXPECT_EQ(run(fetch_text(client_, server_.url("/a"))).value_or("?"), "first");
    EXPECT_EQ(run(fetch_text(client_, server_.url("/b"))).value_or("?"), "second");
    EXPECT_EQ(run(fetch_text(client_, server_.url("/a"))).value_or("?"), "first");
    EXPECT_EQ(server_.requests().size(), 3u);
    // Three requests, one of them a 404, all share one accepted connection, so an error status
    // does not close it.
    EXPECT_EQ(server_.connections_accepted(), 1u);
}

TEST_F(HttpClientTest, ConcurrentRequestsAllComplete)
{
    for (int n = 0; n < 8; ++n) {
        HttpTestResponse response = answer(200, std::string(1000 + n, static_cast<char>('a' + n)));
        // The head delays run from 80 ms down to 10 ms, so later requests answer first. Each body
        // is 1000+n copies of the letter 'a'+n, so a body delivered to the wrong caller would
        // show.
        response.head_delay = std::chrono::milliseconds(10 * (8 - n));
        server_.respond("/item/" + std::to_string(n), response);
    }
    std::vector<std::future<Result<std::string>>> pending;
    for (int n = 0; n < 8; ++n) {
        pending.push_back(
            asio::co_spawn(pool_, fetch_text(client_, server_.url("/item/" + std::to_string(n))), asio::use_future));
    }
    for (int n = 0; n < 8; ++n) {
        Result<std::string> body = pending[n].get();
        ASSERT_TRUE(body) << describe(body.error());
        EXPECT_EQ(*body, std::string(1000 + n, static_cast<char>('a' + n)));
    }
}

TEST_F(HttpClientTest, NothingListeningFailsWithConnectionError)
{
    std::uint16_t port = 0;
    {
        // An ephemeral port that was just free and is now closed again.
        asio::io_context io;
        // Binding to port 0 takes a free port; the acceptor closes at the end of this block,
        // leaving nothing listening there.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        port = acceptor.local_endpoint().port();
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/desktop/snapshot";
    SendResult response = run(client_->send(get(url)));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "error sending request for url (" + url + ")");
    // "onnect" matches both "Connect" and "connect" in the cause text.
    EXPECT_NE(response.error().chain().at(1).find("onnect"), std::string::npos) << describe(response.error());
}

TEST_F(HttpClientTest, CancelledRequestLeavesTheClientUsable)
{
    HttpTestResponse silent;
    silent.never_answer = true;
    server_.respond("/hang", silent);
    server_.respond("/ok", answer(200, "still here"));

    // The 100 ms timer beats the silent path, so the send is cancelled and outcome is empty.
    std::optional<SendResult> outcome = run(send_within(client_, get(server_.url("/hang")), 100ms));
    EXPECT_FALSE(outcome.has_value()) << "the silent request completed";
    // The abandoned transfer lets go of its connection.
    EXPECT_TRUE(testing::eventually([&] { return server_.connections_open() == 0; }));

    EXPECT_EQ(run(fetch_text(client_, server_.url("/ok"))).value_or("?"), "still here");
}

TEST_F(HttpClientTest, DroppingTheResponseAbandonsItsBody)
{
    HttpTestResponse slow = answer(200, "never read");
    slow.body_delay = 10s;
    server_.respond("/slow-body", slow);
    server_.respond("/ok", answer(200, "next"));
    {
        // The response is dropped at the end of this block with its body unread. The server must
        // then see the connection closed, and the next request must still work.
        SendResult response = run(client_->send(get(server_.url("/slow-body"))));
        ASSERT_TRUE(response) << describe(response.error());
    }
    EXPECT_TRUE(testing::eventually([&] { return server_.connections_open() == 0; }));
    EXPECT_EQ(run(fetch_text(client_, server_.url("/ok"))).value_or("?"), "next");
}

TEST_F(HttpClientTest, ResponseOutlivesTheClientHandle)
{
    server_.respond("/body", answer(200, "kept alive"));
    auto client = make_client();
    SendResult response = run(client->send(get(server_.url("/body"))));
    ASSERT_TRUE(response) << describe(response.error());
    // The client handle is released before the body is read; the response must still deliver it.
    client.reset();
    EXPECT_EQ(run((*response)->body()).value_or("?"), "kept alive");
}

TEST_F(HttpClientTest, HonoursTheProxyVariables)
{
    // The answer is registered under the full URL, because a request through a proxy carries the
    // absolute URL as its target.
    server_.respond("http://example.invalid/via", answer(200, "proxied"));
    testing::ScopedEnv proxy("http_proxy", server_.url());
    // A fresh client is made after http_proxy is set, so the request for example.invalid goes to
    // the test server.
    EXPECT_EQ(run(fetch_text(make_client(), "http://example.invalid/via")).value_or("?"), "proxied");
    EXPECT_EQ(server_.requests().at(0).target, "http://example.invalid/via");
}

TEST_F(HttpClientTest, ErrorTextsShowUrlsWithoutUserAndPassword)
{
    // A port that was free a moment ago and has nothing listening now, taken the same way as in
    // NothingListeningFailsWithConnectionError.
    std::uint16_t closed = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
        closed = acceptor.local_endpoint().port();
    }
    server_.respond("/missing", answer(404));
    server_.respond("/over", answer(200, std::string(MAX_RESPONSE_BODY_BYTES + 1, 'x')));
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    const std::string closed_host = "127.0.0.1:" + std::to_string(closed);

    std::vector<std::string> reports;
    // The status is no error of the body; ask the response.
    SendResult response = run(client_->send(get("http://user:secret@" + host + "/missing")));
    ASSERT_TRUE(response) << describe(response.error());
    Result<void> verdict = (*response)->error_for_status();
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message(), "HTTP status client error (404 Not Found) for url (http://" + host + "/missing)");
    reports.push_back(verdict.error().report());

    response = run(client_->send(get("ftp://user:secret@" + host + "/")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "unusable request URL (ftp://" + host + "/)");
    reports.push_back(response.error().report());

    response = run(client_->send(get("http://user:secret@" + closed_host + "/")));
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "error sending request for url (http://" + closed_host + "/)");
    reports.push_back(response.error().report());

    // The user part is empty here, with only a password before the host.
    Result<std::string> over = run(fetch_text(client_, "http://:secret@" + host + "/over"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "error reading response body from url (http://" + host + "/over)");
    reports.push_back(over.error().report());

    {
        // A proxy from the environment that curl names in its own error text.
        testing::ScopedEnv proxy("http_proxy", "foo://user:secret@" + closed_host);
        // The client is created after the proxy variable is set, so it is the one that picks up
        // the proxy with credentials.
        response = run(make_client()->send(get("http://example.invalid/")));
        ASSERT_FALSE(response);
        reports.push_back(response.error().report());
    }
    // No report, from the status, URL, connection, body-limit or proxy failures, may contain the
    // user name or the password.
    for (const std::string& report : reports) {
        EXPECT_EQ(report.find("secret"), std::string::npos) << report;
        EXPECT_EQ(report.find("user"), std::string::npos) << report;
    }
}

} // namespace
} // namespace korvex
