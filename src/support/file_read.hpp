#pragma once
// Reading a whole file at once.

#include "support/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace korvex {

// The file's bytes, or the errno of the open or read that failed (ENOENT: no such file; EISDIR:
// a folder). The bytes go straight into the result, sized to the file beforehand, and a failed
// read clears what it had: a secret read this way leaves no copy in a buffer of ours (unless the
// file grows while it is read).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

// The bytes of a small regular file (through links), read like read_whole_file; never waits and
// never reads more than `max_bytes` + 1, nor holds more room than the file's size and one byte
// unless the file grows while it is read. Opened without blocking, so a FIFO or a device fails at
// once ("not a regular file"), as does a file beyond `max_bytes` ("larger than 64 KiB", "larger
// than 64 MiB", or "larger than N bytes" for a limit of neither unit) before anything is read;
// other failures give the operating system's text.
Result<std::string> read_small_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same, but no file at the path (a dangling link included) is none rather than a failure.
Result<std::optional<std::string>> read_small_regular_file_if_present(const std::filesystem::path& path, std::size_t max_bytes);

} // namespace korvex
