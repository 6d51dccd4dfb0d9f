/*
 * Checks how a fetched snapshot becomes the tray's state (health text, count of active sessions,
 * listed sessions and their labels, approval total), how the menu is built from that state, and
 * how its entries send actions into a bounded TrayActionChannel. The helpers make sessions in
 * three states and wrap them in a FetchedSnapshot for tray_state. TrayModelTest owns an io_context
 * and a channel of 32 slots and drains the channel without running the context. TrayOnTheBusTest
 * adds a private D-Bus, runs spawn_tray and update_tray to completion on that context, and reads
 * and clicks the served item and menu through busctl.
 */
#include "linux_desktop/tray.hpp"

#include "common/private_bus.hpp"
#include "common/test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace korvex {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::busctl_error;
using testing::busctl_json;
using testing::eventually;

// A running, non-archived codex session: it counts as active but, as the tests show, is not listed
// in the menu.
DesktopSession session(std::string thread_id, std::optional<std::string> title = std::nullopt)
{
    DesktopSession s;
    s.thread_id = std::move(thread_id);
    s.title = std::move(title);
    s.assistant_surface = "codex";
    s.runtime_status = "running";
    return s;
}

// Status "waiting" makes the session one that needs attention, so it is listed ahead of resumable
// ones.
DesktopSession attention(std::string thread_id, std::optional<std::string> title = std::nullopt)
{
    DesktopSession s = session(std::move(thread_id), std::move(title));
    s.runtime_status = "waiting";
    return s;
}

DesktopSession resumable(std::string thread_id, std::optional<std::string> title = std::nullopt)
{
    DesktopSession s = session(std::move(thread_id), std::move(title));
    s.runtime_status = "idle";
    s.replyable = false; // declines replies, so it never needs attention
    return s;
}

// control_plane defaults to null, which tray_state reports as "Connection unknown"; pending is the
// separately fetched approval count.
FetchedSnapshot fetched(std::vector<DesktopSession> threads, json control_plane = nullptr, std::uint64_t pending = 0)
{
    FetchedSnapshot f;
    f.snapshot.threads = std::move(threads);
    f.snapshot.control_plane = std::move(control_plane);
    f.pending_approvals = pending;
    return f;
}

std::vector<std::string> labels(const std::vector<TraySession>& sessions)
{
    std::vector<std::string> out;
    for (const auto& s : sessions) {
        out.push_back(s.label);
    }
    return out;
}

// A menu entry as "label" or "label (greyed)" or "-".
std::vector<std::string> shown(const std::vector<TrayMenuEntry>& menu)
{
    std::vector<std::string> out;
    for (const auto& entry : menu) {
        if (entry.kind == TrayMenuEntry::Kind::Separator) {
            out.emplace_back("-");
        } else {
            out.push_back(entry.label + (entry.enabled ? "" : " (greyed)"));
        }
    }
    return out;
}

// The eight entries that end every menu: a separator, five actions, a separator and Quit
// Companion.
const std::vector<std::string> fixed_tail{"-",           "Open TUI", "Diagnostics",   "Repair Hooks", "Restart Server",
                                          "Stop Server", "-",        "Quit Companion"};

// Only a string at control_plane.source.health counts: exactly "healthy" gives Connected and
// "unknown" gives unknown; any other string, even "Healthy" or "", gives Degraded; a missing or
// non-string value gives unknown.
TEST(TrayState, HealthLabelComesFromTheControlPlaneHealthText)
{
    const std::vector<std::pair<json, std::string>> cases{
        {nullptr, "Connection unknown"},
        {json::object(), "Connection unknown"},
        {json{{"source", {{"health", "healthy"}}}}, "Connected"},
        {json{{"source", {{"health", "unknown"}}}}, "Connection unknown"},
        {json{{"source", {{"health", "Healthy"}}}}, "Degraded"},
        {json{{"source", {{"health", ""}}}}, "Degraded"},
        {json{{"source", {{"health", "down"}}}}, "Degraded"},
        {json{{"source", {{"health", 5}}}}, "Connection unknown"},
        {json{{"source", {{"health", nullptr}}}}, "Connection unknown"},
        {json{{"source", {{"health", {{"status", "healthy"}}}}}}, "Connection unknown"},
        {json{{"source", "healthy"}}, "Connection unknown"},
        {json::array({"healthy"}), "Connection unknown"},
        {json{{"health", "healthy"}}, "Connection unknown"},
    };
    for (const auto& [control_plane, expected] : cases) {
        EXPECT_EQ(tray_state(fetched({}, control_plane)).health_label, expected) << control_plane.dump();
    }
}

