// The run loop's pieces: the back-off, one poll cycle against a local server, and the wait
// between cycles (interrupt, tray action, timer).

#include "linux_desktop/companion.hpp"

#include "common/http_test_server.hpp"
#include "common/private_bus.hpp"
#include "common/test_control_plane.hpp"
#include "common/test_support.hpp"
#include "support/http_client.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace korvex {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(RetryDelay, DoublesFromTwoSecondsUpToSixty)
{
    // Each pair is a failure count and the expected seconds. Zero and one failures both give 2,
    // the delay then doubles per failure (3 gives 8), and from 6 on it stays at 60. Even the
    // largest uint32 count must give 60 rather than a wrapped value.
    const std::pair<std::uint32_t, std::uint64_t> table[] = {
        {0, 2},  {1, 2},  {2, 4},  {3, 8},   {4, 16},
        {5, 32}, {6, 60}, {7, 60}, {64, 60}, {std::numeric_limits<std::uint32_t>::max(), 60},
    };
    for (const auto& [failures, seconds] : table) {
        EXPECT_EQ(retry_delay_secs(failures), seconds) << failures << " failures";
    }
}

// Runs one coroutine on its own context to its end (other work may stay pending: the waits' take).
template <class T> T run(asio::io_context& context, asio::awaitable<T> work)
{
    std::optional<T> result;
    std::exception_ptr failure;
    bool ended = false;
    // The completion handler stores either the value or the exception, then sets ended; the loop
    // below watches that flag.
    asio::co_spawn(context, std::move(work), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error) {
            result.emplace(std::move(value));
        }
        ended = true;
    });
    context.restart();
    // Uses run_one until this coroutine ends, not run, because a wait may leave timers or
    // listeners pending that would keep run from returning.
    while (!ended) {
        context.run_one();
    }
    if (failure) {
        // Rethrows on the test's thread, so a coroutine failure shows up as a test exception.
        std::rethrow_exception(failure);
    }
    // Reached only when no exception was stored, so result holds a value here.
    return std::move(*result);
}

class PollCycleTest : public ::testing::Test {
protected:
    testing::WithoutProxies without_proxies;
    asio::io_context context;
    testing::HttpTestServer server;
    testing::TempDir dir;
    // Created on the test's context, so its requests progress only while run drives that context;
    // value() throws if creation fails.
    std::shared_ptr<HttpClient> client = HttpClient::create(context.get_executor(), 10s).value();

    void serve(const std::string& snapshot)
    {
        // The mobile-state body lists one pending approval, which becomes the tray's count of 1.
        server.respond("/desktop/snapshot", {.status = 200, .headers = {}, .body = snapshot});
        server.respond("/desktop/mobile-state", {.status = 200, .headers = {}, .body = R"({"pendingApprovals":[1]})"});
    }
    Result<CycleResult> cycle(const std::filesystem::path& journal_path, Journal& journal)
    {
        // The same journal object is updated in place, so consecutive calls see the clock and
        // sessions left by the earlier cycle.
        return run(context, poll_cycle(*client, server.url(), journal_path, journal));
    }
};

TEST_F(PollCycleTest, PlansSavesAndGivesTheTrayState)
{
    serve(testing::snapshot_of({testing::waiting_session("t1", "First"), testing::waiting_session("t2", "Second")}));
    Journal journal;
    const auto path = dir / "state" / "journal.json";
    auto result = cycle(path, journal);
    ASSERT_TRUE(result.has_value()) << result.error().report();
    // Two waiting sessions give two notifications, in snapshot order.
    ASSERT_EQ(result->notifications.size(), 2U);
    EXPECT_EQ(result->notifications[0].title, "First");
    EXPECT_EQ(result->notifications[1].title, "Second");
    EXPECT_EQ(result->tray.health_label, "Connected");
    EXPECT_EQ(result->tray.pending_approvals, 1U);
    // The saved file equals the in-memory journal, and one cycle moved the clock from 0 to 1.
    EXPECT_EQ(load_journal(path).value(), journal);
    EXPECT_EQ(journal.clock, 1U);

    // The same state again is already announced.
    result = cycle(path, journal);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->notifications.empty());
    // The clock reaches 2 even though nothing new was announced, so a cycle with no notifications
    // still advances and saves it.
    EXPECT_EQ(load_journal(path)->clock, 2U);
}

