// The stand-in control plane that the demo runs: a reply typed into a notification reaches its
// Session stream, over HTTP/3 when the companion finds its certificate state beside the store,
// else over HTTP/2; it acknowledges the reply (no terminal opens instead) and prints one line.
// Stop Server takes its HTTP port down, and the port comes back when the status file goes.

#include "common/background_runtime.hpp"
#include "common/http_test_server.hpp"
#include "common/notification_bus.hpp"
#include "common/test_control_plane.hpp"
#include "common/test_support.hpp"
#include "linux_desktop/actions.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestControlPlane;

struct StreamCase {
    const char* name;
    bool companion_sees_certificate; // the companion's store is the stand-in's
    const char* line;
};

// A private notification bus whose user clicks Reply, a dialog stand-in that types the text, and
// stand-ins for the terminal, the CLI and systemctl.
class StandInSessionStreamTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path bin = dir / "bin";
    fs::path store = dir / "store" / "agent-control-plane.sqlite";
    testing::NotificationBus bus{dir / "bus"};

    StandInSessionStreamTest()
    {
        testing::write_recording_tool(bin / "x-terminal-emulator", dir / "terminal.log");
        testing::write_executable(bin / "korvex", "#!/bin/sh\nexit 0\n");
        testing::write_recording_tool(bin / "systemctl", dir / "systemctl.log");
        testing::write_executable(bin / "zenity", "#!/bin/sh\nprintf 'Ship \"it\"\\n'\n");
        bus.click("reply");
    }

    TestControlPlane start_control_plane() const
    {
        return TestControlPlane(dir / "control-plane", testing::snapshot_of({testing::waiting_session("thread-7", "Needs you")}),
                                "{}", store);
    }

    // The companion, once, with `companion_store` as the control plane's store.
    testing::ProcessResult run_companion(const TestControlPlane& control, const fs::path& companion_store) const
    {
        const std::vector<std::string> env = testing::environment_with({
            {"PATH", bin.string() + ":/usr/bin:/bin"},
            {"HOME", dir.path().string()},
            {"XDG_STATE_HOME", (dir / "state").string()},
            {"AGENT_CONTROL_PLANE_STORE", companion_store.string()},
            {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
            {"http_proxy", std::nullopt},
        });
        return testing::run_process({KORVEX_DESKTOP_EXE, "--server-url", control.url(), "--once", "--no-tray"}, env, 30s);
    }

    std::string log() const { return testing::read_file(dir / "control-plane" / "control-plane.log"); }

    // Acknowledged: no terminal opens the session instead.
    bool terminal_opened() const
    {
        return testing::eventually([&] { return fs::exists(dir / "terminal.log"); }, 500ms);
    }
};

class StandInSessionStream : public StandInSessionStreamTest, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(StandInSessionStream, AcknowledgesTheReplyAndPrintsItsLine)
{
    const StreamCase& param = GetParam();
    const TestControlPlane control = start_control_plane();
    ASSERT_TRUE(fs::exists(dir / "store" / "agent-control-plane.h3-local-cert.json"));

    const testing::ProcessResult result =
        run_companion(control, param.companion_sees_certificate ? store : dir / "elsewhere" / "store.sqlite");
    EXPECT_EQ(result.exit_code, 0) << result.err;

    EXPECT_TRUE(control.printed(param.line)) << log();
    EXPECT_EQ(control.count("GET /api/mobile/connection-code"), param.companion_sees_certificate ? 1u : 0u);
    EXPECT_FALSE(terminal_opened());
}

// The HTTP/3 peer takes only the pairing token that the stand-in hands out: with another one the
// call is refused and the reply goes over HTTP/2.
TEST_F(StandInSessionStreamTest, AnHttp3CallWithAnotherPairingTokenIsRefused)
{
    const TestControlPlane control = start_control_plane();
    testing::write_file(dir / "control-plane" / "connection-code.json",
                        R"({"pairingTokenId":"someone-else","pairingToken":"not-the-token"})");

    const testing::ProcessResult result = run_companion(control, store);
    EXPECT_EQ(result.exit_code, 0) << result.err;

    EXPECT_TRUE(control.printed("stand-in control plane: an HTTP/3 Session call without the pairing token was refused")) << log();
    EXPECT_TRUE(control.printed(R"(stand-in control plane: reply received for session thread-7 over HTTP/2: "Ship \"it\"")"))
        << log();
    EXPECT_EQ(log().find("over HTTP/3"), std::string::npos) << log();
    EXPECT_FALSE(terminal_opened());
}

// Stop Server, as the demo's menu sends it, takes the stand-in's HTTP port down while its Session
// stream (the HTTP/3 peer it started among them) runs on: a poll is then refused at once instead of
// waiting out its time-out on a listening socket that a child inherited. Removing the status file
// opens the port again.
TEST(StandInControlPlane, StopServerClosesItsHttpPortWhileItsChildrenRunOn)
{
    TempDir dir;
    TestControlPlane control(dir / "control-plane", "{}", "{}", dir / "store" / "agent-control-plane.sqlite");
    testing::WithoutProxies no_proxies;
    testing::BackgroundRuntime runtime;
    const Result<void> stopped = runtime.await(stop_configured_server(control.url()));
    ASSERT_TRUE(stopped.has_value()) << stopped.error().report();
    EXPECT_TRUE(testing::eventually([&] { return control.refuses_connections(); }))
        << testing::read_file(dir / "control-plane" / "control-plane.log");

    control.set_status("");
    EXPECT_FALSE(control.refuses_connections());
}

INSTANTIATE_TEST_SUITE_P(
    Transports, StandInSessionStream,
    ::testing::Values(StreamCase{"Http3WithThePairingToken", true,
                                 R"(stand-in control plane: reply received for session thread-7 over HTTP/3: "Ship \"it\"")"},
                      StreamCase{"Http2WithoutCertificateState", false,
                                 R"(stand-in control plane: reply received for session thread-7 over HTTP/2: "Ship \"it\"")"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace korvex
