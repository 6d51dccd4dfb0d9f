#include "linux_desktop/tray.hpp"

#include "support/foreign_completion.hpp"
#include "support/json_records.hpp"
#include "support/status.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <utility>

namespace korvex {

namespace {

// No control plane, a missing member or a value of another kind all read "unknown". Looked up
// without at(), whose exception for a missing member would be thrown and caught every cycle.
std::string health_text(const nlohmann::json& control_plane)
{
    const nlohmann::json* health = find_json_pointer(control_plane, TRAY_HEALTH_POINTER);
    if (health != nullptr && health->is_string()) {
        return health->get<std::string>();
    }
    return "unknown";
}

std::string health_label(const std::string& health)
{
    if (health == "healthy") {
        return "Connected";
    }
    if (health == "unknown") {
        return "Connection unknown";
    }
    return "Degraded";
}

TrayMenuEntry greyed(std::string label)
{
    TrayMenuEntry entry;
    entry.label = std::move(label);
    entry.enabled = false;
    return entry;
}

TrayMenuEntry separator()
{
    TrayMenuEntry entry;
    entry.kind = TrayMenuEntry::Kind::Separator;
    return entry;
}

// What an entry that sends `action` does, for the service to tell a changed entry from a relabelled
// one: the kind of action and, for a session entry, every field of its target, each field written
// with its length so that no two targets read the same.
std::string action_text(const TrayAction& action)
{
    std::string text = "action " + std::to_string(action.index());
    if (const auto* open = std::get_if<tray_action::OpenSession>(&action)) {
        for (const std::optional<std::string>& field :
             {std::optional<std::string>(open->target.thread_id), open->target.reply_surface, open->target.open_surface}) {
            if (!field) {
                text += " none";
                continue;
            }
            // Appended piece by piece: GCC 12 warns (wrongly) of an overflow in " " + ... at -O2.
            text += ' ';
            text += std::to_string(field->size());
            text += ':';
            text += *field;
        }
    }
    return text;
}

// The service calls back only into the item it was given, which is always a DesktopTray.
DesktopTray& desktop_tray(TrayItem& item)
{
    return static_cast<DesktopTray&>(item);
}

// The execution context's share of the running tray services: they live as long as the context
// and stop when it shuts down, like the rest of its work.
class RunningTrays final : public boost::asio::execution_context::service {
public:
    using key_type = RunningTrays;
    static inline boost::asio::execution_context::id id;

    explicit RunningTrays(boost::asio::execution_context& context) : service(context) {}

    void keep(std::shared_ptr<TrayService> tray)
    {
        const std::scoped_lock guard(lock_);
        services_.push_back(std::move(tray));
    }

private:
    void shutdown() override
    {
        std::vector<std::shared_ptr<TrayService>> services;
        {
            const std::scoped_lock guard(lock_);
            services.swap(services_);
        }
        for (const auto& tray : services) {
            tray->stop();
        }
    }

