#pragma once
// One planning pass: which sessions to announce now, with the dedupe journal brought up to date
// so that each session state is announced once.

#include "linux_desktop/journal.hpp"
#include "linux_desktop/session_rules.hpp"
#include "linux_desktop/snapshot.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

inline constexpr std::size_t MAX_NOTIFICATIONS_PER_POLL = 32;
inline constexpr std::size_t MAX_JOURNAL_ENTRIES = 256;

// Open surface (or "unsupported"), U+001F, thread id.
std::string journal_key(const ExactSessionTarget& target);

// "{status}:{updated_at_ms}" when the time is known, else the status, else "replyable".
std::string state_marker(const DesktopSession& session);

// First 16 bytes of SHA-256 over reply surface (or "unsupported"), 0x00, thread id, 0x00,
// marker, in lowercase hexadecimal.
std::string notification_key(const ExactSessionTarget& target, std::string_view marker);

// Advances the journal's clock, plans the due notifications (in snapshot order, at most
// MAX_NOTIFICATIONS_PER_POLL) and updates the journal, keeping at most MAX_JOURNAL_ENTRIES:
// entries of older passes go first (the smallest last_seen first, of one age the smallest key),
// then this pass's entries that suppress nothing, smallest keys first. An entry of this pass that
// keeps an announced state from coming again is never removed (removing it would announce that
// state again on the next pass), so the journal exceeds the cap by at most the number of those.
std::vector<SessionNotification> plan_notifications(Journal& journal, const DesktopSnapshot& snapshot);

} // namespace korvex
