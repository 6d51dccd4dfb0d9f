// The stand-in control plane that the demo runs: a reply typed into a notification reaches its
// Session stream, over HTTP/3 when the companion finds its certificate state beside the store,
// else over HTTP/2; it acknowledges the reply (no terminal opens instead) and prints one line.

#include "common/notification_bus.hpp"
#include "common/test_control_plane.hpp"
#include "common/test_support.hpp"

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

class StandInSessionStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StandInSessionStream, AcknowledgesTheReplyAndPrintsItsLine)
{
    const StreamCase& param = GetParam();
    TempDir dir;
    const fs::path bin = dir / "bin";
    testing::write_recording_tool(bin / "x-terminal-emulator", dir / "terminal.log");
    testing::write_executable(bin / "korvex", "#!/bin/sh\nexit 0\n");
    testing::write_recording_tool(bin / "systemctl", dir / "systemctl.log");
    testing::write_executable(bin / "zenity", "#!/bin/sh\nprintf 'Ship \"it\"\\n'\n");
    testing::NotificationBus bus(dir / "bus");
    bus.click("reply");

    const fs::path store = dir / "store" / "agent-control-plane.sqlite";
    const TestControlPlane control(dir / "control-plane",
                                   testing::snapshot_of({testing::waiting_session("thread-7", "Needs you")}), "{}", store);
    ASSERT_TRUE(fs::exists(dir / "store" / "agent-control-plane.h3-local-cert.json"));

    const fs::path companion_store = param.companion_sees_certificate ? store : dir / "elsewhere" / "store.sqlite";
    const std::vector<std::string> env = testing::environment_with({
        {"PATH", bin.string() + ":/usr/bin:/bin"},
        {"HOME", dir.path().string()},
        {"XDG_STATE_HOME", (dir / "state").string()},
        {"AGENT_CONTROL_PLANE_STORE", companion_store.string()},
        {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
        {"http_proxy", std::nullopt},
    });
    const testing::ProcessResult result =
        testing::run_process({KORVEX_DESKTOP_EXE, "--server-url", control.url(), "--once", "--no-tray"}, env, 30s);
    EXPECT_EQ(result.exit_code, 0) << result.err;

    EXPECT_TRUE(control.printed(param.line)) << testing::read_file(dir / "control-plane" / "control-plane.log");
    EXPECT_EQ(control.count("GET /api/mobile/connection-code"), param.companion_sees_certificate ? 1u : 0u);
    // Acknowledged: no terminal opens the session instead.
    EXPECT_FALSE(testing::eventually([&] { return fs::exists(dir / "terminal.log"); }, 500ms));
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
