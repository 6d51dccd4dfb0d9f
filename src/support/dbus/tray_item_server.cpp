// The tray service's thread: the bus connection, the item and menu objects on it, registration
// with the StatusNotifierWatcher, and the event loop.

#include "support/dbus/dbus_services.hpp"
#include "support/dbus/tray_menu.hpp"
#include "support/dbus/tray_status_item.hpp"
#include "support/tray_service_shared.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <poll.h>
#include <tuple>
#include <unistd.h>

namespace korvex {

namespace {

const std::string WATCHER_NAME = "org.kde.StatusNotifierWatcher";
const std::string WATCHER_PATH = "/StatusNotifierWatcher";
const std::string WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";

constexpr int MAX_NOT_READY_RETRIES = 20;
constexpr auto NOT_READY_RETRY_DELAY = std::chrono::milliseconds(100);

bool is_watcher_not_ready(const sdbus::Error& error)
{
    return error.getName() == "org.freedesktop.DBus.Error.UnknownObject" ||
           error.getName() == "org.freedesktop.DBus.Error.UnknownInterface" ||
           error.getName() == "org.freedesktop.DBus.Error.UnknownMethod";
}

bool is_watcher_absent(const sdbus::Error& error)
{
    return error.getName() == "org.freedesktop.DBus.Error.ServiceUnknown" ||
           error.getName() == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

std::string detail_of(const sdbus::Error& error)
{
    return error.getMessage().empty() ? error.getName() : error.getMessage();
}

// The service's life on its own thread: connection, exported objects, watcher registration and
// the event loop. Everything D-Bus happens here; callers reach it only through Shared.
class ItemServer {
public:
    explicit ItemServer(TrayService::Shared& shared) : shared_(shared) {}

    void run()
    {
        std::optional<Error> failure;
        try {
            connect();
            register_with_watcher();
            loop();
        } catch (const sdbus::Error& error) {
            failure = Error("D-Bus connection error: " + detail_of(error));
        }
        if (!failure && start_failure_) {
            failure = std::move(start_failure_);
        }
        finish(failure);
    }

private:
    void connect()
    {
        connection_ = sdbus::createSessionBusConnection();
        connection_->requestName(shared_.bus_name);
        TrayItemLook look;
        std::vector<TrayMenuEntry> menu;
        {
            const std::scoped_lock guard(shared_.lock);
            look = look_of(*shared_.item);
            menu = shared_.item->menu();
        }
        item_object_ = std::make_unique<StatusNotifierItemObject>(*connection_, shared_, std::move(look));
        menu_object_ = std::make_unique<TrayMenuObject>(*connection_, shared_, std::move(menu));
        // Subscribed before the first registration, so a watcher that appears meanwhile is seen.
        // A match rule rather than a proxy's signal handler: arg0 keeps the bus from sending us
        // every other name's changes.
        watcher_match_ = connection_->addMatch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                                               "member='NameOwnerChanged',arg0='" +
                                                   WATCHER_NAME + "'",
                                               [this](sdbus::Message& signal) { on_watcher_owner_changed(signal); });
        watcher_ = sdbus::createProxy(*connection_, WATCHER_NAME, WATCHER_PATH);
    }

    void register_with_watcher()
    {
        retry_at_.reset();
        // Only the answer to the latest attempt counts.
        watcher_->callMethodAsync("RegisterStatusNotifierItem")
            .onInterface(WATCHER_INTERFACE)
            .withArguments(shared_.bus_name)
            .uponReplyInvoke([this, attempt = ++registration_](const sdbus::Error* error) {
                if (attempt == registration_) {
                    on_registered(error);
                }
            });
    }

    void on_registered(const sdbus::Error* error)
    {
        if (error == nullptr) {
            not_ready_retries_ = 0;
            if (!started_reported_) {
                report_started();
            }
            return;
        }
        // A watcher that has just taken its name may not have exported its object yet.
        if (is_watcher_not_ready(*error) && ++not_ready_retries_ < MAX_NOT_READY_RETRIES) {
            retry_at_ = std::chrono::steady_clock::now() + NOT_READY_RETRY_DELAY;
            return;
        }
        not_ready_retries_ = 0;
        if (!started_reported_ && !is_watcher_absent(*error)) {
            start_failure_ = Error("failed to register to the StatusNotifierWatcher: " + detail_of(*error));
            running_ = false;
            return;
        }
        watcher_offline(detail_of(*error));
    }

    void on_watcher_owner_changed(sdbus::Message& signal)
    {
        std::tuple<std::string, std::string, std::string> change; // name, old owner, new owner
        signal >> change;
        const auto& [name, old_owner, new_owner] = change;
        if (name != WATCHER_NAME) {
            return;
        }
        not_ready_retries_ = 0;
        if (new_owner.empty()) {
            retry_at_.reset();
            ++registration_; // an answer still due from the old watcher no longer counts
            watcher_offline("the StatusNotifierWatcher left the bus");
        } else {
            register_with_watcher();
        }
    }

    void watcher_offline(const std::string& reason)
    {
        bool keep_running = false;
        {
            const std::scoped_lock guard(shared_.lock);
            keep_running = shared_.item->watcher_offline(reason);
        }
        if (!keep_running) {
            if (!started_reported_) {
                start_failure_ = Error("failed to register to the StatusNotifierWatcher: " + reason);
            }
            running_ = false;
        } else if (!started_reported_) {
            report_started(); // served without a watcher, waiting for one
        }
    }

    void report_started()
    {
        started_reported_ = true;
        TrayService::Started started;
        {
            const std::scoped_lock guard(shared_.requests_lock);
            started = std::move(shared_.started);
        }
        if (started) {
            started(Result<void>());
        }
    }

    Result<void> refresh_or_error()
    {
        try {
            refresh();
            return {};
        } catch (const sdbus::Error& error) {
            return fail("D-Bus connection error: " + detail_of(error));
        } catch (const std::exception& error) {
            return fail(std::string("tray item error: ") + error.what());
        }
    }

    // Reads the item again and tells the bus what changed; throws when the item or the bus fails.
    void refresh()
    {
        TrayItemLook look;
        {
            const std::scoped_lock guard(shared_.lock);
            look = look_of(*shared_.item);
            menu_object_->take(shared_.item->menu());
        }
        item_object_->show(look);
        menu_object_->signal_changes();
    }

    void loop()
    {
        while (running_) {
            while (running_ && connection_->processPendingRequest()) {
            }
            if (!running_) {
                return;
            }
            bool refreshed = false;
            while (running_) {
                TrayService::Refreshed done;
                {
                    const std::scoped_lock guard(shared_.requests_lock);
                    if (shared_.stop_requested) {
                        return;
                    }
                    if (shared_.refreshes.empty()) {
                        break;
                    }
                    done = std::move(shared_.refreshes.front());
                    shared_.refreshes.pop_front();
                }
                Result<void> outcome = refresh_or_error();
                refreshed = true;
                // After a failed refresh the bus no longer shows what the item holds (or the
                // connection is gone): the service ends, and its waiter learns why.
                running_ = outcome.has_value();
                done(std::move(outcome));
            }
            if (refreshed) {
                continue; // the signals may have left work for the bus
            }
            const auto poll_data = connection_->getEventLoopPollData();
            int timeout = poll_data.getPollTimeout();
            if (retry_at_) {
                const auto until_retry =
                    std::chrono::ceil<std::chrono::milliseconds>(*retry_at_ - std::chrono::steady_clock::now());
                const int retry_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, until_retry.count()));
                timeout = timeout < 0 ? retry_ms : std::min(timeout, retry_ms);
            }
            pollfd fds[2] = {{poll_data.fd, poll_data.events, 0}, {shared_.wake_fd.get(), POLLIN, 0}};
            if (::poll(fds, 2, timeout) < 0 && errno != EINTR) {
                throw sdbus::createError(errno, "poll the bus connection");
            }
            if (fds[1].revents & POLLIN) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t got = ::read(shared_.wake_fd.get(), &count, sizeof count);
            }
            if (retry_at_ && std::chrono::steady_clock::now() >= *retry_at_) {
                register_with_watcher();
            }
        }
    }

    // The service has ended: release the item (its owner sees that), then answer who still waits.
    void finish(const std::optional<Error>& failure)
    {
        std::unique_ptr<TrayItem> item;
        {
            const std::scoped_lock guard(shared_.lock);
            item = std::move(shared_.item);
            if (menu_object_) {
                menu_object_->clear();
            }
        }
        // The objects and the connection go before the item, on this thread.
        watcher_match_.reset();
        watcher_.reset();
        menu_object_.reset();
        item_object_.reset();
        connection_.reset();
        item.reset();

        TrayService::Started started;
        std::deque<TrayService::Refreshed> refreshes;
        {
            const std::scoped_lock guard(shared_.requests_lock);
            shared_.ended = true;
            if (shared_.stop_requested) {
                return; // the callers are going away: dropped, not called
            }
            started = std::move(shared_.started);
            refreshes.swap(shared_.refreshes);
        }
        if (started) {
            started(failure ? Result<void>(std::unexpected(*failure))
                            : Result<void>(fail("D-Bus connection error: the service ended")));
        }
        for (auto& done : refreshes) {
            done(Result<void>()); // the service ended first: nothing left to wait for
        }
    }

    TrayService::Shared& shared_;
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<StatusNotifierItemObject> item_object_;
    std::unique_ptr<TrayMenuObject> menu_object_;
    std::unique_ptr<sdbus::IProxy> watcher_;
    sdbus::Slot watcher_match_;
    bool running_ = true;
    bool started_reported_ = false;
    uint64_t registration_ = 0;
    int not_ready_retries_ = 0;
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    std::optional<Error> start_failure_;
};

} // namespace

void serve_tray(TrayService::Shared& shared)
{
    ItemServer(shared).run();
}

} // namespace korvex
