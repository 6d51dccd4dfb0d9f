/*
 * Turns the dedupe journal to and from JSON and keeps it on disk. The writing side builds the JSON
 * by hand into a string, in a fixed field order, and refuses any text that is not valid UTF-8. The
 * reading side uses strict record readers, one for the journal and one for each session entry,
 * which bind each field index to its member. save_journal writes the bytes to a temporary file
 * beside the journal, syncs its data to disk, then renames it over the journal. load_journal
 * returns an empty Journal when no file is present.
 */
#include "linux_desktop/journal.hpp"

#include "support/file_read.hpp"
#include "support/json_records.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace korvex {

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

Result<void> append_json_string(std::string& out, std::string_view text)
{
    // Checking first keeps the output valid JSON, since bytes from 0x80 up are copied unchanged
    // below; the error shows a lossy rendering of the text.
    if (!is_valid_utf8(text)) {
        return fail("text is not valid UTF-8: \"" + utf8_lossy(text) + "\"");
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (byte) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 0x08: out += "\\b"; break;
        case 0x09: out += "\\t"; break;
        case 0x0A: out += "\\n"; break;
        case 0x0C: out += "\\f"; break;
        case 0x0D: out += "\\r"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out += hex[byte >> 4];
                out += hex[byte & 0x0F];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return {};
}

void append_decimal(std::string& out, std::uint64_t value)
{
    // 24 characters always hold a uint64's at most 20 decimal digits, so to_chars cannot run out
    // of room and written.ptr marks the end of the digits.
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), written.ptr);
}

Result<void> append_entry(std::string& out, const JournalEntry& entry)
{
    // The fields go out in the same order as ENTRY_FIELDS; an absent marker is written as JSON
    // null.
    out += "{\"replyable\":";
    out += entry.replyable ? "true" : "false";
    out += ",\"last_notified_marker\":";
    if (entry.last_notified_marker) {
        if (auto written = append_json_string(out, *entry.last_notified_marker); !written) {
            return std::unexpected(std::move(written.error()).context("write `last_notified_marker`"));
        }
    } else {
        out += "null";
    }
    out += ",\"last_seen\":";
    append_decimal(out, entry.last_seen);
    out += '}';
    return {};
}

// The whole written form, appended to `out`.
Result<void> append_journal(std::string& out, const Journal& journal)
{
    out += "{\"clock\":";
    append_decimal(out, journal.clock);
    out += ",\"sessions\":{";
    // A comma goes before every key but the first; an empty map gives {"clock":N,"sessions":{}}.
    bool first = true;
    for (const auto& [key, entry] : journal.sessions) {
        if (!first) {
            out += ',';
        }
        first = false;
        if (auto written = append_json_string(out, key); !written) {
            return std::unexpected(std::move(written.error()).context("write journal key"));
        }
        out += ':';
        if (auto written = append_entry(out, entry); !written) {
            return std::unexpected(std::move(written.error()));
        }
    }
    out += "}}";
    return {};
}

// ---------------------------------------------------------------------------------------------
// Reading: both records by the strict reader's rules. The journal's own error texts name an
// element beyond a positional form's last field "trailing characters".

constexpr std::array<std::string_view, 3> ENTRY_FIELDS = {"replyable", "last_notified_marker", "last_seen"};
constexpr std::array<JsonFieldName, 3> ENTRY_NAMES = {{{"replyable", 0}, {"last_notified_marker", 1}, {"last_seen", 2}}};

class JournalEntryReader final : public JsonRecordReaderFor<JournalEntry> {
public:
    // Fields 0 and 2 (replyable, last_seen) are required, so an entry may leave out
    // last_notified_marker.
    JournalEntryReader()
        : JsonRecordReaderFor("struct JournalEntry", ENTRY_FIELDS, ENTRY_NAMES,
                              {.required = json_fields({0, 2}), .extra_elements = JsonExtraElements::trailing_characters})
    {
    }

private:
    JsonValueReader& field_reader(std::size_t field) override
    {
        // Each field index binds its reader to the matching member of the entry being read; index
        // 2 falls to the default case.
        switch (field) {
        case 0: return replyable_.bind(target().replyable);
        case 1: return marker_.bind(target().last_notified_marker);
        default: return last_seen_.bind(target().last_seen);
        }
    }

    BoolReader replyable_;
    OptionalTextReader marker_;
    U64Reader last_seen_;
};

constexpr std::array<std::string_view, 2> JOURNAL_FIELDS = {"clock", "sessions"};
constexpr std::array<JsonFieldName, 2> JOURNAL_NAMES = {{{"clock", 0}, {"sessions", 1}}};

class JournalReader final : public JsonRecordReaderFor<Journal> {
public:
    // No field is required here, so an object missing clock or sessions is still accepted.
    JournalReader()
        : JsonRecordReaderFor("struct Journal", JOURNAL_FIELDS, JOURNAL_NAMES,
                              {.required = 0, .extra_elements = JsonExtraElements::trailing_characters})
    {
    }

private:
    JsonValueReader& field_reader(std::size_t field) override
    {
        if (field == 0)
            return clock_.bind(target().clock);
        return sessions_.bind(target().sessions);
    }

    U64Reader clock_;
    RecordMapReader<JournalEntryReader> sessions_; // of a key given twice the later entry wins
};

// ---------------------------------------------------------------------------------------------
// Files

std::unexpected<Error> os_failure(int code, std::string context)
{
    return std::unexpected(Error(os_error_text(code)).context(std::move(context)));
}

std::string shown(const std::filesystem::path& path)
{
    return utf8_lossy(path.native());
}

