#pragma once
// Reading a whole file at once.

#include <expected>
#include <filesystem>
#include <string>

namespace korvex {

// The file's bytes, or the errno of the open or read that failed (ENOENT: no such file; EISDIR:
// a folder). The bytes go straight into the result, sized to the file beforehand, and a failed
// read clears what it had: a secret read this way leaves no copy in a buffer of ours (unless the
// file grows while it is read).
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);

} // namespace korvex
