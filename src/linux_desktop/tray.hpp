#pragma once
// The tray model: what the tray item shows, derived from each fetched snapshot, the answers the
// item gives the tray-item service, and the two operations of the run loop (spawn_tray at
// start-up, update_tray after each successful cycle). The tray never carries out an action: a
// menu choice becomes a TrayAction on the tray-action channel.

#include "linux_desktop/session_rules.hpp"
#include "linux_desktop/snapshot.hpp"
#include "linux_desktop/tray_action.hpp"
#include "support/tray_service.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

inline constexpr std::size_t MAX_TRAY_SESSIONS = 32;
inline constexpr std::string_view TRAY_ITEM_ID = "dev.korvex.companion.desktop";
inline constexpr std::string_view TRAY_TITLE = "Korvex";
inline constexpr std::string_view TRAY_ICON_NAME = "utilities-terminal";
// Where the control plane's health sits inside the snapshot's `control_plane`.
inline constexpr std::string_view TRAY_HEALTH_POINTER = "/source/health";

// One session entry of the menu.
struct TraySession {
    ExactSessionTarget target;
    std::string label; // the text after "Open ", already sanitised

    friend bool operator==(const TraySession&, const TraySession&) = default;
};

// What the tray shows; built whole from one snapshot and replacing the previous one whole.
struct TrayState {
    // Declared so TrayState is no aggregate: GCC 12 corrupts a braced aggregate temporary (its
    // strings point into the old place) when it is written inside a co_await expression, as in
    // `co_await spawn_tray(TrayState{}, ...)`.
    TrayState() = default;

    std::string health_label; // "Connected", "Connection unknown" or "Degraded"; empty at first
    std::string active_label; // "{n} active sessions"; empty at first
    std::vector<TraySession> sessions; // at most MAX_TRAY_SESSIONS, in menu order
    std::uint64_t pending_approvals = 0;

    friend bool operator==(const TrayState&, const TrayState&) = default;
};

// The item handed to the tray-item service, which owns it for the rest of the run.
struct DesktopTray final : TrayItem {
    DesktopTray(TrayState state, TrayActionSender sender) : state(std::move(state)), sender(std::move(sender)) {}

    TrayState state;
    TrayActionSender sender;

    std::string id() const override;
    std::string title() const override;
    std::string icon_name() const override;
    TrayItemStatus status() const override;
    std::vector<TrayMenuEntry> menu() const override;
    bool watcher_offline(const std::string& reason) override;
};

// The walk over a snapshot's sessions that yields the menu's session entries: first the sessions
// that need attention, then the resumable ones, each pass in snapshot order, 32 in all.
struct TraySessionCursor {
    std::span<const DesktopSession> threads;
    int pass = 0; // 0: attention, 1: resumable, 2: done
    std::size_t index = 0;
    std::size_t taken = 0;
};

std::optional<TraySession> next_tray_session(TraySessionCursor& cursor);
TrayState tray_state(const FetchedSnapshot& fetched);

// The item's answers to the service (called with the service's lock held).
std::string tray_item_id();
std::string tray_title();
std::string tray_icon_name();
TrayItemStatus tray_status(const DesktopTray& tray);
std::vector<TrayMenuEntry> build_tray_menu(const DesktopTray& tray);
// Prints the "no StatusNotifier watcher" line and keeps the service running.
bool tray_watcher_offline(std::string_view reason);

// A fixed entry: picking it offers a copy of `action` to the run loop.
TrayMenuEntry tray_action_item(std::string label, TrayAction action);
// Activation: offer the action to the channel without waiting; dropped when full or closed.
void activate_tray_action(DesktopTray& tray, const TrayAction& action);
void activate_open_session(DesktopTray& tray, const ExactSessionTarget& target);

// What spawn_tray gives the run loop: it reaches the running service without keeping it alive.
// The service itself belongs to the execution context spawn_tray ran on and stops when that
// context shuts down.
class TrayHandle {
public:
    explicit TrayHandle(std::weak_ptr<TrayService> service) : service_(std::move(service)) {}
    // The well-known bus name of the item; empty once the service is gone.
    std::string bus_name() const;

private:
    friend boost::asio::awaitable<Result<void>> update_tray(const TrayHandle& handle, TrayState state);
    std::weak_ptr<TrayService> service_;
};

// Serves `initial` as the tray item on the session bus. On failure prints "tray unavailable
// ({error}); notifications remain active" and gives none; `sender` is then released.
boost::asio::awaitable<std::optional<TrayHandle>> spawn_tray(TrayState initial, TrayActionSender sender);

// Replaces the tray's state whole and waits until the service has signalled the change. Does
// nothing once the service has ended. Fails with the service's error when the refresh failed; the
// service has then ended and released the tray (and with it the sending end of the channel).
boost::asio::awaitable<Result<void>> update_tray(const TrayHandle& handle, TrayState state);

} // namespace korvex
