// The fetch of one snapshot and the pending-approval count from the control plane.

#include "linux_desktop/snapshot.hpp"

#include "support/http_client.hpp"
#include "support/url.hpp"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace korvex {

namespace {

// Storage handed from one fetch to the next (fetches may run on any thread, and at once).
template <class Storage> class SpareStorage {
public:
    Storage take()
    {
        const std::lock_guard hold(lock_);
        return std::exchange(spare_, Storage());
    }
    // Emptied here, so that what it held is freed by the one who hands it back.
    void give_back(Storage storage)
    {
        storage.clear();
        const std::lock_guard hold(lock_);
        if (storage.capacity() > spare_.capacity()) {
            spare_ = std::move(storage);
        }
    }

private:
    std::mutex lock_;
    Storage spare_;
};

SpareStorage<std::string> spare_snapshot_body;
SpareStorage<std::string> spare_approvals_body;
SpareStorage<std::vector<DesktopSession>> spare_sessions;

} // namespace

boost::asio::awaitable<Result<FetchedSnapshot>> fetch_desktop_snapshot(HttpClient& client, std::string_view server_url)
{
    const std::string base(without_trailing_slashes(server_url));
    // The bodies of the last fetch lend their storage to this one: they are about the same size
    // every poll, and at thousands of sessions each is megabytes long.
    HttpRequest snapshot_request;
    snapshot_request.url = base + "/desktop/snapshot?profile=menu";
    snapshot_request.response_storage = spare_snapshot_body.take();
    HttpRequest approvals_request;
    approvals_request.url = base + "/desktop/mobile-state";
    approvals_request.response_storage = spare_approvals_body.take();

    auto snapshot_response = co_await client.send(std::move(snapshot_request));
    if (!snapshot_response)
        co_return std::unexpected(std::move(snapshot_response).error().context("connect to the local Korvex control plane"));
    if (auto status = (*snapshot_response)->error_for_status(); !status)
        co_return std::unexpected(std::move(status).error().context("read the local Korvex desktop snapshot"));
    auto snapshot_body = co_await (*snapshot_response)->body();
    snapshot_response->reset();
    auto snapshot = snapshot_body ? read_desktop_snapshot(*snapshot_body, spare_sessions.take())
                                  : std::unexpected(std::move(snapshot_body).error());
    if (snapshot_body) {
        spare_snapshot_body.give_back(std::move(*snapshot_body));
    }
    if (!snapshot)
        co_return std::unexpected(std::move(snapshot).error().context("decode the Korvex desktop snapshot"));

    auto approvals_response = co_await client.send(std::move(approvals_request));
    if (!approvals_response)
        co_return std::unexpected(std::move(approvals_response).error().context("read Korvex pending approvals"));
    if (auto status = (*approvals_response)->error_for_status(); !status)
        co_return std::unexpected(std::move(status).error().context("read Korvex pending approval state"));
    auto approvals_body = co_await (*approvals_response)->body();
    approvals_response->reset();
    auto approvals =
        approvals_body ? read_pending_approval_state(*approvals_body) : std::unexpected(std::move(approvals_body).error());
    if (approvals_body) {
        spare_approvals_body.give_back(std::move(*approvals_body));
    }
    if (!approvals)
        co_return std::unexpected(std::move(approvals).error().context("decode Korvex pending approval state"));

    FetchedSnapshot fetched;
    fetched.snapshot = std::move(*snapshot);
    fetched.pending_approvals = approvals->pending_approval_count();
    co_return fetched;
}

void recycle_desktop_snapshot(DesktopSnapshot snapshot)
{
    spare_sessions.give_back(std::move(snapshot.threads));
}

} // namespace korvex
