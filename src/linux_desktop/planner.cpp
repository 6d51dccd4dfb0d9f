#include "linux_desktop/planner.hpp"

#include "support/sha256.hpp"

#include <algorithm>
#include <limits>
#include <span>
#include <tuple>
#include <unordered_set>

namespace korvex {

namespace {

constexpr std::string_view UNSUPPORTED = "unsupported";
constexpr std::string_view NO_PREVIEW = "Ready for your reply.";

bool already_announced(const Journal& journal, const std::string& key, const std::string& marker)
{
    const auto found = journal.sessions.find(key);
    return found != journal.sessions.end() && found->second.replyable &&
           found->second.last_notified_marker == marker;
}

// Only an entry that is replyable and holds a marker can keep a notification from coming again;
// among entries of one age the others go first, so that a snapshot of more sessions than the
// journal keeps does not evict (and announce again) the very sessions it has just announced.
bool can_suppress(const JournalEntry& entry)
{
    return entry.replyable && entry.last_notified_marker.has_value();
}

// The eviction order: smallest last_seen, then entries that cannot suppress, then smallest key.
struct Rank {
    std::uint64_t last_seen;
    bool can_suppress;
    const std::string* key;

    friend bool operator<(const Rank& a, const Rank& b)
    {
        return std::tie(a.last_seen, a.can_suppress, *a.key) < std::tie(b.last_seen, b.can_suppress, *b.key);
    }
};

Rank rank_of(const std::string& key, const JournalEntry& entry)
{
    return {entry.last_seen, can_suppress(entry), &key};
}

// Removes the entries beyond the limit in one sweep, first in the eviction order; removing them
// one oldest_journal_entry at a time gives the same journal.
void evict_oldest(Journal& journal)
{
    if (journal.sessions.size() <= MAX_JOURNAL_ENTRIES) {
        return;
    }
    std::vector<Rank> ranked;
    ranked.reserve(journal.sessions.size());
    for (const auto& [key, entry] : journal.sessions) {
        ranked.push_back(rank_of(key, entry));
    }
    const std::size_t excess = journal.sessions.size() - MAX_JOURNAL_ENTRIES;
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(excess - 1), ranked.end());
    std::vector<std::string> doomed;
    doomed.reserve(excess);
    for (std::size_t n = 0; n < excess; ++n) {
        doomed.push_back(*ranked[n].key);
    }
    for (const auto& key : doomed) {
        journal.sessions.erase(key);
    }
}

} // namespace

std::string journal_key(const ExactSessionTarget& target)
{
    std::string key(target.open_surface ? std::string_view(*target.open_surface) : UNSUPPORTED);
    key += '\x1f';
    key += target.thread_id;
    return key;
}

std::string state_marker(const DesktopSession& session)
{
    if (session.updated_at_ms) {
        return session.runtime_status.value_or("unknown") + ":" + std::to_string(*session.updated_at_ms);
    }
    return session.runtime_status.value_or("replyable");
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

    std::vector<SessionNotification> planned;
    std::unordered_set<std::string> seen;
    for (const DesktopSession& session : snapshot.threads) {
        if (is_blank(session.thread_id)) {
            continue;
        }
        ExactSessionTarget target = session_target(session);
        std::string key = journal_key(target);
        seen.insert(key);
        const bool attention = needs_attention(session);
        std::string marker = state_marker(session);
        const bool announced = already_announced(journal, key, marker);
        const bool due = attention && !announced && planned.size() < MAX_NOTIFICATIONS_PER_POLL;
        if (due) {
            planned.push_back(SessionNotification{
                .target = target,
                .notification_key = notification_key(target, marker),
                .title = notification_text(session.title ? std::string_view(*session.title) : NOTIFICATION_FALLBACK_TEXT),
                .body = notification_text(session.assistant_preview ? std::string_view(*session.assistant_preview)
                                                                    : NO_PREVIEW),
            });
        }
        JournalEntry& entry = journal.sessions[std::move(key)];
        entry.replyable = attention;
        entry.last_seen = now;
        if (due || announced) {
            entry.last_notified_marker = std::move(marker);
        }
    }

    for (auto& [key, entry] : journal.sessions) {
        if (!seen.contains(key)) {
            entry.replyable = false;
        }
    }
    evict_oldest(journal);
    return planned;
}

std::optional<std::string> oldest_journal_entry(const Journal& journal)
{
    const auto oldest = std::min_element(journal.sessions.begin(), journal.sessions.end(), [](const auto& a, const auto& b) {
        return rank_of(a.first, a.second) < rank_of(b.first, b.second);
    });
    if (oldest == journal.sessions.end()) {
        return std::nullopt;
    }
    return oldest->first;
}

} // namespace korvex
