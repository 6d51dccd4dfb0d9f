#pragma once
// Output for the user: status lines on standard error, written whole and never interleaved.

#include <string_view>

namespace korvex {

// Writes "korvex-desktop: {message}" and a line feed to standard error.
void status_line(std::string_view message);

// Writes text as it is, whole, to standard error or standard output.
void write_stderr(std::string_view text);
void write_stdout(std::string_view text);

} // namespace korvex
