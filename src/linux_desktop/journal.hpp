#pragma once
// The dedupe journal: which session states have been announced, kept across restarts in one
// small JSON file that is replaced atomically on every save.

#include "support/error.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvex {

struct JournalEntry {
    bool replyable = false; // needed attention when last seen
    std::optional<std::string> last_notified_marker; // state marker of the last planned notification
    std::uint64_t last_seen = 0; // clock of the last pass that saw the session

    friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

struct Journal {
    std::uint64_t clock = 0; // planning passes so far
    std::map<std::string, JournalEntry> sessions; // by journal key, in byte order

    friend bool operator==(const Journal&, const Journal&) = default;
};

// The compact written form: no white space, no final line break. Fails only when a text is
// not valid UTF-8 (JSON cannot carry it).
Result<std::string> write_journal(const Journal& journal);
Result<std::string> write_journal_entry(const JournalEntry& entry);

// Read one whole JSON text (white space around it allowed) by the journal's reading rules;
// errors name the line and column where reading stopped.
Result<Journal> read_journal(std::string_view json);
Result<JournalEntry> read_journal_entry(std::string_view json);

// The largest journal file read. The planner keeps 256 entries, and beyond them only those that
// keep an announced state from coming again: at most one per session of one snapshot, whose body
// of at most 16 MiB (MAX_RESPONSE_BODY_BYTES) makes at most about 15 MB of journal. Four times
// that leaves room to spare, yet a file that is no journal of ours cannot fill memory.
inline constexpr std::size_t MAX_JOURNAL_BYTES = 64 * 1024 * 1024;

// A missing file is an empty journal; any other failure is an error, also a path that holds no
// regular file (a FIFO fails at once, without waiting for a writer) or one beyond MAX_JOURNAL_BYTES.
Result<Journal> load_journal(const std::filesystem::path& path);

// Writes a sibling temporary file (extension replaced by "json.tmp"), then renames it onto
// `path`, creating missing parent folders first. A failure leaves any previous journal intact.
Result<void> save_journal(const Journal& journal, const std::filesystem::path& path);

// The sibling temporary path used by save_journal; none when the path has no parent.
std::optional<std::filesystem::path> journal_temporary_path(const std::filesystem::path& path);

} // namespace korvex
