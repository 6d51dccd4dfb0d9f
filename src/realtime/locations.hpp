#pragma once
// Where the local control plane and the companion's own files are: plain functions of the environment.

#include <filesystem>
#include <string>

namespace korvex {

// The control plane's base URL from AGENT_CONTROL_PLANE_LISTEN, else http://127.0.0.1:8765.
std::string default_server_url();

// HOME when set and valid UTF-8, else ".".
std::filesystem::path home_dir();

// AGENT_CONTROL_PLANE_STORE when set and valid UTF-8, else below home_dir().
std::filesystem::path control_plane_store_path();

// The dedupe journal below XDG_STATE_HOME, else below HOME (raw bytes), else below ".".
std::filesystem::path default_journal_path();

} // namespace korvex
