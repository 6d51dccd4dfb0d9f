#include "linux_desktop/planner.hpp"

#include "support/sha256.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <tuple>

namespace korvex {

namespace {

constexpr std::string_view UNSUPPORTED = "unsupported";
constexpr std::string_view NO_PREVIEW = "Ready for your reply.";
constexpr char SEPARATOR = '\x1f';

using Entries = std::map<std::string, JournalEntry>;
using EntryAt = Entries::iterator;

// The eviction order of entries of older passes: smallest last_seen, then smallest key. None of
// them suppresses anything any more: a pass marks every entry it did not see as not replyable.
bool evicted_before(const EntryAt& a, const EntryAt& b)
{
    return std::tie(a->second.last_seen, a->first) < std::tie(b->second.last_seen, b->first);
}

void assign_journal_key(std::string& key, std::string_view open_surface, std::string_view thread_id)
{
    key.assign(open_surface);
    key += SEPARATOR;
    key += thread_id;
}

void assign_state_marker(std::string& marker, const DesktopSession& session)
{
    if (session.updated_at_ms) {
        marker.assign(session.runtime_status ? std::string_view(*session.runtime_status) : std::string_view("unknown"));
        marker += ':';
        std::array<char, 24> digits{};
        const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), *session.updated_at_ms);
        marker.append(digits.data(), written.ptr);
        return;
    }
    marker.assign(session.runtime_status ? std::string_view(*session.runtime_status) : std::string_view("replyable"));
}

// An entry that this pass wrote, and whether it now keeps its session's state from being
// announced again (replyable, with the marker of the state just seen).
struct Touched {
    EntryAt at;
    bool suppresses;
};

// A session of this pass that has no entry and is not announced: its entry is made only if the
// cap leaves room for it, so that a snapshot of thousands of sessions does not build thousands of
// entries only to drop them again.
struct Fresh {
    std::optional<std::string> open_surface; // a short fixed name: kept inline, nothing allocated
    const std::string* thread_id;
    bool replyable;
    std::size_t order; // position in the snapshot; of duplicates the last wins
};

std::string_view surface_or_unsupported(const std::optional<std::string>& surface)
{
    return surface ? std::string_view(*surface) : UNSUPPORTED;
}

// A journal key in up to three pieces (a whole key, or surface, separator and thread id),
// ordered as the joined bytes are: the candidates for the cap's room need no key built.
struct KeyPieces {
    std::array<std::string_view, 3> pieces;
    const Fresh* fresh = nullptr; // null for an entry that exists
    EntryAt at{};
};

int compare_pieces(const KeyPieces& a, const KeyPieces& b)
{
    std::size_t ai = 0;
    std::size_t ao = 0;
    std::size_t bi = 0;
    std::size_t bo = 0;
    while (true) {
        while (ai < 3 && ao == a.pieces[ai].size()) {
            ++ai;
            ao = 0;
        }
        while (bi < 3 && bo == b.pieces[bi].size()) {
            ++bi;
            bo = 0;
        }
        if (ai == 3 || bi == 3) {
            return ai == 3 ? (bi == 3 ? 0 : -1) : 1;
        }
        const std::size_t n = std::min(a.pieces[ai].size() - ao, b.pieces[bi].size() - bo);
        if (const int c = a.pieces[ai].substr(ao, n).compare(b.pieces[bi].substr(bo, n)); c != 0) {
            return c;
        }
        ao += n;
        bo += n;
    }
}

// What one pass works in. Kept by the thread between passes for its capacity alone: every pass
// starts it empty, so no state passes from one to the next.
struct PassScratch {
    std::string key;
    std::string marker;
    std::vector<Touched> touched;
    std::vector<Fresh> fresh;
    std::vector<EntryAt> older;
    std::vector<KeyPieces> candidates;

    void clear()
    {
        touched.clear();
        fresh.clear();
        older.clear();
        candidates.clear();
    }
};

void write_fresh(Entries& sessions, std::string& key, const Fresh& fresh, std::uint64_t now)
{
    assign_journal_key(key, surface_or_unsupported(fresh.open_surface), *fresh.thread_id);
    // An entry already there came from a later sight of the same session, which wins.
    sessions.try_emplace(key, JournalEntry{.replyable = fresh.replyable, .last_notified_marker = std::nullopt, .last_seen = now});
}