TEST_F(PollCycleTest, AFailedFetchLeavesTheJournalAlone)
{
    // Only the snapshot is served, with 503. The cycle fails on the fetch, before any change to
    // the journal or the file.
    server.respond("/desktop/snapshot", {.status = 503, .headers = {}, .body = "down"});
    Journal journal;
    const auto path = dir / "journal.json";
    const auto result = cycle(path, journal);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), "read the local Korvex desktop snapshot");
    EXPECT_EQ(journal, Journal{});
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PollCycleTest, AFailedSaveDropsTheNotificationsButKeepsThemAnnounced)
{
    serve(testing::snapshot_of({testing::waiting_session("t1")}));
    testing::write_file(dir / "file", "");
    const auto path = dir / "file" / "journal.json"; // its parent is a file: the save fails
    Journal journal;
    const auto failed = cycle(path, journal);
    ASSERT_FALSE(failed.has_value());
    // The failed save still leaves the session recorded in memory. The retry to a writable path
    // therefore finds it already announced and notifies nothing.
    EXPECT_EQ(journal.sessions.size(), 1U);

    const auto retried = cycle(dir / "journal.json", journal);
    ASSERT_TRUE(retried.has_value());
    EXPECT_TRUE(retried->notifications.empty());
}

// The waits of one run, on a context of the test's own.
class WaitTest : public ::testing::Test {
protected:
    asio::io_context context;
    std::shared_ptr<TrayActionChannel> channel = make_tray_action_channel(context.get_executor());
    // Optional so that a test can drop the only sender and close the channel.
    std::optional<TrayActionSender> sender{std::in_place, channel};
    // Starts with the channel and no interrupt listener; the first wait creates the listener.
    WaitSources sources{channel.get()};

    WaitOutcome wait(std::chrono::milliseconds delay) { return run(context, wait_for_next_event(sources, delay)); }

    // The first wait sets up the interrupt listener: from then on SIGINT no longer ends the test.
    void listen_for_interrupts()
    {
        if (sources.interrupts == nullptr) {
            // A zero-delay wait ends on its timer and installs the listener as a side effect, so
            // later calls skip this block.
            ASSERT_TRUE(std::holds_alternative<TimerElapsed>(wait(0ms)));
            ASSERT_NE(sources.interrupts, nullptr);
        }
    }
};

TrayAction open_session(std::string id)
{
    return tray_action::OpenSession{ExactSessionTarget{std::move(id), std::nullopt, std::nullopt}};
}

TEST_F(WaitTest, TheTimerEndsAQuietWait)
{
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<TimerElapsed>(wait(100ms)));
    // The wait must not end before its delay.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
}

TEST_F(WaitTest, AnActionEndsTheWait)
{
    // An action queued before the wait is taken at once despite the 60 s delay. The second action
    // is sent from another thread 50 ms into the wait and must wake it.
    ASSERT_TRUE(sender->try_send(tray_action::OpenTui{}));
    EXPECT_EQ(std::get<TrayAction>(wait(60s)), TrayAction(tray_action::OpenTui{}));

    std::jthread tray([this] {
        std::this_thread::sleep_for(50ms);
        sender->try_send(tray_action::QuitCompanion{});
    });
    EXPECT_EQ(std::get<TrayAction>(wait(60s)), TrayAction(tray_action::QuitCompanion{}));
}

