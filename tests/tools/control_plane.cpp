// A stand-in for the local control plane's HTTP interface, for the end-to-end tests and the demo.
//
//     korvex-test-control-plane FOLDER [--session-stream STORE]
//
// Every answer is read afresh from FOLDER, so the sessions can change between two poll cycles:
//   snapshot.json      body of GET /desktop/snapshot?profile=menu ("{}" when missing)
//   mobile-state.json  body of GET /desktop/mobile-state ("{}" when missing)
//   connection-code.json  body of GET /api/mobile/connection-code, the HTTP/3 pairing token
//                      (404 when missing)
//   status             optional: a status code that answers every request ("503"), "hang" (read
//                      requests and never answer) or "down" (stop listening until it changes)
// It appends "METHOD TARGET[ BODY]" for every request to FOLDER/requests.log and writes its port
// to FOLDER/port; its standard output carries only the reply lines below. POST /desktop/shutdown
// is answered with 200 and takes it down, as the real one does; removing FOLDER/status brings it
// back on the same port.
//
// With --session-stream it also serves the realtime Session stream on the port after its HTTP port,
// as the real one does: over HTTP/2 (grpc++) and over HTTP/3 (the quic-go peer, files in FOLDER/h3,
// answering only calls that bring the pairing token). It writes the HTTP/3 certificate state beside
// the store path STORE and a fresh pairing token to FOLDER/connection-code.json, acknowledges every
// reply as accepted and prints one line per reply received: the session, the transport, the text.

#include "common/grpc_test_server.hpp"
#include "common/h3_test_peer.hpp"
#include "common/http_test_server.hpp"
#include "common/test_certificate.hpp"
#include "korvex/v1/client.pb.h"
#include "korvex/v1/frames.pb.h"
#include "realtime/certificate_pin.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using korvex::testing::HttpTestRequest;
using korvex::testing::HttpTestResponse;
using korvex::testing::HttpTestServer;

// Set by SIGTERM and SIGINT: the main loop ends and the Session servers stop with it, so that no
// HTTP/3 peer outlives the stand-in.
std::atomic<bool> stopping{false};

std::optional<std::string> read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    return text;
}

// Replaces the file whole, so a reader never sees half of it.
void write_atomically(const fs::path& path, const std::string& text)
{
    const fs::path temporary = path.string() + ".tmp";
    std::ofstream(temporary, std::ios::binary) << text;
    fs::rename(temporary, path);
}

std::string mode(const fs::path& folder)
{
    return trimmed(read_text(folder / "status").value_or(""));
}

HttpTestResponse json_body(std::string body)
{
    HttpTestResponse response;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

HttpTestResponse answer(const fs::path& folder, const HttpTestRequest& request)
{
    {
        std::ofstream log(folder / "requests.log", std::ios::app);
        log << request.method << ' ' << request.target << (request.body.empty() ? "" : " " + request.body) << '\n';
    }
    const std::string current = mode(folder);
    if (current == "hang") {
        HttpTestResponse silent;
        silent.never_answer = true;
        return silent;
    }
    if (!current.empty() && current != "down") {
        HttpTestResponse failure;
        failure.status = std::atoi(current.c_str());
        failure.body = "control plane unavailable";
        return failure;
    }
    const std::string path = request.target.substr(0, request.target.find('?'));
    if (request.method == "GET" && path == "/desktop/snapshot") {
        return json_body(read_text(folder / "snapshot.json").value_or("{}"));
    }
    if (request.method == "GET" && path == "/desktop/mobile-state") {
        return json_body(read_text(folder / "mobile-state.json").value_or("{}"));
    }
    if (request.method == "GET" && path == "/api/mobile/connection-code") {
        if (auto code = read_text(folder / "connection-code.json")) {
            return json_body(*code);
        }
    }
    if (request.method == "POST" && path == "/desktop/shutdown") {
        write_atomically(folder / "status", "down\n");
        return json_body("null");
    }
    HttpTestResponse missing;
    missing.status = 404;
    missing.body = "not found";
    return missing;
}

// Texts of a reply on one line: quotes, backslashes and control characters escaped.
std::string one_line(std::string_view text)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7f) {
            out += "\\x";
            out += DIGITS[byte >> 4];
            out += DIGITS[byte & 0x0F];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// One whole line on standard output: the HTTP/2 server's thread and the main thread both print.
void print_line(const std::string& line)
{
    static std::mutex lock;
    const std::lock_guard guard(lock);
    std::cout << "stand-in control plane: " << line << std::endl;
}

// One line per Session message received; the reply's client mutation id when it is a reply.
std::optional<std::string> print_message(std::string_view transport, const std::string& message)
{
    korvex::v1::ClientFrame frame;
    if (!frame.ParseFromString(message) || !frame.client_command().has_exact_session_reply()) {
        print_line("a Session message over " + std::string(transport) + " that is no reply");
        return std::nullopt;
    }
    const auto& reply = frame.client_command().exact_session_reply();
    print_line("reply received for session " + reply.thread_id() + " over " + std::string(transport) + ": " +
               one_line(reply.text()));
    return reply.client_mutation_id();
}

// HTTP/2: acknowledges every reply on the call, until the companion lets the call go.
void answer_session_call(korvex::testing::GrpcTestCall& call)
{
    if (call.method() != "/korvex.v1.KorvexRealtime/Session") {
        call.finish(grpc::StatusCode::UNIMPLEMENTED, "no such method");
        return;
    }
    call.send_initial_metadata();
    for (auto message = call.read(); message; message = call.read()) {
        if (auto mutation_id = print_message("HTTP/2", *message)) {
            korvex::v1::ServerFrame ack;
            ack.mutable_command_ack()->set_accepted(true);
            ack.mutable_command_ack()->set_client_mutation_id(*mutation_id);
            call.write(ack.SerializeAsString());
        }
    }
}

std::string random_hex(std::size_t bytes)
{
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::random_device random;
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned byte = random() & 0xFF;
        out += DIGITS[byte >> 4];
        out += DIGITS[byte & 0x0F];
    }
    return out;
}

