// What the built companion costs around one reply, read from outside through /proc: the threads
// it keeps after a reply over HTTP/2 or over HTTP/3, the context switches of all its threads over
// 40 s of idling with no cycle due and another notification still on screen (longer than QUIC's
// 30 s idle time-out), the shared libraries it has loaded, and its peak memory with and without a
// reply. Then its start-up to the first request against curl's, alternating, 40 of each.
// Build with -DCMAKE_BUILD_TYPE=Release for meaningful numbers. The first argument, when given, is
// another build of the companion to measure (an older one, to compare in one run).

#include "common/background_process.hpp"
#include "common/grpc_test_server.hpp"
#include "common/h3_test_peer.hpp"
#include "common/notification_bus.hpp"
#include "common/test_certificate.hpp"
#include "common/test_control_plane.hpp"
#include "common/test_support.hpp"
#include "korvex/v1/client.pb.h"
#include "korvex/v1/frames.pb.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace korvex::testing;

long status_field(const fs::path& status, const std::string& name)
{
    std::ifstream in(status);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with(name + ":")) {
            return std::stol(line.substr(name.size() + 1));
        }
    }
    return 0;
}

std::size_t threads_of(pid_t pid)
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        ++count;
    }
    return count;
}

long switches_of(pid_t pid)
{
    long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        total += status_field(task.path() / "status", "voluntary_ctxt_switches") +
                 status_field(task.path() / "status", "nonvoluntary_ctxt_switches");
    }
    return total;
}

std::size_t libraries_of(pid_t pid)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> paths;
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash != std::string::npos && line.find(".so", slash) != std::string::npos) {
            paths.insert(line.substr(slash));
        }
    }
    return paths.size();
}

struct Idle {
    std::size_t threads = 0;
    long switches = 0;
    std::size_t libraries = 0;
    long peak_kib = 0;
};

enum class Reply { none, http2, http3 };

constexpr auto IDLE_WINDOW = 40s;

// One companion run: polls a control plane where two sessions need the user. One notification is
// left on screen, its notify-send still waiting; unless `reply` is none the user replies to the
// other, and the gRPC server (HTTP/2) or quic-go's peer (HTTP/3, the control plane's certificate
// state beside the store and its pairing token in the control plane's folder) acknowledges.
// Measured once the reply (or the notifications) is done.
Idle run_companion(const std::string& exe, Reply reply)
{
    TempDir dir;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    write_recording_tool(bin / "x-terminal-emulator", dir / "terminal.log");
    write_executable(bin / "korvex", "#!/bin/sh\nexit 0\n");
    write_executable(bin / "zenity", "#!/bin/sh\nprintf 'Ship it'\n");
    NotificationBus bus(dir / "bus");
    bus.leave_on_screen("Left on screen");
    if (reply == Reply::none) {
        bus.ignore();
    } else {
        bus.click("reply");
    }
    const TestCertificate certificate = make_test_certificate("localhost");
    if (reply == Reply::http3) {
        fs::create_directories(dir / "store");
        write_file(dir / "store" / "agent-control-plane.h3-local-cert.json", certificate.state_json());
    }
    // The reply's peer must sit on the port after the control plane's: take another pair when a
    // neighbour holds it.
    const std::string snapshot =
        snapshot_of({waiting_session("thread-7", "Needs you"), waiting_session("thread-8", "Left on screen")});
    std::atomic<int> acked = 0;
    std::unique_ptr<TestControlPlane> control;
    std::unique_ptr<GrpcTestServer> grpc;
    std::unique_ptr<H3TestPeer> h3;
    for (int attempt = 0; attempt < 20 && !grpc && !h3; ++attempt) {
        const fs::path folder = dir / ("cp-" + std::to_string(attempt));
        control = std::make_unique<TestControlPlane>(folder, snapshot);
        const auto port = static_cast<std::uint16_t>(control->port() + 1);
        try {
            if (reply == Reply::http3) {
                write_file(folder / "connection-code.json",
                           R"({"pairingTokenId":"pairing-id-7","pairingToken":"pairing-secret-7"})");
                h3 = std::make_unique<H3TestPeer>(dir / ("h3-" + std::to_string(attempt)), certificate,
                                                  std::vector<std::string>{}, "accept", H3PeerProgram::quic_go, port);
            } else {
                grpc = std::make_unique<GrpcTestServer>(
                    [&](GrpcTestCall& call) {
                        korvex::v1::ClientFrame frame;
                        frame.ParseFromString(call.read().value_or(""));
                        korvex::v1::ServerFrame ack;
                        ack.mutable_command_ack()->set_accepted(true);
                        ack.mutable_command_ack()->set_client_mutation_id(
                            frame.client_command().exact_session_reply().client_mutation_id());
                        call.write(ack.SerializeAsString());
                        call.wait_cancelled();
                        ++acked;
                    },
                    port);
            }
        } catch (const std::exception&) {
        }
    }
    const std::vector<std::string> env = companion_environment(dir.path(), bus.address());
    BackgroundProcess companion({exe, "--server-url", control->url(), "--no-tray", "--poll-seconds", "600"},
                                dir / "companion.log", env);
    bool done = bus.wait_for_notifications(2, 20s);
    switch (reply) {
    case Reply::none: break;
    case Reply::http2: done = done && eventually([&] { return acked.load() > 0; }, 20s); break;
    case Reply::http3:
        // The reply's message has arrived and its call has ended.
        done = done && h3 && h3->saw_prefix("message ") && h3->saw_prefix("end ");
        break;
    }
    if (!done) {
        std::fprintf(stderr, "the %s did not happen\n", reply == Reply::none ? "notification" : "reply");
    }
    std::this_thread::sleep_for(1s); // let what the reply started end
    Idle idle;
    const pid_t pid = companion.pid();
    idle.threads = threads_of(pid);
    idle.libraries = libraries_of(pid);
    const long before = switches_of(pid);
    std::this_thread::sleep_for(IDLE_WINDOW);
    idle.switches = switches_of(pid) - before;
    idle.peak_kib = status_field("/proc/" + std::to_string(pid) + "/status", "VmHWM");
    companion.stop();
    return idle;
}

