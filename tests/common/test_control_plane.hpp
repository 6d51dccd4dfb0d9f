#pragma once
// The stand-in control plane (tests/tools/control_plane.cpp) run by a test: its answers come
// from files in its folder, which the test changes between poll cycles.

#include "common/background_process.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::testing {

class TestControlPlane {
public:
    // Starts it with its files in `folder` (created), answering `snapshot` and `mobile_state`;
    // throws when it does not come up. With `session_store`, it also serves the Session stream
    // on its port plus one over HTTP/2 and HTTP/3, its certificate state beside that store path.
    explicit TestControlPlane(const std::filesystem::path& folder, std::string_view snapshot = "{}",
                              std::string_view mobile_state = "{}",
                              const std::optional<std::filesystem::path>& session_store = std::nullopt);

    std::string url() const;
    std::uint16_t port() const { return port_; }

    void set_snapshot(std::string_view json);
    void set_mobile_state(std::string_view json);
    // "503" (any status answers every request), "hang" (never answers) or "down" (stops
    // listening); "" serves the files again. "down" and back return once it has taken effect.
    void set_status(std::string_view status);
    // Whether a connection to its HTTP port is refused now: nothing listens there, as after POST
    // /desktop/shutdown.
    bool refuses_connections() const;

    // What it was sent so far, one "METHOD TARGET[ BODY]" each, in order.
    std::vector<std::string> requests() const;
    std::size_t count(std::string_view request) const;
    // Waits (up to ten seconds) until it has printed `line`.
    bool printed(std::string_view line) const;

    void stop() { process_.reset(); }

private:
    std::filesystem::path folder_;
    std::uint16_t port_ = 0;
    std::optional<BackgroundProcess> process_;
};

// A body for GET /desktop/snapshot holding these session objects.
std::string snapshot_of(const std::vector<std::string>& sessions);

// A session that needs the user: waiting and replyable, with an open surface.
std::string waiting_session(std::string_view id, std::string_view title = "Needs you");

} // namespace korvex::testing