// Keeps, of this pass's entries that suppress nothing (those written and the fresh ones), the
// `room` with the largest keys: the others are erased, or never made.
void keep_largest(Entries& sessions, PassScratch& scratch, std::size_t room, std::uint64_t now)
{
    std::vector<KeyPieces>& candidates = scratch.candidates;
    for (const Touched& touched : scratch.touched) {
        if (!touched.suppresses) {
            candidates.push_back({.pieces = {touched.at->first, {}, {}}, .fresh = nullptr, .at = touched.at});
        }
    }
    static constexpr std::string_view SEPARATOR_TEXT(&SEPARATOR, 1);
    for (const Fresh& fresh : scratch.fresh) {
        candidates.push_back({.pieces = {surface_or_unsupported(fresh.open_surface), SEPARATOR_TEXT, *fresh.thread_id},
                              .fresh = &fresh,
                              .at = {}});
    }
    if (room == 0) {
        for (const KeyPieces& candidate : candidates) {
            if (candidate.fresh == nullptr) {
                sessions.erase(candidate.at);
            }
        }
        return;
    }
    // Largest key first; of one key the entry that exists, then the fresh sight seen last.
    const auto before = [](const KeyPieces& a, const KeyPieces& b) {
        if (const int c = compare_pieces(a, b); c != 0) {
            return c > 0;
        }
        if ((a.fresh == nullptr) != (b.fresh == nullptr)) {
            return a.fresh == nullptr;
        }
        return a.fresh != nullptr && a.fresh->order > b.fresh->order;
    };
    // Sorting only the head that can be kept is enough unless duplicates take places in it.
    std::size_t sorted = std::min(candidates.size(), room + 8);
    std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(sorted), candidates.end(), before);
    std::size_t kept = 0;
    for (std::size_t n = 0; n < candidates.size(); ++n) {
        if (n == sorted) {
            std::sort(candidates.begin() + static_cast<std::ptrdiff_t>(sorted), candidates.end(), before);
            sorted = candidates.size();
        }
        const KeyPieces& candidate = candidates[n];
        if (candidate.fresh == nullptr) {
            if (kept < room) {
                ++kept;
            } else {
                sessions.erase(candidate.at);
            }
            continue;
        }
        if (kept == room) {
            continue; // stays unmade; nothing left to decide but the erasures
        }
        assign_journal_key(scratch.key, surface_or_unsupported(candidate.fresh->open_surface), *candidate.fresh->thread_id);
        if (sessions.contains(scratch.key)) {
            continue; // the same session, written or kept already
        }
        write_fresh(sessions, scratch.key, *candidate.fresh, now);
        ++kept;
    }
}

} // namespace

std::string journal_key(const ExactSessionTarget& target)
{
    std::string key;
    assign_journal_key(key, surface_or_unsupported(target.open_surface), target.thread_id);
    return key;
}

std::string state_marker(const DesktopSession& session)
{
    std::string marker;
    assign_state_marker(marker, session);
    return marker;
}

std::string notification_key(const ExactSessionTarget& target, std::string_view marker)
{
    std::string hashed(target.reply_surface ? std::string_view(*target.reply_surface) : UNSUPPORTED);
    hashed += '\0';
    hashed += target.thread_id;
    hashed += '\0';
    hashed += marker;
    const auto digest = sha256(hashed);
    std::string key;
    key.reserve(32);
    lower_hex(std::span(digest).first<16>(), key);
    return key;
}