// Archived sessions are left out; blank thread ids still count, so "", " " and "y" make 3.
TEST(TrayState, ActiveLabelCountsEverySessionNotArchived)
{
    auto archived = attention("a");
    archived.archived = true;
    EXPECT_EQ(tray_state(fetched({})).active_label, "0 active sessions");
    EXPECT_EQ(tray_state(fetched({session("x"), archived})).active_label, "1 active sessions");
    EXPECT_EQ(tray_state(fetched({session(""), session(" "), session("y")})).active_label, "3 active sessions");
}

// 5 resumable then 40 attention sessions: the list is cut at MAX_TRAY_SESSIONS and filled only by
// attention sessions in input order, so entry i targets threads[5 + i].
TEST(TrayState, AttentionSessionsComeFirstAndCrowdOutResumableOnes)
{
    std::vector<DesktopSession> threads;
    for (int i = 0; i < 5; ++i) {
        threads.push_back(resumable("r" + std::to_string(i)));
    }
    for (int i = 0; i < 40; ++i) {
        threads.push_back(attention("a" + std::to_string(i)));
    }
    const TrayState state = tray_state(fetched(threads));
    ASSERT_EQ(state.sessions.size(), MAX_TRAY_SESSIONS);
    for (std::size_t i = 0; i < MAX_TRAY_SESSIONS; ++i) {
        EXPECT_EQ(state.sessions[i].label, "a" + std::to_string(i));
        EXPECT_EQ(state.sessions[i].target, session_target(threads[5 + i]));
    }

    const TrayState few =
        tray_state(fetched({resumable("r1"), session("quiet"), attention("a1"), resumable("r2"), attention("a2")}));
    // Attention sessions come first, then resumable ones, each group in input order; the running
    // session is not listed.
    EXPECT_EQ(labels(few.sessions), (std::vector<std::string>{"a1", "a2", "r1", "r2"}));
}

TEST(TrayState, LabelsComeFromTheTitleOrElseTheThreadId)
{
    const TrayState state = tray_state(fetched({
        attention("t1", "Fix the build"),
        attention("t2", "   "),
        attention("t3"),
        attention("t\n4"),
        attention(""),
        attention("t6", std::string(300, 'x')),
    }));
    // A title that is only white space gives the fixed text rather than the thread id, while no
    // title gives the id; the newline in "t\n4" is removed and a 300-character title is cut to
    // 240.
    EXPECT_EQ(labels(state.sessions), (std::vector<std::string>{"Fix the build", "Korvex session needs you", "t3", "t4",
                                                                "Korvex session needs you", std::string(240, 'x')}));
    EXPECT_EQ(state.sessions[4].target.thread_id, ""); // a blank thread id is not skipped
}

// The total is the fetched count plus every session's own count, archived ones included: 0 + 1 + 2
// = 3, and 7 + 1 = 8. Neither running session is listed, so its approvals alone do not add it to
// the menu.
TEST(TrayState, PendingApprovalsAddTheFetchedCountAndEverySessionsList)
{
    auto one = session("one");
    one.pending_approvals = 1;
    auto two = session("two");
    two.pending_approvals = 2;
    two.archived = true;
    const TrayState state = tray_state(fetched({one, two}, nullptr, 0));
    EXPECT_EQ(state.pending_approvals, 3u);
    EXPECT_TRUE(state.sessions.empty());
    EXPECT_EQ(tray_state(fetched({one}, nullptr, 7)).pending_approvals, 8u);
}

class TrayModelTest : public ::testing::Test {
protected:
    boost::asio::io_context context;
    // Capacity 32: the tests fill it exactly and expect a 33rd action to be dropped.
    std::shared_ptr<TrayActionChannel> channel = std::make_shared<TrayActionChannel>(context, 32);

    DesktopTray tray(TrayState state = {}) { return DesktopTray(std::move(state), TrayActionSender(channel)); }

