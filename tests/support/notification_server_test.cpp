/*
 * Tests markup escaping and the query of the desktop notification server's capabilities over the
 * session D-Bus. Each query goes through run(), which spawns the awaitable on a one-thread pool
 * and blocks on its future. The coroutine therefore runs on a worker thread while the test thread
 * waits. The bus tests point DBUS_SESSION_BUS_ADDRESS at a test bus, a path with no bus, or a
 * private bus. They expect capabilities_now to fail and reads_body_markup to answer false whenever
 * the server cannot be asked.
 */
#include "support/notification_server.hpp"

#include "common/notification_bus.hpp"
#include "common/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvex {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;

// The operation run on a worker thread, as the companion runs its notification tasks.
template <class T> T run(asio::awaitable<T> operation)
{
    asio::thread_pool pool(1);
    // get() blocks until the coroutine has finished, then returns its value or rethrows its
    // exception. The pool is destroyed only after that.
    return asio::co_spawn(pool, std::move(operation), asio::use_future).get();
}

Result<std::vector<std::string>> capabilities_now()
{
    return run(notification_server_capabilities());
}
bool reads_body_markup()
{
    return run(notification_server_reads_body_markup());
}

TEST(EscapeMarkup, OnlyTheThreeMarkupCharacters)
{
    // Only <, > and & change. Quotes stay as they are, & is escaped even when it already begins an
    // entity, and non-ASCII text passes through.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain text, \"quoted\" and 'single'", "plain text, \"quoted\" and 'single'"},
        {"a<b>c", "a&lt;b&gt;c"},
        {"&amp;", "&amp;amp;"},
        {"<a href=\"x\">&</a>", "&lt;a href=\"x\"&gt;&amp;&lt;/a&gt;"},
        {"grüße <3", "grüße &lt;3"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(escape_markup(text), escaped) << text;
    }
}

TEST(NotificationServerCapabilities, AskedOnTheSessionBus)
{
    testing::TempDir dir;
    testing::NotificationBus bus(dir / "bus");
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    auto capabilities = capabilities_now();
    ASSERT_TRUE(capabilities) << capabilities.error().report();
    EXPECT_THAT(*capabilities, ElementsAre("actions", "body"));
    EXPECT_FALSE(reads_body_markup());

    // Advertising "body-markup" turns reads_body_markup true; the default list, without it, gave
    // false.
    bus.advertise({"actions", "body-markup"});
    EXPECT_TRUE(reads_body_markup());

    // The refusal is armed again before reads_body_markup's own query, which then answers false
    // instead of an error.
    bus.refuse_capabilities(1);
    capabilities = capabilities_now();
    ASSERT_FALSE(capabilities);
    EXPECT_EQ(capabilities.error().message(), "ask the notification server for its capabilities");
    bus.refuse_capabilities(1);
    EXPECT_FALSE(reads_body_markup());
}

TEST(NotificationServerCapabilities, NoBusIsAFailure)
{
    testing::TempDir dir;
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    EXPECT_FALSE(capabilities_now());
    EXPECT_FALSE(reads_body_markup());
}

TEST(NotificationServerCapabilities, NoServerOnTheBusIsAFailure)
{
    testing::PrivateBus bus;
    const auto capabilities = capabilities_now();
    ASSERT_FALSE(capabilities);
    EXPECT_EQ(capabilities.error().message(), "ask the notification server for its capabilities");
    EXPECT_FALSE(reads_body_markup());
}

} // namespace
} // namespace korvex
