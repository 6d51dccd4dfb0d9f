// The snapshot records' strict reading: aliases, duplicates, nulls, integer limits, the
// positional form, ignored members and trailing text.

#include "linux_desktop/snapshot.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace korvex {
namespace {

// Wraps one session's text as the only element of a snapshot's threads array, so each case goes
// through the whole snapshot read; "{}" becomes {"threads":[{}]}.
std::string session_document(const std::string& session)
{
    return R"({"threads":[)" + session + "]}";
}

// Reads one session inside a whole snapshot, the way the fetch sees it.
Result<DesktopSession> read_one_session(const std::string& session)
{
    // A refused snapshot passes its error on unchanged, so the caller's assertion can print the
    // report of the innermost failure.
    auto snapshot = read_desktop_snapshot(session_document(session));
    if (!snapshot)
        return std::unexpected(snapshot.error());
    // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function
    // that returns a value; at() then throws rather than reading past an empty threads vector.
    EXPECT_EQ(snapshot->threads.size(), 1u);
    return snapshot->threads.at(0);
}

// One accepted session text with the check to run on what it reads to; the name goes into
// SCOPED_TRACE so a failing case can be told apart inside the shared loop.
struct SessionCase {
    const char* name;
    std::string session;
    std::function<void(const DesktopSession&)> check;
};

// Every case must be accepted. The cases cover the object form under snake_case and camelCase
// names and every alias, nulls on optional fields, i64 limits, unknown members and the positional
// array form.
TEST(DesktopSessionRead, AcceptedForms)
{
    const SessionCase cases[] = {
        {"empty object gives all defaults", "{}", [](const DesktopSession& s) { EXPECT_EQ(s, DesktopSession{}); }},
        {"empty array gives all defaults", "[]", [](const DesktopSession& s) { EXPECT_EQ(s, DesktopSession{}); }},
        {"snake_case names", R"({"thread_id":"t","assistant_surface":"codex","source":"s","originator":"o",
            "title":"T","assistant_preview":"p","runtime_status":"idle","replyable":true,"can_send_prompt":false,
            "capabilities":{"can_send_prompt":true,"assistant_kind":"zed"},"updated_at_ms":5,"archived":true,
            "pending_approvals":[1,{"a":[]},null]})",
         [](const DesktopSession& s) {
             EXPECT_EQ(s.thread_id, "t");
             EXPECT_EQ(s.assistant_surface, "codex");
             EXPECT_EQ(s.source, "s");
             EXPECT_EQ(s.originator, "o");
             EXPECT_EQ(s.title, "T");
             EXPECT_EQ(s.assistant_preview, "p");
             EXPECT_EQ(s.runtime_status, "idle");
             EXPECT_EQ(s.replyable, true);
             EXPECT_EQ(s.can_send_prompt, false);
             EXPECT_EQ(s.capabilities.can_send_prompt, true);
             EXPECT_EQ(s.capabilities.assistant_kind, "zed");
             EXPECT_EQ(s.updated_at_ms, 5);
             EXPECT_TRUE(s.archived);
             // Only the length of the approvals list is kept, whatever its elements hold: 1, an
             // object and null count as 3.
             EXPECT_EQ(s.pending_approvals, 3u);
         }},
        {"camelCase names", R"({"threadId":"t","assistantSurface":"codex","assistantPreview":"p",
            "runtimeStatus":"idle","canSendPrompt":true,"capabilities":{"canSendPrompt":false,"assistantKind":"k"},
            "updatedAtMs":7,"pendingApprovals":[{}]})",
         [](const DesktopSession& s) {
             EXPECT_EQ(s.thread_id, "t");
             EXPECT_EQ(s.assistant_surface, "codex");
             EXPECT_EQ(s.assistant_preview, "p");
             EXPECT_EQ(s.runtime_status, "idle");
             EXPECT_EQ(s.can_send_prompt, true);
             EXPECT_EQ(s.capabilities.can_send_prompt, false);
             EXPECT_EQ(s.capabilities.assistant_kind, "k");
             EXPECT_EQ(s.updated_at_ms, 7);
             EXPECT_EQ(s.pending_approvals, 1u);
         }},
        {"id alias", R"({"id":"a"})", [](const DesktopSession& s) { EXPECT_EQ(s.thread_id, "a"); }},
        {"sessionId alias", R"({"sessionId":"b"})", [](const DesktopSession& s) { EXPECT_EQ(s.thread_id, "b"); }},
        {"lifecycle alias", R"({"lifecycle":"waiting"})",
         [](const DesktopSession& s) { EXPECT_EQ(s.runtime_status, "waiting"); }},
        {"status alias", R"({"status":"idle"})", [](const DesktopSession& s) { EXPECT_EQ(s.runtime_status, "idle"); }},
        {"lastActivityAtMs alias", R"({"lastActivityAtMs":-3})", [](const DesktopSession& s) { EXPECT_EQ(s.updated_at_ms, -3); }},
        {"escapes resolved, nothing trimmed", R"({"title":"  a\"\u00e9\n "})",
         [](const DesktopSession& s) { EXPECT_EQ(s.title, "  a\"\xC3\xA9\n "); }},
        {"nulls leave optional fields absent",
         R"({"assistantSurface":null,"source":null,"originator":null,"title":null,"assistantPreview":null,
             "status":null,"replyable":null,"canSendPrompt":null,"updatedAtMs":null})",
         [](const DesktopSession& s) { EXPECT_EQ(s, DesktopSession{}); }},
        {"capabilities nulls", R"({"capabilities":{"canSendPrompt":null,"assistantKind":null}})",
         [](const DesktopSession& s) { EXPECT_EQ(s.capabilities, DesktopCapabilities{}); }},
        {"capabilities positional", R"({"capabilities":[true,"codex"]})",
         [](const DesktopSession& s) {
             // Capabilities may also be a two-element array: the first element fills
             // can_send_prompt, the second assistant_kind.
             EXPECT_EQ(s.capabilities.can_send_prompt, true);
             EXPECT_EQ(s.capabilities.assistant_kind, "codex");
         }},
        {"largest i64", R"({"updatedAtMs":9223372036854775807})",
         [](const DesktopSession& s) { EXPECT_EQ(s.updated_at_ms, std::numeric_limits<std::int64_t>::max()); }},
        {"smallest i64", R"({"updatedAtMs":-9223372036854775808})",
         [](const DesktopSession& s) { EXPECT_EQ(s.updated_at_ms, std::numeric_limits<std::int64_t>::min()); }},
        {"minus one", R"({"updatedAtMs":-1})", [](const DesktopSession& s) { EXPECT_EQ(s.updated_at_ms, -1); }},
        {"unknown names ignored, repeated, any shape",
         R"({"ID":1,"Title":{"x":[1,2,{"y":null}]},"extra":[[[]]],"extra":"s","extra":1.5e10,"Title":false,"title":"t"})",
         [](const DesktopSession& s) {
             // Unknown names may repeat and hold any shape, while repeating a known field is
             // refused in RefusedDocuments; "ID" and "Title" differ in case from known names, so
             // they are skipped rather than read.
             EXPECT_EQ(s.title, "t");
             // thread_id stays empty: "ID" does not match, and its number 1 is never checked
             // against the string type.
             EXPECT_EQ(s.thread_id, "");
         }},
        {"unknown names ignored whatever number they hold",
         R"({"extra":1e400,"big":-1e999,"huge":1)" + std::string(400, '0') + R"(,"tiny":1e-400,"title":"t"})",
         [](const DesktopSession& s) { EXPECT_EQ(s.title, "t"); }},
        {"positional two strings", R"(["t","Codex"])",
         [](const DesktopSession& s) {
             // The positional form fills fields in declaration order and leaves the rest at their
             // defaults, so two strings set only thread_id and assistant_surface. The previous
             // case shows that numbers too large or too small for a double, held by skipped names,
             // are passed over without error.
             DesktopSession expected;
             expected.thread_id = "t";
             expected.assistant_surface = "Codex";
             EXPECT_EQ(s, expected);
         }},
        {"positional with nulls and all thirteen", R"(["t",null,"src",null,null,null,"idle",false,null,{},42,true,[1,2]])",
         [](const DesktopSession& s) {
             // All thirteen positions in order: 0 thread_id, 1 assistant_surface, 2 source, 3
             // originator, 4 title, 5 assistant_preview, 6 runtime_status, 7 replyable, 8
             // can_send_prompt, 9 capabilities ({}), 10 updated_at_ms (42), 11 archived (true), 12
             // pending_approvals ([1,2] counts 2).
             EXPECT_EQ(s.thread_id, "t");
             EXPECT_EQ(s.source, "src");
             EXPECT_EQ(s.runtime_status, "idle");
             EXPECT_EQ(s.replyable, false);
             EXPECT_EQ(s.updated_at_ms, 42);
             EXPECT_TRUE(s.archived);
             EXPECT_EQ(s.pending_approvals, 2u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = read_one_session(c.session);
        // Prints the error's report if an accepted form was refused, before the check could run on
        // a missing value.
        ASSERT_TRUE(session.has_value()) << session.error().report();
        c.check(*session);
    }
}

// One refused document with a text that must appear somewhere in the error message; an empty text
// matches any message, so those cases only require that the read fails.
struct RefusedCase {
    const char* name;
    std::string document;
    std::string error; // a part of the innermost error
};

TEST(DesktopSnapshotRead, RefusedDocuments)
{
    // Duplicates are found by field, not by name: "id" then "threadId" both fill thread_id and
    // clash, and a null still counts as the first occurrence. Position 11 of the positional form
    // is archived, which takes no null: in the "positional null rule" case positions 1 to 8 and 10
    // may be null, but the null at 11 is refused.
    const RefusedCase cases[] = {
        {"id then threadId", session_document(R"({"id":"a","threadId":"b"})"), "duplicate field `thread_id`"},
        {"thread_id twice", session_document(R"({"thread_id":"a","thread_id":"a"})"), "duplicate field `thread_id`"},
        {"status then lifecycle", session_document(R"({"status":"a","lifecycle":"b"})"), "duplicate field `runtime_status`"},
        {"title twice", session_document(R"({"title":"a","title":"b"})"), "duplicate field `title`"},
        {"duplicate after null", session_document(R"({"title":null,"title":"b"})"), "duplicate field `title`"},
        {"updatedAtMs then lastActivityAtMs", session_document(R"({"updatedAtMs":1,"lastActivityAtMs":2})"),
         "duplicate field `updated_at_ms`"},
        {"capabilities flag twice", session_document(R"({"capabilities":{"canSendPrompt":true,"can_send_prompt":true}})"),
         "duplicate field `can_send_prompt`"},
        {"threads twice", R"({"threads":[],"threads":[]})", "duplicate field `threads`"},
        {"control_plane twice after null", R"({"control_plane":null,"control_plane":1})", "duplicate field `control_plane`"},
        {"null thread id", session_document(R"({"id":null})"), "invalid type: null, expected a string"},
        {"null archived", session_document(R"({"archived":null})"), "invalid type: null, expected a boolean"},
        {"null capabilities", session_document(R"({"capabilities":null})"),
         "invalid type: null, expected struct DesktopCapabilities"},
        {"null pendingApprovals", session_document(R"({"pendingApprovals":null})"), "invalid type: null, expected a sequence"},
        {"null threads", R"({"threads":null})", "invalid type: null, expected a sequence"},
        {"number id", session_document(R"({"id":5})"), "invalid type: integer `5`, expected a string"},
        {"string replyable", session_document(R"({"replyable":"true"})"), "invalid type: string \"true\", expected a boolean"},
        {"number archived", session_document(R"({"archived":0})"), "expected a boolean"},
        {"object pendingApprovals", session_document(R"({"pendingApprovals":{}})"), "expected a sequence"},
        {"string capabilities", session_document(R"({"capabilities":"x"})"), "expected struct DesktopCapabilities"},
        {"one past i64", session_document(R"({"updatedAtMs":9223372036854775808})"),
         "invalid value: integer `9223372036854775808`, expected i64"},
        {"one below i64", session_document(R"({"updatedAtMs":-9223372036854775809})"), "expected i64"},
        {"beyond u64", session_document(R"({"updatedAtMs":99999999999999999999999})"), "expected i64"},
        {"fraction", session_document(R"({"updatedAtMs":1.5})"), "invalid type: floating point `1.5`, expected i64"},
        {"zero fraction", session_document(R"({"updatedAtMs":1.0})"), "floating point `1.0`"},
        {"exponent", session_document(R"({"updatedAtMs":1e3})"), "floating point `1e3`"},
        {"time beyond double", session_document(R"({"updatedAtMs":1e400})"), "expected i64"},
        {"string time", session_document(R"({"updatedAtMs":"1"})"), "expected i64"},
        {"session as null", session_document("null"), "invalid type: null, expected struct DesktopSession"},
        {"session as string", session_document(R"("s")"), "expected struct DesktopSession"},
        {"fourteen elements", session_document(R"(["t",null,null,null,null,null,null,null,null,{},null,false,[],1])"),
         "expected struct DesktopSession with 13 elements"},
        {"three capabilities", session_document(R"({"capabilities":[true,"x",1]})"),
         "expected struct DesktopCapabilities with 2 elements"},
        {"three snapshot elements", R"([[],null,1])", "expected struct DesktopSnapshot with 2 elements"},
        {"positional type rule", session_document(R"([1])"), "expected a string"},
        {"positional null rule", session_document(R"(["t",null,null,null,null,null,null,null,null,{},null,null])"),
         "invalid type: null, expected a boolean"},
        {"one bad session among good ones", R"({"threads":[{},{},{"archived":"no"},{}]})", "expected a boolean"},
        {"snapshot null", "null", "invalid type: null, expected struct DesktopSnapshot"},
        {"snapshot number", "3", "expected struct DesktopSnapshot"},
        {"snapshot string", R"("x")", "expected struct DesktopSnapshot"},
        {"empty body", "", ""},
        {"white space only", " \n", ""},
        {"trailing text", "{} x", ""},
        {"second document", "{}{}", ""},
        {"trailing comma", R"({"threads":[],})", ""},
        {"malformed ignored value", R"({"extra":[1,}})", ""},
        {"invalid UTF-8 in a string", "{\"threads\":[{\"title\":\"\xff\"}]}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto snapshot = read_desktop_snapshot(c.document);
        ASSERT_FALSE(snapshot.has_value());
        // find("") returns 0, so the cases with an empty error text pass on any message; the
        // others need their text somewhere in the message.
        EXPECT_NE(snapshot.error().message().find(c.error), std::string::npos) << snapshot.error().message();
    }
}

TEST(DesktopSnapshotRead, SnapshotForms)
{
    // An empty object or array, surrounding white space, and "controlPlane", which is not a name
    // the snapshot reads, all give no threads and a null control_plane.
    for (const char* body : {"{}", "[]", " \t\r\n{} \n", R"({"controlPlane":{"health":"ok"}})"}) {
        SCOPED_TRACE(body);
        auto snapshot = read_desktop_snapshot(body);
        ASSERT_TRUE(snapshot.has_value()) << snapshot.error().report();
        EXPECT_TRUE(snapshot->threads.empty());
        EXPECT_TRUE(snapshot->control_plane.is_null());
    }

    // Positional snapshot: element 0 is the threads list, element 1 the control plane, kept as a
    // JSON value; a session inside may be an object or an array (["b"] sets thread_id "b").
    auto positional = read_desktop_snapshot(R"([[{"id":"a"},["b"]],{"health":"ok","n":[1,2.5,-3,true]}])");
    ASSERT_TRUE(positional.has_value()) << positional.error().report();
    ASSERT_EQ(positional->threads.size(), 2u);
    EXPECT_EQ(positional->threads[0].thread_id, "a");
    EXPECT_EQ(positional->threads[1].thread_id, "b");
    EXPECT_EQ(positional->control_plane, nlohmann::json::parse(R"({"health":"ok","n":[1,2.5,-3,true]})"));

    // Member order does not matter, and threads keep the order the document gives them.
    auto ordered = read_desktop_snapshot(R"({"control_plane":"up","threads":[{"id":"1"},{"id":"2"},{"id":"3"}]})");
    ASSERT_TRUE(ordered.has_value());
    EXPECT_EQ(ordered->control_plane, "up");
    ASSERT_EQ(ordered->threads.size(), 3u);
    EXPECT_EQ(ordered->threads[2].thread_id, "3");
}

TEST(DesktopSnapshotRead, StorageOfAnEarlierSnapshotServesAndKeepsNothingOfIt)
{
    // The sessions of an earlier read, more than the new document holds, lend their storage only.
    auto earlier = read_desktop_snapshot(R"({"threads":[{"id":"old1","title":"x"},{"id":"old2"},{"id":"old3"}]})");
    ASSERT_TRUE(earlier.has_value());
    const DesktopSession* storage = earlier->threads.data();
    const char* document = R"({"threads":[{"id":"new","status":"waiting"}],"control_plane":1})";
    // The three earlier sessions lend their vector; the new read holds one session, fits in that
    // capacity, and must equal a fresh read of the same document, so no title or id of the old
    // sessions shows through.
    auto reused = read_desktop_snapshot(document, std::move(earlier->threads));
    ASSERT_TRUE(reused.has_value()) << reused.error().report();
    EXPECT_EQ(*reused, *read_desktop_snapshot(document));
    // The same data pointer shows the lent storage was kept rather than reallocated.
    EXPECT_EQ(reused->threads.data(), storage);

    // A refused document read into lent storage is still refused.
    auto refused = read_desktop_snapshot(R"({"threads":[{"id":1}]})", std::move(reused->threads));
    EXPECT_FALSE(refused.has_value());
}

// Brackets nested 200000 deep are accepted in three places: as the control plane they are kept as
// a JSON array, inside pendingApprovals the outermost one counts as a single approval, and under
// an unknown name they are dropped.
TEST(DesktopSnapshotRead, DeepValuesAreReadAndDroppedWithoutRecursion)
{
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    auto snapshot = read_desktop_snapshot(R"({"control_plane":)" + deep + R"(,"threads":[{"pendingApprovals":[)" + deep +
                                          R"(],"extra":)" + deep + "}]}");
    ASSERT_TRUE(snapshot.has_value());
    ASSERT_EQ(snapshot->threads.size(), 1u);
    EXPECT_EQ(snapshot->threads[0].pending_approvals, 1u);
    EXPECT_TRUE(snapshot->control_plane.is_array());
}

TEST(DesktopSnapshotRead, DeepIgnoredAndApprovalValuesAreSkippedAndCounted)
{
    // Skipped by counting depth, however deep; only the count of each list is kept.
    const std::string deep = std::string(300000, '[') + std::string(300000, ']');
    auto snapshot = read_desktop_snapshot(R"({"threads":[{"extra":)" + deep + R"(,"pendingApprovals":[)" + deep + "," + deep +
                                          R"(,{"x":)" + deep + R"(}],"id":"t"},{"ID":)" + deep + "}]}");
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error().report();
    ASSERT_EQ(snapshot->threads.size(), 2u);
    EXPECT_EQ(snapshot->threads[0].thread_id, "t");
    // Three approvals: two deep lists and one object holding a deep list; the deep value under
    // "ID" leaves the second session's id empty.
    EXPECT_EQ(snapshot->threads[0].pending_approvals, 3u);
    EXPECT_EQ(snapshot->threads[1].thread_id, "");

    auto state = read_pending_approval_state(R"({"other":)" + deep + R"(,"pendingApprovals":[)" + deep + "," + deep + "]}");
    ASSERT_TRUE(state.has_value()) << state.error().report();
    EXPECT_EQ(state->pending_approval_count(), 2u);

    // A skipped value must still be well-formed, however deep.
    const std::string unclosed = std::string(300000, '[') + std::string(299999, ']');
    EXPECT_FALSE(read_desktop_snapshot(R"({"extra":)" + unclosed + "}").has_value());
    EXPECT_FALSE(read_desktop_snapshot(R"({"threads":[{"pendingApprovals":[)" + unclosed + "]}]}").has_value());
    EXPECT_FALSE(read_pending_approval_state(R"({"pendingApprovals":[)" + unclosed + "]}").has_value());
}

// The single-record readers take one whole record: white space around it is accepted, a second
// value after it is refused, and a one-element capabilities array sets only can_send_prompt.
TEST(DesktopSnapshotRead, SingleRecordReaders)
{
    auto session = read_desktop_session(R"( {"id":"x","capabilities":[false]} )");
    ASSERT_TRUE(session.has_value()) << session.error().report();
    EXPECT_EQ(session->thread_id, "x");
    EXPECT_EQ(session->capabilities.can_send_prompt, false);

    auto capabilities = read_desktop_capabilities(R"({"assistantKind":"codex","other":{}})");
    ASSERT_TRUE(capabilities.has_value());
    EXPECT_EQ(capabilities->assistant_kind, "codex");
    EXPECT_FALSE(capabilities->can_send_prompt.has_value());

    EXPECT_FALSE(read_desktop_capabilities("null").has_value());
    EXPECT_FALSE(read_desktop_session("{} 1").has_value());
}

// Names are matched exactly: case, hyphens and trailing spaces matter, the empty name is ignored,
// and "assistantKind", a capabilities name, is not a session field.
TEST(DesktopSessionField, MapsEveryNameExactly)
{
    using F = DesktopSessionField;
    const std::pair<const char*, F> names[] = {
        {"id", F::thread_id},
        {"sessionId", F::thread_id},
        {"threadId", F::thread_id},
        {"thread_id", F::thread_id},
        {"assistantSurface", F::assistant_surface},
        {"assistant_surface", F::assistant_surface},
        {"source", F::source},
        {"originator", F::originator},
        {"title", F::title},
        {"assistantPreview", F::assistant_preview},
        {"assistant_preview", F::assistant_preview},
        {"lifecycle", F::runtime_status},
        {"runtimeStatus", F::runtime_status},
        {"runtime_status", F::runtime_status},
        {"status", F::runtime_status},
        {"replyable", F::replyable},
        {"canSendPrompt", F::can_send_prompt},
        {"can_send_prompt", F::can_send_prompt},
        {"capabilities", F::capabilities},
        {"lastActivityAtMs", F::updated_at_ms},
        {"updatedAtMs", F::updated_at_ms},
        {"updated_at_ms", F::updated_at_ms},
        {"archived", F::archived},
        {"pendingApprovals", F::pending_approvals},
        {"pending_approvals", F::pending_approvals},
        {"ID", F::ignored},
        {"Title", F::ignored},
        {"thread-id", F::ignored},
        {"", F::ignored},
        {"assistantKind", F::ignored},
        {"updated_at", F::ignored},
        {"title ", F::ignored},
    };
    for (const auto& [name, field] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(desktop_session_field(name), field);
    }
    // desktop_session_field_name gives the snake_case name that duplicate errors quote, as in
    // "duplicate field `runtime_status`".
    EXPECT_EQ(desktop_session_field_name(F::runtime_status), "runtime_status");
    EXPECT_EQ(desktop_session_field_name(F::pending_approvals), "pending_approvals");
}

// Only an array under the top-level camelCase "pendingApprovals" is counted; any other value, the
// snake_case name, a nested occurrence or a non-object root gives 0. A repeated name is accepted
// and the last one wins: [1] then [1,2] gives 2, [1,2] then "x" gives 0.
TEST(PendingApprovalState, Counts)
{
    const std::pair<const char*, std::uint64_t> cases[] = {
        {R"({"pendingApprovals":[{},{},{}]})", 3},
        {R"({"pendingApprovals":3})", 0},
        {R"({"pendingApprovals":null})", 0},
        {R"({"pending_approvals":[1]})", 0},
        {"[]", 0},
        {"null", 0},
        {"{}", 0},
        {" [1,2] ", 0},
        {R"({"pendingApprovals":[1],"pendingApprovals":[1,2]})", 2},
        {R"({"pendingApprovals":[1,2],"pendingApprovals":"x"})", 0},
        {R"({"pendingApprovals":[1e400,-1e400],"other":{"n":1e999}})", 2},
        {R"({"pendingApprovals":[[1,2,3],{"pendingApprovals":[1]},[]]})", 3},
        {R"({"other":{"pendingApprovals":[1,2]},"list":[{"pendingApprovals":[1]}]})", 0},
        {R"({"pendingApprovals":{"a":[1,2]}})", 0},
        {R"([{"pendingApprovals":[1]}])", 0},
    };
    for (const auto& [body, count] : cases) {
        SCOPED_TRACE(body);
        auto state = read_pending_approval_state(body);
        ASSERT_TRUE(state.has_value()) << state.error().report();
        EXPECT_EQ(state->pending_approval_count(), count);
    }
    // Only malformed documents are refused: empty text, a bare word, two documents, a trailing
    // comma.
    for (const char* body : {"", "nope", "{} {}", "[1,]"}) {
        SCOPED_TRACE(body);
        EXPECT_FALSE(read_pending_approval_state(body).has_value());
    }
}

} // namespace
} // namespace korvex