TEST_F(WaitTest, OnlyAnInterruptDuringTheWaitCounts)
{
    listen_for_interrupts();
    // The listener exists, but the signal lands between waits, so the next 50 ms wait still ends
    // on its timer.
    std::raise(SIGINT); // no wait in progress: discarded
    EXPECT_TRUE(std::holds_alternative<TimerElapsed>(wait(50ms)));

    // A timer on the same context raises SIGINT 50 ms into the next wait. The wait must report
    // Interrupted long before its 60 s delay, checked loosely against 30 s.
    asio::steady_timer later(context, 50ms);
    later.async_wait([](boost::system::error_code) { std::raise(SIGINT); });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<Interrupted>(wait(60s)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(WaitTest, AClosedChannelNoLongerEndsWaits)
{
    // Dropping the only sender closes the channel. Both waits must still last the full 100 ms
    // rather than ending at once on the closed channel, and sources.channel is cleared.
    sender.reset();
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(std::holds_alternative<TimerElapsed>(wait(100ms)));
        EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
        EXPECT_EQ(sources.channel, nullptr);
    }
}

TEST_F(WaitTest, AnActionThatLostToTheTimerStaysForTheNextWait)
{
    // Both ready at once: either may win, and neither always does.
    int timer_won = 0;
    int action_won = 0;
    // Up to 200 rounds, stopping once each side has won three times. Each round queues an action
    // and waits with zero delay; when the timer wins, the action must still be queued for the next
    // wait.
    for (int round = 0; round < 200 && (timer_won < 3 || action_won < 3); ++round) {
        ASSERT_TRUE(sender->try_send(tray_action::Diagnostics{}));
        const WaitOutcome outcome = wait(0ms);
        if (std::holds_alternative<TimerElapsed>(outcome)) {
            ++timer_won;
            EXPECT_EQ(std::get<TrayAction>(wait(60s)), TrayAction(tray_action::Diagnostics{}));
        } else {
            ++action_won;
            EXPECT_EQ(std::get<TrayAction>(outcome), TrayAction(tray_action::Diagnostics{}));
        }
    }
    EXPECT_GE(timer_won, 3);
    EXPECT_GE(action_won, 3);
}

TEST_F(WaitTest, ThirtyTwoActionsWaitWhileTheLoopIsBusyAndTheNextIsDropped)
{
    // Nobody waits meanwhile: the loop is busy elsewhere.
    for (int i = 0; i < 33; ++i) {
        // No wait is running, so the first 32 sends succeed and the 33rd is refused.
        EXPECT_EQ(sender->try_send(open_session(std::to_string(i))), i < 32) << i;
    }
    for (int i = 0; i < 32; ++i) {
        // The 32 queued actions come out in sending order, and afterwards nothing is left.
        EXPECT_EQ(std::get<TrayAction>(wait(60s)), open_session(std::to_string(i)));
    }
    EXPECT_TRUE(std::holds_alternative<TimerElapsed>(wait(0ms)));
}

TEST_F(WaitTest, NoActionIsLostWhileTimersRunOut)
{
    // Actions arrive from another thread while short waits keep ending: each arrives once, in order.
    constexpr int COUNT = 1000;
    std::atomic<bool> all_sent = false;
    std::jthread tray([&] {
        // A refused send is retried without advancing sent. The sleep between tries runs from 700
        // to 1300 microseconds depending on the count, so sends race the 1 ms waits.
        for (int sent = 0; sent < COUNT;) {
            if (sender->try_send(open_session(std::to_string(sent)))) {
                ++sent;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(700 + sent % 13 * 50));
        }
        all_sent = true;
    });
    std::vector<std::string> received;
    for (bool quiet_after_all_sent = false; !quiet_after_all_sent;) {
        // all_sent is read before the wait starts. Only a wait that began after the last send and
        // then ended on its timer proves that nothing more is coming; such waits use 20 ms.
        const bool done_sending = all_sent;
        const WaitOutcome outcome = wait(done_sending ? 20ms : 1ms);
        if (const auto* action = std::get_if<TrayAction>(&outcome)) {
            received.push_back(std::get<tray_action::OpenSession>(*action).target.thread_id);
        } else {
            quiet_after_all_sent = done_sending;
        }
    }
    // The exact count and order show that no action was lost or duplicated when a wait ended on
    // its timer.
    ASSERT_EQ(received.size(), static_cast<std::size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(received[i], std::to_string(i));
    }
}

// The run loop's turn as the companion runs it (a poll cycle, the tray update, the wait of one
// second), with a person clicking the real tray menu on the bus in bursts at random moments: every
// click is taken once, in the order made. The control plane is slow to answer after it has been
// idle, so the cycles that the timer starts take a while, and many clicks land in them.
TEST(ClickStress, EveryClickIsTakenOnceAndInOrder)
{
    constexpr int ROUNDS = 16;
    constexpr int CLICKS_PER_ROUND = 14;
    constexpr int SESSIONS = 8;

    testing::PrivateBus bus;
    testing::StatusNotifierWatcher watcher(bus.folder() / "watcher.log");
    testing::WithoutProxies without_proxies;
    testing::TempDir dir;

    std::vector<std::string> sessions;
    for (int i = 0; i < SESSIONS; ++i) {
        sessions.push_back(testing::waiting_session("s" + std::to_string(i), "Session " + std::to_string(i)));
    }
    const std::string snapshot = testing::snapshot_of(sessions);
    std::mutex random_lock;
    // Seeded randomly per run and guarded by random_lock, because the server handler and the
    // person thread both draw from it.
    std::minstd_rand random(std::random_device{}());
    auto pick = [&](int low, int high) {
        const std::scoped_lock guard(random_lock);
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    std::chrono::steady_clock::time_point last_request;
    testing::HttpTestServer server;
    server.respond_with([&](const testing::HttpTestRequest& request) {
        testing::HttpTestResponse response;
        response.body = "{}";
        if (request.target.starts_with("/desktop/snapshot")) {
            response.body = snapshot;
            const auto now = std::chrono::steady_clock::now();
            // A snapshot request more than 700 ms after the previous one has its headers delayed
            // by 300 to 600 ms. The first request is always delayed, since last_request starts at
            // the clock's epoch. Other paths answer with an empty object.
            if (now - std::exchange(last_request, now) > 700ms) {
                response.head_delay = std::chrono::milliseconds(pick(300, 600));
            }
        }
        return response;
    });

    asio::io_context context;
    auto client = HttpClient::create(context.get_executor(), 10s).value();
    const auto channel = make_tray_action_channel(context.get_executor());
    WaitSources sources(channel.get());
    // The tray's sender feeds the same channel that the loop waits on, so menu clicks arrive as
    // tray actions.
    const auto tray = run(context, spawn_tray(TrayState(), TrayActionSender(channel)));
    ASSERT_TRUE(tray.has_value());

    // The person: waits for the menu to list the sessions, then clicks in bursts.
    std::promise<void> menu_ready;
    std::vector<std::string> clicked;
    std::atomic<bool> all_clicked = false;
    std::jthread person([&] {
        // Reads the menu only after the first cycle has put the sessions into the tray.
        menu_ready.get_future().wait();
        const std::string name = tray->bus_name();
        const auto layout = testing::busctl_json(
            {"call", name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", "--", "0", "-1", "1", "label"});
        std::map<int, std::string> entries; // session index -> menu id
        // Each child labelled "Open Session N" maps session N to its menu id; the number is parsed
        // from after the 13-character prefix.
        for (const auto& child : layout ? layout->at("data").at(1).at(2) : nlohmann::json::array()) {
            const auto& node = child.at("data");
            const std::string label = node.at(1).contains("label") ? node.at(1).at("label").at("data").get<std::string>() : "";
            if (label.starts_with("Open Session ")) {
                entries[std::stoi(label.substr(13))] = std::to_string(node.at(0).get<int>());
            }
        }
        EXPECT_EQ(entries.size(), static_cast<std::size_t>(SESSIONS));
        // Clicks only when all eight sessions were found; otherwise the size check above has
        // already failed.
        for (int round = 0; round < ROUNDS && entries.size() == SESSIONS; ++round) {
            // Long enough, often, for the wait to end by its timer and a cycle to start meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(pick(900, 1600)));
            for (int i = 0; i < CLICKS_PER_ROUND; ++i) {
                const int session = pick(0, SESSIONS - 1);
                // A dbusmenu clicked Event on the session's menu id. busctl must report no error,
                // and the expected thread id is recorded in click order; clicked is read only
                // after the join.
                const std::string error = testing::busctl_error({"call", name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                                                                 "isvu", entries.at(session), "clicked", "i", "0", "0"});
                EXPECT_EQ(error, "");
                clicked.push_back("s" + std::to_string(session));
                std::this_thread::sleep_for(std::chrono::milliseconds(pick(0, 20)));
            }
        }
        all_clicked = true;
    });

    Journal journal;
    const auto journal_path = dir / "journal.json";
    std::vector<std::string> taken;
    auto loop = [&]() -> asio::awaitable<int> {
        bool first = true;
        int quiet_waits_after_the_clicks = 0;
        while (quiet_waits_after_the_clicks < 2) {
            // Each turn mirrors the companion: a poll cycle, then the tray update, then a
            // one-second wait.
            auto cycle = co_await poll_cycle(*client, server.url(), journal_path, journal);
            EXPECT_TRUE(cycle.has_value()) << cycle.error().message();
            if (cycle) {
                const Result<void> updated = co_await update_tray(*tray, std::move(cycle->tray));
                EXPECT_TRUE(updated.has_value());
            }
            // The person is released after the first tray update, once the menu can list the
            // sessions.
            if (first) {
                first = false;
                menu_ready.set_value();
            }
            // Read before the wait, so only waits that began after the last click count towards
            // the two quiet ones that end the loop.
            const bool clicks_done = all_clicked;
            WaitOutcome outcome = co_await wait_for_next_event(sources, 1s);
            if (auto* action = std::get_if<TrayAction>(&outcome)) {
                taken.push_back(std::get<tray_action::OpenSession>(*action).target.thread_id);
            } else if (clicks_done) {
                ++quiet_waits_after_the_clicks; // a whole wait without a click: nothing more is coming
            }
        }
        co_return 0;
    };
    run(context, loop());
    person.join();
    // 16 rounds of 14 clicks give 224, and taken must equal clicked exactly: each click once, in
    // order.
    EXPECT_EQ(clicked.size(), static_cast<std::size_t>(ROUNDS * CLICKS_PER_ROUND));
    EXPECT_EQ(taken.size(), clicked.size());
    EXPECT_EQ(taken, clicked);
}

} // namespace
} // namespace korvex
