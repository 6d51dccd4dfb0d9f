/*
 * Tests the planner that turns a desktop snapshot of sessions into notifications and keeps a
 * journal that stops the same state from being announced twice. Each test feeds snapshots to
 * plan_notifications with one Journal. It then checks the announced thread ids, the notification
 * keys, titles and bodies, and the journal's entries and clock. Passes share state only through
 * that Journal, so a pass's result depends on every pass before it on the same journal.
 * reference_pass restates the rules one entry at a time, and a seeded random test requires the
 * planner to match it exactly. Eviction past MAX_JOURNAL_ENTRIES is traced by age first, then by
 * key.
 */
#include "linux_desktop/planner.hpp"

#include "support/sha256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <tuple>

namespace korvex {
namespace {

// Separator placed between the surface and the thread id in journal keys, as the expected keys
// below spell out.
const std::string US = "\x1f";

// A replyable session in the "waiting" status, which the tests treat as needing attention. With no
// updated_at_ms its marker is plain "waiting". With no assistant surface, both target surfaces
// stay empty and the keys use "unsupported".
DesktopSession waiting(std::string thread_id)
{
    DesktopSession session;
    session.thread_id = std::move(thread_id);
    session.runtime_status = "waiting";
    session.replyable = true;
    return session;
}

DesktopSnapshot snapshot_of(std::vector<DesktopSession> threads)
{
    DesktopSnapshot snapshot;
    snapshot.threads = std::move(threads);
    return snapshot;
}

// Keeps the planner's order, so passes compare sequences of announcements and not just sets.
std::vector<std::string> announced(const std::vector<SessionNotification>& planned)
{
    std::vector<std::string> ids;
    for (const auto& notification : planned) {
        ids.push_back(notification.target.thread_id);
    }
    return ids;
}

// Zero-pads to three digits so key order matches numeric order for 0 to 999. For example, 7 gives
// "t007", which sorts before "t012". Every "smallest key" expectation below depends on this.
std::string padded(int n)
{
    char text[16];
    std::snprintf(text, sizeof text, "t%03d", n);
    return text;
}

// The key is the first 32 hex digits of SHA-256 over reply surface, thread id and marker, joined
// by NUL bytes. An empty reply surface is hashed as "unsupported". The length 17 counts "codex"
// (5) + NUL + "abc" (3) + NUL + "waiting" (7).
TEST(Planner, NotificationKeyHashesReplySurfaceThreadAndMarker)
{
    const ExactSessionTarget target{.thread_id = "abc", .reply_surface = "codex", .open_surface = "codex"};
    EXPECT_EQ(notification_key(target, "waiting"), "d067f975801f502f85d5a5da95268d44");
    // The explicit length is needed because building from the literal alone would stop at the
    // first NUL.
    EXPECT_EQ(notification_key(target, "waiting"), sha256_hex(std::string("codex\0abc\0waiting", 17)).substr(0, 32));
    const ExactSessionTarget unsupported{.thread_id = "abc", .reply_surface = std::nullopt, .open_surface = "codex"};
    EXPECT_EQ(notification_key(unsupported, "waiting"), sha256_hex(std::string("unsupported\0abc\0waiting", 23)).substr(0, 32));
}

// The marker is the status, or "unknown" when it is absent, followed by ":" and updated_at_ms when
// a time is present. With neither, the marker is "replyable". Status text is kept verbatim, and
// zero or the minimum int64 still count as a time.
TEST(Planner, StateMarker)
{
    struct Case {
        std::optional<std::string> status;
        std::optional<std::int64_t> updated_at_ms;
        std::string marker;
    };
    const std::vector<Case> cases = {
        {"waiting", 5, "waiting:5"},
        {std::nullopt, -3, "unknown:-3"},
        {"idle", std::nullopt, "idle"},
        {std::nullopt, std::nullopt, "replyable"},
        {" Waiting ", std::nullopt, " Waiting "},
        {"waiting", 0, "waiting:0"},
        {"blocked", std::numeric_limits<std::int64_t>::min(), "blocked:-9223372036854775808"},
    };
    for (const auto& c : cases) {
        DesktopSession session;
        session.runtime_status = c.status;
        session.updated_at_ms = c.updated_at_ms;
        EXPECT_EQ(state_marker(session), c.marker);
    }
}

// The journal key uses the open surface, not the reply surface, and "unsupported" when the open
// surface is empty. The thread id is not trimmed.
TEST(Planner, JournalKeyUsesOpenSurface)
{
    EXPECT_EQ(journal_key({.thread_id = "t", .reply_surface = std::nullopt, .open_surface = "cursor"}), "cursor" + US + "t");
    EXPECT_EQ(journal_key({.thread_id = " t ", .reply_surface = "codex", .open_surface = std::nullopt}),
              "unsupported" + US + " t ");
}

// The first pass moves the clock from 0 to 1 and stamps the new entry with last_seen 1 and the
// announced marker. With no title or preview, the default texts are used.
TEST(Planner, FirstAnnouncementFillsTheNotificationAndJournal)
{
    Journal journal;
    const auto planned = plan_notifications(journal, snapshot_of({waiting("t1")}));
    ASSERT_EQ(planned.size(), 1u);
    const SessionNotification& n = planned[0];
    EXPECT_EQ(n.target, (ExactSessionTarget{.thread_id = "t1", .reply_surface = std::nullopt, .open_surface = std::nullopt}));
    EXPECT_EQ(n.title, "Korvex session needs you");
    EXPECT_EQ(n.body, "Ready for your reply.");
    EXPECT_EQ(n.notification_key, sha256_hex(std::string("unsupported\0t1\0waiting", 22)).substr(0, 32));
    EXPECT_EQ(journal.clock, 1u);
    ASSERT_EQ(journal.sessions.size(), 1u);
    EXPECT_EQ(journal.sessions.at("unsupported" + US + "t1"),
              (JournalEntry{.replyable = true, .last_notified_marker = "waiting", .last_seen = 1}));
}

// A sequence of passes over one journal, each with the thread ids it must announce.
struct Pass {
    std::string what;
    std::vector<DesktopSession> threads;
    std::vector<std::string> expected;
};

// All passes share one journal, so each expectation depends on the passes before it. `what` labels
// which pass failed.
void run_passes(Journal& journal, const std::vector<Pass>& passes)
{
    for (const auto& pass : passes) {
        EXPECT_EQ(announced(plan_notifications(journal, snapshot_of(pass.threads))), pass.expected) << pass.what;
    }
}

// Clock trace: passes 1 to 5 tick it to 5. A repeat is suppressed only while the entry is
// replyable with the same marker. So the running pass clears replyable, and the next waiting pass
// with the old marker is announced again.
TEST(Planner, AnnouncesEachStateOnceAndAgainAfterLeaving)
{
    DesktopSession at5 = waiting("t1");
    at5.updated_at_ms = 5;
    DesktopSession running = at5;
    running.runtime_status = "running";

    Journal journal;
    run_passes(journal, {
                            {"first sight", {waiting("t1")}, {"t1"}},
                            {"same state", {waiting("t1")}, {}},
                            {"new time gives a new marker", {at5}, {"t1"}},
                            {"same marker again", {at5}, {}},
                            {"running needs no one", {running}, {}},
                        });
    // The running pass keeps the last announced marker but clears replyable and stamps last_seen
    // with that pass's clock, 5.
    EXPECT_EQ(journal.sessions.at("unsupported" + US + "t1"),
              (JournalEntry{.replyable = false, .last_notified_marker = "waiting:5", .last_seen = 5}));
    run_passes(journal, {
                            {"back with the same marker", {at5}, {"t1"}},
                            {"gone from the snapshot", {}, {}},
                        });
    // The absent pass (clock 7) clears replyable but leaves last_seen at 6, the last pass that saw
    // the session. Because replyable is cleared, the return is announced again.
    EXPECT_EQ(journal.sessions.at("unsupported" + US + "t1"),
              (JournalEntry{.replyable = false, .last_notified_marker = "waiting:5", .last_seen = 6}));
    run_passes(journal, {
                            {"returns unchanged", {at5}, {"t1"}},
                            {"and stays", {at5}, {}},
                        });
    // Nine passes, one tick each.
    EXPECT_EQ(journal.clock, 9u);
}

// The snapshot lists t039 down to t000. The first pass announces the first 32 in that order (t039
// to t008), the second announces t007 to t000, and the third announces nothing.
TEST(Planner, LimitPerPassThenTheRest)
{
    std::vector<DesktopSession> threads;
    std::vector<std::string> first, rest;
    for (int n = 0; n < 40; ++n) {
        threads.push_back(waiting(padded(39 - n))); // snapshot order differs from key order
        (n < 32 ? first : rest).push_back(padded(39 - n));
    }
    Journal journal;
    run_passes(journal, {
                            {"first 32 in snapshot order", threads, first},
                            {"remaining 8", threads, rest},
                            {"nothing left", threads, {}},
                        });
    // Over the limit, an entry still records the attention but no marker yet.
    Journal fresh;
    plan_notifications(fresh, snapshot_of(threads));
    // t000 comes last in the snapshot, past the per-pass limit, so its entry is replyable but has
    // no marker. That makes it due on the next pass.
    EXPECT_EQ(fresh.sessions.at("unsupported" + US + padded(0)),
              (JournalEntry{.replyable = true, .last_notified_marker = std::nullopt, .last_seen = 1}));
}

// The second copy finds the entry the first copy just wrote, replyable with the same marker, so it
// counts as already announced.
TEST(Planner, SameSessionTwiceInOneSnapshotIsAnnouncedOnce)
{
    Journal journal;
    run_passes(journal, {{"duplicate", {waiting("t1"), waiting("t1")}, {"t1"}}});
}

// The blank ids create no entries and touch nothing. The entry keyed by an empty thread id keeps
// last_seen 0, but it still loses replyable because no session of this pass had its key.
TEST(Planner, BlankThreadIdsAreSkipped)
{
    Journal journal;
    journal.sessions["unsupported" + US] = {.replyable = true, .last_notified_marker = "waiting", .last_seen = 0};
    run_passes(journal, {{"blank ids", {waiting(""), waiting(" \t\xE2\x80\x83")}, {}}});
    ASSERT_EQ(journal.sessions.size(), 1u);
    EXPECT_FALSE(journal.sessions.begin()->second.replyable);
    EXPECT_EQ(journal.sessions.begin()->second.last_seen, 0u);
}

// The surface "Cursor" becomes the lowercase open surface "cursor" while the reply surface stays
// empty. So the journal key says "cursor" and the notification key says "unsupported".
TEST(Planner, CursorSessionKeysItsJournalByOpenSurfaceAndItsNotificationByUnsupported)
{
    DesktopSession session = waiting("t1");
    session.assistant_surface = "Cursor";
    Journal journal;
    const auto planned = plan_notifications(journal, snapshot_of({session}));
    ASSERT_EQ(planned.size(), 1u);
    EXPECT_EQ(planned[0].target.reply_surface, std::nullopt);
    EXPECT_EQ(planned[0].target.open_surface, "cursor");
    EXPECT_EQ(planned[0].notification_key, sha256_hex(std::string("unsupported\0t1\0waiting", 22)).substr(0, 32));
    ASSERT_EQ(journal.sessions.size(), 1u);
    EXPECT_EQ(journal.sessions.begin()->first, "cursor" + US + "t1");
}

// Control characters such as tab, newline and 0x01 are dropped. A title left empty falls back to
// the default. A blank preview yields the default title text, while an absent preview yields
// "Ready for your reply.". Titles are cut to 240 characters, and a non-blank preview keeps its
// spaces.
TEST(Planner, TitleAndBodyTexts)
{
    struct Case {
        std::optional<std::string> title;
        std::optional<std::string> preview;
        std::string expected_title;
        std::string expected_body;
    };
    const std::vector<Case> cases = {
        {"Fix\tthe bug", "Done?\n", "Fixthe bug", "Done?"},
        {"\x01\x02", "   ", "Korvex session needs you", "Korvex session needs you"},
        {std::nullopt, std::nullopt, "Korvex session needs you", "Ready for your reply."},
        {std::string(300, 'a'), " hi ", std::string(240, 'a'), " hi "},
    };
    for (const auto& c : cases) {
        DesktopSession session = waiting("t1");
        session.title = c.title;
        session.assistant_preview = c.preview;
        Journal journal;
        const auto planned = plan_notifications(journal, snapshot_of({session}));
        ASSERT_EQ(planned.size(), 1u);
        EXPECT_EQ(planned[0].title, c.expected_title);
        EXPECT_EQ(planned[0].body, c.expected_body);
    }
}

// Entry n gets key t(300-n) and last_seen n, so the oldest (last_seen 1) holds the largest key,
// t299. Adding "new" at clock 257 makes 257 entries, and age alone picks t299 to go.
TEST(Planner, EvictsTheOldestEntryBeyondTheLimit)
{
    Journal journal;
    journal.clock = 256;
    for (int n = 1; n <= 256; ++n) {
        // Keys in the reverse order of their age, so age and not key order must decide.
        journal.sessions["codex" + US + padded(300 - n)] = {
            .replyable = false, .last_notified_marker = std::nullopt, .last_seen = static_cast<std::uint64_t>(n)};
    }
    plan_notifications(journal, snapshot_of({waiting("new")}));
    EXPECT_EQ(journal.sessions.size(), MAX_JOURNAL_ENTRIES);
    EXPECT_FALSE(journal.sessions.contains("codex" + US + padded(299)));
    EXPECT_TRUE(journal.sessions.contains("codex" + US + padded(298)));
    EXPECT_EQ(journal.sessions.at("unsupported" + US + "new").last_seen, 257u);
}

// All 300 sessions are running, so none suppresses anything and all share last_seen 1. The tie
// goes by smallest key: t000 to t043 (44 entries) are dropped, leaving t044 to t299, which is 256
// entries.
TEST(Planner, OneHugeSnapshotKeepsTheLargestKeys)
{
    std::vector<DesktopSession> threads;
    for (int n = 299; n >= 0; --n) {
        DesktopSession session;
        session.thread_id = padded(n);
        session.runtime_status = "running";
        threads.push_back(session);
    }
    Journal journal;
    plan_notifications(journal, snapshot_of(threads));
    ASSERT_EQ(journal.sessions.size(), MAX_JOURNAL_ENTRIES);
    EXPECT_EQ(journal.sessions.begin()->first, "unsupported" + US + padded(44));
    for (const auto& [key, entry] : journal.sessions) {
        EXPECT_EQ(entry.last_seen, 1u) << key;
    }
}

TEST(Planner, EntriesOfOlderPassesGoOldestFirstThenSmallestKey)
{
    // A full journal, and one new session: one entry of an older pass goes. What an entry held
    // before this pass saves it nothing: the pass finds no session of it, so it suppresses nothing.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, JournalEntry>> candidates;
        std::string evicted;
    };
    const std::vector<Case> cases = {
        {"the oldest",
         {{"b", {.replyable = true, .last_notified_marker = std::nullopt, .last_seen = 3}},
          {"c", {.replyable = true, .last_notified_marker = std::nullopt, .last_seen = 2}},
          {"d", {.replyable = true, .last_notified_marker = std::nullopt, .last_seen = 2}}},
         "c"},
        {"of one age, the smallest key, marker or not",
         {{"a", {.replyable = true, .last_notified_marker = "waiting", .last_seen = 2}},
          {"b", {.replyable = false, .last_notified_marker = std::nullopt, .last_seen = 2}}},
         "a"},
        {"age before key",
         {{"a", {.replyable = false, .last_notified_marker = std::nullopt, .last_seen = 2}},
          {"b", {.replyable = true, .last_notified_marker = "waiting", .last_seen = 1}}},
         "b"},
    };
    for (const Case& c : cases) {
        Journal journal;
        journal.clock = 9;
        for (const auto& [key, entry] : c.candidates) {
            journal.sessions[key] = entry;
        }
        // Fillers use "z" keys, which sort after every candidate, and last_seen 9, newer than
        // every candidate. Adding "new" then overflows by exactly one, and the evicted entry must
        // be a candidate.
        for (int n = 0; journal.sessions.size() < MAX_JOURNAL_ENTRIES; ++n) {
            journal.sessions["z" + padded(n)] = {.replyable = false, .last_notified_marker = std::nullopt, .last_seen = 9};
        }
        plan_notifications(journal, snapshot_of({waiting("new")}));
        EXPECT_EQ(journal.sessions.size(), MAX_JOURNAL_ENTRIES) << c.name;
        for (const auto& [key, entry] : c.candidates) {
            EXPECT_EQ(journal.sessions.contains(key), key != c.evicted) << c.name << ": " << key;
        }
    }
}

// t000 to t009 wait and come first in snapshot order, within the per-pass limit, so all 10 are
// announced and protected. The remaining 246 slots go to the running sessions with the largest
// keys.
TEST(Planner, AHugeSnapshotKeepsTheEntriesOfItsAnnouncedSessions)
{
    // 300 sessions, of which the 10 smallest keys wait: the announced ones stay in the journal, so
    // an unchanged snapshot announces nothing again.
    std::vector<DesktopSession> threads;
    for (int n = 0; n < 300; ++n) {
        DesktopSession session = waiting(padded(n));
        if (n >= 10) {
            session.runtime_status = "running";
        }
        threads.push_back(session);
    }
    Journal journal;
    const auto first = plan_notifications(journal, snapshot_of(threads));
    EXPECT_EQ(first.size(), 10U);
    EXPECT_EQ(journal.sessions.size(), MAX_JOURNAL_ENTRIES);
    for (int n = 0; n < 10; ++n) {
        EXPECT_TRUE(journal.sessions.contains("unsupported" + US + padded(n))) << n;
    }
    EXPECT_TRUE(plan_notifications(journal, snapshot_of(threads)).empty());
    EXPECT_EQ(journal.sessions.size(), MAX_JOURNAL_ENTRIES);
}

// Unannounced entries beyond the cap may be evicted between passes; having no marker, they lose
// nothing.
TEST(Planner, MoreWaitingSessionsThanTheJournalKeepsAreEachAnnouncedOnce)
{
    // 300 waiting sessions come out 32 a pass; once all are out, an unchanged snapshot announces
    // nothing, however many passes follow. The journal grows past its cap only by the entries
    // that keep an announced state from coming again.
    std::vector<DesktopSession> threads;
    for (int n = 0; n < 300; ++n) {
        threads.push_back(waiting(padded(n)));
    }
    Journal journal;
    std::map<std::string, int> times;
    for (int pass = 1; pass <= 20; ++pass) {
        const auto planned = plan_notifications(journal, snapshot_of(threads));
        for (const auto& id : announced(planned)) {
            ++times[id];
        }
        // Counts entries that would stop a "waiting" session from being announced again. The cap
        // may be exceeded only by these.
        std::size_t suppressing = 0;
        for (const auto& [key, entry] : journal.sessions) {
            suppressing += entry.replyable && entry.last_notified_marker == "waiting" ? 1 : 0;
        }
        EXPECT_LE(journal.sessions.size(), std::max(MAX_JOURNAL_ENTRIES, suppressing)) << "pass " << pass;
        if (pass == 10) {
            // Nine full passes announce 288, leaving 12 for pass 10.
            EXPECT_EQ(planned.size(), 300U - 9 * 32) << "the last ones";
        }
        if (pass > 10) {
            EXPECT_TRUE(planned.empty()) << "pass " << pass << " announced " << announced(planned).front();
        }
    }
    EXPECT_EQ(times.size(), 300U);
    for (const auto& [id, count] : times) {
        EXPECT_EQ(count, 1) << id;
    }
    // Once everything is announced, all 300 entries suppress a repeat and none can be evicted.
    EXPECT_EQ(journal.sessions.size(), 300U);
}

// Trace: 20 + 40 + 250 + 10 = 320 entries, so 64 must go. The 20 old ones go first (last_seen 0 to
// 3), then the 44 oldest running entries by key, t100 to t143.
TEST(Planner, TheCapTakesOlderEntriesThenThisPassesUnannouncedOnesBySmallestKey)
{
    // A journal of 20 old entries and 40 announced ones; a snapshot of those 40 (still waiting,
    // already announced), 250 running sessions and 10 new waiting ones. The 50 announced stay; the
    // old entries go first, then the running sessions' entries, smallest keys first.
    Journal journal;
    journal.clock = 5;
    for (int n = 0; n < 20; ++n) {
        journal.sessions["codex" + US + padded(n)] = {
            .replyable = false, .last_notified_marker = "waiting", .last_seen = static_cast<std::uint64_t>(n % 4)};
    }
    std::vector<DesktopSession> threads;
    for (int n = 0; n < 40; ++n) {
        journal.sessions["unsupported" + US + padded(500 + n)] = {
            .replyable = true, .last_notified_marker = "waiting", .last_seen = 5};
        threads.push_back(waiting(padded(500 + n)));
    }
    for (int n = 0; n < 250; ++n) {
        DesktopSession session = waiting(padded(100 + n));
        session.runtime_status = "running";
        threads.push_back(session);
    }
    for (int n = 0; n < 10; ++n) {
        threads.push_back(waiting(padded(900 + n)));
    }
    const auto planned = plan_notifications(journal, snapshot_of(threads));
    EXPECT_EQ(planned.size(), 10U);
    EXPECT_EQ(journal.sessions.size(), MAX_JOURNAL_ENTRIES);
    for (int n = 0; n < 20; ++n) {
        EXPECT_FALSE(journal.sessions.contains("codex" + US + padded(n))) << n;
    }
    for (int n = 0; n < 250; ++n) {
        // 256 - 50 announced leaves room for the 206 largest keys of the running ones.
        EXPECT_EQ(journal.sessions.contains("unsupported" + US + padded(100 + n)), n >= 44) << n;
    }
    EXPECT_TRUE(plan_notifications(journal, snapshot_of(threads)).empty());
}

// The pass as its rules read, entry by entry, with the cap applied one oldest entry at a time
// (never an entry of this pass that keeps its announced state from coming again): the
// reference the planner's own sweep must agree with.
std::vector<SessionNotification> reference_pass(Journal& journal, const DesktopSnapshot& snapshot)
{
    // The pass clock ticks before any entry is stamped, so every session in this pass gets the new
    // value.
    ++journal.clock;
    std::vector<SessionNotification> planned;
    std::set<std::string> seen;
    std::map<std::string, bool> suppresses;
    for (const DesktopSession& session : snapshot.threads) {
        if (is_blank(session.thread_id)) {
            continue;
        }
        const ExactSessionTarget target = session_target(session);
        const std::string key = journal_key(target);
        seen.insert(key);
        const bool attention = needs_attention(session);
        const std::string marker = state_marker(session);
        const auto found = journal.sessions.find(key);
        // A state counts as already announced only if the entry was replyable and holds the same
        // marker. Absence or a non-attention pass clears replyable, so the state is announced
        // again on return.
        const bool done =
            found != journal.sessions.end() && found->second.replyable && found->second.last_notified_marker == marker;
        // Past MAX_NOTIFICATIONS_PER_POLL, a session that needs attention is recorded but not
        // announced until a later pass.
        const bool due = attention && !done && planned.size() < MAX_NOTIFICATIONS_PER_POLL;
        if (due) {
            planned.push_back({.target = target, .notification_key = notification_key(target, marker), .title = "", .body = ""});
        }
        // Creates a default entry when the key is new, so every non-blank session in the snapshot
        // has an entry after the pass.
        JournalEntry& entry = journal.sessions[key];
        entry.replyable = attention;
        entry.last_seen = journal.clock;
        // Only announced or already-announced states update the marker. An over-limit entry keeps
        // its old marker, or none if it is new, so it stays due.
        if (due || done) {
            entry.last_notified_marker = marker;
        }
        // For a duplicate key, the last occurrence decides whether the entry is protected from the
        // cap.
        suppresses[key] = attention && (due || done);
    }
    // Entries whose session is missing from this snapshot lose replyable, so their state is
    // announced again if they return.
    for (auto& [key, entry] : journal.sessions) {
        if (!seen.contains(key)) {
            entry.replyable = false;
        }
    }
    // Removing the oldest one at a time is removing the oldest ones in that order.
    std::vector<std::pair<std::uint64_t, std::string>> removable;
    for (const auto& [key, entry] : journal.sessions) {
        // Only entries seen in this pass that suppress a repeat are exempt from eviction;
        // everything else is a candidate.
        if (!(seen.contains(key) && suppresses[key])) {
            removable.emplace_back(entry.last_seen, key);
        }
    }
    // Sorting (last_seen, key) pairs orders oldest first, with ties broken by smallest key.
    std::sort(removable.begin(), removable.end());
    for (const auto& [last_seen, key] : removable) {
        // Stops once the cap is met. If protected entries alone exceed it, the journal stays above
        // the cap.
        if (journal.sessions.size() <= MAX_JOURNAL_ENTRIES) {
            break;
        }
        journal.sessions.erase(key);
    }
    return planned;
}

// The fixed seed makes failures reproducible. The universe of 200 to 699 ids and up to 699
// sessions per snapshot exercise both the per-pass limit and the journal cap.
TEST(Planner, AgreesWithTheRulesOneEntryAtATimeOverRandomPasses)
{
    // Small key and status spaces, so that duplicates in one snapshot, sessions coming and going,
    // markers changing and every branch of the cap all occur.
    std::mt19937 random(21);
    for (int round = 0; round < 12; ++round) {
        Journal journal;
        Journal reference;
        const int universe = 200 + static_cast<int>(random() % 500);
        for (int pass = 0; pass < 12; ++pass) {
            std::vector<DesktopSession> threads;
            const int count = static_cast<int>(random() % 700);
            for (int n = 0; n < count; ++n) {
                DesktopSession session = waiting(padded(static_cast<int>(random() % universe)));
                // Kinds 0 to 3 are running, 4 sets a timestamp of 0 to 2, 5 sets the surface
                // "codex", 6 makes a blank id, and 7 to 9 stay plain waiting.
                const unsigned kind = random() % 10;
                if (kind < 4) {
                    session.runtime_status = "running";
                } else if (kind == 4) {
                    session.updated_at_ms = static_cast<std::int64_t>(random() % 3);
                } else if (kind == 5) {
                    session.assistant_surface = "codex";
                } else if (kind == 6) {
                    session.thread_id = " ";
                }
                threads.push_back(session);
            }
            const DesktopSnapshot snapshot = snapshot_of(threads);
            const auto planned = plan_notifications(journal, snapshot);
            const auto expected = reference_pass(reference, snapshot);
            ASSERT_EQ(announced(planned), announced(expected)) << "round " << round << " pass " << pass;
            // Compares whole journals, clock and every entry, not just the announcements.
            ASSERT_EQ(journal, reference) << "round " << round << " pass " << pass;
        }
    }
}

// At the maximum the clock does not wrap: it stays at max, the entry is stamped max, and the
// repeat is still suppressed.
TEST(Planner, ClockSaturates)
{
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    Journal journal;
    journal.clock = max;
    run_passes(journal, {{"at the maximum", {waiting("t1")}, {"t1"}}, {"still deduplicated", {waiting("t1")}, {}}});
    EXPECT_EQ(journal.clock, max);
    EXPECT_EQ(journal.sessions.at("unsupported" + US + "t1").last_seen, max);
}

} // namespace
} // namespace korvex
