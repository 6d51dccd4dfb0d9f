#include "linux_desktop/session_rules.hpp"

namespace korvex {

std::string_view trim_white_space(std::string_view text) { return text; }
bool is_blank(std::string_view text) { return text.empty(); }
std::string ascii_lowercase(std::string_view text) { return std::string(text); }
bool equals_ascii_case_insensitive(std::string_view left, std::string_view right) { return left == right; }
std::optional<std::string> normalize_assistant_kind(std::string_view) { return std::nullopt; }
std::optional<std::string> normalize_open_surface(std::string_view) { return std::nullopt; }
std::optional<std::string> exact_reply_surface(const DesktopSession&) { return std::nullopt; }
std::optional<std::string> exact_open_surface(const DesktopSession&) { return std::nullopt; }
ExactSessionTarget session_target(const DesktopSession& session) { return {session.thread_id, {}, {}}; }
bool needs_attention(const DesktopSession&) { return false; }
bool is_resumable_session(const DesktopSession&) { return false; }
std::optional<ExactSessionTarget> active_session_target(std::span<const DesktopSession>) { return std::nullopt; }
std::string sanitize_text(std::string_view text, std::size_t) { return std::string(text); }
std::string notification_text(std::string_view text) { return std::string(text); }

} // namespace korvex
