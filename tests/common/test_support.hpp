#pragma once
// Shared test fixtures: temporary folders, environment guards, stand-in tools, child runs.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::testing {

// A fresh folder under the system temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

void write_file(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);

// Writes an executable script (mode 0755), creating its folder.
void write_executable(const std::filesystem::path& path, std::string_view script);

// A stand-in tool that appends its arguments, one per line, to `log` and then runs `tail` (shell).
void write_recording_tool(const std::filesystem::path& path, const std::filesystem::path& log, std::string_view tail = "exit 0");

struct ProcessResult {
    int exit_code = -1; // -1 when ended by a signal
    int signal = 0; // the ending signal, or 0
    std::string out;
    std::string err;
};

// Runs argv[0] (found on PATH of `env` when it has no "/") with `env` as its whole environment
// (inherits ours when nullopt), stdin from /dev/null and no other descriptor of ours; kills it
// after `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv, const std::optional<std::vector<std::string>>& env = std::nullopt,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Polls `done` every few milliseconds until it holds (true) or `limit` passes (false).
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Runs `call` on a thread of its own. Should it still run after a generous while (waiting in opening
// the FIFO at `fifo` for a writer, as a reader that must never wait would), adds a failure and opens
// the FIFO for writing, so that the test fails instead of hanging.
void call_unblocking_fifo(const std::filesystem::path& fifo, const std::function<void()>& call);

// How many rounds a stress test runs: `fallback` in the test command, more by hand with
// KORVEX_STRESS_ROUNDS=N in the environment.
int stress_rounds(int fallback);

// A null-terminated array of C strings over `texts` (for exec and posix_spawn), valid while `texts` is.
std::vector<char*> c_strings(const std::vector<std::string>& texts);

// The current environment as "NAME=value" texts, with the given names replaced or removed.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::optional<std::string>>>& changes);

// The environment of a companion run by a test in `folder`: the stand-in tools of `folder`/bin first
// on PATH, its home, state and control-plane store inside `folder`, the session bus at
// `bus_address`, and no proxy.
std::vector<std::string> companion_environment(const std::filesystem::path& folder, const std::string& bus_address);

} // namespace korvex::testing
