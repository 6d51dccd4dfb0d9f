// The snapshot fetch against a real local HTTP server: URLs, the order of the two requests,
// each failure's context phrase, time-outs and connection reuse.

#include "linux_desktop/snapshot.hpp"
#include "support/http_client.hpp"

#include "common/http_test_server.hpp"
#include "common/test_support.hpp"

#include <boost/asio.hpp>

#include <gtest/gtest.h>

#include <future>

namespace korvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpTestResponse;
using testing::HttpTestServer;

// Both request targets are appended to the base URL's path, in this order.
constexpr const char* SNAPSHOT_TARGET = "/desktop/snapshot?profile=menu";
constexpr const char* MOBILE_STATE_TARGET = "/desktop/mobile-state";

HttpTestResponse answer(int status, std::string body = {})
{
    HttpTestResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// Runs the real fetch coroutine on a two-thread pool against a local server. Members are built in
// declaration order and destroyed in reverse.
class SnapshotFetchTest : public ::testing::Test {
protected:
    // Spawns the fetch on the pool and blocks on its future; without an explicit client, the
    // fixture's ten-second client is used.
    Result<FetchedSnapshot> fetch(const std::string& server_url, HttpClient* client = nullptr)
    {
        HttpClient& used = client ? *client : *client_;
        return asio::co_spawn(pool_, fetch_desktop_snapshot(used, server_url), asio::use_future).get();
    }

    // Records a test failure and returns nullptr when the client cannot be created.
    std::shared_ptr<HttpClient> make_client(std::chrono::milliseconds timeout)
    {
        auto client = HttpClient::create(pool_.get_executor(), timeout);
        EXPECT_TRUE(client) << client.error().report();
        return client ? *client : nullptr;
    }

    // The request targets, in the order the server received them.
    std::vector<std::string> targets() const
    {
        std::vector<std::string> seen;
        for (const auto& request : server_.requests())
            seen.push_back(request.target);
        return seen;
    }

    // The prefix serves the same documents under a base path. The thread ids arrive under both
    // "id" and "threadId", and the mobile state lists three approvals.
    void serve_good_documents(const std::string& prefix = "")
    {
        server_.respond(
            prefix + SNAPSHOT_TARGET,
            answer(200, R"({"threads":[{"id":"a","status":"waiting"},{"threadId":"b"}],"control_plane":{"health":"ok"}})"));
        server_.respond(prefix + MOBILE_STATE_TARGET, answer(200, R"({"pendingApprovals":[{},{},{}]})"));
    }

    testing::WithoutProxies without_proxies_;
    HttpTestServer server_;
    asio::thread_pool pool_{2};
    // This must follow pool_, because make_client reads pool_'s executor during member
    // initialisation.
    std::shared_ptr<HttpClient> client_ = make_client(10s);
};

TEST_F(SnapshotFetchTest, ReadsSnapshotThenPendingApprovals)
{
    serve_good_documents();
    auto fetched = fetch(server_.url());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().report();
    // Both "id" and "threadId" fill thread_id.
    ASSERT_EQ(fetched->snapshot.threads.size(), 2u);
    EXPECT_EQ(fetched->snapshot.threads[0].thread_id, "a");
    EXPECT_EQ(fetched->snapshot.threads[0].runtime_status, "waiting");
    EXPECT_EQ(fetched->snapshot.threads[1].thread_id, "b");
    EXPECT_EQ(fetched->snapshot.control_plane, nlohmann::json::parse(R"({"health":"ok"})"));
    // The count is the length of the pendingApprovals array.
    EXPECT_EQ(fetched->pending_approvals, 3u);

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.body, "");
    }
    EXPECT_EQ(targets(), (std::vector<std::string>{SNAPSHOT_TARGET, MOBILE_STATE_TARGET}));
}

