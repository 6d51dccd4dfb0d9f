#include "common/test_control_plane.hpp"

#include "common/test_support.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace korvex::testing {

namespace fs = std::filesystem;

namespace {

// Renaming within one folder replaces the file atomically, so the child sees either the old or the
// new content, never half a write.
void replace_file(const fs::path& path, std::string_view text)
{
    const fs::path temporary = path.string() + ".tmp";
    write_file(temporary, text);
    fs::rename(temporary, path);
}

// 0 when a connection to the port on the loopback address was accepted, else connect's errno.
int connect_error(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is taken before close(), which could overwrite it.
    const int error = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    ::close(fd);
    return error;
}

bool accepting(std::uint16_t port)
{
    return connect_error(port) == 0;
}

} // namespace

TestControlPlane::TestControlPlane(const fs::path& folder, std::string_view snapshot, std::string_view mobile_state,
                                   const std::optional<fs::path>& session_store)
    : folder_(folder)
{
    fs::create_directories(folder_);
    // The answer files exist before the process starts, so its first request already finds them.
    set_snapshot(snapshot);
    set_mobile_state(mobile_state);
    std::vector<std::string> argv{KORVEX_TEST_CONTROL_PLANE_EXE, folder_.string()};
    if (session_store) {
        argv.insert(argv.end(), {"--session-stream", session_store->string()});
    }
    process_.emplace(argv, folder_ / "control-plane.log");
    // Same pattern as the other fixtures: waiting stops early if the process exits, and the second
    // check tells a start from an exit.
    if (!eventually([&] { return fs::exists(folder_ / "port") || !process_->running(); }) || !fs::exists(folder_ / "port")) {
        throw std::runtime_error("the test control plane did not come up");
    }
    // stoul throws if the port file does not hold a number; the value is narrowed to 16 bits.
    port_ = static_cast<std::uint16_t>(std::stoul(read_file(folder_ / "port")));
}

std::string TestControlPlane::url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

void TestControlPlane::set_snapshot(std::string_view json)
{
    replace_file(folder_ / "snapshot.json", json);
}

void TestControlPlane::set_mobile_state(std::string_view json)
{
    replace_file(folder_ / "mobile-state.json", json);
}

void TestControlPlane::set_status(std::string_view status)
{
    // The earlier state is read before the file changes, so the port is probed only when "down"
    // actually flips. Before the change, any text starting with "down" counts as down; after it,
    // only exactly "down" does. For example, "503" to "down" waits for refusal, "down" to "" waits
    // for acceptance, and "503" to "hang" does not wait.
    const bool was_down = fs::exists(folder_ / "status") && read_file(folder_ / "status").starts_with("down");
    if (status.empty()) {
        fs::remove(folder_ / "status");
    } else {
        replace_file(folder_ / "status", status);
    }
    const bool down = status == "down";
    // The wait ends once the listener matches the new status: accepting when not down, not
    // accepting when down.
    if (down != was_down && !eventually([&] { return accepting(port_) != down; })) {
        throw std::runtime_error("the test control plane did not follow its status");
    }
}

bool TestControlPlane::refuses_connections() const
{
    // Only ECONNREFUSED counts, so other connect errors such as a time-out do not read as refused.
    return connect_error(port_) == ECONNREFUSED;
}

std::vector<std::string> TestControlPlane::requests() const
{
    std::vector<std::string> lines;
    if (!fs::exists(folder_ / "requests.log")) {
        return lines;
    }
    const std::string log = read_file(folder_ / "requests.log");
    std::size_t start = 0;
    // Splits on newlines and drops text after the last one, so a line the child is still writing
    // is never returned.
    for (std::size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
        lines.push_back(log.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::size_t TestControlPlane::count(std::string_view request) const
{
    std::size_t n = 0;
    for (const auto& line : requests()) {
        // Counts exact whole-line matches only, body included.
        n += line == request ? 1 : 0;
    }
    return n;
}

bool TestControlPlane::printed(std::string_view line) const
{
    return eventually([&] {
        // A missing log counts as empty, and the log is re-read on every poll.
        const std::string log = fs::exists(folder_ / "control-plane.log") ? read_file(folder_ / "control-plane.log") : "";
        std::size_t start = 0;
        for (std::size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
            if (std::string_view(log).substr(start, end - start) == line) {
                return true;
            }
            start = end + 1;
        }
        return false;
    });
}

std::string snapshot_of(const std::vector<std::string>& sessions)
{
    // Session objects are inserted verbatim with commas between them; an empty list gives
    // "threads":[].
    std::string body = R"({"control_plane":{"source":{"health":"healthy"}},"threads":[)";
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        body += (i == 0 ? "" : ",") + sessions[i];
    }
    return body + "]}";
}

std::string waiting_session(std::string_view id, std::string_view title)
{
    // id and title are pasted without JSON escaping, so they must not contain quotes or
    // backslashes.
    return R"({"id":")" + std::string(id) + R"(","title":")" + std::string(title) +
           R"(","status":"waiting","replyable":true,"assistantSurface":"codex","updatedAtMs":1000})";
}

} // namespace korvex::testing
