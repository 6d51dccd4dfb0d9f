// Fuzzes the dedupe journal's readers: no crash or sanitizer report on any input, and whatever
// they accept is written again, reads back as the same journal (or entry) and writes the same text.

#include "linux_desktop/journal.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "journal_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

template <class Record, class Read, class Write> void round_trip(std::string_view text, Read read, Write write)
{
    const korvex::Result<Record> record = read(text);
    if (!record) {
        if (record.error().message().empty()) {
            fault("an error without a message", std::string(text));
        }
        return;
    }
    const korvex::Result<std::string> written = write(*record);
    if (!written) {
        fault("an accepted record cannot be written", written.error().message());
    }
    const korvex::Result<Record> again = read(*written);
    if (!again) {
        fault("a written record does not read back", *written + "\n" + again.error().message());
    }
    if (!(*again == *record)) {
        fault("a written record reads back differently", *written);
    }
    const korvex::Result<std::string> rewritten = write(*again);
    if (!rewritten || *rewritten != *written) {
        fault("a record read back writes differently", *written);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    round_trip<korvex::Journal>(text, korvex::read_journal, korvex::write_journal);
    round_trip<korvex::JournalEntry>(text, korvex::read_journal_entry, korvex::write_journal_entry);
    return 0;
}