// Trailing slashes are stripped from the base, so "///" adds no path, while "/cp/" keeps "/cp" in
// front of both targets.
TEST_F(SnapshotFetchTest, TrailingSlashesGoAndBasePathStays)
{
    serve_good_documents();
    serve_good_documents("/cp");
    ASSERT_TRUE(fetch(server_.url("///")).has_value());
    ASSERT_TRUE(fetch(server_.url("/cp/")).has_value());
    EXPECT_EQ(targets(), (std::vector<std::string>{SNAPSHOT_TARGET, MOBILE_STATE_TARGET, std::string("/cp") + SNAPSHOT_TARGET,
                                                   std::string("/cp") + MOBILE_STATE_TARGET}));
}

// Four requests over one accepted connection show that the client keeps the connection open
// between fetches.
TEST_F(SnapshotFetchTest, ReusesTheConnectionAcrossFetches)
{
    serve_good_documents();
    ASSERT_TRUE(fetch(server_.url()).has_value());
    ASSERT_TRUE(fetch(server_.url()).has_value());
    EXPECT_EQ(server_.requests().size(), 4u);
    EXPECT_EQ(server_.connections_accepted(), 1u);
}

struct FailureCase {
    const char* name;
    HttpTestResponse snapshot;
    std::optional<HttpTestResponse> mobile_state; // none: left unconfigured (404)
    std::string phrase;
    std::size_t requests; // how many reached the server
};

