#pragma once
// Pure rules over one session: attention, resumability, the exact reply and open surfaces,
// and the cleaning of texts for display.

#include "linux_desktop/snapshot.hpp"
#include "realtime/session_notification.hpp"
#include "support/utf8.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvex {

inline constexpr std::size_t NOTIFICATION_TEXT_LIMIT = 240;
inline constexpr std::string_view NOTIFICATION_FALLBACK_TEXT = "Korvex session needs you";

// Text helpers (trim_white_space and is_blank are in support/utf8.hpp).
std::string ascii_lowercase(std::string_view text);
bool equals_ascii_case_insensitive(std::string_view left, std::string_view right);

std::optional<std::string> normalize_assistant_kind(std::string_view text);
std::optional<std::string> normalize_open_surface(std::string_view text);

std::optional<std::string> exact_reply_surface(const DesktopSession& session);
std::optional<std::string> exact_open_surface(const DesktopSession& session);
ExactSessionTarget session_target(const DesktopSession& session);

bool needs_attention(const DesktopSession& session);
bool is_resumable_session(const DesktopSession& session);

// The most recently updated live session with a thread id, later ones winning ties.
std::optional<ExactSessionTarget> active_session_target(std::span<const DesktopSession> threads);

// Drops control characters and keeps at most `limit` characters.
std::string sanitize_text(std::string_view text, std::size_t limit);
// The sanitized text, or the fallback when that is blank.
std::string notification_text(std::string_view text);

} // namespace korvex
