#include "support/tray_service.hpp"

#include "common/private_bus.hpp"
#include "common/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace korvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::busctl_error;
using testing::busctl_json;
using testing::eventually;

// What a test item saw, kept apart from the item so the test can read it after the service let go.
struct Record {
    std::mutex lock;
    std::vector<std::string> activations;
    std::vector<std::string> offline_reasons;
    std::atomic<bool> released{false};
    bool keep_running = true;

    std::vector<std::string> taken_activations()
    {
        const std::scoped_lock guard(lock);
        return activations;
    }
    std::vector<std::string> reasons()
    {
        const std::scoped_lock guard(lock);
        return offline_reasons;
    }
};

class TestItem final : public TrayItem {
public:
    explicit TestItem(std::shared_ptr<Record> record) : record_(std::move(record)) {}
    ~TestItem() override { record_->released = true; }

    std::string id() const override { return "org.example.tray.desktop"; }
    std::string title() const override
    {
        if (during_title_) {
            during_title_();
        }
        return title_;
    }
    std::string icon_name() const override { return icon_; }
    TrayItemStatus status() const override { return status_; }
    std::vector<TrayMenuEntry> menu() const override
    {
        std::vector<TrayMenuEntry> entries;
        for (const auto& [label, enabled] : entries_) {
            TrayMenuEntry entry;
            if (label == "-") {
                entry.kind = TrayMenuEntry::Kind::Separator;
            } else {
                entry.label = label;
                entry.enabled = enabled;
                entry.does = "record " + label;
                entry.activate = [label](TrayItem& item) {
                    auto& self = static_cast<TestItem&>(item);
                    const std::scoped_lock guard(self.record_->lock);
                    self.record_->activations.push_back(label);
                };
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    }
    bool watcher_offline(const std::string& reason) override
    {
        const std::scoped_lock guard(record_->lock);
        record_->offline_reasons.push_back(reason);
        return record_->keep_running;
    }

    std::function<void()> during_title_; // runs each time the service reads the title
    std::string title_ = "Tray test";
    std::string icon_ = "utilities-terminal";
    TrayItemStatus status_ = TrayItemStatus::Active;
    std::vector<std::pair<std::string, bool>> entries_{
        {"Summary", false}, {"-", true}, {"Open my_session", true}, {"-", true}, {"Quit", true}};

private:
    std::shared_ptr<Record> record_;
};

struct Started {
    std::shared_ptr<TrayService> service;
    Result<void> outcome;
};

Started start(std::unique_ptr<TrayItem> item)
{
    std::promise<Result<void>> promise;
    auto future = promise.get_future();
    auto service = TrayService::start(
        std::move(item), [promise = std::move(promise)](Result<void> outcome) mutable { promise.set_value(std::move(outcome)); });
    if (future.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the service never reported its start";
        return {service, fail("no start report")};
    }
    return {service, future.get()};
}

// Asks for a refresh and waits for its answer; nothing when the service turned the request down.
std::optional<Result<void>> refreshed(TrayService& service)
{
    std::promise<Result<void>> promise;
    auto future = promise.get_future();
    if (!service.refresh(
            [promise = std::move(promise)](Result<void> outcome) mutable { promise.set_value(std::move(outcome)); })) {
        return std::nullopt;
    }
    if (future.wait_for(30s) != std::future_status::ready) {
        ADD_FAILURE() << "the refresh was never answered";
        return fail("no answer");
    }
    return future.get();
}

bool refresh(TrayService& service)
{
    const auto outcome = refreshed(service);
    return outcome && outcome->has_value();
}

json call(const std::string& destination, const std::string& path, const std::string& interface,
          const std::vector<std::string>& method_and_args)
{
    std::vector<std::string> args{"call", destination, path, interface};
    args.insert(args.end(), method_and_args.begin(), method_and_args.end());
    auto reply = busctl_json(args);
    EXPECT_TRUE(reply.has_value()) << busctl_error(args);
    return reply ? reply->at("data") : json();
}

// The menu as (id, properties) pairs with plain values, root first.
std::vector<std::pair<int, json>> layout(const std::string& name, uint32_t* revision = nullptr)
{
    const json data = call(name, "/MenuBar", "com.canonical.dbusmenu", {"GetLayout", "iias", "--", "0", "-1", "0"});
    std::vector<std::pair<int, json>> nodes;
    if (data.is_null()) {
        return nodes;
    }
    if (revision != nullptr) {
        *revision = data.at(0).get<uint32_t>();
    }
    auto plain = [](const json& properties) {
        json out = json::object();
        for (const auto& [key, value] : properties.items()) {
            out[key] = value.at("data");
        }
        return out;
    };
    const json& root = data.at(1);
    nodes.emplace_back(root.at(0).get<int>(), plain(root.at(1)));
    for (const auto& child : root.at(2)) {
        const json& node = child.at("data");
        nodes.emplace_back(node.at(0).get<int>(), plain(node.at(1)));
        EXPECT_TRUE(node.at(2).empty());
    }
    return nodes;
}

class TrayServiceTest : public ::testing::Test {
protected:
    testing::PrivateBus bus;
    std::shared_ptr<Record> record = std::make_shared<Record>();

    std::unique_ptr<TestItem> item() { return std::make_unique<TestItem>(record); }
};

TEST_F(TrayServiceTest, RegistersWithTheWatcherAndServesTheItemProperties)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    auto [service, outcome] = start(item());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    const std::string name = service->bus_name();
    EXPECT_EQ(name, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" + name.substr(name.rfind('-') + 1));
    EXPECT_TRUE(testing::bus_name_owned(name));
    EXPECT_TRUE(watcher.wait_for_item(name)) << ::testing::PrintToString(watcher.items());
    EXPECT_TRUE(record->reasons().empty());

    const json all =
        call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", {"GetAll", "s", "org.kde.StatusNotifierItem"}).at(0);
    auto value = [&](const std::string& key) { return all.at(key).at("data"); };
    EXPECT_EQ(value("Category"), "ApplicationStatus");
    EXPECT_EQ(value("Id"), "org.example.tray.desktop");
    EXPECT_EQ(value("Title"), "Tray test");
    EXPECT_EQ(value("Status"), "Active");
    EXPECT_EQ(value("IconName"), "utilities-terminal");
    EXPECT_EQ(value("ItemIsMenu"), true);
    EXPECT_EQ(value("Menu"), "/MenuBar");
    EXPECT_EQ(all.at("Menu").at("type"), "o");
    EXPECT_EQ(value("WindowId"), 0);
    EXPECT_EQ(value("IconThemePath"), "");
    EXPECT_EQ(value("IconPixmap"), json::array());
    EXPECT_EQ(value("OverlayIconName"), "");
    EXPECT_EQ(value("AttentionIconName"), "");
    EXPECT_EQ(value("AttentionMovieName"), "");
    EXPECT_EQ(value("ToolTip"), json::parse(R"(["",[],"",""])"));

    const json menu = call(name, "/MenuBar", "org.freedesktop.DBus.Properties", {"GetAll", "s", "com.canonical.dbusmenu"}).at(0);
    EXPECT_EQ(menu.at("Version").at("data"), 3);
    EXPECT_EQ(menu.at("TextDirection").at("data"), "ltr");
    EXPECT_EQ(menu.at("Status").at("data"), "normal");
}

TEST_F(TrayServiceTest, ServesTheMenuLayoutAndItsProperties)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    auto [service, outcome] = start(item());
    ASSERT_TRUE(outcome.has_value());
    const std::string name = service->bus_name();

    uint32_t revision = 0;
    const auto nodes = layout(name, &revision);
    const std::vector<std::pair<int, json>> expected{
        {0, json{{"children-display", "submenu"}}},
        {1, json{{"label", "Summary"}, {"enabled", false}}},
        {2, json{{"type", "separator"}}},
        {3, json{{"label", "Open my__session"}}}, // "_" alone would be an access-key marker
        {4, json{{"type", "separator"}}},
        {5, json{{"label", "Quit"}}},
    };
    EXPECT_EQ(nodes, expected);

    // One entry alone, without children; a filter on property names.
    const json one = call(name, "/MenuBar", "com.canonical.dbusmenu", {"GetLayout", "iias", "--", "5", "0", "1", "label"});
    EXPECT_EQ(one.at(1).at(0), 5);
    EXPECT_EQ(one.at(1).at(1).at("label").at("data"), "Quit");
    EXPECT_TRUE(one.at(1).at(2).empty());
    EXPECT_NE(busctl_error({"call", name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "--", "9", "-1", "0"}), "");

    const json group = call(name, "/MenuBar", "com.canonical.dbusmenu", {"GetGroupProperties", "aias", "2", "1", "7", "0"});
    ASSERT_EQ(group.at(0).size(), 1u); // the unknown id 7 is left out
    EXPECT_EQ(group.at(0).at(0).at(0), 1);
    EXPECT_EQ(group.at(0).at(0).at(1).at("enabled").at("data"), false);
    EXPECT_EQ(call(name, "/MenuBar", "com.canonical.dbusmenu", {"GetProperty", "is", "5", "label"}).at(0).at("data"), "Quit");
    EXPECT_EQ(call(name, "/MenuBar", "com.canonical.dbusmenu", {"AboutToShow", "i", "0"}).at(0), false);
    EXPECT_EQ(call(name, "/MenuBar", "com.canonical.dbusmenu", {"AboutToShowGroup", "ai", "2", "0", "42"}),
              json::parse("[[],[42]]"));
}

TEST_F(TrayServiceTest, ClicksActivateOnlyEnabledEntries)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    auto [service, outcome] = start(item());
    ASSERT_TRUE(outcome.has_value());
    const std::string name = service->bus_name();
    auto event = [&](const std::string& id, const std::string& kind) {
        return busctl_error({"call", name, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", id, kind, "i", "0", "0"});
    };
    EXPECT_EQ(event("5", "clicked"), "");
    EXPECT_EQ(event("3", "hovered"), "");
    EXPECT_EQ(event("1", "clicked"), ""); // greyed: nothing happens
    EXPECT_EQ(event("2", "clicked"), ""); // separator
    EXPECT_EQ(event("3", "clicked"), "");
    EXPECT_NE(event("99", "clicked"), "");
    EXPECT_EQ(call(name, "/MenuBar", "com.canonical.dbusmenu",
                   {"EventGroup", "a(isvu)", "2", "5", "clicked", "i", "0", "0", "77", "clicked", "i", "0", "0"}),
              json::parse("[[77]]"));
    EXPECT_EQ(record->taken_activations(), (std::vector<std::string>{"Quit", "Open my_session", "Quit"}));
}

TEST_F(TrayServiceTest, RefreshSignalsWhatChanged)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    auto [service, outcome] = start(item());
    ASSERT_TRUE(outcome.has_value());
    const std::string name = service->bus_name();
    const auto monitor_log = bus.folder() / "monitor.log";
    testing::BackgroundProcess monitor(
        {"dbus-monitor", "--session", "type='signal',path='/StatusNotifierItem'", "type='signal',path='/MenuBar'"}, monitor_log);
    ASSERT_TRUE(eventually([&] {
        return testing::read_file(monitor_log).find("NameAcquired") != std::string::npos ||
               testing::read_file(monitor_log).find("NameLost") != std::string::npos;
    }));

    // Same layout, new label and status: a property update, no new revision.
    ASSERT_TRUE(service->update([](TrayItem& item) {
        auto& test = static_cast<TestItem&>(item);
        test.status_ = TrayItemStatus::NeedsAttention;
        test.entries_[0].first = "Summary 2";
    }));
    ASSERT_TRUE(refresh(*service));
    uint32_t revision = 0;
    EXPECT_EQ(layout(name, &revision).at(1).second, (json{{"label", "Summary 2"}, {"enabled", false}}));
    EXPECT_EQ(revision, 1u);
    EXPECT_TRUE(eventually([&] {
        const auto log = testing::read_file(monitor_log);
        return log.find("member=NewStatus") != std::string::npos &&
               log.find("member=ItemsPropertiesUpdated") != std::string::npos;
    })) << testing::read_file(monitor_log);
    EXPECT_NE(testing::read_file(monitor_log).find("string \"NeedsAttention\""), std::string::npos);

    // Another title and one entry more: a new layout revision.
    ASSERT_TRUE(service->update([](TrayItem& item) {
        auto& test = static_cast<TestItem&>(item);
        test.title_ = "Renamed";
        test.entries_.emplace_back("Extra", true);
    }));
    ASSERT_TRUE(refresh(*service));
    EXPECT_EQ(layout(name, &revision).size(), 7u);
    EXPECT_EQ(revision, 2u);
    EXPECT_TRUE(eventually([&] {
        const auto log = testing::read_file(monitor_log);
        return log.find("member=NewTitle") != std::string::npos && log.find("member=LayoutUpdated") != std::string::npos;
    })) << testing::read_file(monitor_log);
    const auto log = testing::read_file(monitor_log);
    EXPECT_EQ(log.find("member=NewIcon"), std::string::npos);
    EXPECT_EQ(
        call(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", {"Get", "ss", "org.kde.StatusNotifierItem", "Title"})
            .at(0)
            .at("data"),
        "Renamed");
}

// A refresh that fails (the item throws, or the emit meets a lost bus connection) still answers
// its waiter, with the error, and ends the service.
TEST_F(TrayServiceTest, ARefreshThatFailsAnswersWithTheErrorAndEndsTheService)
{
    struct Case {
        const char* name;
        std::function<void(TestItem&)> break_it;
        std::string error_start;
    };
    const Case cases[] = {
        {"the item throws", [](TestItem& item) { item.during_title_ = [] { throw std::runtime_error("the item broke"); }; },
         "tray item error: the item broke"},
        {"the bus is lost during the refresh",
         [this](TestItem& item) {
             item.title_ = "Renamed"; // so the refresh has a signal to emit
             item.during_title_ = [this] { bus.shut_down(); };
         },
         "D-Bus connection error: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
        record = std::make_shared<Record>();
        auto [service, started] = start(item());
        ASSERT_TRUE(started.has_value());
        ASSERT_TRUE(service->update([&](TrayItem& item) { c.break_it(static_cast<TestItem&>(item)); }));
        const auto outcome = refreshed(*service);
        ASSERT_TRUE(outcome.has_value());
        ASSERT_FALSE(outcome->has_value());
        EXPECT_TRUE(outcome->error().message().starts_with(c.error_start)) << outcome->error().message();
        EXPECT_TRUE(eventually([&] { return !service->running(); }));
        EXPECT_TRUE(record->released);
        EXPECT_FALSE(refreshed(*service).has_value());
    }
}

TEST_F(TrayServiceTest, WithoutAWatcherReportsOfflineAndRegistersWhenOneAppears)
{
    auto [service, outcome] = start(item());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(record->reasons().size(), 1u);
    const std::string name = service->bus_name();
    EXPECT_TRUE(testing::bus_name_owned(name));

    {
        testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
        EXPECT_TRUE(watcher.wait_for_item(name));
        watcher.stop();
    }
    // The watcher's departure is one more offline report; a new watcher gets the item again.
    EXPECT_TRUE(eventually([&] { return record->reasons().size() == 2; })) << ::testing::PrintToString(record->reasons());
    testing::StatusNotifierWatcher restarted(bus.folder() / "watcher2.log");
    EXPECT_TRUE(restarted.wait_for_item(name));
    EXPECT_TRUE(service->running());
}

TEST_F(TrayServiceTest, AnItemThatGivesUpWithoutAWatcherFailsTheStart)
{
    record->keep_running = false;
    auto [service, outcome] = start(item());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().message().starts_with("failed to register to the StatusNotifierWatcher: "))
        << outcome.error().message();
    EXPECT_TRUE(record->released);
    EXPECT_FALSE(service->running());
}

TEST_F(TrayServiceTest, AWatcherThatRefusesFailsTheStart)
{
    const auto script = bus.folder() / "refusing_watcher.py";
    testing::write_file(script, R"(
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib
dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
class Watcher(dbus.service.Object):
    @dbus.service.method("org.kde.StatusNotifierWatcher", in_signature="s")
    def RegisterStatusNotifierItem(self, service):
        raise dbus.exceptions.DBusException("not today", name="org.kde.StatusNotifierWatcher.Error.Refused")
bus = dbus.SessionBus()
watcher = Watcher(bus, "/StatusNotifierWatcher")
name = dbus.service.BusName("org.kde.StatusNotifierWatcher", bus)
GLib.MainLoop().run()
)");
    testing::BackgroundProcess watcher({"/usr/bin/python3", script.string()}, bus.folder() / "watcher.log");
    ASSERT_TRUE(eventually([] { return testing::bus_name_owned("org.kde.StatusNotifierWatcher"); }));

    auto [service, outcome] = start(item());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().message(), "failed to register to the StatusNotifierWatcher: not today");
    EXPECT_TRUE(record->released);
    EXPECT_FALSE(service->running());
    EXPECT_FALSE(refreshed(*service).has_value());
}

TEST_F(TrayServiceTest, WithoutABusTheStartFails)
{
    testing::ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bus.folder() / "no-such-bus").string());
    auto [service, outcome] = start(item());
    ASSERT_FALSE(outcome.has_value());
    EXPECT_TRUE(outcome.error().message().starts_with("D-Bus connection error: ")) << outcome.error().message();
    EXPECT_TRUE(record->released);
    EXPECT_FALSE(service->update([](TrayItem&) {}));
}