// The error message names the failing step, and the request count shows that the mobile state is
// never asked for once the snapshot fails. Over-cap bodies and an empty 204 body fail at the
// decode step, not the read step.
TEST_F(SnapshotFetchTest, EachFailureNamesItsStep)
{
    const std::string good = R"({"threads":[]})";
    const FailureCase cases[] = {
        {"snapshot 404", answer(404, "missing"), answer(200, "{}"), "read the local Korvex desktop snapshot", 1},
        {"snapshot 500", answer(500), answer(200, "{}"), "read the local Korvex desktop snapshot", 1},
        {"snapshot 204 with empty body", answer(204), answer(200, "{}"), "decode the Korvex desktop snapshot", 1},
        {"snapshot duplicate field", answer(200, R"({"threads":[{"id":"a","threadId":"b"}]})"), answer(200, "{}"),
         "decode the Korvex desktop snapshot", 1},
        {"snapshot trailing text", answer(200, good + " x"), answer(200, "{}"), "decode the Korvex desktop snapshot", 1},
        {"mobile state 503", answer(200, good), answer(503), "read Korvex pending approval state", 2},
        {"mobile state 404", answer(200, good), std::nullopt, "read Korvex pending approval state", 2},
        {"mobile state not JSON", answer(200, good), answer(200, "pending: 3"), "decode Korvex pending approval state", 2},
        {"mobile state empty", answer(200, good), answer(200), "decode Korvex pending approval state", 2},
        {"snapshot over the body cap", answer(200, good + std::string(MAX_RESPONSE_BODY_BYTES, ' ')), answer(200, "{}"),
         "decode the Korvex desktop snapshot", 1},
        {"mobile state over the body cap", answer(200, good), answer(200, "{}" + std::string(MAX_RESPONSE_BODY_BYTES, ' ')),
         "decode Korvex pending approval state", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server per case keeps configured responses from leaking between cases, while the
        // fixture client is reused.
        HttpTestServer server;
        server.respond(SNAPSHOT_TARGET, c.snapshot);
        if (c.mobile_state)
            server.respond(MOBILE_STATE_TARGET, *c.mobile_state);
        auto fetched = fetch(server.url());
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error().message(), c.phrase);
        // The cause stays below the phrase.
        EXPECT_GE(fetched.error().chain().size(), 2u);
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST_F(SnapshotFetchTest, StatusErrorNamesStatusAndUrl)
{
    server_.respond(SNAPSHOT_TARGET, answer(500));
    auto fetched = fetch(server_.url("/"));
    ASSERT_FALSE(fetched.has_value());
    const auto chain = fetched.error().chain();
    ASSERT_EQ(chain.size(), 2u);
    // The cause one level below the phrase names the status and the full request URL. The base's
    // trailing slash is dropped, so that URL equals server_.url(SNAPSHOT_TARGET).
    EXPECT_NE(chain[1].find("500"), std::string::npos) << chain[1];
    EXPECT_NE(chain[1].find(server_.url(SNAPSHOT_TARGET)), std::string::npos) << chain[1];
}

TEST_F(SnapshotFetchTest, UnusableBasesFailBeforeTheNetwork)
{
    // Each base lacks an http scheme and host, and fails with the connect phrase without any
    // request reaching the server.
    for (const char* base : {"", "/", "relative/path", "127.0.0.1:8765", "ftp://127.0.0.1"}) {
        SCOPED_TRACE(base);
        auto fetched = fetch(base);
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error().message(), "connect to the local Korvex control plane");
    }
    EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(SnapshotFetchTest, RefusedConnectionFailsToConnect)
{
    std::string closed_url;
    {
        // The server is destroyed at the end of this block, so its URL refuses connections.
        HttpTestServer closed;
        closed_url = closed.url();
    }
    auto fetched = fetch(closed_url);
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().message(), "connect to the local Korvex control plane");
}

TEST_F(SnapshotFetchTest, TimeOutsCountAgainstTheStepWaiting)
{
    // A 300 ms client, so the two-second delays and silent replies below exceed its time-out.
    auto client = make_client(300ms);
    struct Case {
        const char* name;
        HttpTestResponse snapshot;
        HttpTestResponse mobile_state;
        std::string phrase;
    };
    HttpTestResponse silent;
    silent.never_answer = true;
    HttpTestResponse slow_body = answer(200, R"({"threads":[]})");
    slow_body.body_delay = 2s;
    HttpTestResponse slow_mobile_body = answer(200, "{}");
    slow_mobile_body.body_delay = 2s;
    // A silent snapshot reports the connect phrase, a slow body reports its decode phrase, and a
    // silent mobile state reports its read phrase.
    const Case cases[] = {
        {"snapshot head", silent, answer(200, "{}"), "connect to the local Korvex control plane"},
        {"snapshot body", slow_body, answer(200, "{}"), "decode the Korvex desktop snapshot"},
        {"mobile state head", answer(200, "{}"), silent, "read Korvex pending approvals"},
        {"mobile state body", answer(200, "{}"), slow_mobile_body, "decode Korvex pending approval state"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        server.respond(SNAPSHOT_TARGET, c.snapshot);
        server.respond(MOBILE_STATE_TARGET, c.mobile_state);
        auto fetched = fetch(server.url(), client.get());
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error().message(), c.phrase);
    }
}

TEST_F(SnapshotFetchTest, DeepControlPlaneSurvivesTheFetch)
{
    // 200,000 nested brackets must neither fail the fetch nor lose the control plane; the
    // approvals array holds one deep element, so it counts as 1.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    server_.respond(SNAPSHOT_TARGET, answer(200, R"({"control_plane":)" + deep + "}"));
    server_.respond(MOBILE_STATE_TARGET, answer(200, R"({"pendingApprovals":[)" + deep + "]}"));
    auto fetched = fetch(server_.url());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().report();
    EXPECT_EQ(fetched->pending_approvals, 1u);
    EXPECT_TRUE(fetched->snapshot.control_plane.is_array());
}

TEST_F(SnapshotFetchTest, CountsTheLastPendingApprovalsMember)
{
    // A top-level array as the snapshot gives an empty thread list.
    server_.respond(SNAPSHOT_TARGET, answer(200, "[]"));
    // With the key repeated, the later array counts, giving 2.
    server_.respond(MOBILE_STATE_TARGET, answer(200, R"({"pendingApprovals":[1],"pendingApprovals":[1,2]})"));
    auto fetched = fetch(server_.url());
    ASSERT_TRUE(fetched.has_value()) << fetched.error().report();
    EXPECT_EQ(fetched->pending_approvals, 2u);
    EXPECT_TRUE(fetched->snapshot.threads.empty());
}

} // namespace
} // namespace korvex