std::vector<SessionNotification> plan_notifications(Journal& journal, const DesktopSnapshot& snapshot)
{
    if (journal.clock < std::numeric_limits<std::uint64_t>::max()) {
        ++journal.clock;
    }
    const std::uint64_t now = journal.clock;
    Entries& sessions = journal.sessions;
    thread_local PassScratch scratch;
    scratch.clear();
    std::string& key = scratch.key;
    std::string& marker = scratch.marker;

    std::vector<SessionNotification> planned;
    for (std::size_t order = 0; order < snapshot.threads.size(); ++order) {
        const DesktopSession& session = snapshot.threads[order];
        if (is_blank(session.thread_id)) {
            continue;
        }
        std::optional<std::string> open_surface = exact_open_surface(session);
        assign_journal_key(key, surface_or_unsupported(open_surface), session.thread_id);
        const bool attention = needs_attention(session);
        assign_state_marker(marker, session);
        auto found = sessions.find(key);
        const bool announced = found != sessions.end() && found->second.replyable && found->second.last_notified_marker == marker;
        const bool due = attention && !announced && planned.size() < MAX_NOTIFICATIONS_PER_POLL;
        if (due) {
            const ExactSessionTarget target = session_target(session);
            planned.push_back(SessionNotification{
                .target = target,
                .notification_key = notification_key(target, marker),
                .title = notification_text(session.title ? std::string_view(*session.title) : NOTIFICATION_FALLBACK_TEXT),
                .body = notification_text(session.assistant_preview ? std::string_view(*session.assistant_preview) : NO_PREVIEW),
            });
        }
        if (found == sessions.end()) {
            if (!due) {
                scratch.fresh.push_back({.open_surface = std::move(open_surface),
                                         .thread_id = &session.thread_id,
                                         .replyable = attention,
                                         .order = order});
                continue;
            }
            found = sessions.try_emplace(key).first;
        }
        JournalEntry& entry = found->second;
        entry.replyable = attention;
        entry.last_seen = now;
        if (due) {
            entry.last_notified_marker = marker;
        }
        scratch.touched.push_back({.at = found, .suppresses = attention && (due || announced)});
    }

    // One record per entry written, the last sight of a session deciding.
    std::vector<Touched>& touched = scratch.touched;
    const std::less<const JournalEntry*> address_before;
    std::stable_sort(touched.begin(), touched.end(),
                     [&](const Touched& a, const Touched& b) { return address_before(&a.at->second, &b.at->second); });
    std::size_t distinct = 0;
    for (std::size_t n = 0; n < touched.size(); ++n) {
        if (n + 1 < touched.size() && touched[n + 1].at == touched[n].at) {
            continue;
        }
        touched[distinct++] = touched[n];
    }
    touched.erase(touched.begin() + static_cast<std::ptrdiff_t>(distinct), touched.end());
    const auto written = [&](const EntryAt& at) {
        const auto found =
            std::lower_bound(touched.begin(), touched.end(), &at->second,
                             [&](const Touched& t, const JournalEntry* e) { return address_before(&t.at->second, e); });
        return found != touched.end() && found->at == at;
    };
    for (auto at = sessions.begin(); at != sessions.end(); ++at) {
        if (!written(at)) {
            at->second.replyable = false;
            scratch.older.push_back(at);
        }
    }

    // The cap: entries of older passes go first, then entries of this pass that suppress
    // nothing, smallest keys first. An entry that keeps an announced state from coming again is
    // never removed, so the journal exceeds the cap by at most the number of those.
    std::size_t suppressing = 0;
    for (const Touched& touched : scratch.touched) {
        suppressing += touched.suppresses ? 1 : 0;
    }
    const std::size_t unsuppressing = scratch.touched.size() - suppressing + scratch.fresh.size();
    const std::size_t room = suppressing >= MAX_JOURNAL_ENTRIES ? 0 : MAX_JOURNAL_ENTRIES - suppressing;
    if (unsuppressing <= room) {
        // Fresh duplicates: the last sight goes in first and wins.
        for (auto fresh = scratch.fresh.rbegin(); fresh != scratch.fresh.rend(); ++fresh) {
            write_fresh(sessions, key, *fresh, now);
        }
    } else {
        keep_largest(sessions, scratch, room, now);
    }
    if (sessions.size() > MAX_JOURNAL_ENTRIES) {
        std::vector<EntryAt>& older = scratch.older;
        const std::size_t excess = std::min(sessions.size() - MAX_JOURNAL_ENTRIES, older.size());
        if (excess < older.size()) {
            std::nth_element(older.begin(), older.begin() + static_cast<std::ptrdiff_t>(excess), older.end(), evicted_before);
        }
        for (std::size_t n = 0; n < excess; ++n) {
            sessions.erase(older[n]);
        }
    }
    return planned;
}

} // namespace korvex
