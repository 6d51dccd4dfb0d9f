#include "support/notification_server.hpp"

#include "common/notification_bus.hpp"
#include "common/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvex {
namespace {

using ::testing::ElementsAre;

TEST(EscapeMarkup, OnlyTheThreeMarkupCharacters)
{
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
    auto capabilities = notification_server_capabilities();
    ASSERT_TRUE(capabilities) << capabilities.error().report();
    EXPECT_THAT(*capabilities, ElementsAre("actions", "body"));
    EXPECT_FALSE(notification_server_reads_body_markup());

    bus.advertise({"actions", "body-markup"});
    EXPECT_TRUE(notification_server_reads_body_markup());

    bus.refuse_capabilities(1);
    capabilities = notification_server_capabilities();
    ASSERT_FALSE(capabilities);
    EXPECT_EQ(capabilities.error().message(), "ask the notification server for its capabilities");
    bus.refuse_capabilities(1);
    EXPECT_FALSE(notification_server_reads_body_markup());
}

TEST(NotificationServerCapabilities, NoBusIsAFailure)
{
    testing::TempDir dir;
    testing::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    EXPECT_FALSE(notification_server_capabilities());
    EXPECT_FALSE(notification_server_reads_body_markup());
}

} // namespace
} // namespace korvex
