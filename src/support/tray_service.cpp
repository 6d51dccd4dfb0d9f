#include "support/tray_service.hpp"

#include "support/unique_fd.hpp"

#include <sdbus-c++/sdbus-c++.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <deque>
#include <map>
#include <limits>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace korvex {

namespace {

const std::string ITEM_PATH = "/StatusNotifierItem";
const std::string MENU_PATH = "/MenuBar";
const std::string ITEM_INTERFACE = "org.kde.StatusNotifierItem";
const std::string MENU_INTERFACE = "com.canonical.dbusmenu";
const std::string WATCHER_NAME = "org.kde.StatusNotifierWatcher";
const std::string WATCHER_PATH = "/StatusNotifierWatcher";
const std::string WATCHER_INTERFACE = "org.kde.StatusNotifierWatcher";
const std::string INVALID_ARGS = "org.freedesktop.DBus.Error.InvalidArgs";

using Pixmaps = std::vector<sdbus::Struct<int32_t, int32_t, std::vector<uint8_t>>>;
using ToolTip = sdbus::Struct<std::string, Pixmaps, std::string, std::string>;
using Properties = std::map<std::string, sdbus::Variant>;
using MenuNode = sdbus::Struct<int32_t, Properties, std::vector<sdbus::Variant>>;

std::atomic<unsigned> item_counter{0};

std::string status_text(TrayItemStatus status)
{
    switch (status) {
    case TrayItemStatus::Passive:
        return "Passive";
    case TrayItemStatus::Active:
        return "Active";
    case TrayItemStatus::NeedsAttention:
        return "NeedsAttention";
    }
    return "Active";
}

// dbusmenu reads "_" as an access-key marker; doubled, it shows as itself.
std::string menu_label(const std::string& label)
{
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
    return entry.kind == TrayMenuEntry::Kind::Standard && entry.enabled ? entry.does : std::string();
}

bool wanted(const std::vector<std::string>& names, const std::string& name)
{
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// The properties of one menu entry as hosts read them; defaults are left out.
Properties entry_properties(const TrayMenuEntry& entry, const std::vector<std::string>& names)
{
    Properties properties;
    if (entry.kind == TrayMenuEntry::Kind::Separator) {
        if (wanted(names, "type")) {
            properties["type"] = sdbus::Variant(std::string("separator"));
        }
        return properties;
    }
    if (wanted(names, "label")) {
        properties["label"] = sdbus::Variant(menu_label(entry.label));
    }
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

} // namespace

struct TrayService::Shared {
    std::string bus_name;
    UniqueFd wake_fd;

    // The item and what was last served from it.
    mutable std::mutex lock;
    std::unique_ptr<TrayItem> item;
    std::vector<TrayMenuEntry> menu; // as last built; entry i has the id first_id + i
    uint32_t revision = 1;
    // Each new layout gets ids never used by the one before, so that a click a host sends for an
    // entry it still shows from the old layout cannot carry out whatever now stands in its place.
    int32_t first_id = 1;

    // Requests to the service's thread.
    mutable std::mutex requests_lock;
    bool ended = false;
    bool stop_requested = false;
    Started started;
    std::deque<Refreshed> refreshes;

    void wake() const
    {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(wake_fd.get(), &one, sizeof one);
    }
};

namespace {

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
        {
            const std::scoped_lock guard(shared_.lock);
            title_ = shared_.item->title();
            icon_name_ = shared_.item->icon_name();
            status_ = shared_.item->status();
            shared_.menu = shared_.item->menu();
        }
        export_item();
        export_menu();
        // Subscribed before the first registration, so a watcher that appears meanwhile is seen.
        watcher_match_ = connection_->addMatch(
            "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
            "member='NameOwnerChanged',arg0='" + WATCHER_NAME + "'",
            [this](sdbus::Message& signal) { on_watcher_owner_changed(signal); });
        watcher_ = sdbus::createProxy(*connection_, WATCHER_NAME, WATCHER_PATH);
    }

    template <class Read>
    void property(sdbus::IObject& object, const std::string& interface, const std::string& name,
                  const std::string& signature, Read read)
    {
        object.registerProperty(interface, name, signature,
                                [read = std::move(read)](sdbus::PropertyGetReply& reply) { reply << read(); });
    }

    template <class Value>
    void constant(sdbus::IObject& object, const std::string& interface, const std::string& name,
                  const std::string& signature, Value value)
    {
        property(object, interface, name, signature, [value = std::move(value)] { return value; });
    }

    // Reads the item with the lock held.
    template <class Read>
    auto locked(Read read) const
    {
        const std::scoped_lock guard(shared_.lock);
        return read(*shared_.item);
    }

    void export_item()
    {
        item_object_ = sdbus::createObject(*connection_, ITEM_PATH);
        auto& object = *item_object_;
        const auto& in = ITEM_INTERFACE;
        constant(object, in, "Category", "s", std::string("ApplicationStatus"));
        property(object, in, "Id", "s", [this] { return locked([](TrayItem& item) { return item.id(); }); });
        property(object, in, "Title", "s", [this] { return locked([](TrayItem& item) { return item.title(); }); });
        property(object, in, "Status", "s",
                 [this] { return locked([](TrayItem& item) { return status_text(item.status()); }); });
        constant(object, in, "WindowId", "i", int32_t{0});
        constant(object, in, "IconThemePath", "s", std::string());
        property(object, in, "IconName", "s",
                 [this] { return locked([](TrayItem& item) { return item.icon_name(); }); });
        constant(object, in, "IconPixmap", "a(iiay)", Pixmaps());
        constant(object, in, "OverlayIconName", "s", std::string());
        constant(object, in, "OverlayIconPixmap", "a(iiay)", Pixmaps());
        constant(object, in, "AttentionIconName", "s", std::string());
        constant(object, in, "AttentionIconPixmap", "a(iiay)", Pixmaps());
        constant(object, in, "AttentionMovieName", "s", std::string());
        constant(object, in, "ToolTip", "(sa(iiay)ss)", ToolTip(std::string(), Pixmaps(), std::string(), std::string()));
        constant(object, in, "ItemIsMenu", "b", true);
        constant(object, in, "Menu", "o", sdbus::ObjectPath(MENU_PATH));
        // The item is menu-only: clicks, scrolls and context-menu requests do nothing.
        for (const char* method : {"ContextMenu", "Activate", "SecondaryActivate"}) {
            object.registerMethod(in, method, "ii", "", [](sdbus::MethodCall call) { call.createReply().send(); });
        }
        object.registerMethod(in, "Scroll", "is", "", [](sdbus::MethodCall call) { call.createReply().send(); });
        for (const char* signal : {"NewTitle", "NewIcon", "NewAttentionIcon", "NewOverlayIcon", "NewToolTip"}) {
            object.registerSignal(in, signal, "");
        }
        object.registerSignal(in, "NewStatus", "s");
        object.finishRegistration();
    }

    void export_menu()
    {
        menu_object_ = sdbus::createObject(*connection_, MENU_PATH);
        auto& object = *menu_object_;
        const auto& in = MENU_INTERFACE;
        constant(object, in, "Version", "u", uint32_t{3});
        constant(object, in, "TextDirection", "s", std::string("ltr"));
        constant(object, in, "Status", "s", std::string("normal"));
        constant(object, in, "IconThemePath", "as", std::vector<std::string>());
        object.registerMethod(in, "GetLayout", "iias", "u(ia{sv}av)", [this](sdbus::MethodCall call) { get_layout(call); });
        object.registerMethod(in, "GetGroupProperties", "aias", "a(ia{sv})",
                              [this](sdbus::MethodCall call) { get_group_properties(call); });
        object.registerMethod(in, "GetProperty", "is", "v", [this](sdbus::MethodCall call) { get_property(call); });
        object.registerMethod(in, "Event", "isvu", "", [this](sdbus::MethodCall call) { event(call); });
        object.registerMethod(in, "EventGroup", "a(isvu)", "ai", [this](sdbus::MethodCall call) { event_group(call); });
        object.registerMethod(in, "AboutToShow", "i", "b", [this](sdbus::MethodCall call) { about_to_show(call); });
        object.registerMethod(in, "AboutToShowGroup", "ai", "aiai",
                              [this](sdbus::MethodCall call) { about_to_show_group(call); });
        object.registerSignal(in, "ItemsPropertiesUpdated", "a(ia{sv})a(ias)");
        object.registerSignal(in, "LayoutUpdated", "ui");
        object.registerSignal(in, "ItemActivationRequested", "iu");
        object.finishRegistration();
    }

    // Valid ids: 0 (the root) and those of the current layout's entries. Call with the lock held.
    bool known_id(int32_t id) const
    {
        return id == 0 || (id >= shared_.first_id && static_cast<std::size_t>(id - shared_.first_id) < shared_.menu.size());
    }

    int32_t entry_id(std::size_t index) const { return shared_.first_id + static_cast<int32_t>(index); }

    const TrayMenuEntry& entry_of(int32_t id) const { return shared_.menu[static_cast<std::size_t>(id - shared_.first_id)]; }

    Properties properties_of(int32_t id, const std::vector<std::string>& names) const
    {
        return id == 0 ? root_properties(names) : entry_properties(entry_of(id), names);
    }

    void get_layout(sdbus::MethodCall& call)
    {
        int32_t parent = 0;
        int32_t depth = 0;
        std::vector<std::string> names;
        call >> parent >> depth >> names;
        const std::scoped_lock guard(shared_.lock);
        if (!known_id(parent)) {
            throw sdbus::Error(INVALID_ARGS, "unknown menu item " + std::to_string(parent));
        }
        std::vector<sdbus::Variant> children;
        // The menu is flat: only the root has children.
        if (parent == 0 && depth != 0) {
            children.reserve(shared_.menu.size());
            for (std::size_t i = 0; i < shared_.menu.size(); ++i) {
                children.emplace_back(MenuNode(entry_id(i), entry_properties(shared_.menu[i], names),
                                               std::vector<sdbus::Variant>()));
            }
        }
        auto reply = call.createReply();
        reply << shared_.revision << MenuNode(parent, properties_of(parent, names), std::move(children));
        reply.send();
    }

    void get_group_properties(sdbus::MethodCall& call)
    {
        std::vector<int32_t> ids;
        std::vector<std::string> names;
        call >> ids >> names;
        const std::scoped_lock guard(shared_.lock);
        if (ids.empty()) {
            ids.push_back(0);
            for (std::size_t i = 0; i < shared_.menu.size(); ++i) {
                ids.push_back(entry_id(i));
            }
        }
        std::vector<sdbus::Struct<int32_t, Properties>> result;
        for (int32_t id : ids) {
            if (known_id(id)) {
                result.emplace_back(id, properties_of(id, names));
            }
        }
        auto reply = call.createReply();
        reply << result;
        reply.send();
    }

    void get_property(sdbus::MethodCall& call)
    {
        int32_t id = 0;
        std::string name;
        call >> id >> name;
        const std::scoped_lock guard(shared_.lock);
        if (!known_id(id)) {
            throw sdbus::Error(INVALID_ARGS, "unknown menu item " + std::to_string(id));
        }
        Properties properties = properties_of(id, {name});
        const auto found = properties.find(name);
        if (found == properties.end()) {
            throw sdbus::Error(INVALID_ARGS, "menu item " + std::to_string(id) + " has no property " + name);
        }
        auto reply = call.createReply();
        reply << found->second;
        reply.send();
    }

    // Carries out one event; false for an unknown id. Call with the lock held.
    bool handle_event(int32_t id, const std::string& event_id)
    {
        if (!known_id(id)) {
            return false;
        }
        if (id == 0 || event_id != "clicked") {
            return true; // "opened", "closed", "hovered": nothing to do
        }
        // Copied, so an activation that changes the item cannot pull the entry from under us.
        const TrayMenuEntry entry = entry_of(id);
        if (entry.kind == TrayMenuEntry::Kind::Standard && entry.enabled && entry.activate) {
            entry.activate(*shared_.item);
        }
        return true;
    }

    void event(sdbus::MethodCall& call)
    {
        int32_t id = 0;
        std::string event_id;
        call >> id >> event_id; // the data and timestamp are not needed
        {
            const std::scoped_lock guard(shared_.lock);
            if (!handle_event(id, event_id)) {
                throw sdbus::Error(INVALID_ARGS, "unknown menu item " + std::to_string(id));
            }
        }
        call.createReply().send();
    }

    void event_group(sdbus::MethodCall& call)
    {
        std::vector<sdbus::Struct<int32_t, std::string, sdbus::Variant, uint32_t>> events;
        call >> events;
        std::vector<int32_t> unknown;
        {
            const std::scoped_lock guard(shared_.lock);
            for (const auto& item : events) {
                if (!handle_event(std::get<0>(item), std::get<1>(item))) {
                    unknown.push_back(std::get<0>(item));
                }
            }
        }
        auto reply = call.createReply();
        reply << unknown;
        reply.send();
    }

    void about_to_show(sdbus::MethodCall& call)
    {
        auto reply = call.createReply();
        reply << false; // the menu is always current
        reply.send();
    }

    void about_to_show_group(sdbus::MethodCall& call)
    {
        std::vector<int32_t> ids;
        call >> ids;
        std::vector<int32_t> unknown;
        {
            const std::scoped_lock guard(shared_.lock);
            for (int32_t id : ids) {
                if (!known_id(id)) {
                    unknown.push_back(id);
                }
            }
        }
        auto reply = call.createReply();
        reply << std::vector<int32_t>() << unknown;
        reply.send();
    }

    void register_with_watcher()
    {
        retry_at_.reset();
        auto call = watcher_->createMethodCall(WATCHER_INTERFACE, "RegisterStatusNotifierItem");
        call << shared_.bus_name;
        // Only the answer to the latest attempt counts.
        watcher_->callMethod(call, [this, attempt = ++registration_](sdbus::MethodReply&, const sdbus::Error* error) {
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
        std::string name;
        std::string old_owner;
        std::string new_owner;
        signal >> name >> old_owner >> new_owner;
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
        std::string title;
        std::string icon_name;
        TrayItemStatus status{};
        std::vector<TrayMenuEntry> old_menu;
        bool layout_changed = false;
        uint32_t revision = 0;
        {
            const std::scoped_lock guard(shared_.lock);
            title = shared_.item->title();
            icon_name = shared_.item->icon_name();
            status = shared_.item->status();
            old_menu = std::exchange(shared_.menu, shared_.item->menu());
            // An entry that now does something else (another action, another target, or something
            // where there was nothing) makes a new layout; its label does not count.
            layout_changed = old_menu.size() != shared_.menu.size();
            for (std::size_t i = 0; !layout_changed && i < old_menu.size(); ++i) {
                layout_changed = old_menu[i].kind != shared_.menu[i].kind ||
                                 click_does(old_menu[i]) != click_does(shared_.menu[i]);
            }
            if (layout_changed) {
                ++shared_.revision;
                const auto used = static_cast<int32_t>(old_menu.size());
                shared_.first_id = shared_.first_id > std::numeric_limits<int32_t>::max() - 2 * (used + 1)
                                       ? 1
                                       : shared_.first_id + used;
            } else {
                collect_changed_entries(old_menu);
            }
            revision = shared_.revision;
        }
        std::vector<std::string> changed;
        if (title != title_) {
            title_ = title;
            emit(*item_object_, ITEM_INTERFACE, "NewTitle");
            changed.push_back("Title");
        }
        if (icon_name != icon_name_) {
            icon_name_ = icon_name;
            emit(*item_object_, ITEM_INTERFACE, "NewIcon");
            changed.push_back("IconName");
        }
        if (status != status_) {
            status_ = status;
            emit(*item_object_, ITEM_INTERFACE, "NewStatus", status_text(status));
            changed.push_back("Status");
        }
        if (!changed.empty()) {
            item_object_->emitPropertiesChangedSignal(ITEM_INTERFACE, changed);
        }
        if (layout_changed) {
            emit(*menu_object_, MENU_INTERFACE, "LayoutUpdated", revision, int32_t{0});
        } else if (!changed_entries_.empty()) {
            emit(*menu_object_, MENU_INTERFACE, "ItemsPropertiesUpdated", std::exchange(changed_entries_, {}),
                 std::vector<sdbus::Struct<int32_t, std::vector<std::string>>>());
        }
    }

    // Entries whose label or enabled state changed while the layout stayed. Lock held.
    void collect_changed_entries(const std::vector<TrayMenuEntry>& old_menu)
    {
        changed_entries_.clear();
        for (std::size_t i = 0; i < old_menu.size(); ++i) {
            const TrayMenuEntry& now = shared_.menu[i];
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

    template <class... Args>
    void emit(sdbus::IObject& object, const std::string& interface, const std::string& name, const Args&... args)
    {
        auto signal = object.createSignal(interface, name);
        ((signal << args), ...);
        object.emitSignal(signal);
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
                const auto until_retry = std::chrono::ceil<std::chrono::milliseconds>(*retry_at_ - std::chrono::steady_clock::now());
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
            shared_.menu.clear();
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
    std::unique_ptr<sdbus::IObject> item_object_;
    std::unique_ptr<sdbus::IObject> menu_object_;
    std::unique_ptr<sdbus::IProxy> watcher_;
    sdbus::Slot watcher_match_;
    bool running_ = true;
    bool started_reported_ = false;
    uint64_t registration_ = 0;
    int not_ready_retries_ = 0;
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    std::optional<Error> start_failure_;
    // What the bus was last told.
    std::string title_;
    std::string icon_name_;
    TrayItemStatus status_ = TrayItemStatus::Active;
    std::vector<sdbus::Struct<int32_t, Properties>> changed_entries_;
};

} // namespace

std::shared_ptr<TrayService> TrayService::start(std::unique_ptr<TrayItem> item, Started started)
{
    auto shared = std::make_shared<Shared>();
    shared->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
                       std::to_string(item_counter.fetch_add(1) + 1);
    shared->item = std::move(item);
    shared->started = std::move(started);
    shared->wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!shared->wake_fd.valid()) {
        const int error = errno;
        shared->item.reset();
        shared->ended = true;
        auto report = std::move(shared->started);
        report(fail(std::string("D-Bus connection error: cannot create the service's wake-up descriptor: ") +
                    std::strerror(error)));
        return std::shared_ptr<TrayService>(new TrayService(std::move(shared), std::thread()));
    }
    std::thread thread([shared] { ItemServer(*shared).run(); });
    return std::shared_ptr<TrayService>(new TrayService(std::move(shared), std::move(thread)));
}

TrayService::TrayService(std::shared_ptr<Shared> shared, std::thread thread)
    : shared_(std::move(shared)), thread_(std::move(thread))
{
}

TrayService::~TrayService() { stop(); }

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
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach(); // the thread finishes on its own; it holds what it needs
        return;
    }
    shared_->wake();
    thread_.join();
    const std::scoped_lock guard(shared_->requests_lock);
    shared_->started = nullptr;
    shared_->refreshes.clear();
}

const std::string& TrayService::bus_name() const { return shared_->bus_name; }

} // namespace korvex
