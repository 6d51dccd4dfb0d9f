// Fuzzes the desktop snapshot reader (and through it the session and capabilities readers): no
// crash or sanitizer report on any input, and a document that both it and nlohmann's own parser
// accept has as many sessions and the same control_plane value in both. Read again into the
// storage of an earlier snapshot, it gives the same snapshot.

#include "linux_desktop/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "snapshot_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto snapshot = korvex::read_desktop_snapshot(text);
    static std::vector<korvex::DesktopSession> storage;
    auto again = korvex::read_desktop_snapshot(text, std::move(storage));
    if (again.has_value() != snapshot.has_value() || (again && *again != *snapshot)) {
        fault("a read into earlier storage differs", std::string(text));
    }
    if (again) {
        storage = std::move(again->threads);
    } else {
        storage.clear();
    }
    if (!snapshot) {
        if (snapshot.error().message().empty()) {
            fault("an error without a message", std::string(text));
        }
        return 0;
    }
    // nlohmann skips a byte-order mark and ends its input at a NUL byte; a JSON text has neither.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
        fault("a text with a byte-order mark or a NUL byte was read", std::string(text));
    }
    // nlohmann refuses numbers beyond a double's range, which the reader skips where ignored.
    const nlohmann::json reference = nlohmann::json::parse(text, nullptr, false);
    if (reference.is_discarded()) {
        return 0;
    }
    const bool object = reference.is_object();
    if (!object && !reference.is_array()) {
        fault("a snapshot that is neither object nor array was accepted", std::string(text));
    }
    const nlohmann::json* threads = nullptr;
    const nlohmann::json* control_plane = nullptr;
    if (object) {
        threads = reference.contains("threads") ? &reference.at("threads") : nullptr;
        control_plane = reference.contains("control_plane") ? &reference.at("control_plane") : nullptr;
    } else {
        threads = !reference.empty() ? &reference.at(0) : nullptr;
        control_plane = reference.size() > 1 ? &reference.at(1) : nullptr;
    }
    const std::size_t sessions = threads != nullptr ? threads->size() : 0;
    if (sessions != snapshot->threads.size()) {
        fault("the session count differs from nlohmann's", std::string(text));
    }
    const nlohmann::json kept = control_plane != nullptr ? *control_plane : nlohmann::json();
    if (kept != snapshot->control_plane) {
        fault("control_plane differs from nlohmann's", kept.dump() + "\n" + snapshot->control_plane.dump());
    }
    return 0;
}
