#pragma once
// The command line: the companion's whole configuration besides the environment.

#include "support/error.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace korvex {

inline constexpr std::string_view USAGE =
    "usage: korvex-desktop [open-active|focus-active] [--server-url URL] [--state-file PATH] "
    "[--poll-seconds 1..60] [--once] [--no-tray] [--diagnose]\n";

struct CompanionOptions {
    std::string server_url;
    std::optional<std::filesystem::path> state_file;
    std::uint64_t poll_seconds = 2;
    bool once = false;
    bool diagnose = false;
    bool no_tray = false;
    bool open_active = false;

    friend bool operator==(const CompanionOptions&, const CompanionOptions&) = default;
};

// What the command line asks for: a run with these options, or the usage text.
struct HelpRequested {};

// Parses the arguments after the program name (raw bytes). "-h"/"--help" gives HelpRequested;
// the caller prints the usage and exits 0, so the parse itself stays free of side effects.
Result<std::variant<CompanionOptions, HelpRequested>> parse_command_line(std::span<const std::string> arguments);

// Takes the argument after position `index` as the value of `option`, advancing `index`.
Result<std::string> option_value(std::span<const std::string> arguments, std::size_t& index, std::string_view option);

} // namespace korvex
