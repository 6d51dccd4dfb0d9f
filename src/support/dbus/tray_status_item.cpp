/*
 * Exports the tray item as a StatusNotifierItem object at TRAY_ITEM_PATH and sends its change
 * signals. Fixed properties are captured when they are registered. Id, Title, Status and IconName
 * are read from the shared item, under its lock, on every host read. show compares a new look with
 * the one last shown, emits a signal for each changed field and one PropertiesChanged naming them
 * all, then keeps the new look.
 */
#include "support/dbus/tray_status_item.hpp"

#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace korvex {

namespace {

const std::string ITEM_INTERFACE = "org.kde.StatusNotifierItem";

using Pixmaps = std::vector<sdbus::Struct<std::int32_t, std::int32_t, std::vector<std::uint8_t>>>;
using ToolTip = sdbus::Struct<std::string, Pixmaps, std::string, std::string>;

// Maps the status to the protocol's text; a value outside the three enumerators falls through to
// "Active".
std::string status_text(TrayItemStatus status)
{
    switch (status) {
    case TrayItemStatus::Passive: return "Passive";
    case TrayItemStatus::Active: return "Active";
    case TrayItemStatus::NeedsAttention: return "NeedsAttention";
    }
    return "Active";
}

} // namespace

TrayItemLook look_of(const TrayItem& item)
{
    return TrayItemLook{.title = item.title(), .icon_name = item.icon_name(), .status = item.status()};
}

StatusNotifierItemObject::StatusNotifierItemObject(sdbus::IConnection& connection, TrayService::Shared& shared,
                                                   TrayItemLook shown)
    : shared_(shared), object_(sdbus::createObject(connection, TRAY_ITEM_PATH)), shown_(std::move(shown))
{
    auto& object = *object_;
    const auto& in = ITEM_INTERFACE;
    // Read live, with the lock held.
    const auto live = [this](auto read) {
        return [this, read] {
            const std::scoped_lock guard(shared_.lock);
            return read(*shared_.item);
        };
    };
    // The value is copied into the getter, which returns that same value on every read.
    const auto constant = [&](const std::string& name, auto value) {
        object.registerProperty(name).onInterface(in).withGetter([value] { return value; });
    };
    constant("Category", std::string("ApplicationStatus"));
    object.registerProperty("Id").onInterface(in).withGetter(live([](const TrayItem& item) { return item.id(); }));
    object.registerProperty("Title").onInterface(in).withGetter(live([](const TrayItem& item) { return item.title(); }));
    object.registerProperty("Status").onInterface(in).withGetter(
        live([](const TrayItem& item) { return status_text(item.status()); }));
    constant("WindowId", std::int32_t{0});
    constant("IconThemePath", std::string());
    object.registerProperty("IconName").onInterface(in).withGetter(live([](const TrayItem& item) { return item.icon_name(); }));
    constant("IconPixmap", Pixmaps());
    constant("OverlayIconName", std::string());
    constant("OverlayIconPixmap", Pixmaps());
    constant("AttentionIconName", std::string());
    constant("AttentionIconPixmap", Pixmaps());
    constant("AttentionMovieName", std::string());
    constant("ToolTip", ToolTip(std::string(), Pixmaps(), std::string(), std::string()));
    // With ItemIsMenu set, the item offers only its menu, the object at TRAY_MENU_PATH named by
    // Menu.
    constant("ItemIsMenu", true);
    constant("Menu", sdbus::ObjectPath(TRAY_MENU_PATH));
    // The item is menu-only: clicks, scrolls and context-menu requests do nothing.
    for (const char* method : {"ContextMenu", "Activate", "SecondaryActivate"}) {
        object.registerMethod(method).onInterface(in).withInputParamNames("x", "y").implementedAs(
            [](std::int32_t, std::int32_t) {});
    }
    object.registerMethod("Scroll")
        .onInterface(in)
        .withInputParamNames("delta", "orientation")
        .implementedAs([](std::int32_t, const std::string&) {});
    for (const char* signal : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
        object.registerSignal(signal).onInterface(in);
    }
    object.registerSignal("NewStatus").onInterface(in).withParameters<std::string>("status");
    // Nothing is exported until this call, so every property, method and signal must be registered
    // before it.
    object.finishRegistration();
}

StatusNotifierItemObject::~StatusNotifierItemObject() = default;

void StatusNotifierItemObject::show(const TrayItemLook& now)
{
    std::vector<std::string> changed;
    // Example: if only the title differs, NewTitle goes out and changed holds just "Title"; if no
    // field differs, no signal is sent at all.
    if (now.title != shown_.title) {
        object_->emitSignal("NewTitle").onInterface(ITEM_INTERFACE);
        changed.push_back("Title");
    }
    if (now.icon_name != shown_.icon_name) {
        object_->emitSignal("NewIcon").onInterface(ITEM_INTERFACE);
        changed.push_back("IconName");
    }
    if (now.status != shown_.status) {
        // Unlike the other change signals, NewStatus carries the new status text as its argument.
        object_->emitSignal("NewStatus").onInterface(ITEM_INTERFACE).withArguments(status_text(now.status));
        changed.push_back("Status");
    }
    // An emit that throws above leaves shown_ at the old look, so the next show signals those
    // changes again.
    shown_ = now;
    if (!changed.empty()) {
        // Only names are passed here; the values sent are read through the registered getters, and
        // the live ones take shared_.lock.
        object_->emitPropertiesChangedSignal(ITEM_INTERFACE, changed);
    }
}

} // namespace korvex
