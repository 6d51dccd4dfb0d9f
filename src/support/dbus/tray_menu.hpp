#pragma once
// Inside the tray service: the item's flat menu as a com.canonical.dbusmenu object at "/MenuBar".
// It keeps the menu last built from the item, its revision and its entry ids; every handler runs
// on the service's thread with the item's lock held, so a click reaches the entry it was meant for.

#include "support/tray_service_shared.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace korvex {

class TrayMenuObject {
public:
    // Exports the object serving `menu`. Throws sdbus::Error.
    TrayMenuObject(sdbus::IConnection& connection, TrayService::Shared& shared, std::vector<TrayMenuEntry> menu);
    ~TrayMenuObject();
    TrayMenuObject(const TrayMenuObject&) = delete;
    TrayMenuObject& operator=(const TrayMenuObject&) = delete;

    // Takes the item's menu anew and works out what to tell hosts. Call with the lock held.
    void take(std::vector<TrayMenuEntry> menu);
    // Tells hosts what `take` found: a new layout, or the entries whose label or enabled state
    // changed. Call without the lock; throws sdbus::Error.
    void signal_changes();
    // Drops the entries (their activations) before the item goes. Call with the lock held.
    void clear() { menu_.clear(); }

private:
    using Properties = std::map<std::string, sdbus::Variant>;

    void export_interface();
    bool known_id(std::int32_t id) const;
    std::int32_t entry_id(std::size_t index) const;
    const TrayMenuEntry& entry_of(std::int32_t id) const;
    Properties properties_of(std::int32_t id, const std::vector<std::string>& names) const;
    bool handle_event(std::int32_t id, const std::string& event_id);
    void collect_changed_entries(const std::vector<TrayMenuEntry>& old_menu);

    TrayService::Shared& shared_;
    std::unique_ptr<sdbus::IObject> object_;
    std::vector<TrayMenuEntry> menu_; // as last built; entry i has the id first_id_ + i
    std::uint32_t revision_ = 1;
    // Each new layout gets ids never used by the one before, so that a click a host sends for an
    // entry it still shows from the old layout cannot carry out whatever now stands in its place.
    std::int32_t first_id_ = 1;
    // Found by `take`, told by `signal_changes`.
    bool layout_changed_ = false;
    std::vector<sdbus::Struct<std::int32_t, Properties>> changed_entries_;
};

} // namespace korvex
