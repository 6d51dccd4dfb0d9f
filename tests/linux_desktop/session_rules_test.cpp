// The pure session rules: surfaces, attention, resumability, the active session and texts.

#include "linux_desktop/session_rules.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace korvex {
namespace {

using Opt = std::optional<std::string>;

TEST(SessionRules, TrimsUnicodeWhiteSpace)
{
    // All 25 White_Space code points, UTF-8 encoded.
    const std::string white = "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80"
                              "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85"
                              "\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
                              "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";
    // Only the ends are trimmed: the ASCII space inside "a b" stays.
    EXPECT_EQ(trim_white_space(white + "a b" + white), "a b");
    EXPECT_TRUE(is_blank(white));
    // The empty string is also expected to count as blank.
    EXPECT_TRUE(is_blank(""));
    // Look-alikes that are not White_Space stay: zero width space, BOM, U+180E, control 0x1C.
    for (const char* kept : {"\xE2\x80\x8B", "\xEF\xBB\xBF", "\xE1\xA0\x8E", "\x1C"}) {
        // Each failure is labelled with the kept bytes, so the report shows which look-alike
        // broke.
        SCOPED_TRACE(kept);
        // Only the surrounding ASCII spaces go; the look-alike itself must survive trimming and
        // keep the text non-blank.
        EXPECT_EQ(trim_white_space(std::string(" ") + kept + " "), kept);
        EXPECT_FALSE(is_blank(kept));
    }
    // Only A to Z are mapped; every other byte, including each byte of a multi-byte sequence, is
    // copied unchanged.
    EXPECT_EQ(ascii_lowercase("AbC-\xC3\x89Z"), "abc-\xC3\x89z"); // É stays
    EXPECT_TRUE(equals_ascii_case_insensitive("OutBound-ACP", "outbound-acp"));
    // The comparison folds ASCII only, so these two distinct multi-byte sequences stay unequal.
    EXPECT_FALSE(equals_ascii_case_insensitive("\xC3\x89", "\xC3\xA9"));
}

TEST(SessionRules, NormalizesAssistantKinds)
{
    // Input is trimmed of Unicode white space and ASCII-lowercased before lookup, so "
    // Claude_code  " becomes "claude_code" and then "claude-code". Short and underscore aliases
    // map to one hyphenated name. Blank text, an inner space, an extra suffix or a non-ASCII
    // letter gives nullopt rather than a guess.
    const std::pair<std::string, Opt> cases[] = {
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
        {"  Claude_code  ", "claude-code"},
        {"GROK", "grok-build"},
        {"Prime", "prime-agent"},
        {"\xC2\xA0"
         "codex\xE3\x80\x80",
         "codex"},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"cursor", std::nullopt},
        {"unknown", std::nullopt},
        {"claude code", std::nullopt},
        {"claude-code-x", std::nullopt},
        {"c\xC3\xB3"
         "dex",
         std::nullopt},
    };
    for (const auto& [text, kind] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(normalize_assistant_kind(text), kind);
    }
    // Open surfaces follow the same trim and lowercase steps (" Cursor\t" to "Cursor" to
    // "cursor"). They accept "cursor", which the assistant kinds reject, but there is no prefix
    // matching, so "cursor-ide" fails.
    EXPECT_EQ(normalize_open_surface("CURSOR"), "cursor");
    EXPECT_EQ(normalize_open_surface(" Cursor\t"), "cursor");
    EXPECT_EQ(normalize_open_surface("Codex"), "codex");
    EXPECT_EQ(normalize_open_surface("cursor-ide"), std::nullopt);
}

// A chaining builder: each setter returns *this, and any field not set keeps its DesktopSession
// default.
struct SessionBuilder {
    DesktopSession session;
    SessionBuilder& surface(std::string v)
    {
        session.assistant_surface = std::move(v);
        return *this;
    }
    SessionBuilder& source(std::string v)
    {
        session.source = std::move(v);
        return *this;
    }
    SessionBuilder& originator(std::string v)
    {
        session.originator = std::move(v);
        return *this;
    }
    SessionBuilder& kind(std::string v)
    {
        // Sets the kind inside capabilities, not a top-level field.
        session.capabilities.assistant_kind = std::move(v);
        return *this;
    }
    SessionBuilder& status(std::string v)
    {
        session.runtime_status = std::move(v);
        return *this;
    }
    SessionBuilder& replyable(bool v)
    {
        session.replyable = v;
        return *this;
    }
    SessionBuilder& can_send(bool v)
    {
        // The top-level prompt flag. The one below sets the copy in capabilities, and the
        // attention cases treat the two separately.
        session.can_send_prompt = v;
        return *this;
    }
    SessionBuilder& caps_can_send(bool v)
    {
        session.capabilities.can_send_prompt = v;
        return *this;
    }
    // Takes no argument, since the cases only ever need to mark a session archived.
    SessionBuilder& archived()
    {
        session.archived = true;
        return *this;
    }
    // This implicit conversion lets a bare chain stand where a DesktopSession is expected, as in
    // the case tables; it returns a copy.
    operator DesktopSession() const { return session; }
};
SessionBuilder make()
{
    return {};
}