// The parent folder and the offset of the file name in the path's bytes; trailing slashes are
// not part of the file name. None for the root folder and the empty path.
struct PathParts {
    std::string parent;
    std::size_t name_start = 0;
    std::size_t name_end = 0;
};

std::optional<PathParts> split_path(const std::string& raw)
{
    // Trace: "/a/b.json//" strips to end 9, the last slash before it is at 2, so parent "/a" and
    // name [3, 9) = "b.json"; "/x" gives parent "/"; "b.json" gives parent "" and name_start 0.
    std::size_t end = raw.size();
    while (end > 0 && raw[end - 1] == '/') {
        --end;
    }
    if (end == 0) {
        return std::nullopt;
    }
    const std::size_t slash = raw.rfind('/', end - 1);
    if (slash == std::string::npos) {
        return PathParts{.parent = "", .name_start = 0, .name_end = end};
    }
    std::size_t parent_end = slash;
    // Runs of slashes before the name are not part of the parent, so "a//b" gives parent "a".
    while (parent_end > 0 && raw[parent_end - 1] == '/') {
        --parent_end;
    }
    return PathParts{.parent = parent_end == 0 ? "/" : raw.substr(0, parent_end), .name_start = slash + 1, .name_end = end};
}

Result<void> write_all(const std::filesystem::path& path, std::string_view bytes)
{
    // Never through a link planted at the temporary name; and the session ids are for our user
    // alone, also when a temporary file left by an earlier run was created more openly.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    // The mode passed to open applies only when the file is created, so fchmod sets 0600 on a file
    // that already existed as well.
    if (!file.valid() || ::fchmod(file.get(), 0600) != 0) {
        return fail(os_error_text(errno));
    }
    while (!bytes.empty()) {
        // A short write only drops the bytes written and loops for the rest; a write interrupted
        // by a signal is simply retried.
        const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // The rename must never expose a file whose data has not reached the disk: after a crash
    // that would leave an empty journal, which blocks the next start-up.
    if (::fdatasync(file.get()) != 0) {
        return fail(os_error_text(errno));
    }
    // Returning close's result lets a failure reported at close fail the save too.
    return file.close();
}

} // namespace

Result<std::string> write_journal(const Journal& journal)
{
    std::string out;
    if (auto written = append_journal(out, journal); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return out;
}

Result<std::string> write_journal_entry(const JournalEntry& entry)
{
    std::string out;
    if (auto written = append_entry(out, entry); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return out;
}

Result<Journal> read_journal(std::string_view json)
{
    return read_json_record<JournalReader>(json);
}

Result<JournalEntry> read_journal_entry(std::string_view json)
{
    return read_json_record<JournalEntryReader>(json);
}

Result<Journal> load_journal(const std::filesystem::path& path)
{
    // An absent file is not an error: it comes back as an empty optional, and the run starts from
    // an empty journal.
    Result<std::optional<std::string>> bytes = read_small_regular_file_if_present(path, MAX_JOURNAL_BYTES);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()).context("read dedupe journal at " + shown(path)));
    }
    if (!*bytes) {
        return Journal{};
    }
    auto journal = read_journal(**bytes);
    if (!journal) {
        return std::unexpected(std::move(journal.error()).context("decode dedupe journal at " + shown(path)));
    }
    return journal;
}

std::optional<std::filesystem::path> journal_temporary_path(const std::filesystem::path& path)
{
    const std::string& raw = path.native();
    const auto parts = split_path(raw);
    if (!parts) {
        return std::nullopt;
    }
    // The stem drops only the last extension, and keeps a leading-dot name whole:
    // "/s/journal.json" gives "/s/journal.json.tmp", "/s/.state" gives "/s/.state.json.tmp",
    // "/s/a.b.c" gives "/s/a.b.json.tmp". Trailing slashes are left out, so "/a/b.json//" gives
    // "/a/b.json.tmp".
    const std::string name = raw.substr(parts->name_start, parts->name_end - parts->name_start);
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    return std::filesystem::path(raw.substr(0, parts->name_start) + stem + ".json.tmp");
}

Result<void> save_journal(const Journal& journal, const std::filesystem::path& path)
{
    const auto parts = split_path(path.native());
    if (!parts) {
        return fail("dedupe journal path has no parent");
    }
    // An empty parent means a bare file name in the working folder, so there is no folder to
    // create.
    if (!parts->parent.empty()) {
        std::error_code code;
        std::filesystem::create_directories(parts->parent, code);
        if (code) {
            return os_failure(code.value(), "create dedupe journal directory " + utf8_lossy(parts->parent));
        }
    }
    // This optional is never empty here: it uses the same split of the same path that just
    // succeeded.
    const std::filesystem::path temporary = *journal_temporary_path(path);
    // Encoded into a buffer that the thread keeps for the next save: a journal is written after
    // every poll, and its size hardly changes between them.
    thread_local std::string bytes;
    // clear keeps the buffer's capacity, so a save that is no larger than the last allocates
    // nothing.
    bytes.clear();
    if (auto encoded = append_journal(bytes, journal); !encoded) {
        return std::unexpected(std::move(encoded.error()).context("encode dedupe journal"));
    }
    if (auto written = write_all(temporary, bytes); !written) {
        return std::unexpected(std::move(written.error()).context("write dedupe journal " + shown(temporary)));
    }
    // The temporary file sits in the journal's own folder, so rename replaces the journal in one
    // step and a reader sees either the old journal or the new one.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return os_failure(errno, "replace dedupe journal " + shown(path));
    }
    return {};
}

} // namespace korvex
