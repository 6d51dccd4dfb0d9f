/*
 * Strict JSON readers turn control-plane documents into DesktopSnapshot, DesktopSession and
 * DesktopCapabilities records, and a looser reader counts pending approvals in a mobile-state
 * document. Each record reader pairs a table of canonical field names with a table of accepted
 * member spellings mapped to field indices. JsonRecordReaderFor matches each member against that
 * table and asks field_reader for a value reader bound to the target's field. Snapshot readers
 * nest a list of session readers, and each session reader nests a capabilities reader. The public
 * functions run one of these readers over a whole JSON text.
 */
#include "linux_desktop/snapshot.hpp"

#include "support/json_records.hpp"

#include <array>

namespace korvex {

namespace {

// --- Capabilities ---

constexpr std::array<std::string_view, 2> CAPABILITY_FIELDS = {"can_send_prompt", "assistant_kind"};
// The camelCase and snake_case spellings each map to the same index into CAPABILITY_FIELDS.
constexpr std::array<JsonFieldName, 4> CAPABILITY_NAMES = {{
    {"canSendPrompt", 0},
    {"can_send_prompt", 0},
    {"assistantKind", 1},
    {"assistant_kind", 1},
}};

class DesktopCapabilitiesReader final : public JsonRecordReaderFor<DesktopCapabilities> {
public:
    DesktopCapabilitiesReader() : JsonRecordReaderFor("struct DesktopCapabilities", CAPABILITY_FIELDS, CAPABILITY_NAMES) {}

private:
    JsonValueReader& field_reader(std::size_t field) override
    {
        // CAPABILITY_NAMES gives only indices 0 and 1, so any other index is assistant_kind.
        if (field == 0)
            return flag_.bind(target().can_send_prompt);
        return text_.bind(target().assistant_kind);
    }

    // One reader per value type, rebound to the target field each time a member arrives.
    OptionalBoolReader flag_;
    OptionalTextReader text_;
};

// --- Sessions ---

constexpr std::array<std::string_view, 13> SESSION_FIELDS = {
    "thread_id", "assistant_surface", "source",       "originator",    "title",    "assistant_preview", "runtime_status",
    "replyable", "can_send_prompt",   "capabilities", "updated_at_ms", "archived", "pending_approvals",
};

// This relies on the enum's order matching SESSION_FIELDS entry by entry; reordering either one
// misnames fields.
constexpr std::size_t field_index(DesktopSessionField field)
{
    return static_cast<std::size_t>(field);
}

// Several spellings can fill one field, e.g. "id", "sessionId", "threadId" and "thread_id" all
// fill thread_id, and "lifecycle" and "status" fill runtime_status. Names not listed here map to
// no field.
constexpr std::array<JsonFieldName, 25> SESSION_NAMES = {{
    {"id", field_index(DesktopSessionField::thread_id)},
    {"sessionId", field_index(DesktopSessionField::thread_id)},
    {"threadId", field_index(DesktopSessionField::thread_id)},
    {"thread_id", field_index(DesktopSessionField::thread_id)},
    {"assistantSurface", field_index(DesktopSessionField::assistant_surface)},
    {"assistant_surface", field_index(DesktopSessionField::assistant_surface)},
    {"source", field_index(DesktopSessionField::source)},
    {"originator", field_index(DesktopSessionField::originator)},
    {"title", field_index(DesktopSessionField::title)},
    {"assistantPreview", field_index(DesktopSessionField::assistant_preview)},
    {"assistant_preview", field_index(DesktopSessionField::assistant_preview)},
    {"lifecycle", field_index(DesktopSessionField::runtime_status)},
    {"runtimeStatus", field_index(DesktopSessionField::runtime_status)},
    {"runtime_status", field_index(DesktopSessionField::runtime_status)},
    {"status", field_index(DesktopSessionField::runtime_status)},
    {"replyable", field_index(DesktopSessionField::replyable)},
    {"canSendPrompt", field_index(DesktopSessionField::can_send_prompt)},
    {"can_send_prompt", field_index(DesktopSessionField::can_send_prompt)},
    {"capabilities", field_index(DesktopSessionField::capabilities)},
    {"lastActivityAtMs", field_index(DesktopSessionField::updated_at_ms)},
    {"updatedAtMs", field_index(DesktopSessionField::updated_at_ms)},
    {"updated_at_ms", field_index(DesktopSessionField::updated_at_ms)},
    {"archived", field_index(DesktopSessionField::archived)},
    {"pendingApprovals", field_index(DesktopSessionField::pending_approvals)},
    {"pending_approvals", field_index(DesktopSessionField::pending_approvals)},
}};

class DesktopSessionReader final : public JsonRecordReaderFor<DesktopSession> {
public:
    DesktopSessionReader() : JsonRecordReaderFor("struct DesktopSession", SESSION_FIELDS, SESSION_NAMES) {}

private:
    JsonValueReader& field_reader(std::size_t field) override
    {
        DesktopSession& session = target();
        // pending_approvals and ignored break out of the switch to the approvals reader below, so
        // every path returns a reader.
        switch (static_cast<DesktopSessionField>(field)) {
        case DesktopSessionField::thread_id: return text_.bind(session.thread_id);
        case DesktopSessionField::assistant_surface: return optional_text_.bind(session.assistant_surface);
        case DesktopSessionField::source: return optional_text_.bind(session.source);
        case DesktopSessionField::originator: return optional_text_.bind(session.originator);
        case DesktopSessionField::title: return optional_text_.bind(session.title);
        case DesktopSessionField::assistant_preview: return optional_text_.bind(session.assistant_preview);
        case DesktopSessionField::runtime_status: return optional_text_.bind(session.runtime_status);
        case DesktopSessionField::replyable: return optional_flag_.bind(session.replyable);
        case DesktopSessionField::can_send_prompt: return optional_flag_.bind(session.can_send_prompt);
        case DesktopSessionField::capabilities: return capabilities_.bind(session.capabilities);
        case DesktopSessionField::updated_at_ms: return optional_integer_.bind(session.updated_at_ms);
        case DesktopSessionField::archived: return flag_.bind(session.archived);
        case DesktopSessionField::pending_approvals:
        case DesktopSessionField::ignored: break;
        }
        // Only the number of array entries is stored in pending_approvals.
        return approvals_.bind(session.pending_approvals);
    }