    std::vector<TrayAction> received()
    {
        // try_receive takes only what is already queued and returns false once the channel is
        // empty or closed, so no context run is needed.
        std::vector<TrayAction> actions;
        while (
            channel->try_receive([&](boost::system::error_code, TrayAction action) { actions.push_back(std::move(action)); })) {
        }
        return actions;
    }
};

// NeedsAttention when any session is listed or any approval is pending; a quiet session on a
// healthy connection stays Active.
TEST_F(TrayModelTest, StatusAsksForAttentionWithSessionsOrPendingApprovals)
{
    TrayState listed;
    listed.sessions.push_back({ExactSessionTarget{"t", std::nullopt, "codex"}, "t"});
    TrayState pending;
    pending.pending_approvals = 1;
    EXPECT_EQ(tray_status(tray()), TrayItemStatus::Active);
    EXPECT_EQ(tray_status(tray(listed)), TrayItemStatus::NeedsAttention);
    EXPECT_EQ(tray_status(tray(pending)), TrayItemStatus::NeedsAttention);
    EXPECT_EQ(tray_status(tray(tray_state(fetched({session("quiet")}, json{{"source", {{"health", "healthy"}}}})))),
              TrayItemStatus::Active);
}

TEST_F(TrayModelTest, FixedAnswers)
{
    EXPECT_EQ(tray_title(), "Korvex");
    EXPECT_EQ(tray_icon_name(), "utilities-terminal");
    EXPECT_TRUE(tray_item_id().ends_with(".desktop"));
    EXPECT_EQ(tray_item_id(), tray().id());
}

TEST_F(TrayModelTest, MenuBeforeTheFirstUpdate)
{
    // With no state yet both the health and the active labels are empty, leaving " · " before the
    // greyed marker; the two status lines are always greyed.
    std::vector<std::string> expected{" \u00b7  (greyed)", "Pending approvals: 0 (greyed)"};
    expected.insert(expected.end(), fixed_tail.begin(), fixed_tail.end());
    EXPECT_EQ(shown(build_tray_menu(tray())), expected);
}

TEST_F(TrayModelTest, MenuListsTheSessionsBetweenSeparators)
{
    std::vector<DesktopSession> threads{attention("a1", "First"), resumable("r1", "Later")};
    for (int i = 0; i < 40; ++i) {
        threads.push_back(attention("more" + std::to_string(i)));
    }
    const auto menu = build_tray_menu(tray(tray_state(fetched(threads, json{{"source", {{"health", "healthy"}}}}, 2))));
    // 43 = 2 status lines + separator + 32 sessions + 8 tail entries; of 41 attention sessions
    // only "First" and more0 to more30 fit, and the resumable "Later" is crowded out.
    ASSERT_EQ(menu.size(), 43u);
    const auto texts = shown(menu);
    EXPECT_EQ(texts[0], "Connected \u00b7 42 active sessions (greyed)");
    EXPECT_EQ(texts[1], "Pending approvals: 2 (greyed)");
    EXPECT_EQ(texts[2], "-");
    EXPECT_EQ(texts[3], "Open First");
    EXPECT_EQ(texts[4], "Open more0");
    EXPECT_EQ(texts[34], "Open more30");
    EXPECT_EQ(std::vector<std::string>(texts.begin() + 35, texts.end()), fixed_tail);
}

TEST_F(TrayModelTest, EntriesOfferTheirOwnActionsWithoutWaiting)
{
    const ExactSessionTarget target{"thread-9", "codex", "codex"};
    TrayState state;
    state.sessions.push_back({target, "Nine"});
    DesktopTray desktop = tray(state);
    const auto menu = build_tray_menu(desktop);
    // 12 = 2 status lines, separator, one session, then the 8 tail entries; positions 3, 5 to 9
    // and 11 are the clickable ones, and the status lines have no activate function.
    ASSERT_EQ(menu.size(), 12u);
    EXPECT_FALSE(menu[0].activate);
    EXPECT_FALSE(menu[1].activate);
    for (std::size_t i : {3u, 5u, 6u, 7u, 8u, 9u, 11u}) {
        menu[i].activate(desktop);
    }
    // The state may change after the menu was built: the entry keeps the target it was built with.
    desktop.state = TrayState();
    menu[3].activate(desktop);
    const std::vector<TrayAction> expected{tray_action::OpenSession{target}, tray_action::OpenTui{},
                                           tray_action::Diagnostics{},       tray_action::RepairHooks{},
                                           tray_action::RestartServer{},     tray_action::StopServer{},
                                           tray_action::QuitCompanion{},     tray_action::OpenSession{target}};
    EXPECT_EQ(received(), expected);
}

