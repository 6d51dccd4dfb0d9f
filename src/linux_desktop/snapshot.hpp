#pragma once
// The control plane's desktop snapshot: its records, their strict JSON readers and the fetch
// of one snapshot plus the pending-approval count.

#include "support/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

class HttpClient;

struct DesktopCapabilities {
    std::optional<bool> can_send_prompt;
    std::optional<std::string> assistant_kind;

    friend bool operator==(const DesktopCapabilities&, const DesktopCapabilities&) = default;
};

struct DesktopSession {
    std::string thread_id; // empty when the snapshot gives none
    std::optional<std::string> assistant_surface;
    std::optional<std::string> source;
    std::optional<std::string> originator;
    std::optional<std::string> title;
    std::optional<std::string> assistant_preview;
    std::optional<std::string> runtime_status;
    std::optional<bool> replyable;
    std::optional<bool> can_send_prompt;
    DesktopCapabilities capabilities;
    std::optional<std::int64_t> updated_at_ms;
    bool archived = false;
    std::uint64_t pending_approvals = 0; // entries of its array; their contents are not kept

    friend bool operator==(const DesktopSession&, const DesktopSession&) = default;
};

struct DesktopSnapshot {
    std::vector<DesktopSession> threads; // document order
    nlohmann::json control_plane; // kept whole; null when absent

    friend bool operator==(const DesktopSnapshot&, const DesktopSnapshot&) = default;
};

// What the mobile-state document says: only its pending-approval count, taken while reading
// (the approvals themselves are skipped, not kept).
struct PendingApprovalState {
    // Length of the `pendingApprovals` array member of an object (its last occurrence); 0 otherwise.
    std::uint64_t count = 0;

    std::uint64_t pending_approval_count() const { return count; }
};

struct FetchedSnapshot {
    DesktopSnapshot snapshot;
    std::uint64_t pending_approvals = 0;
};

// The thirteen fields of a session, in declaration order (the positional form's order).
enum class DesktopSessionField {
    thread_id,
    assistant_surface,
    source,
    originator,
    title,
    assistant_preview,
    runtime_status,
    replyable,
    can_send_prompt,
    capabilities,
    updated_at_ms,
    archived,
    pending_approvals,
    ignored,
};

// Maps a member name of a session object to its field, exact and case-sensitive.
DesktopSessionField desktop_session_field(std::string_view name);
// The field's snake_case name ("ignored" for the unknown-name case).
std::string_view desktop_session_field_name(DesktopSessionField field);

// Each reads one whole JSON text (white space around it allowed, nothing else) as the record.
Result<DesktopSnapshot> read_desktop_snapshot(std::string_view body);
// The same, its sessions stored in `storage` (emptied first; its capacity serves).
Result<DesktopSnapshot> read_desktop_snapshot(std::string_view body, std::vector<DesktopSession> storage);
Result<DesktopSession> read_desktop_session(std::string_view json);
Result<DesktopCapabilities> read_desktop_capabilities(std::string_view json);

// Reads the mobile-state body as one JSON document of any shape.
Result<PendingApprovalState> read_pending_approval_state(std::string_view body);

// Reads the snapshot, then the pending approvals, from the control plane at `server_url`
// (trailing slashes dropped). `client` and `server_url` must outlive the returned awaitable.
boost::asio::awaitable<Result<FetchedSnapshot>> fetch_desktop_snapshot(HttpClient& client, std::string_view server_url);

// Hands a fetched snapshot that is no longer needed back to the fetch: the next fetch stores its
// sessions in this one's storage instead of growing a new list (megabytes at thousands of
// sessions) every poll.
void recycle_desktop_snapshot(DesktopSnapshot snapshot);

} // namespace korvex