// The realtime Session stream on the HTTP port plus one, over HTTP/2 and HTTP/3.
class SessionStream {
public:
    // Throws when the port after `http_port` is taken (for TCP or UDP).
    SessionStream(const fs::path& folder, const fs::path& store, std::uint16_t http_port)
        : certificate_(korvex::testing::make_test_certificate("localhost")),
          h2_(answer_session_call, static_cast<std::uint16_t>(http_port + 1)),
          h3_(folder / "h3", certificate_, {}, "accept", korvex::testing::H3PeerProgram::quic_go,
              static_cast<std::uint16_t>(http_port + 1))
    {
        const std::string token_id = "demo-" + random_hex(4);
        const std::string token = random_hex(16);
        h3_.require_authorization("Bearer " + token_id + "." + token);
        write_atomically(folder / "connection-code.json",
                         R"({"pairingTokenId":")" + token_id + R"(","pairingToken":")" + token + R"("})");
        const fs::path state = korvex::h3_certificate_state_path(store);
        fs::create_directories(state.parent_path());
        write_atomically(state, certificate_.state_json());
    }

    // Prints the HTTP/3 replies that the peer recorded since the last call. The peer acknowledges
    // them itself; its record holds whole lines, appended.
    void print_new_h3_replies()
    {
        const std::string log = read_text(h3_.folder() / "record.log").value_or("");
        for (std::size_t end = log.find('\n', read_); end != std::string::npos; end = log.find('\n', read_)) {
            const std::string_view line = std::string_view(log).substr(read_, end - read_);
            read_ = end + 1;
            if (line.starts_with("message ")) {
                print_message("HTTP/3", unhex(line.substr(8)));
            } else if (line == "end unauthenticated") {
                print_line("an HTTP/3 Session call without the pairing token was refused");
            }
        }
    }

private:
    static std::string unhex(std::string_view text)
    {
        std::string bytes;
        for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
            bytes += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
        }
        return bytes;
    }

    korvex::testing::TestCertificate certificate_;
    korvex::testing::GrpcTestServer h2_;
    korvex::testing::H3TestPeer h3_;
    std::size_t read_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    using namespace std::chrono_literals;
    const bool session_stream = argc == 4 && std::string_view(argv[2]) == "--session-stream";
    if (argc != 2 && !session_stream) {
        std::cerr << "usage: korvex-test-control-plane FOLDER [--session-stream STORE]\n";
        return 2;
    }
    const fs::path folder = argv[1];
    if (session_stream) {
        std::signal(SIGTERM, [](int) { stopping = true; });
        std::signal(SIGINT, [](int) { stopping = true; });
    }
    std::optional<HttpTestServer> server;
    auto listen = [&](std::uint16_t port) {
        try {
            server.emplace(port);
            server->respond_with([folder](const HttpTestRequest& request) { return answer(folder, request); });
        } catch (const std::exception&) {
            server.reset(); // the port is busy for a moment: try again on the next round
        }
    };

    // The Session stream needs the port after the HTTP port: take another pair when a neighbour
    // holds it.
    std::unique_ptr<SessionStream> stream;
    for (int attempt = 0; attempt < 20 && (!server || (session_stream && !stream)); ++attempt) {
        server.reset();
        listen(0);
        if (server && session_stream) {
            try {
                stream = std::make_unique<SessionStream>(folder, argv[3], server->port());
            } catch (const std::exception& error) {
                std::cerr << "korvex-test-control-plane: no Session stream beside port " << server->port() << ": " << error.what()
                          << '\n';
            }
        }
    }
    if (!server || (session_stream && !stream)) {
        std::cerr << "korvex-test-control-plane: cannot listen\n";
        return 1;
    }
    const std::uint16_t port = server->port();
    write_atomically(folder / "port", std::to_string(port) + "\n");

    // Going down and coming back follow the status file; everything else is read per request.
    while (!stopping) {
        if (stream) {
            stream->print_new_h3_replies();
        }
        const bool down = mode(folder) == "down";
        if (down && server) {
            std::this_thread::sleep_for(200ms); // let an answer in flight (the shutdown's) go out
            server.reset();
        } else if (!down && !server) {
            listen(port);
        }
        std::this_thread::sleep_for(50ms);
    }
    if (stream) {
        stream->print_new_h3_replies(); // those that came since the last round
    }
    return 0;
}
