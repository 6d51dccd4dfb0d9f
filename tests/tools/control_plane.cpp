// A stand-in for the local control plane's HTTP interface, for the end-to-end tests and the demo.
//
//     korvex-test-control-plane FOLDER
//
// Every answer is read afresh from FOLDER, so the sessions can change between two poll cycles:
//   snapshot.json      body of GET /desktop/snapshot?profile=menu ("{}" when missing)
//   mobile-state.json  body of GET /desktop/mobile-state ("{}" when missing)
//   connection-code.json  body of GET /api/mobile/connection-code, the HTTP/3 pairing token
//                      (404 when missing)
//   status             optional: a status code that answers every request ("503"), "hang" (read
//                      requests and never answer) or "down" (stop listening until it changes)
// It appends "METHOD TARGET[ BODY]" for every request to FOLDER/requests.log, writes its port to
// FOLDER/port and prints its URL. POST /desktop/shutdown is answered with 200 and takes it down,
// as the real one does; removing FOLDER/status brings it back on the same port.

#include "common/http_test_server.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using korvex::testing::HttpTestRequest;
using korvex::testing::HttpTestResponse;
using korvex::testing::HttpTestServer;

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

} // namespace

int main(int argc, char** argv)
{
    using namespace std::chrono_literals;
    if (argc != 2) {
        std::cerr << "usage: korvex-test-control-plane FOLDER\n";
        return 2;
    }
    const fs::path folder = argv[1];
    std::optional<HttpTestServer> server;
    auto listen = [&](std::uint16_t port) {
        try {
            server.emplace(port);
            server->respond_with([folder](const HttpTestRequest& request) { return answer(folder, request); });
        } catch (const std::exception&) {
            server.reset(); // the port is busy for a moment: try again on the next round
        }
    };

    listen(0);
    if (!server) {
        std::cerr << "korvex-test-control-plane: cannot listen\n";
        return 1;
    }
    const std::uint16_t port = server->port();
    write_atomically(folder / "port", std::to_string(port) + "\n");
    std::cout << server->url() << std::endl;

    // Going down and coming back follow the status file; everything else is read per request.
    for (;;) {
        const bool down = mode(folder) == "down";
        if (down && server) {
            std::this_thread::sleep_for(200ms); // let an answer in flight (the shutdown's) go out
            server.reset();
        } else if (!down && !server) {
            listen(port);
        }
        std::this_thread::sleep_for(50ms);
    }
}