    // thread_id uses a non-optional reader, and archived a plain bool, matching their non-optional
    // members.
    TextReader text_;
    OptionalTextReader optional_text_;
    OptionalBoolReader optional_flag_;
    BoolReader flag_;
    OptionalInt64Reader optional_integer_;
    DesktopCapabilitiesReader capabilities_;
    JsonArrayLengthReader approvals_;
};

// --- Snapshot ---

constexpr std::array<std::string_view, 2> SNAPSHOT_FIELDS = {"threads", "control_plane"};
constexpr std::array<JsonFieldName, 2> SNAPSHOT_NAMES = {{{"threads", 0}, {"control_plane", 1}}};

class DesktopSnapshotReader final : public JsonRecordReaderFor<DesktopSnapshot> {
public:
    DesktopSnapshotReader() : JsonRecordReaderFor("struct DesktopSnapshot", SNAPSHOT_FIELDS, SNAPSHOT_NAMES) {}

private:
    JsonValueReader& field_reader(std::size_t field) override
    {
        // Index 0 is threads; any other is control_plane, built as a whole JSON value.
        if (field == 0)
            return threads_.bind(target().threads);
        return control_plane_.bind(target().control_plane);
    }

    // Reads each array element with a DesktopSessionReader into the bound session list.
    RecordListReader<DesktopSessionReader> threads_;
    JsonValueBuilder control_plane_;
};

// --- Mobile state ---

// The value of a `pendingApprovals` member: an array's length, 0 for any other value.
class ApprovalCountReader final : public JsonAnyValueReader {
public:
    // Bound anew for every occurrence of the member, so the last one counts.
    ApprovalCountReader& bind(std::uint64_t& target)
    {
        // Reset at binding, so a value that is not an array, calling no element(), leaves 0, and a
        // later occurrence starts afresh.
        target_ = &target;
        *target_ = 0;
        return *this;
    }
    Result<JsonValueReader*> element() override
    {
        // Each element counts once and is skipped whole, so elements of nested arrays are not
        // counted.
        ++*target_;
        return &JsonSkipper::instance();
    }

private:
    std::uint64_t* target_ = nullptr;
};

// A document of any shape; only an object's `pendingApprovals` members are looked at.
class PendingApprovalStateReader final : public JsonAnyValueReader {
public:
    PendingApprovalStateReader& bind(PendingApprovalState& target)
    {
        target_ = &target;
        return *this;
    }
    Result<JsonValueReader*> member(std::string_view name) override
    {
        // Only members of the document's own object are seen: the skipper takes every other value,
        // so deeper pendingApprovals members are ignored. The name match is exact.
        if (name == "pendingApprovals")
            return &count_.bind(target_->count);
        return &JsonSkipper::instance();
    }

private:
    PendingApprovalState* target_ = nullptr;
    ApprovalCountReader count_;
};

} // namespace

DesktopSessionField desktop_session_field(std::string_view name)
{
    const auto field = find_json_field(SESSION_NAMES, name);
    // A name absent from SESSION_NAMES gives ignored.
    return field ? static_cast<DesktopSessionField>(*field) : DesktopSessionField::ignored;
}

std::string_view desktop_session_field_name(DesktopSessionField field)
{
    // ignored lies past the thirteen entries of SESSION_FIELDS, so it is answered before indexing.
    return field == DesktopSessionField::ignored ? "ignored" : SESSION_FIELDS[field_index(field)];
}

Result<DesktopSnapshot> read_desktop_snapshot(std::string_view body)
{
    return read_json_record<DesktopSnapshotReader>(body);
}

Result<DesktopSnapshot> read_desktop_snapshot(std::string_view body, std::vector<DesktopSession> storage)
{
    DesktopSnapshot snapshot;
    // clear() keeps the capacity; moved into the snapshot, it is the list the threads reader
    // fills.
    storage.clear();
    snapshot.threads = std::move(storage);
    DesktopSnapshotReader reader;
    // When read_json fails, its error is returned and the snapshot, with the storage moved into
    // it, is dropped.
    if (auto read = read_json(body, reader.bind(snapshot)); !read)
        return std::unexpected(std::move(read).error());
    return snapshot;
}

Result<DesktopSession> read_desktop_session(std::string_view json)
{
    return read_json_record<DesktopSessionReader>(json);
}

Result<DesktopCapabilities> read_desktop_capabilities(std::string_view json)
{
    return read_json_record<DesktopCapabilitiesReader>(json);
}

Result<PendingApprovalState> read_pending_approval_state(std::string_view body)
{
    // The count starts at 0, so a document without the member reads as no approvals.
    PendingApprovalState state;
    PendingApprovalStateReader reader;
    if (auto read = read_json(body, reader.bind(state)); !read)
        return std::unexpected(std::move(read).error());
    return state;
}

} // namespace korvex
