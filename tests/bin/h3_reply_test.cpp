// A reply typed into a notification, end to end over HTTP/3: the built companion polls the
// stand-in control plane, whose certificate state lies beside its store; quic-go's HTTP/3 server
// with that certificate listens on the control plane's port plus one and acknowledges the reply,
// and the stand-in hands out the pairing token. Nothing prints the token.

#include "common/h3_test_peer.hpp"
#include "common/notification_bus.hpp"
#include "common/test_certificate.hpp"
#include "common/test_control_plane.hpp"
#include "common/test_support.hpp"
#include "korvex/v1/client.pb.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::H3PeerProgram;
using testing::H3TestPeer;
using testing::TempDir;
using testing::TestControlPlane;

std::string unhex(std::string_view text)
{
    std::string bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

TEST(H3ReplyEndToEnd, AReplyTravelsOverHttp3WithThePairingTokenAndOpensNoTerminal)
{
    TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    testing::write_recording_tool(bin / "x-terminal-emulator", dir / "terminal.log");
    testing::write_executable(bin / "korvex", "#!/bin/sh\nexit 0\n");
    testing::write_recording_tool(bin / "systemctl", dir / "systemctl.log");
    testing::write_executable(bin / "zenity", "#!/bin/sh\nprintf 'Ship it\\n'\n");
    testing::NotificationBus bus(dir / "bus");
    bus.click("reply");

    const auto certificate = testing::make_test_certificate("localhost");
    fs::create_directories(dir / "store");
    testing::write_file(dir / "store" / "agent-control-plane.h3-local-cert.json", certificate.state_json());

    // The HTTP/3 peer must sit on the port after the control plane's: take another pair when a
    // neighbour holds it.
    const std::string snapshot = testing::snapshot_of({testing::waiting_session("thread-7", "Needs you")});
    std::unique_ptr<TestControlPlane> control;
    std::unique_ptr<H3TestPeer> h3;
    for (int attempt = 0; attempt < 20 && !h3; ++attempt) {
        const fs::path folder = dir / ("control-plane-" + std::to_string(attempt));
        control = std::make_unique<TestControlPlane>(folder, snapshot);
        testing::write_file(folder / "connection-code.json",
                            R"({"pairingTokenId":"pairing-id-7","pairingToken":"pairing-secret-7"})");
        try {
            h3 = std::make_unique<H3TestPeer>(dir / ("h3-" + std::to_string(attempt)), certificate, std::vector<std::string>{},
                                              "accept", H3PeerProgram::quic_go, static_cast<std::uint16_t>(control->port() + 1));
        } catch (const std::exception&) {
        }
    }
    ASSERT_TRUE(h3);

    const std::vector<std::string> env = testing::companion_environment(dir.path(), bus.address());
    const testing::ProcessResult result =
        testing::run_process({KORVEX_DESKTOP_EXE, "--server-url", control->url(), "--once", "--no-tray"}, env, 30s);
    EXPECT_EQ(result.exit_code, 0) << result.err;

    EXPECT_TRUE(h3->saw("header authorization: Bearer pairing-id-7.pairing-secret-7"));
    EXPECT_TRUE(h3->saw("sni localhost"));
    // The call was closed on the wire before the companion exited: the server does not hold it
    // until its idle time-out.
    EXPECT_TRUE(h3->saw_prefix("end "));
    std::string message;
    for (const auto& line : h3->records()) {
        if (line.starts_with("message ")) {
            message = unhex(line.substr(8));
        }
    }
    v1::ClientFrame frame;
    ASSERT_TRUE(frame.ParseFromString(message));
    EXPECT_EQ(frame.client_command().exact_session_reply().thread_id(), "thread-7");
    EXPECT_EQ(frame.client_command().exact_session_reply().text(), "Ship it");
    EXPECT_EQ(control->count("GET /api/mobile/connection-code"), 1u);

    EXPECT_EQ(result.out.find("pairing-secret-7"), std::string::npos);
    EXPECT_EQ(result.err.find("pairing-secret-7"), std::string::npos);
    // Accepted: no terminal opens the session instead.
    EXPECT_FALSE(testing::eventually([&] { return fs::exists(dir / "terminal.log"); }, 500ms));
}

} // namespace
} // namespace korvex