    std::mutex lock_;
    std::vector<std::shared_ptr<TrayService>> services_;
};

} // namespace

std::optional<TraySession> next_tray_session(TraySessionCursor& cursor)
{
    while (cursor.pass < 2 && cursor.taken < MAX_TRAY_SESSIONS) {
        if (cursor.index >= cursor.threads.size()) {
            ++cursor.pass;
            cursor.index = 0;
            continue;
        }
        const DesktopSession& session = cursor.threads[cursor.index++];
        // The resumable rule already leaves out attention sessions: none is listed twice.
        if (cursor.pass == 0 ? needs_attention(session) : is_resumable_session(session)) {
            ++cursor.taken;
            return TraySession{session_target(session),
                               session.title ? notification_text(*session.title) : notification_text(session.thread_id)};
        }
    }
    return std::nullopt;
}

TrayState tray_state(const FetchedSnapshot& fetched)
{
    const auto& threads = fetched.snapshot.threads;
    TrayState state;
    state.health_label = health_label(health_text(fetched.snapshot.control_plane));
    std::size_t active = 0;
    state.pending_approvals = fetched.pending_approvals;
    for (const DesktopSession& session : threads) {
        active += session.archived ? 0 : 1;
        state.pending_approvals += session.pending_approvals;
    }
    state.active_label = std::to_string(active) + " active sessions";
    TraySessionCursor cursor{threads};
    while (auto session = next_tray_session(cursor)) {
        state.sessions.push_back(std::move(*session));
    }
    return state;
}

std::string tray_item_id()
{
    return std::string(TRAY_ITEM_ID);
}

std::string tray_title()
{
    return std::string(TRAY_TITLE);
}

std::string tray_icon_name()
{
    return std::string(TRAY_ICON_NAME);
}

TrayItemStatus tray_status(const DesktopTray& tray)
{
    const bool attention = !tray.state.sessions.empty() || tray.state.pending_approvals > 0;
    return attention ? TrayItemStatus::NeedsAttention : TrayItemStatus::Active;
}

std::vector<TrayMenuEntry> build_tray_menu(const DesktopTray& tray)
{
    const TrayState& state = tray.state;
    std::vector<TrayMenuEntry> menu;
    menu.reserve(2 + 1 + state.sessions.size() + 8);
    menu.push_back(greyed(state.health_label + " \u00b7 " + state.active_label));
    menu.push_back(greyed("Pending approvals: " + std::to_string(state.pending_approvals)));
    if (!state.sessions.empty()) {
        menu.push_back(separator());
        for (const TraySession& session : state.sessions) {
            TrayMenuEntry entry;
            entry.label = "Open " + session.label;
            entry.activate = [target = session.target](TrayItem& item) { activate_open_session(desktop_tray(item), target); };
            entry.does = action_text(tray_action::OpenSession{session.target});
            menu.push_back(std::move(entry));
        }
    }
    menu.push_back(separator());
    menu.push_back(tray_action_item("Open TUI", tray_action::OpenTui{}));
    menu.push_back(tray_action_item("Diagnostics", tray_action::Diagnostics{}));
    menu.push_back(tray_action_item("Repair Hooks", tray_action::RepairHooks{}));
    menu.push_back(tray_action_item("Restart Server", tray_action::RestartServer{}));
    menu.push_back(tray_action_item("Stop Server", tray_action::StopServer{}));
    menu.push_back(separator());
    menu.push_back(tray_action_item("Quit Companion", tray_action::QuitCompanion{}));
    return menu;
}

bool tray_watcher_offline(std::string_view /*reason*/)
{
    status_line("no StatusNotifier watcher; notifications remain active without a tray");
    return true;
}

TrayMenuEntry tray_action_item(std::string label, TrayAction action)
{
    TrayMenuEntry entry;
    entry.label = std::move(label);
    entry.does = action_text(action);
    entry.activate = [action = std::move(action)](TrayItem& item) { activate_tray_action(desktop_tray(item), action); };
    return entry;
}

void activate_tray_action(DesktopTray& tray, const TrayAction& action)
{
    tray.sender.try_send(action);
}

void activate_open_session(DesktopTray& tray, const ExactSessionTarget& target)
{
    tray.sender.try_send(tray_action::OpenSession{target});
}

std::string DesktopTray::id() const
{
    return tray_item_id();
}
std::string DesktopTray::title() const
{
    return tray_title();
}
std::string DesktopTray::icon_name() const
{
    return tray_icon_name();
}
TrayItemStatus DesktopTray::status() const
{
    return tray_status(*this);
}
std::vector<TrayMenuEntry> DesktopTray::menu() const
{
    return build_tray_menu(*this);
}
bool DesktopTray::watcher_offline(const std::string& reason)
{
    return tray_watcher_offline(reason);
}

std::string TrayHandle::bus_name() const
{
    const auto service = service_.lock();
    return service ? service->bus_name() : std::string();
}

boost::asio::awaitable<std::optional<TrayHandle>> spawn_tray(TrayState initial, TrayActionSender sender)
{
    auto executor = co_await boost::asio::this_coro::executor;
    auto tray = std::make_unique<DesktopTray>(std::move(initial), std::move(sender));
    std::shared_ptr<TrayService> service;
    auto start = [&](ForeignCompletion<void> started) { service = TrayService::start(std::move(tray), std::move(started)); };
    Result<void> started = co_await async_foreign<void>(start, boost::asio::use_awaitable);
    if (!started) {
        // The service has ended and released the tray, and with it the sending end.
        status_line("tray unavailable (" + started.error().message() + "); notifications remain active");
        co_return std::nullopt;
    }
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    boost::asio::use_service<RunningTrays>(context).keep(service);
    co_return TrayHandle(service);
}

boost::asio::awaitable<Result<void>> update_tray(const TrayHandle& handle, TrayState state)
{
    const auto service = handle.service_.lock();
    if (!service) {
        co_return Result<void>();
    }
    const bool replaced = service->update([&](TrayItem& item) { desktop_tray(item).state = std::move(state); });
    if (!replaced) {
        co_return Result<void>(); // the service has ended: the state is dropped
    }
    bool requested = false;
    auto refresh = [&](ForeignCompletion<void> refreshed) { requested = service->refresh(std::move(refreshed)); };
    Result<void> refreshed = co_await async_foreign<void>(refresh, boost::asio::use_awaitable);
    if (!requested) {
        co_return Result<void>(); // it ended meanwhile: nothing was asked, nothing to wait for
    }
    co_return refreshed;
}

} // namespace korvex
