/*
 * Checks how the location helpers turn environment variables into the control-plane URL and the
 * store and journal paths. Each row sets its variables through ScopedEnv for one check and
 * restores them afterwards, and it pairs that environment with the exact string expected.
 */
#include "realtime/locations.hpp"

#include "common/test_support.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

using std::nullopt;
using testing::ScopedEnv;

TEST(DefaultServerUrl, ListenAddresses)
{
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {nullopt, "http://127.0.0.1:8765"},
        {"0.0.0.0:9000", "http://127.0.0.1:9000"},
        {"192.168.1.5:8000", "http://192.168.1.5:8000"},
        {"127.0.0.1:0", "http://127.0.0.1:0"},
        {"[::]:9000", "http://[::1]:9000"},
        {"[fe80::1%2]:9000", "http://[fe80::1]:9000"},
        {"[2001:DB8:0:0:0:0:0:1]:443", "http://[2001:db8::1]:443"},
        {"[::ffff:1.2.3.4]:1", "http://[::ffff:1.2.3.4]:1"},
        {"[::1.2.3.4]:1", "http://[::102:304]:1"},
        {"[::1.0.0.0]:1", "http://[::100:0]:1"},
        {"[::0.0.0.2]:1", "http://[::2]:1"},
        {"[::ffff:0:0]:1", "http://[::ffff:0.0.0.0]:1"},
        {"localhost:9000", "http://127.0.0.1:8765"},
        {"127.0.0.1", "http://127.0.0.1:8765"},
        {" 127.0.0.1:9000", "http://127.0.0.1:8765"},
        {"127.0.0.1:9000 ", "http://127.0.0.1:8765"},
        {"127.0.0.1:65536", "http://127.0.0.1:8765"},
        {"::1:9000", "http://127.0.0.1:8765"},
        {"[fe80::1%eth0]:9000", "http://127.0.0.1:8765"},
        {"01.2.3.4:80", "http://127.0.0.1:8765"},
        {"1.2.3:80", "http://127.0.0.1:8765"},
        {"", "http://127.0.0.1:8765"},
        {"\xFF:1", "http://127.0.0.1:8765"},
    };
    for (const auto& [listen, expected] : cases) {
        ScopedEnv env("AGENT_CONTROL_PLANE_LISTEN", listen);
        EXPECT_EQ(default_server_url(), expected) << listen.value_or("<unset>");
    }
}

struct PathCase {
    std::optional<std::string> home;
    std::optional<std::string> xdg;
    std::optional<std::string> store;
    std::string store_path;
    std::string journal_path;
};

TEST(Locations, StoreAndJournalPathsFollowTheEnvironment)
{
    const std::string bad = "/h\xFF";
    // The store uses AGENT_CONTROL_PLANE_STORE when it is valid UTF-8, and an empty value gives an
    // empty path. Otherwise it uses HOME plus .local/state/korvex and never XDG_STATE_HOME. The
    // journal uses any set XDG_STATE_HOME, even an empty or non-UTF-8 one, and falls back to HOME.
    // A non-UTF-8 HOME sends the store to ./ but is kept as is for the journal.
    const std::vector<PathCase> cases = {
        {"/home/u", nullopt, nullopt, "/home/u/.local/state/korvex/agent-control-plane.sqlite",
         "/home/u/.local/state/korvex/desktop-notifications.json"},
        {"/home/u/", "/x", nullopt, "/home/u/.local/state/korvex/agent-control-plane.sqlite",
         "/x/korvex/desktop-notifications.json"},
        {nullopt, nullopt, nullopt, "./.local/state/korvex/agent-control-plane.sqlite",
         "./.local/state/korvex/desktop-notifications.json"},
        {"", "", nullopt, ".local/state/korvex/agent-control-plane.sqlite", "korvex/desktop-notifications.json"},
        {bad, nullopt, nullopt, "./.local/state/korvex/agent-control-plane.sqlite",
         bad + "/.local/state/korvex/desktop-notifications.json"},
        {"/home/u", bad, "", "", bad + "/korvex/desktop-notifications.json"},
        {"/home/u", nullopt, "/var/store.sqlite", "/var/store.sqlite", "/home/u/.local/state/korvex/desktop-notifications.json"},
        {"/home/u", nullopt, bad, "/home/u/.local/state/korvex/agent-control-plane.sqlite",
         "/home/u/.local/state/korvex/desktop-notifications.json"},
    };
    for (const auto& c : cases) {
        ScopedEnv home("HOME", c.home);
        ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
        ScopedEnv store("AGENT_CONTROL_PLANE_STORE", c.store);
        EXPECT_EQ(control_plane_store_path().native(), c.store_path) << c.home.value_or("<unset>");
        EXPECT_EQ(default_journal_path().native(), c.journal_path) << c.home.value_or("<unset>");
    }
}

TEST(Locations, HomeDirNeedsValidUtf8)
{
    {
        ScopedEnv home("HOME", "/h\xFF");
        EXPECT_EQ(home_dir(), std::filesystem::path("."));
    }
    {
        ScopedEnv home("HOME", "");
        EXPECT_EQ(home_dir(), std::filesystem::path(""));
    }
}

} // namespace
} // namespace korvex
