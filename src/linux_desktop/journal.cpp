#include "linux_desktop/journal.hpp"

#include "support/json_records.hpp"
#include "support/unique_fd.hpp"
#include "support/utf8.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace korvex {

namespace {

// ---------------------------------------------------------------------------------------------
// Writing

Result<void> append_json_string(std::string& out, std::string_view text)
{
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

Result<void> append_entry(std::string& out, const JournalEntry& entry)
{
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
    out += std::to_string(entry.last_seen);
    out += '}';
    return {};
}

// ---------------------------------------------------------------------------------------------
// Reading

// An iterator over the input that records how far the JSON lexer has read, so that errors
// raised by the record reader can name the line and column where reading stopped.
class TrackingIterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    TrackingIterator(const char* at, const char** furthest) : at_(at), furthest_(furthest) {}
    reference operator*() const { return *at_; }
    TrackingIterator& operator++()
    {
        ++at_;
        *furthest_ = at_;
        return *this;
    }
    TrackingIterator operator++(int)
    {
        TrackingIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) { return a.at_ == b.at_; }

private:
    const char* at_;
    const char** furthest_;
};

enum class Slot { journal, clock, sessions, entry, replyable, marker, last_seen, skip };
enum class Frame { journal_object, journal_array, sessions, entry_object, entry_array };

std::string_view expected_text(Slot slot)
{
    switch (slot) {
    case Slot::journal: return "struct Journal";
    case Slot::entry: return "struct JournalEntry";
    case Slot::clock:
    case Slot::last_seen: return "u64";
    case Slot::sessions: return "a map";
    case Slot::replyable: return "a boolean";
    case Slot::marker: return "a string";
    case Slot::skip: break;
    }
    return "any value";
}

// A SAX reader for the journal and its entries. nlohmann reports every member in document
// order, repeated names included, which is what the duplicate rule needs.
class JournalReader {
public:
    using binary_t = nlohmann::json::binary_t;

    JournalReader(Slot root, std::string_view input, const char* const* furthest, JsonNumberOverflows& numbers)
        : root_(root), input_(input), furthest_(furthest), numbers_(numbers)
    {
    }

    Result<Journal> journal() &&
    {
        if (error_) {
            return std::unexpected(std::move(*error_));
        }
        return std::move(journal_);
    }
    Result<JournalEntry> entry() &&
    {
        if (error_) {
            return std::unexpected(std::move(*error_));
        }
        return std::move(entry_);
    }
    void fail_with(std::string reason) { fail_at(std::move(reason), value_end_.value_or(consumed())); }

    // --- SAX events ---
    bool null() { return scalar(Value::null); }
    bool boolean(bool value)
    {
        flag_ = value;
        return scalar(Value::boolean);
    }
    bool number_integer(std::int64_t value)
    {
        if (auto blanked = numbers_.next_number()) {
            return overflowing(*blanked);
        }
        // nlohmann gives signed integers only for numbers written with a minus sign.
        signed_ = value;
        return number(Value::negative);
    }
    bool number_unsigned(std::uint64_t value)
    {
        if (auto blanked = numbers_.next_number()) {
            return overflowing(*blanked);
        }
        unsigned_ = value;
        return number(Value::unsigned_integer);
    }
    bool number_float(double, const std::string& text)
    {
        if (auto blanked = numbers_.next_number()) {
            return overflowing(*blanked);
        }
        raw_ = text;
        return number(Value::floating);
    }
    bool string(std::string& value)
    {
        text_ = std::move(value);
        return scalar(Value::string);
    }
    bool binary(binary_t&) { return scalar(Value::binary); }

    bool start_object(std::size_t)
    {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        const auto slot = next_slot();
        if (!slot) {
            return false;
        }
        switch (*slot) {
        case Slot::skip: skip_depth_ = 1; return true;
        case Slot::journal: frames_.push_back(Frame::journal_object); return true;
        case Slot::sessions: frames_.push_back(Frame::sessions); return true;
        case Slot::entry:
            begin_entry();
            frames_.push_back(Frame::entry_object);
            return true;
        default: return invalid_type("map", *slot);
        }
    }

