#pragma once
// A tray item on the D-Bus session bus: a StatusNotifierItem at "/StatusNotifierItem" with a
// dbusmenu menu at "/MenuBar", registered with org.kde.StatusNotifierWatcher.
//
// The service runs its own D-Bus event loop on a thread of its own, so that the caller never waits
// for the bus. It owns the item it serves and keeps it behind one lock: every call into the item
// (its answers, its menu entries' activations, and `update`) runs with that lock held, so a reader
// never sees half of an update.

#include "support/error.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace korvex {

enum class TrayItemStatus { Passive, Active, NeedsAttention };

class TrayItem;

// One entry of the item's flat menu.
struct TrayMenuEntry {
    enum class Kind { Standard, Separator };

    Kind kind = Kind::Standard;
    std::string label; // plain text, shown as it is
    bool enabled = true;
    // Called on the service's thread, with the lock held, when the user picks an enabled entry.
    // It must not wait.
    std::function<void(TrayItem&)> activate;
    // What `activate` does, as a text that two entries share exactly when picking them does the
    // same (the action and its target). When what an enabled entry does changes, the menu gets a
    // new layout with fresh entry ids, so that a click a host sends for the old entry cannot do
    // the new one's thing; a new label alone is only a property change.
    std::string does;
};

// What the service shows. Every call comes from the service's thread with its lock held.
class TrayItem {
public:
    virtual ~TrayItem() = default;

    virtual std::string id() const = 0;
    virtual std::string title() const = 0;
    virtual std::string icon_name() const = 0;
    virtual TrayItemStatus status() const = 0;
    virtual std::vector<TrayMenuEntry> menu() const = 0;
    // No StatusNotifierWatcher took the item (none on the bus, it went away, or it refused).
    // Returning true keeps the service running and waiting for a watcher.
    virtual bool watcher_offline(const std::string& reason) = 0;
};

class TrayService {
public:
    using Started = std::move_only_function<void(Result<void>)>;
    using Refreshed = std::move_only_function<void(Result<void>)>;

    // Starts serving `item` under the bus name "org.kde.StatusNotifierItem-{pid}-{n}" (n counts
    // the items of this process from 1). `started` is called once, from the service's thread (or at
    // once, should not even its wake-up descriptor be had): with success once the item is on the bus
    // and registered with a watcher (or the item accepted that none is there), or with "D-Bus
    // connection error: {detail}" or "failed to register to the StatusNotifierWatcher: {detail}";
    // after a failure the service has ended and released the item.
    static std::shared_ptr<TrayService> start(std::unique_ptr<TrayItem> item, Started started);

    TrayService(const TrayService&) = delete;
    TrayService& operator=(const TrayService&) = delete;
    // Stops the service (see stop).
    ~TrayService();

    // False once the service has ended (its bus connection was lost, it failed to start, the item
    // gave up waiting for a watcher, or it was stopped).
    bool running() const;

    // Runs `change` on the item with the lock held; false (and `change` not run) once the service
    // has ended and released the item.
    bool update(const std::function<void(TrayItem&)>& change);

    // Reads the item's title, icon, status and menu again and signals the changes to the bus.
    // `done` is called once, from the service's thread: with success when that is done, or when the
    // service ended by itself first (nothing left to wait for); with an error when the refresh
    // failed ("D-Bus connection error: {detail}" when a change could not be signalled, "tray item
    // error: {what}" when the item threw), after which the service ends and releases the item.
    // False, and `done` dropped without a call, when the service has already ended.
    bool refresh(Refreshed done);

    // Ends the service: leaves the bus, releases the item and drops pending `started`/`done`
    // callbacks without calling them. Must not be called from the item's own callbacks.
    void stop();

    // The well-known bus name the item takes.
    const std::string& bus_name() const;

    struct Shared; // the state the service's thread and its callers share

private:
    TrayService(std::shared_ptr<Shared> shared, std::thread thread);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace korvex
