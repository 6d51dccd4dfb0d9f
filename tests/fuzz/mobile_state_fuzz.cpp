// Fuzzes the mobile-state reader: no crash or sanitizer report on any input, every document that
// nlohmann's own parser accepts is read (but for a byte-order mark or a NUL byte, which it lets by), and its pending-approval
// count is what nlohmann's value gives (the last `pendingApprovals` member of an object, when it is an array).

#include "linux_desktop/snapshot.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail)
{
    std::fprintf(stderr, "mobile_state_fuzz: %s\n%s\n", what, detail.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto state = korvex::read_pending_approval_state(text);
    // nlohmann skips a byte-order mark and ends its input at a NUL byte; a JSON text has neither.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) {
        if (state) {
            fault("a text with a byte-order mark or a NUL byte was read", std::string(text));
        }
        return 0;
    }
    // nlohmann refuses numbers beyond a double's range, which the reader takes (and skips).
    const nlohmann::json reference = nlohmann::json::parse(text, nullptr, false);
    if (reference.is_discarded()) {
        return 0;
    }
    if (!state) {
        fault("a well-formed document was refused", state.error().message());
    }
    std::uint64_t expected = 0;
    if (reference.is_object() && reference.contains("pendingApprovals") && reference.at("pendingApprovals").is_array()) {
        expected = reference.at("pendingApprovals").size();
    }
    if (state->pending_approval_count() != expected) {
        fault("the count differs from nlohmann's",
              std::to_string(state->pending_approval_count()) + " against " + std::to_string(expected));
    }
    return 0;
}