    bool key(std::string& name)
    {
        if (skip_depth_ > 0) {
            return true;
        }
        switch (frames_.back()) {
        case Frame::journal_object:
            if (name == "clock") {
                return member(seen_clock_, "clock", Slot::clock);
            }
            if (name == "sessions") {
                return member(seen_sessions_, "sessions", Slot::sessions);
            }
            pending_ = Slot::skip;
            return true;
        case Frame::sessions:
            session_key_ = std::move(name);
            return true;
        case Frame::entry_object:
            if (name == "replyable") {
                return member(seen_replyable_, "replyable", Slot::replyable);
            }
            if (name == "last_notified_marker") {
                return member(seen_marker_, "last_notified_marker", Slot::marker);
            }
            if (name == "last_seen") {
                return member(seen_last_seen_, "last_seen", Slot::last_seen);
            }
            pending_ = Slot::skip;
            return true;
        case Frame::journal_array:
        case Frame::entry_array: break;
        }
        return true;
    }

    bool end_object()
    {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (frame == Frame::entry_object) {
            if (!seen_replyable_) {
                fail_with("missing field `replyable`");
                return false;
            }
            if (!seen_last_seen_) {
                fail_with("missing field `last_seen`");
                return false;
            }
            end_entry();
        }
        return true;
    }

    bool start_array(std::size_t)
    {
        if (skip_depth_ > 0) {
            ++skip_depth_;
            return true;
        }
        const auto slot = next_slot();
        if (!slot) {
            return false;
        }
        switch (*slot) {
        case Slot::skip: skip_depth_ = 1; return true;
        case Slot::journal:
            frames_.push_back(Frame::journal_array);
            index_.push_back(0);
            return true;
        case Slot::entry:
            begin_entry();
            frames_.push_back(Frame::entry_array);
            index_.push_back(0);
            return true;
        default: return invalid_type("sequence", *slot);
        }
    }

