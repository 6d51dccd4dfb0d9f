#pragma once
// Inside the tray service: the StatusNotifierItem object at "/StatusNotifierItem", a menu-only
// item whose properties read the served item live and whose change signals follow `show`.

#include "support/tray_service_shared.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>

namespace korvex {

// What a host shows of the item besides its menu.
struct TrayItemLook {
    std::string title;
    std::string icon_name;
    TrayItemStatus status = TrayItemStatus::Active;

    bool operator==(const TrayItemLook&) const = default;
};

// Reads the look with the lock held.
TrayItemLook look_of(const TrayItem& item);

class StatusNotifierItemObject {
public:
    // Exports the object; `shown` is what hosts see first. Throws sdbus::Error.
    StatusNotifierItemObject(sdbus::IConnection& connection, TrayService::Shared& shared, TrayItemLook shown);
    ~StatusNotifierItemObject();
    StatusNotifierItemObject(const StatusNotifierItemObject&) = delete;
    StatusNotifierItemObject& operator=(const StatusNotifierItemObject&) = delete;

    // Signals what changed since the look last shown. Call without the lock; throws sdbus::Error.
    void show(const TrayItemLook& now);

private:
    TrayService::Shared& shared_;
    std::unique_ptr<sdbus::IObject> object_;
    TrayItemLook shown_;
};

} // namespace korvex
