// A reply typed into a notification, end to end: the built companion polls the stand-in control
// plane, the real notify-send shows the notification on a private notification bus where the
// "user" picks Reply, a dialog stand-in gives the text, and a real gRPC server on the control
// plane's port plus one answers the Session call.

#include "common/grpc_test_server.hpp"
#include "common/notification_bus.hpp"
#include "common/test_control_plane.hpp"
#include "common/test_support.hpp"
#include "common/tool_probe.hpp"
#include "korvex/v1/client.pb.h"
#include "korvex/v1/frames.pb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

namespace korvex {
namespace {

using testing::START_LINES;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::GrpcTestCall;
using testing::GrpcTestServer;
using testing::TempDir;
using testing::TestControlPlane;

enum class Answer { accept, reject, never };

class ReplyEndToEnd : public ::testing::Test {
protected:
    TempDir dir;
    fs::path bin = dir / "bin";
    testing::NotificationBus bus{dir / "bus"};
    std::unique_ptr<TestControlPlane> control;
    std::unique_ptr<GrpcTestServer> grpc;

    std::mutex lock;
    std::vector<v1::ExactSessionReply> replies;
    bool open_at_ack = false;
    int planes = 0; // each control plane gets a folder of its own

    ReplyEndToEnd()
    {
        fs::create_directories(bin);
        testing::write_recording_tool(bin / "x-terminal-emulator", dir / "terminal.log");
        testing::write_executable(bin / "korvex", "#!/bin/sh\nexit 0\n");
        testing::write_recording_tool(bin / "systemctl", dir / "systemctl.log");
        testing::write_executable(bin / "zenity", "#!/bin/sh\nprintf ' Ship it \\r\\n'\n");
        // notify-send is the real one, from /usr/bin.
        bus.click("reply");
    }

    // The control plane and, on its port plus one, the gRPC server answering as asked.
    void serve(Answer answer)
    {
        const std::string snapshot = testing::snapshot_of({testing::waiting_session("thread-7", "Needs you")});
        for (int attempt = 0; attempt < 20 && !grpc; ++attempt) {
            control = std::make_unique<TestControlPlane>(dir / ("control-plane-" + std::to_string(++planes)), snapshot);
            try {
                grpc = std::make_unique<GrpcTestServer>([this, answer](GrpcTestCall& call) { script(call, answer); },
                                                        static_cast<std::uint16_t>(control->port() + 1));
            } catch (const std::exception&) {
                // Its neighbouring port is taken: try another control plane.
            }
        }
        ASSERT_TRUE(grpc);
    }

    void script(GrpcTestCall& call, Answer answer)
    {
        call.send_initial_metadata();
        v1::ClientFrame frame;
        frame.ParseFromString(call.read().value_or(""));
        const v1::ExactSessionReply& reply = frame.client_command().exact_session_reply();
        {
            std::lock_guard guard(lock);
            replies.push_back(reply);
            open_at_ack = !call.request_ended();
        }
        if (answer != Answer::never) {
            v1::ServerFrame ack;
            ack.mutable_command_ack()->set_client_mutation_id(reply.client_mutation_id());
            ack.mutable_command_ack()->set_accepted(answer == Answer::accept);
            call.write(ack.SerializeAsString());
        }
        call.wait_cancelled();
    }

    testing::ProcessResult run_once()
    {
        const std::vector<std::string> env = testing::companion_environment(dir.path(), bus.address());
        return testing::run_process({KORVEX_DESKTOP_EXE, "--server-url", control->url(), "--once", "--no-tray"}, env, 30s);
    }

    // The companion has ended, so a terminal it started has been spawned: give it a moment to write.
    bool terminal_ran(std::chrono::milliseconds within) const
    {
        return testing::eventually([&] { return fs::exists(dir / "terminal.log"); }, within);
    }
};

TEST_F(ReplyEndToEnd, AnAcceptedReplyReachesItsSessionAndOpensNoTerminal)
{
    serve(Answer::accept);
    const testing::ProcessResult result = run_once();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.err, START_LINES);
    grpc->wait_scripts_done();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].thread_id(), "thread-7");
    EXPECT_EQ(replies[0].text(), " Ship it ");
    EXPECT_EQ(replies[0].assistant_surface(), "codex");
    EXPECT_EQ(replies[0].client_mutation_id(), "linux-notification-reply-" + replies[0].notification_key());
    EXPECT_TRUE(open_at_ack);
    EXPECT_FALSE(terminal_ran(500ms));
}

TEST_F(ReplyEndToEnd, ARejectedOrUnansweredReplyOpensTheSessionSilently)
{
    for (const Answer answer : {Answer::reject, Answer::never}) {
        grpc.reset();
        control.reset();
        fs::remove(dir / "terminal.log");
        fs::remove_all(dir / "state");
        replies.clear();
        serve(answer);
        const testing::ProcessResult result = run_once();
        EXPECT_EQ(result.exit_code, 0);
        EXPECT_EQ(result.err, START_LINES);
        EXPECT_EQ(replies.size(), 1u);
        ASSERT_TRUE(terminal_ran(10s));
        EXPECT_EQ(testing::read_file(dir / "terminal.log"), "-e\nkorvex\nattach\n--surface\ncodex\nthread-7\n");
    }
}

} // namespace
} // namespace korvex