    bool end_array()
    {
        if (skip_depth_ > 0) {
            --skip_depth_;
            return true;
        }
        const Frame frame = frames_.back();
        const std::size_t length = index_.back();
        frames_.pop_back();
        index_.pop_back();
        if (frame == Frame::entry_array) {
            if (length < 3) {
                fail_with("invalid length " + std::to_string(length) + ", expected struct JournalEntry with 3 elements");
                return false;
            }
            end_entry();
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& error)
    {
        // nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 2: why";
        // keep the reason and name the position our own way.
        std::string_view reason = error.what();
        if (const auto at = reason.find("parse error"); at != std::string_view::npos) {
            if (const auto colon = reason.find(": ", at); colon != std::string_view::npos) {
                reason.remove_prefix(colon + 2);
            }
        }
        // The reason may quote the offending bytes, which need not be UTF-8.
        fail_at(utf8_lossy(reason), consumed());
        return false;
    }

private:
    enum class Value { null, boolean, unsigned_integer, negative, floating, string, binary };

    // The value just read, as type errors show it (built only on failure).
    std::string shown(Value kind) const
    {
        switch (kind) {
        case Value::null: return "null";
        case Value::boolean: return flag_ ? "boolean `true`" : "boolean `false`";
        case Value::unsigned_integer: return "integer `" + std::to_string(unsigned_) + "`";
        case Value::negative:
            // "-0" counts as a floating-point zero, as in the JSON model the journal follows.
            return signed_ == 0 ? "floating point `-0.0`" : "integer `" + std::to_string(signed_) + "`";
        case Value::floating: return "floating point `" + std::string(raw_) + "`";
        case Value::string: return "string " + quote_text(text_);
        case Value::binary: break;
        }
        return "byte array";
    }

    std::size_t consumed() const { return static_cast<std::size_t>(*furthest_ - input_.data()); }

    void fail_at(std::string reason, std::size_t position)
    {
        if (error_) {
            return;
        }
        const std::string_view read = input_.substr(0, position);
        const std::size_t line = 1 + static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
        const std::size_t line_start = read.rfind('\n') == std::string_view::npos ? 0 : read.rfind('\n') + 1;
        error_ = Error(std::move(reason) + " at line " + std::to_string(line) + " column " +
                       std::to_string(position - line_start));
    }

    bool member(bool& seen, std::string_view name, Slot slot)
    {
        if (seen) {
            fail_with("duplicate field `" + std::string(name) + "`");
            return false;
        }
        seen = true;
        pending_ = slot;
        return true;
    }

    // Which value the next one is; fails on values beyond a positional form's last member.
    std::optional<Slot> next_slot()
    {
        if (frames_.empty()) {
            return root_;
        }
        switch (frames_.back()) {
        case Frame::journal_object:
        case Frame::entry_object: return pending_;
        case Frame::sessions: return Slot::entry;
        case Frame::journal_array:
        case Frame::entry_array: {
            static constexpr Slot journal_order[] = {Slot::clock, Slot::sessions};
            static constexpr Slot entry_order[] = {Slot::replyable, Slot::marker, Slot::last_seen};
            const bool is_journal = frames_.back() == Frame::journal_array;
            const std::size_t index = index_.back()++;
            if (index < (is_journal ? std::size(journal_order) : std::size(entry_order))) {
                return is_journal ? journal_order[index] : entry_order[index];
            }
            fail_with("trailing characters");
            return std::nullopt;
        }
        }
        return std::nullopt;
    }

    bool invalid_type(std::string_view unexpected, Slot slot)
    {
        fail_with("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected_text(slot)));
        return false;
    }

    // A number has been read with one character of look-ahead unless it ended the input; its
    // errors name the position right after its last digit.
    bool number(Value kind)
    {
        if (skip_depth_ > 0) {
            return true;
        }
        const std::size_t end = consumed();
        const bool looked_ahead = end > 0 && (input_[end - 1] < '0' || input_[end - 1] > '9');
        value_end_ = looked_ahead ? end - 1 : end;
        const bool ok = scalar(kind);
        value_end_.reset();
        return ok;
    }

    // A number beyond a double's range, blanked before parsing: read as the float it is written as.
    bool overflowing(const JsonNumberOverflows::Number& blanked)
    {
        if (skip_depth_ > 0) {
            return true;
        }
        raw_ = blanked.text;
        value_end_ = blanked.offset + blanked.text.size();
        const bool ok = scalar(Value::floating);
        value_end_.reset();
        return ok;
    }

    bool scalar(Value kind)
    {
        if (skip_depth_ > 0) {
            return true;
        }
        const auto slot = next_slot();
        if (!slot) {
            return false;
        }
        switch (*slot) {
        case Slot::skip: return true;
        case Slot::clock:
        case Slot::last_seen:
            if (kind == Value::unsigned_integer) {
                (*slot == Slot::clock ? journal_.clock : entry_.last_seen) = unsigned_;
                return true;
            }
            if (kind == Value::negative && signed_ != 0) {
                fail_with("invalid value: " + shown(kind) + ", expected u64");
                return false;
            }
            break;
        case Slot::replyable:
            if (kind == Value::boolean) {
                entry_.replyable = flag_;
                return true;
            }
            break;
        case Slot::marker:
            if (kind == Value::string) {
                entry_.last_notified_marker = std::move(text_);
                return true;
            }
            if (kind == Value::null) {
                entry_.last_notified_marker.reset();
                return true;
            }
            break;
        default: break;
        }
        return invalid_type(shown(kind), *slot);
    }

    void begin_entry()
    {
        entry_ = JournalEntry{};
        seen_replyable_ = seen_marker_ = seen_last_seen_ = false;
    }
    void end_entry()
    {
        if (!frames_.empty()) {
            journal_.sessions.insert_or_assign(std::move(session_key_), std::move(entry_));
        }
    }

    Slot root_;
    std::string_view input_;
    const char* const* furthest_;
    JsonNumberOverflows& numbers_;
    std::optional<Error> error_;

    std::vector<Frame> frames_;
    std::vector<std::size_t> index_; // next position in each open positional form
    std::size_t skip_depth_ = 0;     // open containers inside a skipped value
    Slot pending_ = Slot::skip;      // what the value after the last key is
    std::optional<std::size_t> value_end_;

    Journal journal_;
    JournalEntry entry_;
    std::string session_key_;
    bool seen_clock_ = false, seen_sessions_ = false;
    bool seen_replyable_ = false, seen_marker_ = false, seen_last_seen_ = false;

    // Scalar payloads handed from the event to `scalar`.
    bool flag_ = false;
    std::uint64_t unsigned_ = 0;
    std::int64_t signed_ = 0;
    std::string_view raw_; // valid during the event only
    std::string text_;
};

template <class Record>
Result<Record> read_record(std::string_view json, Slot root)
{
    JsonNumberOverflows numbers(json);
    json = numbers.text();
    const char* furthest = json.data();
    JournalReader reader(root, json, &furthest, numbers);
    // nlohmann skips a byte order mark; a journal must not start with one.
    if (json.starts_with("\xEF\xBB\xBF")) {
        furthest = json.data() + 1;
        reader.fail_with("expected value");
    } else {
        const bool read = nlohmann::json::sax_parse(TrackingIterator(json.data(), &furthest),
                                                    TrackingIterator(json.data() + json.size(), &furthest),
                                                    &reader);
        if (!read) {
            reader.fail_with("invalid JSON"); // kept only when no event has said why
        }
    }
    if constexpr (std::is_same_v<Record, Journal>) {
        return std::move(reader).journal();
    } else {
        return std::move(reader).entry();
    }
}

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
    while (parent_end > 0 && raw[parent_end - 1] == '/') {
        --parent_end;
    }
    return PathParts{.parent = parent_end == 0 ? "/" : raw.substr(0, parent_end),
                     .name_start = slash + 1,
                     .name_end = end};
}

Result<void> write_all(const std::filesystem::path& path, std::string_view bytes)
{
    // Never through a link planted at the temporary name; and the session ids are for our user
    // alone, also when a temporary file left by an earlier run was created more openly.
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid() || ::fchmod(file.get(), 0600) != 0) {
        return fail(os_error_text(errno));
    }
    while (!bytes.empty()) {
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
    return file.close();
}

} // namespace

Result<std::string> write_journal(const Journal& journal)
{
    std::string out = "{\"clock\":" + std::to_string(journal.clock) + ",\"sessions\":{";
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
    return read_record<Journal>(json, Slot::journal);
}

Result<JournalEntry> read_journal_entry(std::string_view json)
{
    return read_record<JournalEntry>(json, Slot::entry);
}

Result<Journal> load_journal(const std::filesystem::path& path)
{
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return Journal{};
        }
        return os_failure(errno, "read dedupe journal at " + shown(path));
    }
    std::string bytes;
    char buffer[8192];
    while (true) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            return os_failure(code, "read dedupe journal at " + shown(path));
        }
        if (got == 0) {
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    auto journal = read_journal(bytes);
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
    if (!parts->parent.empty()) {
        std::error_code code;
        std::filesystem::create_directories(parts->parent, code);
        if (code) {
            return os_failure(code.value(), "create dedupe journal directory " + utf8_lossy(parts->parent));
        }
    }
    const std::filesystem::path temporary = *journal_temporary_path(path);
    auto bytes = write_journal(journal);
    if (!bytes) {
        return std::unexpected(std::move(bytes.error()).context("encode dedupe journal"));
    }
    if (auto written = write_all(temporary, *bytes); !written) {
        return std::unexpected(std::move(written.error()).context("write dedupe journal " + shown(temporary)));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        return os_failure(errno, "replace dedupe journal " + shown(path));
    }
    return {};
}

} // namespace korvex
