/*
 * Exports a flat com.canonical.dbusmenu menu on the tray's bus connection and answers hosts'
 * layout, property and event calls from the entries it holds. The root has id 0 and each entry has
 * id first_id_ plus its index. take, which the server thread calls with shared_.lock held, swaps
 * in new entries and decides between a new layout (a new revision and a new id range) and
 * per-entry label or enabled changes. signal_changes then tells hosts which of the two happened.
 * Every bus method takes shared_.lock before it reads the entries.
 */
#include "support/dbus/tray_menu.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <tuple>
#include <utility>

namespace korvex {

namespace {

const std::string MENU_INTERFACE = "com.canonical.dbusmenu";
const std::string INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";

using Properties = std::map<std::string, sdbus::Variant>;
using MenuNode = sdbus::Struct<std::int32_t, Properties, std::vector<sdbus::Variant>>;
using MenuEvent = sdbus::Struct<std::int32_t, std::string, sdbus::Variant, std::uint32_t>;
using EntryProperties = sdbus::Struct<std::int32_t, Properties>;
using RemovedProperties = sdbus::Struct<std::int32_t, std::vector<std::string>>;

// dbusmenu reads "_" as an access-key marker; doubled, it shows as itself.
std::string menu_label(const std::string& label)
{
    // Each underscore is doubled, so "a_b" becomes "a__b"; other characters are copied unchanged.
    std::string escaped;
    escaped.reserve(label.size());
    for (char c : label) {
        if (c == '_') {
            escaped += '_';
        }
        escaped += c;
    }
    return escaped;
}

// What a click on the entry does; nothing for separators and greyed entries.
std::string click_does(const TrayMenuEntry& entry)
{
    // Separators and disabled entries give an empty string, so a change between two such entries
    // does not count as a layout change in take.
    return entry.kind == TrayMenuEntry::Kind::Standard && entry.enabled ? entry.does : std::string();
}

bool wanted(const std::vector<std::string>& names, const std::string& name)
{
    // An empty name list means every property is wanted, as GetLayout and GetGroupProperties
    // callers send it.
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// The properties of one menu entry as hosts read them; defaults are left out.
Properties entry_properties(const TrayMenuEntry& entry, const std::vector<std::string>& names)
{
    Properties properties;
    // A separator carries only its type; label and enabled are never reported for it.
    if (entry.kind == TrayMenuEntry::Kind::Separator) {
        if (wanted(names, "type")) {
            properties["type"] = sdbus::Variant(std::string("separator"));
        }
        return properties;
    }
    if (wanted(names, "label")) {
        properties["label"] = sdbus::Variant(menu_label(entry.label));
    }
    // enabled is written only when false, since hosts take true as the default.
    if (!entry.enabled && wanted(names, "enabled")) {
        properties["enabled"] = sdbus::Variant(false);
    }
    return properties;
}

Properties root_properties(const std::vector<std::string>& names)
{
    Properties properties;
    if (wanted(names, "children-display")) {
        properties["children-display"] = sdbus::Variant(std::string("submenu"));
    }
    return properties;
}

sdbus::Error unknown_item(std::int32_t id)
{
    // Reported to the caller as an org.freedesktop.DBus.Error.InvalidArgs error naming the id.
    return sdbus::Error(INVALID_ARGS, "unknown menu item " + std::to_string(id));
}

} // namespace

TrayMenuObject::TrayMenuObject(sdbus::IConnection& connection, TrayService::Shared& shared, std::vector<TrayMenuEntry> menu)
    : shared_(shared), object_(sdbus::createObject(connection, TRAY_MENU_PATH)), menu_(std::move(menu))
{
    // Every property, method and signal is registered before finishRegistration, so the object is
    // complete when the constructor returns.
    export_interface();
}

TrayMenuObject::~TrayMenuObject() = default;

void TrayMenuObject::export_interface()
{
    auto& object = *object_;
    const auto& in = MENU_INTERFACE;
    // Fixed getters: these values never change, so no property-change signal is ever needed for
    // them.
    object.registerProperty("Version").onInterface(in).withGetter([] { return std::uint32_t{3}; });
    object.registerProperty("TextDirection").onInterface(in).withGetter([] { return std::string("ltr"); });
    object.registerProperty("Status").onInterface(in).withGetter([] { return std::string("normal"); });
    object.registerProperty("IconThemePath").onInterface(in).withGetter([] { return std::vector<std::string>(); });

    object.registerMethod("GetLayout")
        .onInterface(in)
        .withInputParamNames("parentId", "recursionDepth", "propertyNames")
        .withOutputParamNames("revision", "layout")
        .implementedAs([this](std::int32_t parent, std::int32_t depth, const std::vector<std::string>& names) {
            const std::scoped_lock guard(shared_.lock);
            // Throwing sdbus::Error from a handler sends that error back as the method's reply.
            if (!known_id(parent)) {
                throw unknown_item(parent);
            }
            std::vector<sdbus::Variant> children;
            // The menu is flat: only the root has children.
            if (parent == 0 && depth != 0) {
                children.reserve(menu_.size());
                for (std::size_t i = 0; i < menu_.size(); ++i) {
                    children.emplace_back(
                        MenuNode(entry_id(i), entry_properties(menu_[i], names), std::vector<sdbus::Variant>()));
                }
            }
            // The revision lets a host match this layout against the one announced by
            // LayoutUpdated.
            return std::tuple(revision_, MenuNode(parent, properties_of(parent, names), std::move(children)));
        });

    object.registerMethod("GetGroupProperties")
        .onInterface(in)
        .withInputParamNames("ids", "propertyNames")
        .withOutputParamNames("properties")
        .implementedAs([this](std::vector<std::int32_t> ids, const std::vector<std::string>& names) {
            const std::scoped_lock guard(shared_.lock);
            // An empty id list means every node: the root followed by each entry.
            if (ids.empty()) {
                ids.push_back(0);
                for (std::size_t i = 0; i < menu_.size(); ++i) {
                    ids.push_back(entry_id(i));
                }
            }
            std::vector<EntryProperties> result;
            for (std::int32_t id : ids) {
                // Unknown ids are skipped rather than failing the whole call, unlike GetProperty.
                if (known_id(id)) {
                    result.emplace_back(id, properties_of(id, names));
                }
            }
            return result;
        });

    object.registerMethod("GetProperty")
        .onInterface(in)
        .withInputParamNames("id", "name")
        .withOutputParamNames("value")
        .implementedAs([this](std::int32_t id, const std::string& name) {
            const std::scoped_lock guard(shared_.lock);
            if (!known_id(id)) {
                throw unknown_item(id);
            }
            // Only the asked name is built; a property left out at its default, such as enabled on
            // an enabled entry, is reported as missing.
            Properties properties = properties_of(id, {name});
            const auto found = properties.find(name);
            if (found == properties.end()) {
                throw sdbus::Error(INVALID_ARGS, "menu item " + std::to_string(id) + " has no property " + name);
            }
            return found->second;
        });

    // The event's data and timestamp are not needed.
    object.registerMethod("Event")
        .onInterface(in)
        .withInputParamNames("id", "eventId", "data", "timestamp")
        .implementedAs([this](std::int32_t id, const std::string& event_id, const sdbus::Variant&, std::uint32_t) {
            const std::scoped_lock guard(shared_.lock);
            // Event fails for an unknown id, while EventGroup below reports such ids in its
            // result.
            if (!handle_event(id, event_id)) {
                throw unknown_item(id);
            }
        });

    object.registerMethod("EventGroup")
        .onInterface(in)
        .withInputParamNames("events")
        .withOutputParamNames("idErrors")
        .implementedAs([this](const std::vector<MenuEvent>& events) {
            std::vector<std::int32_t> unknown;
            const std::scoped_lock guard(shared_.lock);
            for (const auto& event : events) {
                // Each event runs under the same lock, so all of them see one menu.
                if (!handle_event(std::get<0>(event), std::get<1>(event))) {
                    unknown.push_back(std::get<0>(event));
                }
            }
            return unknown;
        });

    object.registerMethod("AboutToShow")
        .onInterface(in)
        .withInputParamNames("id")
        .withOutputParamNames("needUpdate")
        .implementedAs([](std::int32_t) {
            return false; // the menu is always current
        });

    object.registerMethod("AboutToShowGroup")
        .onInterface(in)
        .withInputParamNames("ids")
        .withOutputParamNames("updatesNeeded", "idErrors")
        .implementedAs([this](const std::vector<std::int32_t>& ids) {
            // No update is ever asked for; only ids outside the current layout are returned as
            // errors.
            std::vector<std::int32_t> unknown;
            const std::scoped_lock guard(shared_.lock);
            for (std::int32_t id : ids) {
                if (!known_id(id)) {
                    unknown.push_back(id);
                }
            }
            return std::tuple(std::vector<std::int32_t>(), unknown);
        });

    object.registerSignal("ItemsPropertiesUpdated")
        .onInterface(in)
        .withParameters<std::vector<EntryProperties>, std::vector<RemovedProperties>>("updatedProps", "removedProps");
    object.registerSignal("LayoutUpdated").onInterface(in).withParameters<std::uint32_t, std::int32_t>("revision", "parent");
    object.registerSignal("ItemActivationRequested")
        .onInterface(in)
        .withParameters<std::int32_t, std::uint32_t>("id", "timestamp");
    // Signals are only declared here; signal_changes emits them.
    object.finishRegistration();
}

// Valid ids: 0 (the root) and those of the current layout's entries.
bool TrayMenuObject::known_id(std::int32_t id) const
{
    // With first_id_ 5 and three entries, ids 5, 6 and 7 are known and 8 is not; the id >=
    // first_id_ test keeps the subtraction from going negative.
    return id == 0 || (id >= first_id_ && static_cast<std::size_t>(id - first_id_) < menu_.size());
}

std::int32_t TrayMenuObject::entry_id(std::size_t index) const
{
    return first_id_ + static_cast<std::int32_t>(index);
}

const TrayMenuEntry& TrayMenuObject::entry_of(std::int32_t id) const
{
    // The caller must pass a known id other than 0.
    return menu_[static_cast<std::size_t>(id - first_id_)];
}

TrayMenuObject::Properties TrayMenuObject::properties_of(std::int32_t id, const std::vector<std::string>& names) const
{
    return id == 0 ? root_properties(names) : entry_properties(entry_of(id), names);
}

// Carries out one event; false for an unknown id.
bool TrayMenuObject::handle_event(std::int32_t id, const std::string& event_id)
{
    if (!known_id(id)) {
        return false;
    }
    // The root and events other than "clicked", on any known id, are accepted without effect.
    if (id == 0 || event_id != "clicked") {
        return true; // "opened", "closed", "hovered": nothing to do
    }
    // Copied, so an activation that changes the item cannot pull the entry from under us.
    const TrayMenuEntry entry = entry_of(id);
    if (entry.kind == TrayMenuEntry::Kind::Standard && entry.enabled && entry.activate) {
        // Runs with shared_.lock held, taken by the Event or EventGroup handler.
        entry.activate(*shared_.item);
    }
    return true;
}

void TrayMenuObject::take(std::vector<TrayMenuEntry> menu)
{
    // The old entries are kept to compare against and to build the per-entry changes.
    const std::vector<TrayMenuEntry> old_menu = std::exchange(menu_, std::move(menu));
    // An entry that now does something else (another action, another target, or something where
    // there was nothing) makes a new layout; its label does not count.
    layout_changed_ = old_menu.size() != menu_.size();
    for (std::size_t i = 0; !layout_changed_ && i < old_menu.size(); ++i) {
        layout_changed_ = old_menu[i].kind != menu_[i].kind || click_does(old_menu[i]) != click_does(menu_[i]);
    }
    if (layout_changed_) {
        ++revision_;
        // first_id_ moves past the old layout's ids, so a click sent for the old layout no longer
        // matches an entry: with first_id_ 1 and three old entries, the new entries start at 4.
        const auto used = static_cast<std::int32_t>(old_menu.size());
        // Near the top of int32 the range starts over at 1 instead of overflowing.
        first_id_ = first_id_ > std::numeric_limits<std::int32_t>::max() - 2 * (used + 1) ? 1 : first_id_ + used;
        // A layout change makes hosts reread everything, so per-entry changes are dropped.
        changed_entries_.clear();
    } else {
        collect_changed_entries(old_menu);
    }
}

// Entries whose label or enabled state changed while the layout stayed.
void TrayMenuObject::collect_changed_entries(const std::vector<TrayMenuEntry>& old_menu)
{
    // menu_ and old_menu have the same size here, since a size change counts as a layout change.
    changed_entries_.clear();
    for (std::size_t i = 0; i < old_menu.size(); ++i) {
        const TrayMenuEntry& now = menu_[i];
        // Separators have neither label nor enabled to report.
        if (now.kind != TrayMenuEntry::Kind::Standard) {
            continue;
        }
        Properties properties;
        if (now.label != old_menu[i].label) {
            properties["label"] = sdbus::Variant(menu_label(now.label));
        }
        if (now.enabled != old_menu[i].enabled) {
            properties["enabled"] = sdbus::Variant(now.enabled);
        }
        if (!properties.empty()) {
            changed_entries_.emplace_back(entry_id(i), std::move(properties));
        }
    }
}

void TrayMenuObject::signal_changes()
{
    std::uint32_t revision = 0;
    std::vector<EntryProperties> changed;
    bool layout_changed = false;
    {
        // The pending changes are taken and reset under the lock, and the signal is emitted after
        // the lock is released.
        const std::scoped_lock guard(shared_.lock);
        layout_changed = std::exchange(layout_changed_, false);
        revision = revision_;
        changed = std::exchange(changed_entries_, {});
    }
    // A layout change supersedes property updates, and when neither happened nothing is emitted.
    if (layout_changed) {
        object_->emitSignal("LayoutUpdated").onInterface(MENU_INTERFACE).withArguments(revision, std::int32_t{0});
    } else if (!changed.empty()) {
        object_->emitSignal("ItemsPropertiesUpdated")
            .onInterface(MENU_INTERFACE)
            .withArguments(changed, std::vector<RemovedProperties>());
    }
}

} // namespace korvex
