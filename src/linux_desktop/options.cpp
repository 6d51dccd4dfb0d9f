/*
 * Turns the arguments after the program name into CompanionOptions, starting from the default
 * server URL. Each argument must be valid UTF-8. Flags set booleans, and options that take a value
 * consume the next argument through option_value, which checks that value too. The poll interval
 * is read by the local parse_u64 and clamped, and the first error or a help request ends the
 * parse.
 */
#include "linux_desktop/options.hpp"

#include "realtime/locations.hpp"
#include "support/status.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace korvex {

namespace {

// An unsigned 64-bit decimal: an optional "+", then one or more ASCII digits.
Result<std::uint64_t> parse_u64(std::string_view text)
{
    if (text.empty()) {
        return fail("cannot parse integer from empty string");
    }
    std::string_view digits = text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
    }
    // A lone "+" has no digits and fails with the same message as any other bad digit.
    if (digits.empty()) {
        return fail("invalid digit found in string");
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return fail("invalid digit found in string");
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Rejects the digit before value * 10 + digit could wrap: for value 1844674407370955161,
        // digit 5 passes (limit (max - 5) / 10 = 1844674407370955161) and gives
        // 18446744073709551615, while digit 6 fails (limit 1844674407370955160).
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            return fail("number too large to fit in target type");
        }
        value = value * 10 + digit;
    }
    return value;
}

} // namespace

Result<std::string> option_value(std::span<const std::string> arguments, std::size_t& index, std::string_view option)
{
    // Checked before advancing, so a trailing option without a value leaves index unchanged.
    if (index + 1 >= arguments.size()) {
        return fail(std::string(option) + " requires a value");
    }
    ++index;
    const std::string& value = arguments[index];
    if (!is_valid_utf8(value)) {
        return fail(std::string(option) + " must be valid UTF-8");
    }
    return value;
}

Result<std::variant<CompanionOptions, HelpRequested>> parse_command_line(std::span<const std::string> arguments)
{
    CompanionOptions options;
    options.server_url = default_server_url();
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (!is_valid_utf8(argument)) {
            return fail("arguments must be valid UTF-8");
        }
        // Returns at once: arguments after the help flag are never examined, so an unknown option
        // there is not reported.
        if (argument == "-h" || argument == "--help") {
            return HelpRequested{};
        } else if (argument == "--once") {
            options.once = true;
        } else if (argument == "--no-tray") {
            options.no_tray = true;
        } else if (argument == "--diagnose") {
            options.diagnose = true;
        } else if (argument == "open-active" || argument == "focus-active") {
            options.open_active = true;
        } else if (argument == "--server-url") {
            auto value = option_value(arguments, i, "--server-url");
            if (!value) {
                return std::unexpected(std::move(value.error()));
            }
            options.server_url = std::move(*value);
        } else if (argument == "--state-file") {
            if (i + 1 >= arguments.size()) {
                return fail("--state-file requires a path");
            }
            // The path is taken as raw bytes, without the UTF-8 check that option_value gives
            // other values.
            options.state_file = std::filesystem::path(arguments[++i]);
        } else if (argument == "--poll-seconds") {
            auto value = option_value(arguments, i, "--poll-seconds");
            if (!value) {
                return std::unexpected(std::move(value.error()));
            }
            auto seconds = parse_u64(*value);
            if (!seconds) {
                return std::unexpected(std::move(seconds.error()).context("--poll-seconds must be an integer"));
            }
            // A value out of range is no error: 0 becomes 1 and 90 becomes 60.
            options.poll_seconds = std::clamp<std::uint64_t>(*seconds, 1, 60);
        } else {
            return fail("unknown option: " + argument);
        }
    }
    return options;
}

} // namespace korvex