void print_idle(const char* label, const Idle& idle)
{
    std::printf("%s%zu threads, %ld context switches in %lld s, %zu shared libraries, peak %ld KiB\n", label, idle.threads,
                idle.switches, static_cast<long long>(IDLE_WINDOW.count()), idle.libraries, idle.peak_kib);
}

// Microseconds from the start of `argv` until its first request has arrived at `listener`.
double first_request_us(asio::ip::tcp::acceptor& listener, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env, const fs::path& log)
{
    const auto start = std::chrono::steady_clock::now();
    BackgroundProcess process(argv, log, env);
    asio::ip::tcp::socket socket(listener.get_executor());
    listener.accept(socket);
    std::array<char, 1024> buffer{};
    socket.read_some(asio::buffer(buffer));
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    socket.close();
    process.wait_for_exit(5s);
    return us;
}

double median(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string exe = argc > 1 ? argv[1] : KORVEX_DESKTOP_EXE;
    const Idle quiet = run_companion(exe, Reply::none);
    const Idle replied = run_companion(exe, Reply::http2);
    const Idle replied_h3 = run_companion(exe, Reply::http3);
    print_idle("after a notification only: ", quiet);
    print_idle("after an HTTP/2 reply:      ", replied);
    std::printf("peak memory of the reply: %+ld KiB\n", replied.peak_kib - quiet.peak_kib);
    print_idle("after an HTTP/3 reply:      ", replied_h3);
    std::printf("peak memory of the HTTP/3 reply: %+ld KiB\n", replied_h3.peak_kib - quiet.peak_kib);

    TempDir dir;
    asio::io_context io;
    asio::ip::tcp::acceptor listener(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string url = "http://127.0.0.1:" + std::to_string(listener.local_endpoint().port());
    fs::create_directories(dir / "bin");
    write_executable(dir / "bin" / "korvex", "#!/bin/sh\nexit 0\n");
    write_executable(dir / "bin" / "x-terminal-emulator", "#!/bin/sh\nexit 0\n");
    const std::vector<std::string> env = companion_environment(dir.path(), "unix:path=/nonexistent");
    std::vector<double> ours;
    std::vector<double> curl;
    for (int i = 0; i < 40; ++i) {
        ours.push_back(first_request_us(listener, {exe, "--server-url", url, "--once", "--no-tray"}, env, dir / "ours.log"));
        curl.push_back(first_request_us(
            listener, {"/usr/bin/curl", "-s", "-o", "/dev/null", url + "/desktop/snapshot?profile=menu"}, env, dir / "curl.log"));
    }
    std::printf("start-up to the first request: median %.0f us, curl %.0f us, ratio %.2f\n", median(ours), median(curl),
                median(ours) / median(curl));
    return 0;
}