struct SurfaceCase {
    const char* name;
    DesktopSession session;
    // nullopt means no surface is expected.
    Opt reply;
    Opt open;
};

TEST(SessionRules, ChoosesSurfaces)
{
    // These cases fix the priority. An outbound-acp source, matched case-insensitively after
    // trimming, with a recognised originator or a surface outranks even the kind. Otherwise a set
    // kind decides both results, and an unknown or empty kind yields none, with no fallback.
    // Surface, source and originator follow in that order. Cursor is only ever an open surface,
    // never a reply surface. An unrecognised surface blocks the reply but lets the open surface
    // fall through to the source.
    const SurfaceCase cases[] = {
        {"no surface fields", make(), std::nullopt, std::nullopt},
        {"kind wins over surface", make().kind("Claude").surface("codex"), "claude-code", "claude-code"},
        {"unknown kind stops both rules", make().kind("unknown").surface("codex"), std::nullopt, std::nullopt},
        {"empty kind stops both rules", make().kind("").surface("codex").source("zed"), std::nullopt, std::nullopt},
        {"kind cursor opens cursor only", make().kind("cursor"), std::nullopt, "cursor"},
        {"unrecognised surface: open falls through to source", make().surface("foo").source("codex"), std::nullopt, "codex"},
        {"cursor surface", make().surface("Cursor"), std::nullopt, "cursor"},
        {"cursor surface with source", make().surface("cursor").source("codex"), std::nullopt, "cursor"},
        {"surface then source", make().surface("hermes").source("codex"), "hermes", "hermes"},
        {"source recognised", make().source("devin_desktop").originator("zed"), "devin", "devin"},
        {"source unrecognised, originator", make().source("web").originator("Grok"), "grok-build", "grok-build"},
        {"source cursor: reply from originator", make().source("cursor").originator("codex"), "codex", "cursor"},
        {"originator unrecognised", make().originator("someone"), std::nullopt, std::nullopt},
        {"outbound-acp from zed beats kind", make().source(" OUTBOUND-ACP ").originator("ZED").kind("codex"), "zed", "zed"},
        {"outbound-acp without originator", make().source("outbound-acp"), std::nullopt, std::nullopt},
        {"outbound-acp from another originator", make().source("outbound-acp").originator("codex"), "codex", "codex"},
        {"outbound-acp: surface beats originator", make().source("outbound-acp").originator("x").surface("zed"), "zed", "zed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exact_reply_surface(c.session), c.reply);
        EXPECT_EQ(exact_open_surface(c.session), c.open);
        DesktopSession with_id = c.session;
        with_id.thread_id = " t1 ";
        // The identifier is copied as given, surrounding spaces included, and the target must
        // agree with what the two separate surface functions return for the same session.
        const ExactSessionTarget expected{" t1 ", c.reply, c.open};
        EXPECT_EQ(session_target(with_id), expected);
    }
}

struct AttentionCase {
    const char* name;
    DesktopSession session;
    bool attention;
    bool resumable;
};

TEST(SessionRules, AttentionAndResumability)
{
    // Attention needs one of the exact statuses idle, waiting, blocked or approval_required, with
    // no case folding or trimming, and a session that is not archived. A declared session
    // (replyable or either prompt flag true) needs no surface, but an explicit replyable false
    // overrides the flags. An undeclared one needs a non-cursor reply surface, and can_send false
    // alone does not block it. In every case here, a resumable session does not need attention and
    // has an open surface.
    const AttentionCase cases[] = {
        {"declared replyable, idle, no surface", make().replyable(true).status("idle"), true, false},
        {"declared by can_send_prompt", make().can_send(true).status("waiting"), true, false},
        {"declared by capabilities", make().caps_can_send(true).status("blocked"), true, false},
        {"declared, not waiting", make().replyable(true).status("running").surface("codex"), false, false},
        {"declared, replyable false wins", make().replyable(false).can_send(true).status("waiting").surface("codex"), false,
         true},
        {"declared but archived", make().can_send(true).status("waiting").surface("codex").archived(), false, false},
        {"undeclared with surface", make().status("approval_required").surface("Claude"), true, false},
        {"undeclared, replyable false", make().status("approval_required").surface("Claude").replyable(false), false, false},
        {"undeclared, can_send false", make().status("waiting").surface("codex").can_send(false), true, false},
        {"undeclared, cursor surface", make().status("approval_required").surface("cursor"), false, false},
        {"undeclared, cursor surface, waiting", make().status("waiting").surface("cursor"), false, true},
        {"undeclared, no surface", make().status("waiting"), false, false},
        {"undeclared, archived", make().status("idle").surface("codex").archived(), false, false},
        {"status Waiting", make().status("Waiting").replyable(true).surface("codex"), false, false},
        {"status with leading space", make().status(" waiting").replyable(true).surface("codex"), false, false},
        {"status in capitals", make().status("IDLE").surface("codex"), false, false},
        {"no status", make().replyable(true).surface("codex"), false, false},
        {"stopped, replyable false, open surface from source", make().status("stopped").replyable(false).source("zed"), false,
         true},
        {"approval_required is not resumable", make().status("approval_required").replyable(false).surface("codex"), false,
         false},
        {"resumable needs an open surface", make().status("idle").replyable(false), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(needs_attention(c.session), c.attention);
        EXPECT_EQ(is_resumable_session(c.session), c.resumable);
    }
}

// Builds a session with only the fields the active-session choice reads; it is not archived unless
// asked.
DesktopSession timed(std::string id, std::optional<std::int64_t> time, bool archived = false)
{
    DesktopSession session;
    session.thread_id = std::move(id);
    session.updated_at_ms = time;
    session.archived = archived;
    return session;
}

TEST(SessionRules, ActiveSessionTarget)
{
    struct Case {
        const char* name;
        std::vector<DesktopSession> threads;
        Opt chosen;
    };
    // The greatest updated_at_ms wins, an absent time counts as 0, and ties go to the later
    // element. Archived sessions and blank ids, blank by Unicode white space, are skipped. For
    // example, -5 against absent (0) picks "b". INT64_MAX against INT64_MIN must compare without
    // overflow.
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"equal times: later wins", {timed("a", 5), timed("b", 5)}, "b"},
        {"greatest time", {timed("a", 9), timed("b", 5)}, "a"},
        {"absent counts as zero", {timed("a", -5), timed("b", std::nullopt)}, "b"},
        {"absent ties with zero, later wins", {timed("a", std::nullopt), timed("b", 0)}, "b"},
        {"zero then absent", {timed("a", 0), timed("b", std::nullopt)}, "b"},
        {"extremes", {timed("a", INT64_MAX), timed("b", INT64_MIN)}, "a"},
        {"archived and blank skipped", {timed("a", 100, true), timed(" \t", 50), timed("", 40), timed("c", 1)}, "c"},
        {"all excluded", {timed("a", 1, true), timed("\xE3\x80\x80", 2)}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto target = active_session_target(c.threads);
        // Asserting first stops the test before dereferencing an empty target.
        ASSERT_EQ(target.has_value(), c.chosen.has_value());
        if (target) {
            EXPECT_EQ(target->thread_id, *c.chosen);
        }
    }
    // The chosen session's target carries its surfaces, even when it has none.
    DesktopSession with_surface = timed("s", 1);
    with_surface.assistant_surface = "Codex";
    const std::vector<DesktopSession> threads = {with_surface};
    // The surface "Codex" is normalised, so both the reply and open fields read "codex".
    EXPECT_EQ(active_session_target(threads), (ExactSessionTarget{"s", "codex", "codex"}));
}

TEST(SessionRules, CleansTexts)
{
    const std::string letters(300, 'q');
    const std::string feeds(240, '\n');
    const std::string spaces(240, ' ');
    // 250 two-byte characters make 500 bytes; with a 240 limit the expected 480 bytes prove the
    // limit counts characters, not bytes.
    const std::string accented = [] {
        std::string s;
        for (int i = 0; i < 250; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    // Controls, DEL and C1 characters are dropped before counting toward the limit, a zero limit
    // gives an empty string, and white space is neither trimmed nor collapsed.
    const struct {
        const char* name;
        std::string text;
        std::size_t limit;
        std::string sanitized;
    } cases[] = {
        {"controls dropped", "a\tb\nc", 240, "abc"},
        {"limit", letters, 240, std::string(240, 'q')},
        {"dropped ones do not count", feeds + "x", 240, "x"},
        {"DEL and C1 dropped",
         "a\x7F"
         "b\xC2\x80\xC2\x9F"
         "c\xC2\xA0",
         240, "abc\xC2\xA0"},
        {"limit counts characters", accented, 240, accented.substr(0, 480)},
        {"zero limit", "abc", 0, ""},
        {"nothing else changes", " x\xE2\x80\x8B ", 240, " x\xE2\x80\x8B "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sanitize_text(c.text, c.limit), c.sanitized);
    }

    // Blank text falls back to the fixed phrase; non-blank text is returned untrimmed, as " hi "
    // shows.
    EXPECT_EQ(notification_text("   "), "Korvex session needs you");
    EXPECT_EQ(notification_text(""), "Korvex session needs you");
    EXPECT_EQ(notification_text("\n\t"), "Korvex session needs you");
    EXPECT_EQ(notification_text(" hi "), " hi ");
    // The limit applies before the blank test: the 240 spaces fill the limit and cut off "x",
    // which leaves blank text and so the fallback.
    EXPECT_EQ(notification_text(spaces + "x"), "Korvex session needs you");
    // Notification text is capped at 240 characters.
    EXPECT_EQ(notification_text(letters), std::string(240, 'q'));
}

} // namespace
} // namespace korvex
