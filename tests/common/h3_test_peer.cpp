/*
 * Runs the HTTP/3 peer as a separate program and talks to it only through files in `folder_`. The
 * constructor writes the certificate, the hex responses, the mode and an optional port, then waits
 * for the peer's "port" file. Later calls write a file or reread record.log afresh each time.
 */
#include "common/h3_test_peer.hpp"

#include "common/test_support.hpp"

#include <stdexcept>

namespace korvex::testing {

namespace fs = std::filesystem;

H3TestPeer::H3TestPeer(const fs::path& folder, const TestCertificate& certificate, const std::vector<std::string>& responses,
                       std::string_view mode, H3PeerProgram program, std::uint16_t port)
    : folder_(folder)
{
    fs::create_directories(folder_);
    certificate.write_pem(folder_);
    std::string lines;
    for (const auto& response : responses) {
        // An empty response is written as "-", since its hex would leave an empty line; "hi" is
        // written as "6869".
        lines += (response.empty() ? std::string("-") : hex_of(response)) + "\n";
    }
    write_file(folder_ / "responses", lines);
    write_file(folder_ / "mode", mode);
    if (port != 0) {
        write_file(folder_ / "listen", std::to_string(port));
    }
    process_.emplace(
        std::vector<std::string>{program == H3PeerProgram::quic_go ? KORVEX_H3_PEER_EXE : KORVEX_H3_TRAILERS_PEER_EXE,
                                 folder_.string()},
        folder_ / "peer.log");
    // A peer that cannot listen (its UDP port taken) ends at once: no need to wait it out.
    if (!eventually([&] { return fs::exists(folder_ / "port") || !process_->running(); }) || !fs::exists(folder_ / "port")) {
        throw std::runtime_error("the HTTP/3 test peer did not come up: " +
                                 (fs::exists(folder_ / "peer.log") ? read_file(folder_ / "peer.log") : ""));
    }
    port_ = static_cast<std::uint16_t>(std::stoul(read_file(folder_ / "port")));
}

void H3TestPeer::require_authorization(std::string_view value) const
{
    // The value is written under another name and then renamed, so the peer never reads a
    // half-written file.
    const fs::path temporary = folder_ / "authorization.tmp";
    write_file(temporary, value);
    fs::rename(temporary, folder_ / "authorization");
}

std::vector<std::string> H3TestPeer::records() const
{
    std::vector<std::string> lines;
    if (!fs::exists(folder_ / "record.log")) {
        return lines;
    }
    const std::string log = read_file(folder_ / "record.log");
    std::size_t start = 0;
    // Only lines ended by a newline are kept, so a line the peer is still writing is left for a
    // later call.
    for (std::size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

bool H3TestPeer::saw(std::string_view line) const
{
    return eventually([&] {
        for (const auto& record : records()) {
            if (record == line) {
                return true;
            }
        }
        return false;
    });
}

bool H3TestPeer::saw_prefix(std::string_view prefix) const
{
    return eventually([&] {
        for (const auto& record : records()) {
            if (record.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    });
}

std::string hex_of(std::string_view bytes)
{
    // Each byte becomes two lowercase digits, high nibble first: 0xC3 gives "c3".
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

} // namespace korvex::testing