TEST_F(TrayModelTest, AFullOrClosedChannelDropsTheAction)
{
    DesktopTray desktop = tray();
    // 32 actions fill every slot; activation does not wait for room.
    for (int i = 0; i < 32; ++i) {
        activate_tray_action(desktop, i % 2 == 0 ? TrayAction(tray_action::OpenTui{}) : TrayAction(tray_action::StopServer{}));
    }
    activate_tray_action(desktop, tray_action::QuitCompanion{}); // the 33rd: lost
    const auto actions = received();
    ASSERT_EQ(actions.size(), 32u);
    EXPECT_TRUE(std::holds_alternative<tray_action::OpenTui>(actions.front()));
    EXPECT_TRUE(std::holds_alternative<tray_action::StopServer>(actions.back()));

    channel->close();
    // After close, activating an entry sends nothing and does not fail.
    activate_open_session(desktop, ExactSessionTarget{"t", std::nullopt, std::nullopt});
    EXPECT_TRUE(received().empty());
}

TEST_F(TrayModelTest, ReleasingTheTrayClosesTheChannel)
{
    {
        DesktopTray desktop = tray();
        EXPECT_TRUE(channel->is_open());
    }
    EXPECT_FALSE(channel->is_open());
}

// Standard error, captured into a file while the object lives.
class StderrCapture {
public:
    // dup keeps the real stderr descriptor and dup2 points descriptor 2 at the truncated file, so
    // everything written to standard error lands there until restore.
    explicit StderrCapture(std::filesystem::path path) : path_(std::move(path))
    {
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCapture() { restore(); }
    // Puts the saved descriptor back once; resetting saved_ to -1 keeps the destructor from doing
    // it again after an explicit call.
    void restore()
    {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::string text() const { return testing::read_file(path_); }

private:
    std::filesystem::path path_;
    int saved_ = -1;
};

class TrayOnTheBusTest : public TrayModelTest {
protected:
    testing::PrivateBus bus;

    template <class T> T run(boost::asio::awaitable<T> task)
    {
        // The coroutine runs on the fixture's context; restart is needed because a context that
        // has returned from run stays stopped until restarted, and future.get rethrows anything
        // the coroutine threw.
        auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
        context.restart();
        context.run();
        return future.get();
    }

    // An empty optional means no tray could be served, as WithoutABusThereIsNoTray shows.
    std::optional<TrayHandle> spawn() { return run(spawn_tray(TrayState(), TrayActionSender(channel))); }

    void update(const TrayHandle& handle, TrayState state)
    {
        // The result is checked inside the coroutine, so the wrapper only returns 0 to give run a
        // value type.
        run([](const TrayHandle& h, TrayState s) -> boost::asio::awaitable<int> {
            const Result<void> updated = co_await update_tray(h, std::move(s));
            EXPECT_TRUE(updated.has_value()) << updated.error().message();
            co_return 0;
        }(handle, std::move(state)));
    }

    // The menu's entries as "label", "label (greyed)" or "-", in order.
    static std::vector<std::string> bus_menu(const std::string& name)
    {
        // GetLayout from the root (id 0) at full depth (-1) with no property filter; the children
        // are at data[1][2], each holding its properties at data[1].
        const auto reply =
            busctl_json({"call", name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "--", "0", "-1", "0"});
        std::vector<std::string> out;
        if (!reply) {
            ADD_FAILURE() << "GetLayout failed";
            return out;
        }
        for (const auto& child : reply->at("data").at(1).at(2)) {
            const json& properties = child.at("data").at(1);
            if (properties.contains("type")) {
                EXPECT_EQ(properties.at("type").at("data"), "separator");
                out.emplace_back("-");
                continue;
            }
            // An entry is shown greyed only when "enabled" is present and false.
            const bool greyed = properties.contains("enabled") && !properties.at("enabled").at("data").get<bool>();
            out.push_back(properties.at("label").at("data").get<std::string>() + (greyed ? " (greyed)" : ""));
        }
        return out;
    }

    // The ids of the menu's entries, in order: each new layout gets new ones.
    static std::vector<int> menu_ids(const std::string& name)
    {
        const auto reply =
            busctl_json({"call", name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "--", "0", "-1", "0"});
        std::vector<int> ids;
        if (reply) {
            for (const auto& child : reply->at("data").at(1).at(2)) {
                // data[0] of each child is its id, the number a click must name.
                ids.push_back(child.at("data").at(0).get<int>());
            }
        }
        return ids;
    }

    static std::string click(const std::string& name, int id)
    {
        // Sends a "clicked" Event carrying an int variant 0 and timestamp 0; returns busctl's
        // error text, which is empty when the call succeeds.
        return busctl_error(
            {"call", name, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", std::to_string(id), "clicked", "i", "0", "0"});
    }

    static json item_property(const std::string& name, const std::string& property)
    {
        const auto reply = busctl_json({"get-property", name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", property});
        // A failed property read gives a null JSON value, which none of the expected values equal.
        return reply ? reply->at("data") : json();
    }
};

TEST_F(TrayOnTheBusTest, ServesTheItemAndTurnsClicksIntoActions)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    const auto handle = spawn();
    ASSERT_TRUE(handle.has_value());
    const std::string name = handle->bus_name();
    // The bus name joins the item prefix and this process id, followed by a further suffix.
    EXPECT_TRUE(name.starts_with("org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-")) << name;
    EXPECT_TRUE(watcher.wait_for_item(name));

    EXPECT_EQ(item_property(name, "Id"), tray_item_id());
    EXPECT_EQ(item_property(name, "Title"), "Korvex");
    EXPECT_EQ(item_property(name, "IconName"), "utilities-terminal");
    EXPECT_EQ(item_property(name, "Status"), "Active");
    EXPECT_EQ(item_property(name, "ItemIsMenu"), true);
    EXPECT_EQ(item_property(name, "Menu"), "/MenuBar");
    EXPECT_EQ(item_property(name, "Category"), "ApplicationStatus");

    std::vector<std::string> expected{" \u00b7  (greyed)", "Pending approvals: 0 (greyed)"};
    expected.insert(expected.end(), fixed_tail.begin(), fixed_tail.end());
    EXPECT_EQ(bus_menu(name), expected);

    // Open TUI is entry 4 (after the two greyed lines and a separator), Quit Companion the last.
    EXPECT_EQ(click(name, 4), "");
    EXPECT_EQ(click(name, 1), ""); // greyed: nothing
    // Ten entries from id 1, so id 10 is the last one, Quit Companion.
    EXPECT_EQ(click(name, 10), "");
    EXPECT_EQ(received(), (std::vector<TrayAction>{tray_action::OpenTui{}, tray_action::QuitCompanion{}}));

    // After an update: the new lines, the session entries, and a click on one of them.
    std::vector<DesktopSession> threads{attention("thread-a", "Build broke"), resumable("thread-b", "Idle one")};
    auto with_approval = session("quiet");
    with_approval.pending_approvals = 1;
    threads.push_back(with_approval);
    // Approvals: 1 fetched plus 1 from the quiet session gives 2; three sessions are active but
    // only the two non-running ones are listed.
    const TrayState state = tray_state(fetched(threads, json{{"source", {{"health", "healthy"}}}}, 1));
    update(*handle, state);
    std::vector<std::string> updated{"Connected \u00b7 3 active sessions (greyed)", "Pending approvals: 2 (greyed)", "-",
                                     "Open Build broke", "Open Idle one"};
    updated.insert(updated.end(), fixed_tail.begin(), fixed_tail.end());
    EXPECT_EQ(bus_menu(name), updated);
    EXPECT_EQ(item_property(name, "Status"), "NeedsAttention");

    const std::vector<int> ids = menu_ids(name);
    ASSERT_EQ(ids.size(), updated.size());
    // ids[4] is the fifth entry, "Open Idle one", so the click opens thread-b's target.
    EXPECT_EQ(click(name, ids[4]), "");
    EXPECT_EQ(received(), (std::vector<TrayAction>{tray_action::OpenSession{session_target(threads[1])}}));

    // A host still showing the first layout clicks "Open TUI" by its old id (4): that entry is gone,
    // and what stands in its place now ("Open Build broke") must not run.
    EXPECT_NE(click(name, 4), "");
    // Relabelling a clickable entry keeps what it does, so it keeps its id: a late click on "Open
    // Idle one", now "Open Renamed", opens that same session.
    threads[1].title = "Renamed";
    update(*handle, tray_state(fetched(threads, json{{"source", {{"health", "healthy"}}}}, 1)));
    // The same ids after a relabel: only the label of the entry changed.
    EXPECT_EQ(menu_ids(name), ids);
    EXPECT_EQ(bus_menu(name).at(4), "Open Renamed");
    EXPECT_EQ(click(name, ids[4]), "");
    EXPECT_EQ(received(), (std::vector<TrayAction>{tray_action::OpenSession{session_target(threads[1])}}));
}

TEST_F(TrayOnTheBusTest, AStaleClickNeverOpensAnotherSession)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    const auto handle = spawn();
    ASSERT_TRUE(handle.has_value());
    const std::string name = handle->bus_name();

    // Two sessions with the same title swap places: the menu reads the same, but each entry now
    // opens the other session.
    std::vector<DesktopSession> threads{attention("thread-a", "Fix the build"), attention("thread-b", "Fix the build")};
    // Both entries read "Open Fix the build", so only their ids can tell a late click on one from
    // the other.
    update(*handle, tray_state(fetched(threads)));
    const std::vector<int> ids = menu_ids(name);
    std::swap(threads[0], threads[1]);
    update(*handle, tray_state(fetched(threads)));
    const std::vector<int> swapped = menu_ids(name);
    ASSERT_EQ(swapped.size(), ids.size());

    // A host still showing the first menu clicks the first "Open Fix the build" (thread-a): that
    // entry is gone, and the one in its place (thread-b) must not open.
    EXPECT_NE(click(name, ids[3]), "");
    EXPECT_TRUE(received().empty());
    // The new id of the first entry opens what that entry shows now, thread-b.
    EXPECT_EQ(click(name, swapped[3]), "");
    EXPECT_EQ(received(), (std::vector<TrayAction>{tray_action::OpenSession{session_target(threads[0])}}));
    EXPECT_EQ(session_target(threads[0]).thread_id, "thread-b");

    // Two targets that differ only in their surfaces are different entries too.
    threads[0].assistant_surface = "claude";
    update(*handle, tray_state(fetched(threads)));
    // The first entry's target changed in its surface only, yet its old id is refused.
    EXPECT_NE(click(name, swapped[3]), "");
    EXPECT_TRUE(received().empty());
}

TEST_F(TrayOnTheBusTest, ListsAtMost32SessionsAndKeeps32UntakenClicks)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    const auto handle = spawn();
    ASSERT_TRUE(handle.has_value());
    const std::string name = handle->bus_name();

    std::vector<DesktopSession> threads;
    for (int i = 0; i < 40; ++i) {
        threads.push_back(attention("thread-" + std::to_string(i)));
    }
    update(*handle, tray_state(fetched(threads)));
    const auto menu = bus_menu(name);
    // 43 entries: 40 attention sessions are cut to 32, shown at positions 3 to 34.
    ASSERT_EQ(menu.size(), 43u);
    const std::vector<int> ids = menu_ids(name);
    EXPECT_EQ(menu[3], "Open thread-0");
    EXPECT_EQ(menu[34], "Open thread-31");

    // 33 clicks on session entries while nobody takes actions: the first 32 wait, in order.
    for (int i = 0; i < 33; ++i) {
        // Click 33 lands on ids[3] again; the call still succeeds though its action finds the
        // channel full and is dropped.
        ASSERT_EQ(click(name, ids[static_cast<std::size_t>(3 + i % 32)]), "");
    }
    const auto actions = received();
    ASSERT_EQ(actions.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_EQ(actions[static_cast<std::size_t>(i)],
                  TrayAction(tray_action::OpenSession{session_target(threads[static_cast<std::size_t>(i)])}));
    }
}

TEST_F(TrayOnTheBusTest, AnUpdateSignalsTheChangesAndWaitsForThem)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    const auto handle = spawn();
    ASSERT_TRUE(handle.has_value());
    const auto log = bus.folder() / "monitor.log";
    testing::BackgroundProcess monitor(
        {"dbus-monitor", "--session", "type='signal',path='/StatusNotifierItem'", "type='signal',path='/MenuBar'"}, log);
    // The monitor logs a NameLost once it is listening, so waiting for it keeps the update's
    // signals from being missed.
    ASSERT_TRUE(eventually([&] { return testing::read_file(log).find("NameLost") != std::string::npos; }));

    update(*handle, tray_state(fetched({attention("a")})));
    EXPECT_TRUE(eventually([&] {
        const auto text = testing::read_file(log);
        return text.find("member=NewStatus") != std::string::npos && text.find("member=LayoutUpdated") != std::string::npos;
    })) << testing::read_file(log);
    const auto text = testing::read_file(log);
    EXPECT_NE(text.find("string \"NeedsAttention\""), std::string::npos);
    // Title and icon are fixed, so an update signals only the status and the layout.
    EXPECT_EQ(text.find("member=NewTitle"), std::string::npos);
    EXPECT_EQ(text.find("member=NewIcon"), std::string::npos);
}

TEST_F(TrayOnTheBusTest, WithoutAWatcherReportsOfflineAndRegistersWhenOneAppears)
{
    StderrCapture err(bus.folder() / "stderr");
    const auto handle = spawn();
    ASSERT_TRUE(handle.has_value());
    err.restore();
    // Exactly one line: with no watcher the tray is still served and says notifications go on
    // without it.
    EXPECT_EQ(err.text(), "korvex-desktop: no StatusNotifier watcher; notifications remain active without a tray\n");

    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    // A watcher that appears later gets the item registered with no further call, and the channel
    // stays open.
    EXPECT_TRUE(watcher.wait_for_item(handle->bus_name()));
    EXPECT_TRUE(channel->is_open());
}

TEST_F(TrayOnTheBusTest, WithoutABusThereIsNoTray)
{
    // Points the session bus address at a socket path that does not exist, so the connection
    // fails.
    testing::ScopedEnv nowhere("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (bus.folder() / "no-bus").string());
    StderrCapture err(bus.folder() / "stderr");
    const auto handle = spawn();
    err.restore();
    EXPECT_FALSE(handle.has_value());
    const std::string text = err.text();
    EXPECT_TRUE(text.starts_with("korvex-desktop: tray unavailable (D-Bus connection error: ")) << text;
    EXPECT_TRUE(text.ends_with("); notifications remain active\n")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    // One line naming the connection error, no tray, and a closed channel.
    EXPECT_FALSE(channel->is_open()); // the run loop sees no tray will ever send
}

TEST_F(TrayOnTheBusTest, WhenTheServiceEndsUpdatesAreDroppedAndTheChannelCloses)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    const auto handle = spawn();
    ASSERT_TRUE(handle.has_value());
    watcher.stop();
    StderrCapture err(bus.folder() / "stderr");
    bus.shut_down();
    // Losing the bus closes the channel on its own.
    EXPECT_TRUE(eventually([&] { return !channel->is_open(); }));
    update(*handle, tray_state(fetched({attention("a")}))); // returns at once, silently
    err.restore();
    // Only the watcher's departure may show up here (it races with the capture); nothing about the update.
    std::string text = err.text();
    const std::string offline = "korvex-desktop: no StatusNotifier watcher; notifications remain active without a tray\n";
    // Removes every copy of the offline line, as the watcher's departure may print it more than
    // once; anything else left would come from the update.
    for (auto at = text.find(offline); at != std::string::npos; at = text.find(offline)) {
        text.erase(at, offline.size());
    }
    EXPECT_EQ(text, "");
}

TEST_F(TrayOnTheBusTest, TheTrayStopsWithItsExecutionContext)
{
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    std::string name;
    {
        boost::asio::io_context other;
        auto future = boost::asio::co_spawn(other, spawn_tray(TrayState(), TrayActionSender(channel)), boost::asio::use_future);
        other.run();
        const auto handle = future.get();
        ASSERT_TRUE(handle.has_value());
        name = handle->bus_name();
        EXPECT_TRUE(testing::bus_name_owned(name));
    }
    // Destroying the context that ran spawn_tray ends the tray: the channel closes and the bus
    // name is given up shortly after.
    EXPECT_FALSE(channel->is_open());
    EXPECT_TRUE(eventually([&] { return !testing::bus_name_owned(name); }));
}

} // namespace
} // namespace korvex
