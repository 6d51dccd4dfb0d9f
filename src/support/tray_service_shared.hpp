#pragma once
// Inside the tray service: the state that the service's thread and its callers share, and what
// the item and menu objects on the bus read through it. Not for use outside the tray service.

#include "support/tray_service.hpp"
#include "support/unique_fd.hpp"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unistd.h>

namespace korvex {

// Where the item and its menu live on the bus.
inline const std::string TRAY_ITEM_PATH = "/StatusNotifierItem";
inline const std::string TRAY_MENU_PATH = "/MenuBar";

struct TrayService::Shared {
    std::string bus_name;
    UniqueFd wake_fd;

    // The item, behind the lock that every call into it holds.
    mutable std::mutex lock;
    std::unique_ptr<TrayItem> item;

    // Requests to the service's thread.
    mutable std::mutex requests_lock;
    bool ended = false;
    bool stop_requested = false;
    Started started;
    std::deque<Refreshed> refreshes;

    void wake() const
    {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_fd.get(), &one, sizeof one);
    }
};

} // namespace korvex
