// The handle that the tray service's callers hold, and the start of the service's thread. What
// the thread does on the bus is in dbus/tray_item_server.cpp.

#include "support/tray_service.hpp"

#include "support/dbus/dbus_services.hpp"
#include "support/tray_service_shared.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korvex {

namespace {

// Numbers the services of this process; fetch_add returns the old value, so the first one is 1.
std::atomic<unsigned> item_counter{0};

// The service ends before it served: the item is released, `started` learns why, and a refresh
// asked meanwhile has nothing left to wait for.
void end_unserved(TrayService::Shared& shared, const Error& why)
{
    TrayService::Started started;
    std::deque<TrayService::Refreshed> refreshes;
    {
        const std::scoped_lock guard(shared.lock);
        // The item goes under its own lock, so update() returns false from then on.
        shared.item.reset();
    }
    {
        const std::scoped_lock guard(shared.requests_lock);
        // Set under requests_lock, so a refresh() arriving later refuses instead of queueing a
        // callback nobody would call.
        shared.ended = true;
        // After stop() has been asked, the callbacks stay uncalled, as stop() promises.
        if (shared.stop_requested) {
            return;
        }
        // The callbacks are moved out under the lock and called after it is released, so a
        // callback that calls running() or refresh() does not wait on the same mutex.
        started = std::move(shared.started);
        refreshes.swap(shared.refreshes);
    }
    if (started) {
        started(std::unexpected(why));
    }
    for (auto& done : refreshes) {
        // Nothing is left to refresh, so a pending refresh ends as a success.
        done(Result<void>());
    }
}

} // namespace

std::shared_ptr<TrayService> TrayService::start(std::unique_ptr<TrayItem> item, Started started)
{
    auto shared = std::make_shared<Shared>();
    shared->bus_name =
        "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + std::to_string(item_counter.fetch_add(1) + 1);
    shared->item = std::move(item);
    shared->started = std::move(started);
    shared->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Without the descriptor no thread starts; the service ends at once and `started` learns why
    // before start() returns.
    if (!shared->wake_fd.valid()) {
        const int error = errno;
        end_unserved(*shared, Error(std::string("D-Bus connection error: cannot create the service's wake-up descriptor: ") +
                                    std::strerror(error)));
        // An empty thread is not joinable, so stop() only sets the flag and returns.
        return std::shared_ptr<TrayService>(new TrayService(std::move(shared), std::thread()));
    }
    // The thread holds its own shared_ptr, so the shared state outlives the handle if the thread
    // is detached.
    std::thread thread([shared] { serve_tray(*shared); });
    return std::shared_ptr<TrayService>(new TrayService(std::move(shared), std::move(thread)));
}

TrayService::TrayService(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread))
{
}

TrayService::~TrayService()
{
    stop();
}

bool TrayService::running() const
{
    const std::scoped_lock guard(shared_->requests_lock);
    return !shared_->ended;
}

bool TrayService::update(const std::function<void(TrayItem&)>& change)
{
    const std::scoped_lock guard(shared_->lock);
    if (!shared_->item) {
        return false;
    }
    change(*shared_->item);
    return true;
}

bool TrayService::refresh(Refreshed done)
{
    {
        const std::scoped_lock guard(shared_->requests_lock);
        if (shared_->ended || shared_->stop_requested) {
            return false;
        }
        shared_->refreshes.push_back(std::move(done));
    }
    shared_->wake();
    return true;
}

void TrayService::stop()
{
    {
        const std::scoped_lock guard(shared_->requests_lock);
        shared_->stop_requested = true;
    }
    if (!thread_.joinable()) {
        return;
    }
    // A thread cannot join itself, so a stop from the service's own thread detaches it instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach(); // the thread finishes on its own; it holds what it needs
        return;
    }
    // The wake-up lets the loop see stop_requested, and join() then waits for it to leave.
    shared_->wake();
    thread_.join();
    const std::scoped_lock guard(shared_->requests_lock);
    // After the join, nothing else reaches these callbacks, so they are dropped without being
    // called.
    shared_->started = nullptr;
    shared_->refreshes.clear();
}

const std::string& TrayService::bus_name() const
{
    return shared_->bus_name;
}

} // namespace korvex
