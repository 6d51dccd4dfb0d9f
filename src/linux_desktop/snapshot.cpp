#include "linux_desktop/snapshot.hpp"

#include "support/http_client.hpp"

namespace korvex {

std::uint64_t PendingApprovalState::pending_approval_count() const { return 0; }
DesktopSessionField desktop_session_field(std::string_view) { return DesktopSessionField::ignored; }
std::string_view desktop_session_field_name(DesktopSessionField) { return "ignored"; }
Result<DesktopSnapshot> read_desktop_snapshot(std::string_view) { return fail("not yet"); }
Result<DesktopSession> read_desktop_session(std::string_view) { return fail("not yet"); }
Result<DesktopCapabilities> read_desktop_capabilities(std::string_view) { return fail("not yet"); }
Result<PendingApprovalState> read_pending_approval_state(std::string_view) { return fail("not yet"); }

boost::asio::awaitable<Result<FetchedSnapshot>> fetch_desktop_snapshot(HttpClient&, std::string_view)
{
    co_return fail("not yet");
}

} // namespace korvex