TEST_F(TrayServiceTest, LosingTheBusEndsTheServiceAndReleasesTheItem)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    auto [service, outcome] = start(item());
    ASSERT_TRUE(outcome.has_value());
    watcher.stop();
    bus.shut_down();
    EXPECT_TRUE(eventually([&] { return !service->running(); }));
    EXPECT_TRUE(record->released);
    EXPECT_FALSE(refreshed(*service).has_value());
    EXPECT_FALSE(service->update([](TrayItem&) {}));
}

TEST_F(TrayServiceTest, StoppingReleasesTheItemAndLeavesTheBus)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    auto [service, outcome] = start(item());
    ASSERT_TRUE(outcome.has_value());
    const std::string name = service->bus_name();
    service->stop();
    EXPECT_TRUE(record->released);
    EXPECT_FALSE(service->running());
    EXPECT_TRUE(eventually([&] { return !testing::bus_name_owned(name); }));
}

TEST_F(TrayServiceTest, EachItemOfTheProcessGetsTheNextNumber)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    auto first = start(item());
    auto second = start(std::make_unique<TestItem>(std::make_shared<Record>()));
    ASSERT_TRUE(first.outcome.has_value());
    ASSERT_TRUE(second.outcome.has_value());
    auto number = [](const std::string& name) { return std::stoul(name.substr(name.rfind('-') + 1)); };
    EXPECT_EQ(number(second.service->bus_name()), number(first.service->bus_name()) + 1);
}

} // namespace
} // namespace korvex
