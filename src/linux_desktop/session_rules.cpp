/*
 * Pure rules over desktop sessions, reading only their arguments. Surfaces come from a fixed order
 * of session fields, each value trimmed, lowercased and mapped through one alias table.
 * exact_reply_surface and exact_open_surface feed session_target, needs_attention and
 * is_resumable_session. needs_attention, is_resumable_session and active_session_target pick which
 * sessions the desktop acts on. sanitize_text and notification_text clean free text for display.
 */
#include "linux_desktop/session_rules.hpp"

#include "support/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace korvex {

namespace {

// C0 controls, DEL and C1 controls, so tabs and line feeds are dropped as well.
bool is_control(char32_t c)
{
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// "approval_required" counts as waiting for attention but, unlike the other four, not as
// resumable.
constexpr std::array<std::string_view, 5> WAITING_STATUSES = {"approval_required", "waiting", "stopped", "blocked", "idle"};
constexpr std::array<std::string_view, 4> RESUMABLE_STATUSES = {"waiting", "stopped", "blocked", "idle"};

// An absent status is in no list; the match is exact and case-sensitive.
template <std::size_t N> bool status_in(const std::optional<std::string>& status, const std::array<std::string_view, N>& list)
{
    return status && std::find(list.begin(), list.end(), *status) != list.end();
}

// outbound-acp from zed is always addressed to zed, whatever else the session says.
bool is_outbound_acp_from_zed(const DesktopSession& session)
{
    return session.source && equals_ascii_case_insensitive(trim_white_space(*session.source), "outbound-acp") &&
           session.originator && equals_ascii_case_insensitive(trim_white_space(*session.originator), "zed");
}

} // namespace

// Only the bytes 'A' to 'Z' change; every other byte, including those of multi-byte UTF-8
// sequences, passes unchanged.
std::string ascii_lowercase(std::string_view text)
{
    std::string lowered(text);
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

bool equals_ascii_case_insensitive(std::string_view left, std::string_view right)
{
    // The size check comes first, so texts of different lengths build no lowercase copies.
    return left.size() == right.size() && ascii_lowercase(left) == ascii_lowercase(right);
}

std::optional<std::string> normalize_assistant_kind(std::string_view text)
{
    // Short names and hyphen or underscore spellings all map to one kind name, e.g. "grok",
    // "grok_build" and "grok-build" all give "grok-build".
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> KINDS = {{
        {"zed", "zed"},
        {"grok", "grok-build"},
        {"grok-build", "grok-build"},
        {"grok_build", "grok-build"},
        {"codex", "codex"},
        {"devin", "devin"},
        {"devin-desktop", "devin"},
        {"devin_desktop", "devin"},
        {"prime", "prime-agent"},
        {"prime-agent", "prime-agent"},
        {"prime_agent", "prime-agent"},
        {"claude", "claude-code"},
        {"claude-code", "claude-code"},
        {"claude_code", "claude-code"},
        {"hermes", "hermes"},
    }};
    // Matching happens after trimming and lowercasing, e.g. " Claude_Code " becomes "claude_code",
    // which gives "claude-code".
    const std::string key = ascii_lowercase(trim_white_space(text));
    if (key.empty())
        return std::nullopt;
    for (const auto& [accepted, kind] : KINDS) {
        if (accepted == key)
            return std::string(kind);
    }
    return std::nullopt;
}

std::optional<std::string> normalize_open_surface(std::string_view text)
{
    // "cursor" is accepted only as an open surface; as a reply surface it is unknown.
    if (equals_ascii_case_insensitive(trim_white_space(text), "cursor"))
        return std::string("cursor");
    return normalize_assistant_kind(text);
}

std::optional<std::string> exact_reply_surface(const DesktopSession& session)
{
    // The first present field of assistant_kind, assistant_surface or originator decides, even
    // when its value is unknown. Only source falls through, so assistant_surface "vim" with source
    // "codex" gives no reply surface.
    if (is_outbound_acp_from_zed(session))
        return std::string("zed");
    if (session.capabilities.assistant_kind)
        return normalize_assistant_kind(*session.capabilities.assistant_kind);
    if (session.assistant_surface)
        return normalize_assistant_kind(*session.assistant_surface);
    if (session.source) {
        if (auto kind = normalize_assistant_kind(*session.source))
            return kind;
    }
    if (session.originator)
        return normalize_assistant_kind(*session.originator);
    return std::nullopt;
}

std::optional<std::string> exact_open_surface(const DesktopSession& session)
{
    // As with replies, a present assistant_kind decides alone, even when unrecognised.
    if (is_outbound_acp_from_zed(session))
        return std::string("zed");
    if (session.capabilities.assistant_kind)
        return normalize_open_surface(*session.capabilities.assistant_kind);
    // Unlike the reply rule, an unrecognised surface falls through to source and originator.
    if (session.assistant_surface) {
        if (auto surface = normalize_open_surface(*session.assistant_surface))
            return surface;
    }
    if (session.source) {
        if (auto surface = normalize_open_surface(*session.source))
            return surface;
    }
    if (session.originator)
        return normalize_open_surface(*session.originator);
    return std::nullopt;
}

ExactSessionTarget session_target(const DesktopSession& session)
{
    ExactSessionTarget target;
    target.thread_id = session.thread_id;
    target.reply_surface = exact_reply_surface(session);
    target.open_surface = exact_open_surface(session);
    return target;
}

bool needs_attention(const DesktopSession& session)
{
    const bool waiting = status_in(session.runtime_status, WAITING_STATUSES);
    // Any one of the three flags being true means the session advertises prompting.
    const bool takes_prompts = session.replyable.value_or(false) || session.can_send_prompt.value_or(false) ||
                               session.capabilities.can_send_prompt.value_or(false);
    // replyable explicitly false still vetoes, e.g. replyable false with can_send_prompt true is
    // not attention.
    if (takes_prompts)
        return waiting && session.replyable != false && !session.archived;
    // With no prompt flag true, only a session whose replyable is absent and whose reply surface
    // resolves asks for attention.
    return waiting && !session.replyable.has_value() && !session.archived && exact_reply_surface(session).has_value();
}

bool is_resumable_session(const DesktopSession& session)
{
    // Leaving out attention sessions keeps the two tray passes disjoint.
    return !session.archived && status_in(session.runtime_status, RESUMABLE_STATUSES) && !needs_attention(session) &&
           exact_open_surface(session).has_value();
}

std::optional<ExactSessionTarget> active_session_target(std::span<const DesktopSession> threads)
{
    const DesktopSession* chosen = nullptr;
    std::int64_t chosen_key = 0;
    for (const DesktopSession& session : threads) {
        if (session.archived || is_blank(session.thread_id))
            continue;
        // A missing timestamp counts as 0.
        const std::int64_t key = session.updated_at_ms.value_or(0);
        // ">=" lets a later session win a tie, e.g. keys 5, 5, 3 choose the second.
        if (chosen == nullptr || key >= chosen_key) {
            chosen = &session;
            chosen_key = key;
        }
    }
    if (chosen == nullptr)
        return std::nullopt;
    return session_target(*chosen);
}

std::string sanitize_text(std::string_view text, std::size_t limit)
{
    std::string kept;
    // One code point takes at most 4 bytes, and the result never holds more bytes than the input.
    kept.reserve(std::min(text.size(), limit * 4));
    std::size_t count = 0;
    // limit counts kept characters, not bytes; dropped controls do not count, and a limit of 0
    // gives an empty string.
    for (std::size_t at = 0; at < text.size() && count < limit;) {
        const auto [code_point, length] = decode_utf8(text, at);
        if (!is_control(code_point)) {
            // The input bytes of the decoded character are copied, not re-encoded.
            kept.append(text.substr(at, length));
            ++count;
        }
        at += length;
    }
    return kept;
}

std::string notification_text(std::string_view text)
{
    std::string sanitized = sanitize_text(text, NOTIFICATION_TEXT_LIMIT);
    // Text that is empty, white space or only control characters falls back to the fixed line.
    if (is_blank(sanitized))
        return std::string(NOTIFICATION_FALLBACK_TEXT);
    return sanitized;
}

} // namespace korvex
